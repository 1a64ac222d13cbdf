#pragma once
// Reads every field of a verified test record through the generated accessors, so that a
// buffer the verifier wrongly accepted shows up as an out-of-bounds read under ASan.

#include <cstdint>

#include "platform_test/verify_test_generated.h"

namespace platform_test {

inline std::uint64_t read_string(const flatbuffers::String* text) {
  std::uint64_t sum = 0;
  if (text != nullptr) {
    for (char c : text->string_view()) sum += static_cast<unsigned char>(c);
  }
  return sum;
}

inline std::uint64_t read_body(Body type, const void* value) {
  if (value == nullptr) return 0;
  switch (type) {
    case Body::Leaf: return read_string(static_cast<const Leaf*>(value)->text());
    case Body::Counter: return static_cast<std::uint64_t>(static_cast<const Counter*>(value)->n());
    case Body::Point: return static_cast<std::uint64_t>(static_cast<const Point*>(value)->x());
    case Body::Note: return read_string(static_cast<const flatbuffers::String*>(value));
    default: return 0;
  }
}

inline std::uint64_t read_everything(const Node& node) {
  std::uint64_t sum = read_string(node.name()) + read_body(node.body_type(), node.body());
  if (node.children() != nullptr) {
    for (const Node* child : *node.children()) sum += read_everything(*child);
  }
  if (node.tags() != nullptr) {
    for (const flatbuffers::String* tag : *node.tags()) sum += read_string(tag);
  }
  if (node.items() != nullptr && node.items_type() != nullptr) {
    for (flatbuffers::uoffset_t k = 0; k < node.items()->size(); ++k) {
      sum += read_body(node.items_type()->Get(k), node.items()->Get(k));
    }
  }
  if (node.point() != nullptr) sum += static_cast<std::uint64_t>(node.point()->y());
  if (node.child() != nullptr) sum += read_everything(*node.child());
  if (node.data() != nullptr) {
    for (std::uint8_t byte : *node.data()) sum += byte;
  }
  return sum;
}

}  // namespace platform_test
