#include "web_admin/network/settings.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/temporary_folder.hpp"
#include "web_admin/certificate.hpp"

namespace network_settings_test {

namespace network = vantorel_host::web_admin::network;
using platform::net::parse_ip;
using platform::net::parse_net;

network::Settings enabled(const char* address, const char* allowed) {
  return {true, parse_ip(address), parse_net(allowed)};
}

std::string read(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void put(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), 0600);
}

// The alternative names of a PEM certificate as text ("DNS:localhost", "IP:127.0.0.1").
std::vector<std::string> alternative_names(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr),
                                                          X509_free);
  std::vector<std::string> names;
  auto* list = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; list && i < sk_GENERAL_NAME_num(list); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(list, i);
    if (name->type == GEN_DNS) {
      names.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName))));
    } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == 4) {
      const auto* octets = ASN1_STRING_get0_data(name->d.iPAddress);
      names.push_back("IP:" + platform::net::to_string(platform::net::IpAddr::v4(octets[0], octets[1], octets[2], octets[3])));
    }
  }
  GENERAL_NAMES_free(list);
  return names;
}

TEST(LanSettings, ValidationTable) {
  struct Case {
    network::Settings settings;
    bool valid;
  };
  const Case cases[] = {
      {enabled("10.0.0.5", "10.0.0.0/24"), true},
      {enabled("10.0.0.5", "10.0.0.0/8"), true},
      {enabled("192.168.1.10", "192.168.1.0/24"), true},
      {enabled("172.16.4.1", "172.16.0.0/12"), true},
      {enabled("10.0.0.0", "10.0.0.0/24"), false},
      {enabled("10.0.0.255", "10.0.0.0/24"), false},
      {enabled("192.168.1.7", "192.168.1.7/24"), false},
      {enabled("100.64.0.1", "100.64.0.0/24"), false},
      {enabled("172.32.0.1", "172.32.0.0/24"), false},
      {enabled("192.168.0.1", "192.168.0.0/15"), false},
      {enabled("10.0.1.5", "10.0.0.0/24"), false},
      {enabled("10.0.0.5", "10.0.0.5/32"), false},
      {{true, parse_ip("10.0.0.5"), std::nullopt}, false},
      {{false, parse_ip("10.0.0.5"), std::nullopt}, false},
      {{}, true},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(row.settings.validate(), row.valid) << network::storage::encode(row.settings);
  }
}

TEST(LanSettings, StoreRoundTripsAndNeverOverwritesADamagedFile) {
  test_support::TemporaryFolder folder;
  const network::storage::Store store(folder.path());
  EXPECT_EQ(store.load(), network::Settings{});
  ASSERT_TRUE(store.save(enabled("192.168.1.10", "192.168.1.0/24")));
  EXPECT_EQ(read(folder / "network.toml"),
            "enabled = true\naddress = \"192.168.1.10\"\nallowed_network = \"192.168.1.0/24\"\n");
  EXPECT_EQ(store.load(), enabled("192.168.1.10", "192.168.1.0/24"));
  ASSERT_TRUE(store.save({}));
  EXPECT_EQ(read(folder / "network.toml"), "enabled = false\n");

  put(folder / "network.toml", "enabled = false\ncolour = 1\n");
  const auto damaged = store.load();
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().starts_with("saved LAN administration settings are malformed")) << damaged.error();
  EXPECT_FALSE(store.save({}));
  EXPECT_EQ(read(folder / "network.toml"), "enabled = false\ncolour = 1\n");
}

TEST(LanCertificate, MadeForItsAddressAndReusedUntilItChanges) {
  test_support::TemporaryFolder folder;
  const network::storage::Store store(folder.path());
  const auto first = store.certificate(*parse_ip("192.168.1.10"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(alternative_names(first->certificate_pem),
            (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:192.168.1.10"}));
  EXPECT_EQ(first->certificate_sha256.size(), 64u);
  EXPECT_EQ(vantorel_host::web_admin::certificate::fingerprint(first->certificate_pem), first->certificate_sha256);
  EXPECT_NE(read(folder / "network-certificate.toml").find(first->certificate_sha256), std::string::npos);

  EXPECT_EQ(store.certificate(*parse_ip("192.168.1.10"))->certificate_sha256, first->certificate_sha256);
  const auto moved = store.certificate(*parse_ip("192.168.1.11"));
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->certificate_sha256, first->certificate_sha256);
  EXPECT_EQ(alternative_names(moved->certificate_pem).back(), "IP:192.168.1.11");

  put(folder / "network-certificate.toml", read(folder / "network-certificate.toml") + "extra = \"x\"\n");
  test_support::CapturedLog log("warn");
  const auto replaced = store.certificate(*parse_ip("192.168.1.11"));
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->certificate_sha256, moved->certificate_sha256);
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("replacing unreadable LAN administration certificate") != std::string::npos;
  }));
}

}  // namespace network_settings_test
