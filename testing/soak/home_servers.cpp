#include "home_servers.hpp"

#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "home_lan/http_file.hpp"

namespace soak {

namespace home_servers_detail {

constexpr std::size_t BULK_CHUNK = 16 << 10;

// Sends at `rate` bytes a second, in chunks, until a send fails.
void stream_at_rate(int fd, std::uint64_t rate) {
  const std::vector<char> chunk(BULK_CHUNK, 'b');
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  for (;;) {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::uint64_t>(n);
    const auto due = started + std::chrono::microseconds(sent * 1'000'000 / rate);
    std::this_thread::sleep_until(due);
  }
}

}  // namespace home_servers_detail

std::string start_home_servers(const home_lan::HomeLan& lan, const std::filesystem::path& folder,
                               std::size_t fetch_bytes, std::uint64_t bulk_bytes_per_second, HomeServers& servers) {
  const platform::net::IpAddr nas = lan.options().zone_names.front().ipv4;
  servers.address = platform::net::to_string(nas);
  const auto file = folder / std::string(FETCH_PATH).substr(1);
  std::ofstream(file, std::ios::binary) << std::string(fetch_bytes, 'f');
  servers.web = home_lan::HttpFileServer::start(lan, {nas, WEB_PORT}, file);
  if (!servers.web) return "the home's web server did not start";
  servers.bulk = home_lan::ConnectionServer::start(
      lan, {nas, BULK_PORT}, 8,
      [bulk_bytes_per_second](int fd) { home_servers_detail::stream_at_rate(fd, bulk_bytes_per_second); });
  if (!servers.bulk) return "the home's bulk source did not start";
  return {};
}

}  // namespace soak
