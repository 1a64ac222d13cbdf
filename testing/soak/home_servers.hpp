#pragma once
// The soak's servers inside the test home network, on the NAS's address: a web server whose
// every answer is one file, and a bulk source that streams to each connection at a steady
// rate until the connection goes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "home_lan/connection_server.hpp"
#include "home_lan/home_lan.hpp"

namespace soak {

inline constexpr std::uint16_t WEB_PORT = 80;
inline constexpr std::uint16_t BULK_PORT = 9000;
inline constexpr const char* FETCH_PATH = "/fetch.bin";

struct HomeServers {
  std::unique_ptr<home_lan::ConnectionServer> web;
  std::unique_ptr<home_lan::ConnectionServer> bulk;
  std::string address;  // the NAS's IPv4 address
};

// What failed, or empty. The fetched file (`fetch_bytes`) is written into `folder`.
std::string start_home_servers(const home_lan::HomeLan& lan, const std::filesystem::path& folder,
                               std::size_t fetch_bytes, std::uint64_t bulk_bytes_per_second, HomeServers& servers);

}  // namespace soak
