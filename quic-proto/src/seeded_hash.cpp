#include "veltra_proto/seeded_hash.hpp"


#include "platform/random.hpp"

namespace veltra_proto {

namespace {

struct SeededHashProcessKey {
  std::uint64_t k0 = platform::random_u64();
  std::uint64_t k1 = platform::random_u64();
};

}  // namespace

SeededHash::SeededHash() {
  static const SeededHashProcessKey key;
  k0_ = key.k0;
  k1_ = key.k1;
}

}  // namespace veltra_proto
