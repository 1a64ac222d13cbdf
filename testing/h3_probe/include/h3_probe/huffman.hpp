#pragma once
// The Huffman code of HPACK string literals, which QPACK uses too (RFC 7541 §5.2 and
// Appendix B; RFC 9204 §4.1.2). Peers choose it whenever it is shorter, so a probe must
// read it; it never writes it.

#include <expected>
#include <string>

#include "h3_probe/wire.hpp"

namespace h3_probe {

// Fails on a code for EOS, on padding longer than 7 bits and on padding that is not the
// most significant bits of EOS (all ones).
std::expected<std::string, ProbeError> huffman_decode(ByteView coded);

}  // namespace h3_probe
