#pragma once
// An answer on its way to the device: the query it settles and the bytes to write. The
// local half drops it once the answer is written, which returns the query's reservation and
// aborts its datagram exchange.

#include <cstdint>
#include <vector>

#include "platform/runtime/mpsc.hpp"
#include "userspace_gateway/home_dns/tcp/pending_queries.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp::local_io {

struct CompletedQuery {
  pending::PendingQuery pending;
  std::vector<std::uint8_t> response;  // an upstream response or a server-failure answer
};

using CompletedSender = platform::runtime::mpsc::Sender<CompletedQuery>;
using CompletedReceiver = platform::runtime::mpsc::Receiver<CompletedQuery>;
using AdmittedSender = platform::runtime::mpsc::Sender<pending::AdmittedQuery>;
using AdmittedReceiver = platform::runtime::mpsc::Receiver<pending::AdmittedQuery>;

// The channels between the halves: queries admitted by the local half, answers for it.
inline constexpr std::size_t ADMITTED_CHANNEL_CAPACITY = 16;
inline constexpr std::size_t COMPLETED_CHANNEL_CAPACITY = 1;

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp::local_io
