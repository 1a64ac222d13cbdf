#include "quic_peer/h3_client.hpp"

#include <utility>

#include "h3_probe/h3_probe.hpp"
#include "platform/runtime/runtime.hpp"

namespace quic_peer {

namespace h3_client_detail {

using platform::runtime::Task;

constexpr std::size_t READ_CHUNK = 256 * 1024;

// The server's control and QPACK streams: read and ignored.
Task<void> drain_uni(veltra::Connection connection) {
  for (;;) {
    auto stream = co_await connection.accept_uni();
    if (!stream) co_return;
    for (;;) {
      auto chunk = co_await stream->read_chunk(READ_CHUNK, /*ordered=*/false);
      if (!chunk || !*chunk) break;
    }
  }
}

Task<std::expected<Download, std::string>> get(veltra::Connection connection, std::string authority,
                                               std::string path, bool hash_body, BodyProgress progress) {
  auto request = co_await connection.open_bi();
  if (!request) co_return std::unexpected("request stream: " + veltra_proto::connection::to_string(request.error()));
  auto& [send, recv] = *request;
  const h3_probe::Bytes get = h3_probe::get_request(authority, path);
  if (auto written = co_await send.write_all(get); !written) {
    co_return std::unexpected("request: " + veltra::to_string(written.error()));
  }
  (void)send.finish();

  Download download;
  platform::blake3::Hasher hasher;
  h3_probe::MessageReader reader([&](h3_probe::ByteView body) {
    if (hash_body) hasher.update(body);
    download.bytes += body.size();
    if (progress) progress(download.bytes);
  });
  for (;;) {
    auto chunk = co_await recv.read_chunk(READ_CHUNK, /*ordered=*/true);
    if (!chunk) co_return std::unexpected("response: " + veltra::to_string(chunk.error()));
    if (!*chunk) break;
    if (auto fed = reader.feed((*chunk)->bytes.view()); !fed) {
      co_return std::unexpected("response: " + std::string(h3_probe::to_string(fed.error())));
    }
  }
  if (auto finished = reader.finish(); !finished) {
    co_return std::unexpected("response: " + std::string(h3_probe::to_string(finished.error())));
  }
  const auto status = h3_probe::status_of(*reader.headers());
  if (!status) co_return std::unexpected("response: " + std::string(h3_probe::to_string(status.error())));
  download.status = *status;
  if (hash_body) download.digest = hasher.finalize();
  co_return download;
}

}  // namespace h3_client_detail

platform::runtime::Task<std::expected<H3Client, std::string>> H3Client::start(veltra::Connection connection) {
  platform::runtime::spawn(h3_client_detail::drain_uni(connection)).detach();
  auto control = co_await connection.open_uni();
  if (!control) co_return std::unexpected("control stream: " + veltra_proto::connection::to_string(control.error()));
  const h3_probe::Bytes preamble = h3_probe::control_stream_preamble();
  if (auto written = co_await control->write_all(preamble); !written) {
    co_return std::unexpected("control stream: " + veltra::to_string(written.error()));
  }
  co_return H3Client(std::move(connection), std::move(*control));
}

H3Client::H3Client(H3Client&& other) noexcept
    : connection_(std::exchange(other.connection_, std::nullopt)), control_(std::exchange(other.control_, std::nullopt)) {}

H3Client::~H3Client() { close(); }

platform::runtime::Task<std::expected<Download, std::string>> H3Client::get(std::string authority, std::string path,
                                                                            bool hash_body,
                                                                            BodyProgress progress) const {
  return h3_client_detail::get(*connection_, std::move(authority), std::move(path), hash_body, std::move(progress));
}

void H3Client::close() {
  if (connection_ && !connection_->close_reason()) {
    connection_->close(veltra::VarInt::constant(h3_probe::H3_NO_ERROR), {});
  }
}

}  // namespace quic_peer
