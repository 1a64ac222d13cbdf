// Copies of a connection: each copy goes its own way with records, keys and send buffers of
// its own, and a connection whose TLS session cannot be copied is not copied at all.

#include <gtest/gtest.h>

#include <string>

#include "../../fuzz/handshake_snapshot.hpp"
#include "connection_pair.hpp"

namespace veltra_proto::connection::test {
namespace connection_copy_test {

// Pairs whose sessions replay one recorded handshake, so that they can be copied. They share
// one endpoint configuration (one reset key) and draw from one seed, so they start alike.
struct ReplayedPairs {
  Endpoints base = [] {
    Endpoints base;
    base.seed = 7;
    return base;
  }();
  std::shared_ptr<fuzz_support::HandshakeSnapshot> snapshot;

  ReplayedPairs() {
    ConnectionPair lender;
    snapshot = std::make_shared<fuzz_support::HandshakeSnapshot>(lender.client_crypto_, lender.server_crypto_);
    ConnectionPair recorded(setup());
    recorded.handshake();
    snapshot->close();
  }
  Endpoints setup() const {
    Endpoints setup = base;
    setup.client_crypto = snapshot->client_config();
    setup.server_crypto = snapshot->server_config();
    return setup;
  }
};

void write(Connection& c, StreamId id, std::string_view text) {
  ASSERT_TRUE(c.send_stream(id).write(platform::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                         text.size())));
}

std::string read_all(Connection& c, StreamId id) {
  std::string out;
  auto chunks = c.recv_stream(id).read(true);
  if (!chunks) return out;
  while (auto chunk = chunks->next(1 << 20)) {
    if (!*chunk) break;
    out.append(reinterpret_cast<const char*>((*chunk)->bytes.view().data()), (*chunk)->bytes.size());
  }
  chunks->finalize();
  return out;
}

TEST(ConnectionCopy, ACopiedPairCarriesOnApartFromTheOriginal) {
  ReplayedPairs replayed;
  ConnectionPair original(replayed.setup());
  original.handshake();
  ASSERT_TRUE(original.client->state().is_established());
  ASSERT_TRUE(original.server->state().is_established());

  // Bytes written before the copy start a pooled send block; after it both sides write more,
  // which must not land in one shared block.
  const StreamId id = *original.client->streams().open(Dir::Bi);
  const std::string before(2000, 'b');
  write(*original.client, id, before);

  ConnectionPair copy(original);
  EXPECT_NE(copy.client->stable_id(), original.client->stable_id());
  EXPECT_NE(copy.server->stable_id(), original.server->stable_id());
  write(*original.client, id, "original after");
  write(*copy.client, id, "copy after, longer");

  const auto received_before = original.server->stats().udp_received.datagrams;
  copy.exchange();
  EXPECT_EQ(read_all(*copy.server, id), before + "copy after, longer");
  EXPECT_EQ(original.server->stats().udp_received.datagrams, received_before);

  original.exchange();
  EXPECT_EQ(read_all(*original.server, id), before + "original after");
  for (ConnectionPair* pair : {&original, &copy}) {
    EXPECT_TRUE(pair->client->state().is_established());
    EXPECT_TRUE(pair->server->state().is_established());
  }
}

TEST(ConnectionCopy, AConnectionOnATlsSessionIsNotCopied) {
  ConnectionPair pair;
  pair.handshake();
  ASSERT_TRUE(pair.server->state().is_established());
  EXPECT_EQ(pair.server->copy(), nullptr);
  EXPECT_EQ(pair.client->copy(), nullptr);
}

}  // namespace connection_copy_test
}  // namespace veltra_proto::connection::test
