#include "brastack/storage/assembler.hpp"

namespace brastack::storage {

std::expected<void, TooManyHoles> Assembler::add(std::size_t offset, std::size_t size) {
  if (size == 0) return {};
  std::size_t index = 0;
  // Skip the runs that end before the range starts.
  while (index < CONTIG_COUNT) {
    const Contig& contig = contigs_[index];
    if (!contig.used()) {
      contigs_[index] = Contig{offset, size};
      return {};
    }
    const std::size_t total = contig.hole_size + contig.data_size;
    if (offset <= total) break;
    offset -= total;
    ++index;
  }
  if (index == CONTIG_COUNT) return std::unexpected(TooManyHoles{});

  Contig& contig = contigs_[index];
  if (offset < contig.hole_size) {
    if (offset + size < contig.hole_size) {
      // Entirely inside the hole: a new run before this one.
      if (contigs_[CONTIG_COUNT - 1].used()) return std::unexpected(TooManyHoles{});
      for (std::size_t i = CONTIG_COUNT - 1; i > index; --i) contigs_[i] = contigs_[i - 1];
      contigs_[index] = Contig{offset, size};
      contigs_[index + 1].hole_size -= offset + size;
      return {};
    }
    // Reaches the run's data: the data now starts at the range.
    contig.data_size += contig.hole_size - offset;
    contig.hole_size = offset;
  }
  // The range now starts within or right after this run's data; absorb every later run
  // whose hole it covers.
  const std::size_t end = offset + size;
  while (index + 1 < CONTIG_COUNT && contigs_[index + 1].used()) {
    const Contig& next = contigs_[index + 1];
    const std::size_t total = contig.hole_size + contig.data_size;
    if (end < total + next.hole_size) break;
    contig.data_size += next.hole_size + next.data_size;
    for (std::size_t i = index + 1; i + 1 < CONTIG_COUNT; ++i) contigs_[i] = contigs_[i + 1];
    contigs_[CONTIG_COUNT - 1] = Contig{};
  }
  const std::size_t total = contig.hole_size + contig.data_size;
  if (end > total) {
    const std::size_t grow = end - total;
    contig.data_size += grow;
    if (index + 1 < CONTIG_COUNT && contigs_[index + 1].used()) contigs_[index + 1].hole_size -= grow;
  }
  return {};
}

std::size_t Assembler::remove_front() noexcept {
  if (!contigs_[0].used() || contigs_[0].hole_size != 0) return 0;
  const std::size_t taken = contigs_[0].data_size;
  for (std::size_t i = 0; i + 1 < CONTIG_COUNT; ++i) contigs_[i] = contigs_[i + 1];
  contigs_[CONTIG_COUNT - 1] = Contig{};
  return taken;
}

void Assembler::drop_last() noexcept {
  for (std::size_t i = CONTIG_COUNT; i-- > 0;) {
    if (contigs_[i].used()) {
      contigs_[i] = Contig{};
      return;
    }
  }
}

std::array<std::optional<std::pair<std::size_t, std::size_t>>, Assembler::CONTIG_COUNT>
Assembler::data_ranges() const noexcept {
  std::array<std::optional<std::pair<std::size_t, std::size_t>>, CONTIG_COUNT> ranges{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < CONTIG_COUNT && contigs_[i].used(); ++i) {
    at += contigs_[i].hole_size;
    ranges[i] = std::pair{at, at + contigs_[i].data_size};
    at += contigs_[i].data_size;
  }
  return ranges;
}

std::string Assembler::to_string() const {
  std::string text = "[ ";
  for (const Contig& contig : contigs_) {
    if (!contig.used()) break;
    if (contig.hole_size != 0) text += "(" + std::to_string(contig.hole_size) + ")";
    if (contig.hole_size != 0 && contig.data_size != 0) text += " ";
    if (contig.data_size != 0) text += std::to_string(contig.data_size);
    text += " ";
  }
  return text + "]";
}

}  // namespace brastack::storage
