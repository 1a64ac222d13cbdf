#pragma once
// A failing EVP call on a context set up with a valid key and cipher is a broken
// library, not an input problem.

#include <cstdlib>

namespace veltra_proto::crypto {

inline void evp_check(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace veltra_proto::crypto
