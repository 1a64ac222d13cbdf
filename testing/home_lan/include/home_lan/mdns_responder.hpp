#pragma once
// A multicast DNS responder of the tests' own inside the test home network, for the answers
// no real responder gives: it hears the questions sent to the mDNS groups on the home link
// (port 5353, IPv4 and IPv6) and answers each with what the test's script returns, sent in
// order to the asker, each from the source the script names. Run it without avahi-daemon
// (HomeLanOptions::local_names empty), which would hold the same port.

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "home_lan/dns_wire.hpp"
#include "home_lan/home_lan.hpp"
#include "platform/net/ip.hpp"

namespace home_lan {

struct MdnsQuestionSeen {
  WireBytes bytes;
  platform::net::SocketAddr from;
};

struct MdnsReply {
  WireBytes bytes{};
  // An address of the home's lan0 of the asker's family; none lets the kernel choose.
  std::optional<platform::net::IpAddr> source{};
  std::uint16_t source_port = 5353;
  // Sent out of this interface of the home (the side link "lan1") instead of the one the
  // route gives: it reaches the asker by another of the host's interfaces.
  std::string via_interface{};
};

using MdnsScript = std::function<std::vector<MdnsReply>(const MdnsQuestionSeen& question)>;

class ScriptedMdnsResponder {
 public:
  // Listens inside `lan`, which must outlive the responder; the error says which step failed.
  static std::expected<std::unique_ptr<ScriptedMdnsResponder>, std::string> start(const HomeLan& lan,
                                                                                  MdnsScript script);
  ~ScriptedMdnsResponder();
  ScriptedMdnsResponder(const ScriptedMdnsResponder&) = delete;
  ScriptedMdnsResponder& operator=(const ScriptedMdnsResponder&) = delete;

  std::vector<MdnsQuestionSeen> questions() const;
  // Whether `count` questions arrived within `limit`.
  bool wait_for_questions(std::size_t count, std::chrono::milliseconds limit) const;
  // How many replies were sent.
  std::size_t sent() const;

 private:
  ScriptedMdnsResponder(const HomeLan& lan, MdnsScript script) : lan_(lan), script_(std::move(script)) {}
  void serve();
  void reply(const MdnsReply& reply, const sockaddr_storage& to, socklen_t to_length);
  int sender(const std::string& via_interface, const platform::net::SocketAddr& source);

  const HomeLan& lan_;
  MdnsScript script_;
  int listeners_[2] = {-1, -1};  // IPv4, IPv6
  int stop_[2] = {-1, -1};
  std::map<std::tuple<std::string, platform::net::SocketAddr>, int> senders_;  // the serving thread's
  mutable std::mutex lock_;
  mutable std::condition_variable arrived_;
  std::vector<MdnsQuestionSeen> questions_;
  std::size_t sent_ = 0;
  std::thread thread_;
};

}  // namespace home_lan
