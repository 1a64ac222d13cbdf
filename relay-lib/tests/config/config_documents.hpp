#pragma once
// Relay-network configuration documents for tests: the six required sections with small
// valid values, from which each test changes, drops or adds one piece.

#include <map>
#include <string>

namespace relay_lib::config::testing {

class Document {
 public:
  Document() {
    sections_["difficulty"] =
        "[difficulty.relay_handshake]\n"
        "t_cost = 1\nm_cost = 8\np_cost = 1\nn_bits = 8\nhash_len_chars = 32\ncompression_level = 9\ncompression_type = 0\n"
        "[difficulty.client_handshake]\n"
        "t_cost = 1\nm_cost = 8\np_cost = 1\nn_bits = 16\nhash_len_chars = 32\ncompression_level = 9\ncompression_type = 0\n";
    sections_["dht"] = "[dht]\nk = 20\nalpha = 3\nbucket_count = 256\nrefresh_interval = 3600\n";
    sections_["scaling"] = "[scaling]\ntarget_bps = 100000.0\nupdate_interval_seconds = 60.0\n";
    sections_["quic"] = "[quic]\nbind_addr = \"0.0.0.0:8888\"\nidle_timeout_ms = 15000\nkeep_alive_interval_ms = 5000\n";
    sections_["routing"] =
        "[routing]\nrelay_ping_interval_seconds = 300\ncapacity_weight = 0.7\nlatency_weight = 0.3\n"
        "min_required_bps = 50000.0\n";
    sections_["monitoring"] = "[monitoring]\nhost = \"127.0.0.1\"\n";
  }

  // Replaces a section's text (its header included).
  Document& set(const std::string& section, std::string text) {
    sections_[section] = std::move(text);
    return *this;
  }
  // Appends lines to a section (after its last table).
  Document& add(const std::string& section, const std::string& lines) {
    sections_[section] += lines + "\n";
    return *this;
  }
  Document& drop(const std::string& section) {
    sections_.erase(section);
    return *this;
  }
  // Top-level keys, written before any table header.
  Document& top(const std::string& lines) {
    top_ += lines + "\n";
    return *this;
  }

  std::string text() const {
    std::string out = top_;
    for (const auto& [name, section] : sections_) out += section;
    return out;
  }

 private:
  std::string top_;
  std::map<std::string, std::string> sections_;
};

}  // namespace relay_lib::config::testing
