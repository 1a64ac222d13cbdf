#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include "daemon/administration.hpp"
#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace vantorel_host::daemon {

namespace stand_in_detail {

namespace fs = std::filesystem;

Error errno_error() { return Error(std::error_code(errno, std::system_category()).message()); }

Result<void> private_folder(const fs::path& folder, bool refuse_other) {
  struct stat entry {};
  if (::lstat(folder.c_str(), &entry) == 0) {
    if (S_ISLNK(entry.st_mode) || !S_ISDIR(entry.st_mode)) {
      if (refuse_other) return std::unexpected(Error("administration storage must be a local directory without links"));
      return std::unexpected(Error("host files must not be symbolic links"));
    }
  } else if (errno != ENOENT) {
    return std::unexpected(errno_error());
  } else if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errno_error());
  }
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(errno_error());
  return {};
}

class FixedPort final : public PreparedAdministration {
 public:
  std::uint16_t port() const override { return ADMINISTRATION_PORT; }
};

class LocalStore final : public AdministrationStore {
 public:
  Result<fs::path> establish(const fs::path& config_directory) override {
    std::error_code error;
    fs::create_directories(config_directory, error);
    if (error) return std::unexpected(Error(error.message()));
    if (auto made = private_folder(config_directory, false); !made) return std::unexpected(made.error());
    const fs::path administration = config_directory / ADMINISTRATION_FOLDER;
    if (auto made = private_folder(administration, true); !made) return std::unexpected(made.error());
    return administration;
  }
  Result<std::unique_ptr<PreparedAdministration>> prepare(const fs::path&, const fs::path&) override {
    return std::make_unique<FixedPort>();
  }
  Result<void> apply_dns_settings(PreparedAdministration&, mesh_vpn::config::AppConfig&) override { return {}; }
  Result<void> allow_local_without_password(const fs::path& administration_directory) override {
    const fs::path file = administration_directory / "admin.toml";
    const fs::path temporary = administration_directory / "admin.toml.tmp";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << "port = " << ADMINISTRATION_PORT << "\nlocal_without_password = true\n";
      if (!out.flush()) return std::unexpected(errno_error());
    }
    ::chmod(temporary.c_str(), 0600);
    std::error_code error;
    fs::rename(temporary, file, error);
    if (error) return std::unexpected(Error(error.message()));
    return {};
  }
};

class HoldingServer final : public AdministrationServer {
 public:
  explicit HoldingServer(ServeContext context) : context_(std::move(context)) {}

  platform::runtime::Task<Result<void>> serve(std::function<void()> ready) override {
    auto adopted = platform::runtime::AsyncFd::adopt(context_.listener.release());
    if (!adopted) co_return std::unexpected(Error(adopted.error().message()));
    platform::runtime::AsyncFd socket = std::move(*adopted);
    ready();
    auto accepting = accept_loop(socket);
    auto stopped = stop_.cancelled();
    co_await platform::runtime::select(std::move(accepting), std::move(stopped));
    co_return Result<void>{};
  }

  void stop() override { stop_.cancel(); }

 private:
  static platform::runtime::Task<void> accept_loop(platform::runtime::AsyncFd& socket) {
    for (;;) {
      auto accepted = co_await socket.io(platform::runtime::Interest::Readable,
                                         [&] { return ::accept4(socket.fd(), nullptr, nullptr, SOCK_CLOEXEC); });
      if (accepted) {
        ::close(static_cast<int>(*accepted));
      } else {
        // Out of descriptors or the like: let it pass instead of spinning.
        auto pause = platform::runtime::sleep(std::chrono::milliseconds(100));
        co_await std::move(pause);
      }
    }
  }

  ServeContext context_;
  platform::runtime::CancellationToken stop_;
};

}  // namespace stand_in_detail

std::unique_ptr<AdministrationStore> local_store() { return std::make_unique<stand_in_detail::LocalStore>(); }

std::unique_ptr<AdministrationServer> holding_server(ServeContext context) {
  return std::make_unique<stand_in_detail::HoldingServer>(std::move(context));
}

}  // namespace vantorel_host::daemon
