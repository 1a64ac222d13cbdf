#include "platform/log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/log.hpp"

namespace platform::log {

namespace log_file_detail {

namespace fs = std::filesystem;

std::string system_text(int code) { return std::error_code(code, std::system_category()).message(); }

// The folder made and the file openable for appending, so that a refusal names its own cause
// rather than the sink's wording.
std::expected<void, LogFileError> check_writable(const fs::path& path) {
  std::error_code made;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), made);
  if (made) return std::unexpected(LogFileError{path, made.message()});
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(LogFileError{path, system_text(errno)});
  ::close(fd);
  return {};
}

}  // namespace log_file_detail

std::string to_string(const LogFileError& error) {
  return "cannot write the log to " + error.path.string() + ": " + error.cause;
}

std::expected<void, LogFileError> write_to_rotating_file(const std::filesystem::path& path, std::size_t file_bytes,
                                                         std::size_t rotated_files) {
  if (file_bytes == 0) return std::unexpected(LogFileError{path, "a log file needs room for a line"});
  if (auto writable = log_file_detail::check_writable(path); !writable) return writable;
  std::shared_ptr<spdlog::logger> logger;
  try {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.string(), file_bytes, rotated_files);
    logger = std::make_shared<spdlog::logger>("vantorel-file", std::move(sink));
  } catch (const spdlog::spdlog_ex& failed) {
    return std::unexpected(LogFileError{path, failed.what()});
  }
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  // Every line reaches the file as it is written: the last ones before a crash matter most.
  logger->flush_on(spdlog::level::trace);
  set_writer([logger](const Event& event) {
    // The sink writes the text as given, without reading it as a format string; a failed
    // rotation goes to spdlog's error handler, never to the caller.
    const std::string line = format_event(event);
    logger->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
  });
  return {};
}

}  // namespace platform::log
