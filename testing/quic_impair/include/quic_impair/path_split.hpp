#pragma once
// A path made of several proxies in series (a device to its relay, the relay to the host):
// each hop carries an equal share of the whole path's delay, and chances of loss,
// reordering and duplication such that a datagram crossing every hop meets each with the
// whole path's chance.

#include "quic_sim/link.hpp"

namespace quic_impair {

// One of `hops` equal hops of `whole` (`hops` 0 counts as 1). A held-back datagram waits the
// whole path's reorder delay on the hop that holds it back; rate, queue, MTU and marking
// stay as they are: each hop is as narrow as the path.
quic_sim::LinkConfig hop_of(const quic_sim::LinkConfig& whole, unsigned hops);

}  // namespace quic_impair
