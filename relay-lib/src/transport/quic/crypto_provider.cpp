// The process-wide TLS provider and the relay certificate verifier.

#include <gnutls/gnutls.h>

#include <cstdlib>
#include <mutex>

#include "platform/log.hpp"
#include "relay_lib/transport/quic/client_config.hpp"

namespace relay_lib::transport::quic {

namespace crypto_provider_detail {

// Initializes GnuTLS once per process and shares one provider description with every caller.
// default_crypto_provider runs init_crypto first, so the shared pointer it returns is already set.
// The once flag and the provider live together in a single static object.
constexpr std::string_view LOG_TARGET = "relay_lib::transport::quic";

struct Installation {
  std::once_flag once;
  std::shared_ptr<const CryptoProvider> provider;
};

Installation& installation() {
  static Installation state;
  return state;
}

}  // namespace crypto_provider_detail

bool init_crypto() {
  auto& state = crypto_provider_detail::installation();
  bool installed_now = false;
  // Concurrent callers wait here until the first has finished, so the provider can be read
  // afterwards without a lock. The one call that did the work returns true, later ones false.
  std::call_once(state.once, [&] {
    // Reference counted in GnuTLS; this process keeps its reference for good.
    if (int rc = gnutls_global_init(); rc < 0) {
      VLOG_ERROR(crypto_provider_detail::LOG_TARGET, "installing the TLS crypto provider failed",
                 {"error", gnutls_strerror(rc)});
      std::abort();
    }
    // A null argument asks for the library's version without demanding a minimum.
    const char* version = gnutls_check_version(nullptr);
    state.provider = std::make_shared<const CryptoProvider>(CryptoProvider{"GnuTLS", version ? version : ""});
    installed_now = true;
  });
  return installed_now;
}

std::shared_ptr<const CryptoProvider> default_crypto_provider() {
  init_crypto();
  return crypto_provider_detail::installation().provider;
}

bool SkipServerVerification::operator()(std::span<const platform::Bytes>, std::string_view) const { return true; }

std::string debug_string(const SkipServerVerification& verifier) {
  const auto& provider = verifier.provider();
  // Without a provider the text is "SkipServerVerification()".
  std::string text = "SkipServerVerification(";
  if (provider) text += provider->library + " " + provider->version;
  return text + ")";
}

}  // namespace relay_lib::transport::quic
