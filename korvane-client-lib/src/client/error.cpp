#include "korvane_client_lib/client/error.hpp"

namespace korvane_client_lib::client {

namespace {

std::string_view fixed_text(ClientError::Kind kind) {
  switch (kind) {
    case ClientError::Kind::SessionChanged: return "peer session changed before emission";
    case ClientError::Kind::SignedSessionPacketExpired: return "signed peer session packet expired before emission";
    case ClientError::Kind::OwnedSendTimedOut: return "live session send timed out";
    case ClientError::Kind::OwnedSendExpired: return "signed live session packet expired before transport emission";
    case ClientError::Kind::Message: break;
  }
  return {};
}

}  // namespace

ClientError ClientError::of(Kind kind) { return ClientError(kind, std::string(fixed_text(kind))); }

ClientError ClientError::context(std::string text) && {
  ClientError outer(Kind::Message, std::move(text));
  outer.cause_ = std::make_shared<const ClientError>(std::move(*this));
  return outer;
}

ClientError ClientError::context(std::string text) const& { return ClientError(*this).context(std::move(text)); }

bool ClientError::chain_has(Kind kind) const {
  for (const ClientError* error = this; error != nullptr; error = error->cause()) {
    if (error->kind_ == kind) return true;
  }
  return false;
}

std::string_view kind_name(ClientError::Kind kind) {
  switch (kind) {
    case ClientError::Kind::Message: return "Message";
    case ClientError::Kind::SessionChanged: return "SessionChanged";
    case ClientError::Kind::SignedSessionPacketExpired: return "SignedSessionPacketExpired";
    case ClientError::Kind::OwnedSendTimedOut: return "OwnedSendTimedOut";
    case ClientError::Kind::OwnedSendExpired: return "OwnedSendExpired";
  }
  return "Message";
}

std::string debug_string(const ClientError& error) {
  std::string out;
  for (const ClientError* each = &error; each != nullptr; each = each->cause()) {
    if (!out.empty()) out += ": ";
    if (each->kind() == ClientError::Kind::Message) {
      out += each->text();
    } else {
      out += kind_name(each->kind());
    }
  }
  return out;
}

}  // namespace korvane_client_lib::client
