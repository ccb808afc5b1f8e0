#include "segment/equality_group_table.h"

#include <algorithm>
#include <bit>

#include "core/bounds.h"
#include "core/engine_error.h"

namespace quarvelle {

namespace {

// At most three quarters of the slots are used, so that a linear probe ends within a line or
// two, found or not.
constexpr uint64_t kMinSlots = 16;

uint64_t slot_count_for(uint64_t group_count) {
  const uint64_t wanted = group_count + group_count / 3 + 1;
  return std::bit_ceil(std::max(kMinSlots, wanted));
}

}  // namespace

uint64_t EqualityGroupTable::bytes_for(uint64_t group_count) {
  // Past 2^62 groups no payload could hold them; the caller's bound refuses such a count.
  if (group_count > (uint64_t{1} << 58)) return kMaxU64;
  return slot_count_for(group_count) * sizeof(Slot);
}

std::optional<EqualityGroupTable> EqualityGroupTable::build(ByteSpan payload, uint64_t max_bytes) {
  const EqualitySidecarHeader header = parse_equality_sidecar_header(payload);
  if (bytes_for(header.group_count) > max_bytes) return std::nullopt;
  const uint64_t slots = slot_count_for(header.group_count);
  EqualityGroupTable table;
  table.slots_.resize(static_cast<size_t>(slots));
  table.mask_ = slots - 1;
  table.shift_ = 64 - std::countr_zero(slots);
  // The groups come in hash order and land on random slots: each slot is asked of memory a few
  // groups ahead of its write, so that the writes' misses overlap. The hashes read ahead lie in
  // the group table, which the header check proved to lie inside the payload.
  constexpr uint64_t kAhead = 16;
  const uint8_t* hashes = payload.data() + equality_sidecar_entry_offset(0) + equality_sidecar::kHashAt;
  uint64_t previous_hash = 0;
  try {
    for (uint64_t i = 0; i < header.group_count; ++i) {
      if (i + kAhead < header.group_count) {
        const uint64_t ahead =
            get_le<uint64_t>(hashes + (i + kAhead) * equality_sidecar::kGroupSize);
        prefetch_line(&table.slots_[table.home(ahead)]);
      }
      const uint64_t hash = equality_sidecar_value_hash(payload, i);
      if (i > 0 && hash <= previous_hash) return std::nullopt;
      previous_hash = hash;
      const EqualitySidecarGroup g = read_equality_sidecar_group(
          payload, header.groups_end, equality_sidecar_entry_offset(i));
      if (g.postings_offset >= (uint64_t{1} << (64 - kCountBits)) ||
          g.posting_count >= (uint32_t{1} << kCountBits)) {
        return std::nullopt;
      }
      uint64_t at = table.home(hash);
      while (table.slots_[at].packed != kEmpty) at = (at + 1) & table.mask_;
      table.slots_[at] = Slot{hash, (g.postings_offset << kCountBits) | g.posting_count};
    }
  } catch (const EngineError&) {
    // A group that does not read back: the probes search this payload and report it themselves.
    return std::nullopt;
  }
  return table;
}

}  // namespace quarvelle
