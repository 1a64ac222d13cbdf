// The strict DNS codec's parse of whole messages against libldns's wire parser
// (ldns_wire2pkt, Debian libldns-dev) on the same bytes: typical queries and answers as the
// home's servers send them, and worst cases whose names take 127 labels. Goal: at least as
// fast as ldns (ratio at most 1.0).

#include <benchmark/benchmark.h>

// Without stdbool first, ldns defines true and false as macros for the rest of the unity batch.
#include <stdbool.h>
#include <ldns/ldns.h>

#include <string>
#include <vector>

#include "home_lan/dns_wire.hpp"
#include "test_support/paired_benchmark.hpp"
#include "userspace_stack/dns_message.hpp"

namespace dns_parse_bench {

using home_lan::DnsWriter;
using home_lan::wire_name;
using home_lan::wire_pointer;
using home_lan::WireBytes;

constexpr std::uint16_t RESPONSE = home_lan::WIRE_QR | home_lan::WIRE_AA | home_lan::WIRE_RD;

WireBytes typical_query() {
  return DnsWriter(0x1234, home_lan::WIRE_RD).question(wire_name("nas.home.arpa"), 1).opt(1232).bytes();
}

// An answer as dnsmasq gives it: two addresses, the zone's name server, EDNS.
WireBytes typical_answer() {
  return DnsWriter(0x1234, RESPONSE)
      .question(wire_name("nas.home.arpa"), 1)
      .answer(wire_pointer(12), 1, 600, WireBytes{192, 168, 77, 10})
      .answer(wire_pointer(12), 1, 600, WireBytes{192, 168, 77, 12})
      .record(DnsWriter::Section::Authority, wire_pointer(16), 2, 1, 600,
              home_lan::concat({home_lan::wire_labels("ns"), wire_pointer(16)}))
      .opt(1232)
      .bytes();
}

WireBytes negative_answer() {
  return DnsWriter(0x1234, RESPONSE | 3)
      .question(wire_name("none.home.arpa"), 1)
      .record(DnsWriter::Section::Authority, wire_pointer(17), 6, 1, 600,
              home_lan::concat({home_lan::wire_labels("ns"), wire_pointer(17), home_lan::wire_labels("admin"),
                                wire_pointer(17), WireBytes(20, 1)}))
      .opt(1232)
      .bytes();
}

std::string one_byte_labels(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "a" : ".a";
  return out;
}

// A question whose name takes 126 labels, answered by eight records owned by a pointer to
// it, each walking all 126 labels again (with the pointer, the most a name may take).
WireBytes worst_answer() {
  DnsWriter writer(0x1234, RESPONSE);
  writer.question(wire_name(one_byte_labels(126)), 1);
  for (std::uint8_t i = 1; i <= 8; ++i) writer.answer(wire_pointer(12), 1, 60, WireBytes{10, 0, 0, i});
  return writer.bytes();
}

// Eight questions of 127-label names, each written out in full.
WireBytes worst_questions() {
  DnsWriter writer(0x1234, 0);
  for (int i = 0; i < 8; ++i) writer.question(wire_name(one_byte_labels(127)), 1);
  return writer.bytes();
}

void parse_against_ldns(benchmark::State& state, const WireBytes& message) {
  namespace dm = mesh_vpn::userspace_stack::dns_message;
  ldns_pkt* check = nullptr;
  if (ldns_wire2pkt(&check, message.data(), message.size()) != LDNS_STATUS_OK || !dm::parse_dns_message(message)) {
    state.SkipWithError("a reader refuses the message");
    return;
  }
  ldns_pkt_free(check);
  test_support::run_paired(
      state, [&] { benchmark::DoNotOptimize(dm::parse_dns_message(message)); },
      [&] {
        ldns_pkt* packet = nullptr;
        benchmark::DoNotOptimize(ldns_wire2pkt(&packet, message.data(), message.size()));
        ldns_pkt_free(packet);
      },
      static_cast<double>(message.size()));
}

void BM_DnsParseTypicalQuery(benchmark::State& state) { parse_against_ldns(state, typical_query()); }
void BM_DnsParseTypicalAnswer(benchmark::State& state) { parse_against_ldns(state, typical_answer()); }
void BM_DnsParseNegativeAnswer(benchmark::State& state) { parse_against_ldns(state, negative_answer()); }
void BM_DnsParseWorstAnswer(benchmark::State& state) { parse_against_ldns(state, worst_answer()); }
void BM_DnsParseWorstQuestions(benchmark::State& state) { parse_against_ldns(state, worst_questions()); }

BENCHMARK(BM_DnsParseTypicalQuery);
BENCHMARK(BM_DnsParseTypicalAnswer);
BENCHMARK(BM_DnsParseNegativeAnswer);
BENCHMARK(BM_DnsParseWorstAnswer);
BENCHMARK(BM_DnsParseWorstQuestions);

}  // namespace dns_parse_bench
