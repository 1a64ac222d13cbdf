// Multicast DNS responses come from anyone on the home network; the answer built from one
// for a device's ".local" question must be a strict, small, usable answer or nothing. The
// input is a query and a response: two length bytes, then the query, then the response.

#include <cstddef>
#include <algorithm>
#include <cstdint>

#include "userspace_stack/dns_message.hpp"

namespace dns_local_answer_fuzz {

namespace dm = mesh_vpn::userspace_stack::dns_message;

std::uint16_t u16_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// Reads the answer's records, which the codec writes uncompressed after the one question.
void check_answer(const std::vector<std::uint8_t>& answer, const dm::DnsQuestion& question) {
  if (answer.size() > 4096 || answer.size() < 12) __builtin_trap();
  const std::uint16_t count = u16_at(answer, 6);
  if (count == 0 || count > 16 || u16_at(answer, 8) != 0 || u16_at(answer, 10) != 0) __builtin_trap();
  dm::DnsMessageParser parser(answer);
  if (!parser.read_question()) __builtin_trap();
  for (std::uint16_t i = 0; i < count; ++i) {
    const auto record = parser.read_record();
    if (!record || record->owner != question.name || record->rtype != question.qtype ||
        record->rclass != dm::DNS_CLASS_IN || record->ttl == 0 || record->ttl > 10) {
      __builtin_trap();
    }
  }
  if (parser.position() != answer.size()) __builtin_trap();
}

}  // namespace dns_local_answer_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dm = mesh_vpn::userspace_stack::dns_message;
  if (size < 2) return 0;
  const std::size_t query_len = std::min<std::size_t>((std::size_t{data[0]} << 8) | data[1], size - 2);
  const platform::ByteView query(data + 2, query_len);
  const platform::ByteView response(data + 2 + query_len, size - 2 - query_len);

  const auto question = dm::local_address_question(query);
  const auto answer = dm::local_address_response(query, response);
  if (!answer) return 0;
  if (!question) __builtin_trap();
  dns_local_answer_fuzz::check_answer(*answer, *question);
  // The answer is a strict, successful response to the device's query.
  const auto observed = dm::observed_response(query, *answer);
  if (!observed || observed->response_code != 0 || observed->failed) __builtin_trap();
  return 0;
}
