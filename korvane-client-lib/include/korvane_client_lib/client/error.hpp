#pragma once
// The general error of the relay client: a text with the chain of causes it wraps. Most
// failures are plain texts (those of the circuit operations among them); a few are typed,
// and decisions about a failure look for a type along the chain, never at texts.
//
//   auto failed = ClientError::message("Not connected").context("packet was not emitted");
//   if (failed.chain_has(ClientError::Kind::SessionChanged)) retry();

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korvane_client_lib::client {

class ClientError {
 public:
  enum class Kind : std::uint8_t {
    Message,                     // a text of its own
    SessionChanged,              // "peer session changed before emission"
    SignedSessionPacketExpired,  // "signed peer session packet expired before emission"
    OwnedSendTimedOut,           // "live session send timed out"
    OwnedSendExpired,            // "signed live session packet expired before transport emission"
  };

  static ClientError message(std::string text) { return ClientError(Kind::Message, std::move(text)); }
  // One of the typed errors with its fixed text.
  static ClientError of(Kind kind);

  // A new error with `text` around this one.
  ClientError context(std::string text) &&;
  ClientError context(std::string text) const&;

  Kind kind() const { return kind_; }
  // The outermost text only, as the error displays.
  const std::string& text() const { return text_; }
  // The wrapped error; null at the end of the chain.
  const ClientError* cause() const { return cause_.get(); }
  // Whether this error or any cause is of the kind.
  bool chain_has(Kind kind) const;

 private:
  ClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::shared_ptr<const ClientError> cause_;
};

inline const std::string& to_string(const ClientError& error) { return error.text(); }
// Every text of the chain joined by ": ", outermost first; typed errors by their name,
// e.g. "packet was not emitted: SessionChanged".
std::string debug_string(const ClientError& error);
std::string_view kind_name(ClientError::Kind kind);

}  // namespace korvane_client_lib::client
