// `make soak`: the main road under a steady load for a given time, as root (for the
// namespaces). Without a party option it is the driver (see driver.hpp); the driver starts
// this program again as "--party relay" and "--party host".
//
//   vantorel-soak [--seconds N] [--fetch-interval-ms N] [--bulk-bytes-per-second N]
//                 [--floods N] [--logs FOLDER]
//
// VANTOREL_LOG sets the parties' log filter (their logs go to FOLDER); SOAK_HOST_WRAPPER runs
// the host under a command such as "heaptrack -o FOLDER/host", to find the owners of its heap.

#include <cstdio>
#include <cstring>
#include <string>

#include "driver.hpp"
#include "parties.hpp"

namespace {

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--seconds N] [--fetch-interval-ms N] [--bulk-bytes-per-second N] [--floods N] "
               "[--logs FOLDER]\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  soak::Settings settings;
  soak::HostPartyOptions host;
  std::string party;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return usage(argv[0]);
    const std::string value = argv[++i];
    try {
      if (option == "--party") party = value;
      else if (option == "--folder") host.folder = value;
      else if (option == "--interface") host.interface = value;
      else if (option == "--resolver") host.resolver = value;
      else if (option == "--seed") host.seed = value;
      else if (option == "--device") host.device = value;
      else if (option == "--seconds") settings.run = std::chrono::seconds(std::stol(value));
      else if (option == "--fetch-interval-ms") settings.fetch_interval = std::chrono::milliseconds(std::stol(value));
      else if (option == "--bulk-bytes-per-second") settings.bulk_bytes_per_second = std::stoull(value);
      else if (option == "--floods") settings.floods = std::stoi(value);
      else if (option == "--logs") settings.logs = value;
      else return usage(argv[0]);
    } catch (const std::exception&) {
      return usage(argv[0]);
    }
  }
  if (party == "relay") return soak::run_relay_party();
  if (party == "host") return soak::run_host_party(host);
  if (!party.empty()) return usage(argv[0]);
  return soak::run_driver(settings);
}
