#pragma once
// One queued, already encoded packet of the batched sender. It lives either in a buffer of
// its own or inside a finished builder that several holders share; either way it is read
// only as the byte view from its start position to its end.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "platform/bytes.hpp"

namespace relay_lib::transport::batched_uni_sender {

class OwnedWireBuffer {
 public:
  explicit OwnedWireBuffer(std::vector<std::uint8_t> bytes) : storage_(std::move(bytes)) {}

  // The bytes of a shared finished builder from `start` to its end; nothing when `start`
  // lies past the end.
  static std::optional<OwnedWireBuffer> shared(std::shared_ptr<const flatbuffers::DetachedBuffer> builder,
                                               std::size_t start);

  platform::ByteView as_bytes() const;
  operator platform::ByteView() const { return as_bytes(); }
  std::size_t size() const { return as_bytes().size(); }

 private:
  struct Shared {
    std::shared_ptr<const flatbuffers::DetachedBuffer> builder;
    std::size_t start;
  };
  explicit OwnedWireBuffer(Shared shared) : storage_(std::move(shared)) {}

  std::variant<std::vector<std::uint8_t>, Shared> storage_;
};

}  // namespace relay_lib::transport::batched_uni_sender
