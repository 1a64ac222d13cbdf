#pragma once
// Connections that open with the HTTP/2 preface (prior knowledge, RFC 9113 section 3.3) are
// answered in HTTP/2 framing: every request stream they open gets the status the request
// checks give a request of that version (505), then the connection ends with GOAWAY.
// I/O-free: the transport feeds what it read and writes what this returns.

#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel_host::web_admin::transport {

inline constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class Http2Refusal {
 public:
  // Our SETTINGS frame (no parameters), sent first.
  static std::string server_preface();

  // Consumes the client's frames after its preface. Returns the frames to send: a SETTINGS
  // acknowledgement for each SETTINGS, and a HEADERS frame with `status` that ends each new
  // request stream.
  std::string feed(std::string_view bytes, unsigned status);
  bool answered_request() const { return last_stream_ != 0; }
  // A frame the peer may not send (larger than the default maximum size) ends the exchange.
  bool failed() const { return failed_; }
  // The closing GOAWAY naming the last stream answered.
  std::string goaway() const;

 private:
  std::string pending_;
  std::uint32_t last_stream_ = 0;
  bool failed_ = false;
};

}  // namespace vantorel_host::web_admin::transport
