/*
 * Opens the components of a segment by key and keeps one verdict per key in the status map,
 * guarded by status_lock. The optional path returns nothing on failure and leaves the reason in
 * that map, where it also answers later requests; the required path records the verdict and
 * throws. Checks on counted tables and planner statistics run after the open and can turn an
 * Available verdict into CorruptIdentity. Hashing a payload against its recorded digest is
 * separate work, done at most once to completion per key and guarded by content_lock. The maps
 * change through const references, so a const SegmentComponents is not an immutable one.
 */
#include "segment/segment_view.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "core/checksum.h"
#include "core/engine_error.h"
#include "core/sorted_search.h"
#include "segment/component_digest.h"
#include "segment/tombstone_layout.h"
#include "core/bounds.h"
#include "segment/segment_errors.h"

namespace quarvelle {

namespace {

// Offset of row `row`, or nothing when it does not fit in 64 bits.
std::optional<uint64_t> row_offset(uint64_t table_offset, uint64_t stride, uint64_t row) {
  uint64_t at;
  // The builtins report overflow instead of wrapping silently. With table offset 8, stride 24 and
  // row 2 the result is 56.
  if (__builtin_mul_overflow(stride, row, &at) || __builtin_add_overflow(at, table_offset, &at)) {
    return std::nullopt;
  }
  return at;
}

// The pointer refers into the record map and holds only as long as that entry is left in place.
const ComponentRecord* find_record(const SegmentComponents& c, const ComponentKey& key) {
  const auto it = c.records.find(key);
  return it == c.records.end() ? nullptr : &it->second;
}

// Errors pass through to the caller, which decides between a verdict and a throw. An empty result
// is turned into a view of length zero, so the component still counts as Available and later
// checks must handle zero bytes themselves.
ComponentView open_record(const SegmentComponents& c, const PackedCoreContext* packed,
                          const std::filesystem::path& dir, const ComponentRecord& record) {
  std::optional<OpenedComponent> opened = open_core_component(dir, c.segment_id, record, packed);
  // An external file that is empty where the record allows it reads as an empty payload.
  if (!opened) return ComponentView{};
  return std::move(*opened);
}

}  // namespace

// Does not return: every path ends in corrupt(). A run of bytes is reported with its range, a
// single field with its offset.
void SegmentShortRead::short_read(const LeShortRead& s) {
  // Only a field of two or more bytes reports the overflow: a one-byte read at the last
  // position is a plain short read.
  const bool wraps = s.offset > kMaxU64 - s.wanted;
  // The wrap is tested before the range is printed, since offset + wanted would show a meaningless
  // end.
  if (s.kind == LeShortRead::Kind::Run) {
    if (wraps) corrupt(fmt::format("{} offset overflow", s.what));
    corrupt(fmt::format("{} [{}, {}) exceeds data length {}", s.what, s.offset, s.offset + s.wanted,
                        s.length));
  }
  // A one-byte read at offset 2^64 - 1 sets wraps, yet the byte's own position is valid, so it
  // falls through to the message below.
  if (wraps && s.wanted > 1) corrupt(fmt::format("{} offset overflow", s.what));
  corrupt(fmt::format("{} read at offset {} exceeds data length {}", s.what, s.offset, s.length));
}

// Rows must be sorted by the u64 they start with, because the partition narrows the search by
// comparing keys. With keys 3, 7 and 9, key 7 gives row 1 and key 8 gives nothing. A row offset
// that overflows throws and is not taken for an absent key.
std::optional<uint64_t> find_u64_keyed_row(ByteSpan bytes, uint64_t table_offset, uint64_t stride,
                                           uint64_t row_count, uint64_t key,
                                           std::string_view overflow_message) {
  const auto key_at = [&](uint64_t row) {
    const std::optional<uint64_t> at = row_offset(table_offset, stride, row);
    if (!at) corrupt(std::string(overflow_message));
    return read_u64_at(bytes, *at);
  };
  const uint64_t row = interpolated_partition(row_count, key, false, key_at);
  // The bound is tested first: row_count means that no row qualifies, and reading a key there
  // would go past the table. The key is then read again, as the partition yields a position and
  // not a match.
  if (row == row_count || key_at(row) != key) return std::nullopt;
  return row;
}

// --- verdicts ---

ComponentAvailability component_status(const SegmentComponents& c, const ComponentKey& key) {
  // Returns a copy, so the caller can use it after the lock is released. A key without an entry
  // reads as Missing, the same as one recorded so.
  std::lock_guard lock(c.status_lock);
  const auto it = c.statuses.find(key);
  if (it == c.statuses.end()) return {ComponentAvailability::State::Missing, {}};
  return it->second;
}

// Replaces whatever verdict is there; callers that must keep an earlier one test it first.
void set_component_status(const SegmentComponents& c, const ComponentKey& key,
                          ComponentAvailability availability) {
  std::lock_guard lock(c.status_lock);
  c.statuses.insert_or_assign(key, std::move(availability));
}

void mark_component_unavailable(const SegmentComponents& c, const ComponentKey& key,
                                std::string reason) {
  using S = ComponentAvailability::State;
  const S current = component_status(c, key).state;
  // Missing and Incompatible are kept, since they already explain why the component is not used. A
  // repeated failure replaces the older reason.
  if (current == S::Available || current == S::CorruptIdentity) {
    set_component_status(c, key, {S::CorruptIdentity, std::move(reason)});
  }
}

// Gives two components that are checked together the same reason. Keys without a record or with a
// Missing status are skipped, so an absent file is not reported as damaged; any other verdict,
// Incompatible included, is replaced.
void refresh_component_status(const SegmentComponents& c, const ComponentKey& first,
                              const ComponentKey& second, const std::string& reason) {
  using S = ComponentAvailability::State;
  for (const ComponentKey& key : {first, second}) {
    if (find_record(c, key) == nullptr) continue;
    if (component_status(c, key).state == S::Missing) continue;
    set_component_status(c, key, {S::CorruptIdentity, reason});
  }
}

std::optional<ComponentView> open_component_view(const SegmentComponents& c,
                                                 const PackedCoreContext* packed,
                                                 const std::filesystem::path& segment_dir,
                                                 const ComponentKey& key) {
  using S = ComponentAvailability::State;
  {
    // The map is searched directly because a key without an entry must go on to be opened, while a
    // recorded Missing must not. The lock ends with this block, before the file work and before
    // set_component_status takes it again.
    std::lock_guard lock(c.status_lock);
    const auto it = c.statuses.find(key);
    if (it != c.statuses.end() && it->second.state != S::Available) return std::nullopt;
  }
  const ComponentRecord* record = find_record(c, key);
  // Recording the absence lets the next request return at the verdict test above.
  if (record == nullptr) {
    set_component_status(c, key, {S::Missing, {}});
    return std::nullopt;
  }
  try {
    ComponentView view = open_record(c, packed, segment_dir, *record);
    set_component_status(c, key, {S::Available, {}});
    return view;
  } catch (const EngineError& e) {
    // A file that is not there is an ordinary absence and gives no warning; other errors are kept
    // as damage and reported on stderr.
    if (is_not_found(e)) {
      set_component_status(c, key, {S::Missing, {}});
    } else {
      set_component_status(c, key, {S::CorruptIdentity, e.display()});
      // Not opened again: the verdict answers every later request.
      report_unusable_component(c, segment_dir, key, e.display());
    }
    return std::nullopt;
  }
}

void report_unusable_component(const SegmentComponents& c, const std::filesystem::path& segment_dir,
                               const ComponentKey& key, std::string_view reason) {
  const ComponentRecord* record = find_record(c, key);
  // Only an external record names a file of its own. A packed component, or a key without a
  // record, is reported under the packed core file.
  const auto* file = record != nullptr ? std::get_if<ExternalFile>(&record->handle) : nullptr;
  const std::filesystem::path where =
      segment_dir / (file != nullptr ? std::string_view(file->relative_path) : kPackedCoreFileName);
  const std::string line =
      fmt::format("warning: damaged segment component {} in {}: {}; answering without it\n",
                  component_key_text(key), where.string(), reason);
  std::fputs(line.c_str(), stderr);
}

namespace {

// Hashes in slices of 1 MiB, so a payload of 2.5 MiB takes three rounds, the last of half a slice.
// Each slice is handed to release_resident_range only after the hash has read it, so a large
// payload need not stay resident. An empty payload skips the loop and gives the digest of no
// bytes.
Digest32 payload_digest_releasing(ByteSpan payload, const MappedFile& mapping) {
  constexpr size_t kSlice = size_t{1} << 20;
  Sha256 hash;
  for (size_t at = 0; at < payload.size(); at += kSlice) {
    const ByteSpan slice = payload.subspan(at, std::min(kSlice, payload.size() - at));
    hash.update(slice);
    mapping.release_resident_range(slice);
  }
  return hash.finish();
}

}  // namespace

// Returns the mismatch text, or nothing when the digest matches. Nothing is also the answer when
// there is no record or the record carries no digest, as there is then no value to compare with.
std::optional<std::string> component_content_failure(const SegmentComponents& c,
                                                     const ComponentKey& key, ByteSpan payload,
                                                     const MappedFile* mapping) {
  const ComponentRecord* record = find_record(c, key);
  if (record == nullptr || !record->payload_digest) return std::nullopt;
  std::shared_ptr<ComponentContentCheck> check;
  {
    // The lock covers only finding or creating the slot. Hashing runs outside it, so a long hash
    // of one component does not hold up the others.
    std::lock_guard lock(c.content_lock);
    std::shared_ptr<ComponentContentCheck>& slot = c.content_checks[key];
    if (!slot) slot = std::make_shared<ComponentContentCheck>();
    check = slot;
  }
  // Concurrent first users wait for the one hashing; the file never changes under an open
  // segment, so the outcome holds for the rest of its life.
  std::call_once(check->once, [&] {
    const Digest32 computed =
        mapping != nullptr ? payload_digest_releasing(payload, *mapping) : component_payload_digest(payload);
    if (computed == *record->payload_digest) return;
    check->failure = payload_digest_mismatch_text(*record->payload_digest, computed);
    // The status gets the text as a CorruptRecord error would display it; callers get the bare
    // mismatch text.
    const std::string reason = EngineError::corrupt_record(*check->failure).display();
    mark_component_unavailable(c, key, reason);
  });
  return check->failure;
}

// --- the steps of the open ---

ComponentView open_required_component(const SegmentComponents& c, const PackedCoreContext* packed,
                                      const std::filesystem::path& segment_dir, ComponentKind kind) {
  const ComponentKey key = ComponentKey::of(kind);
  const ComponentRecord* record = find_record(c, key);
  if (record == nullptr) {
    // Without a record there is no file to try, so this throws before any verdict is stored.
    corrupt(fmt::format("segment manifest missing required component {}", component_kind_name(kind)));
  }
  try {
    ComponentView view = open_record(c, packed, segment_dir, *record);
    set_component_status(c, key, {ComponentAvailability::State::Available, {}});
    return view;
  } catch (const EngineError& e) {
    // The verdict is stored before the error is passed on. A file that is not found is a failure
    // here too, not an absence.
    set_component_status(c, key, {ComponentAvailability::State::CorruptIdentity, e.display()});
    throw;
  }
}

std::optional<ComponentView> open_optional_component(const SegmentComponents& c,
                                                     const PackedCoreContext* packed,
                                                     const std::filesystem::path& segment_dir,
                                                     ComponentKind kind) {
  return open_component_view(c, packed, segment_dir, ComponentKey::of(kind));
}

std::optional<ComponentView> open_optional_vector_component(const SegmentComponents& c,
                                                            const PackedCoreContext* packed,
                                                            const std::filesystem::path& segment_dir,
                                                            ComponentKind kind) {
  const ComponentKey key = ComponentKey::of(kind);
  // Only the absence of a record is tolerated. Once a record exists the component follows the
  // required path and its failure throws.
  if (find_record(c, key) == nullptr) {
    set_component_status(c, key, {ComponentAvailability::State::Missing, {}});
    return std::nullopt;
  }
  return open_required_component(c, packed, segment_dir, kind);
}

// The table must be an 8-byte count followed by exactly that many entries: with entry size 24 and
// count 2 the length has to be 56, and 60 is refused. A count of 0 in an 8-byte table is valid and
// returns 0, while a refusal returns nothing.
std::optional<uint64_t> check_counted_table(const SegmentComponents& c, ComponentKind kind,
                                            const std::optional<ComponentView>& view,
                                            uint64_t entry_size, std::string_view name) {
  const ComponentKey key = ComponentKey::of(kind);
  const ByteSpan bytes = component_bytes(view);
  if (bytes.empty()) {
    // No bytes may simply mean that the component was not opened, and its verdict then stands.
    // Only one that opened with an empty payload is marked here.
    if (component_status(c, key).state == ComponentAvailability::State::Available) {
      mark_component_unavailable(c, key, fmt::format("{} missing or truncated count header", name));
    }
    return std::nullopt;
  }
  const uint64_t len = bytes.size();
  std::string problem;
  if (len < 8) {
    problem = fmt::format("{} missing or truncated count header", name);
  } else {
    const uint64_t n = read_u64_at(bytes, 0);
    // The division keeps n * entry_size from wrapping in the next tests, and the zero test keeps
    // the division defined.
    if (entry_size != 0 && n > kMaxU64 / entry_size) {
      problem = fmt::format("{} entry count overflow", name);
    } else if (n * entry_size > kMaxU64 - 8) {
      // The product fits by now, but adding the 8 header bytes could still wrap, so it is tested
      // before the sum is formed.
      problem = fmt::format("{} length overflow", name);
    } else if (len == n * entry_size + 8) {
      return n;
    } else {
      problem = fmt::format("{} length {} does not match count {} and entry size {}", name, len, n,
                            entry_size);
    }
  }
  mark_component_unavailable(c, key, EngineError::corrupt_record(std::move(problem)).display());
  return std::nullopt;
}

SegmentTombstones check_tombstones_component(ByteSpan payload) {
  SegmentTombstones out;
  const uint64_t len = payload.size();
  // A payload too short for its count means no tombstones and is not an error; a count larger than
  // its entries is one.
  if (len < 8) return out;
  using namespace tombstones;
  const uint64_t n = read_u64_at(payload, kCountAt);
  for (uint64_t i = 0; i < n; ++i) {
    // Entries are bounded by the payload, so the offset cannot overflow before the check fails.
    const uint64_t at = entry_at(i);
    if (at + kEntrySize > len) {
      corrupt(fmt::format("tombstone entry {} at offset {} exceeds file length {}", i, at, len));
    }
    // The check above covers the whole entry.
    const uint8_t* e = payload.data() + at;
    const uint8_t kind = get_le<uint8_t>(e + kKindAt);
    const uint64_t id = get_le<uint64_t>(e + kIdAt);
    const TombstoneValue value{get_le<int64_t>(e + kDeletedAtAt), get_le<uint64_t>(e + kSeqAt)};
    // If an id occurs twice under one kind, the later entry wins. Entries of any other kind are
    // skipped.
    if (kind == kNodeKind) {
      out.nodes.insert_or_assign(id, value);
    } else if (kind == kEdgeKind) {
      out.edges.insert_or_assign(id, value);
    }
  }
  return out;
}

// Does not throw for a failed open: the outcome is Absent, Unavailable with a reason, or Loaded
// with the payload. No packed context is passed, and both counts must already be final when the
// check receives them.
PlannerStatsState load_planner_stats_component(const SegmentComponents& c,
                                               const std::filesystem::path& segment_dir,
                                               uint64_t segment_id, uint64_t node_count,
                                               uint64_t edge_count, const PlannerStatsCheck& check) {
  using P = PlannerStatsState::State;
  const ComponentKey key = ComponentKey::of(ComponentKind::PlannerStats);
  std::optional<ComponentView> view = open_component_view(c, nullptr, segment_dir, key);
  PlannerStatsState state;
  if (!view) {
    const ComponentAvailability status = component_status(c, key);
    // Missing becomes Absent, which is no fault; any other verdict becomes Unavailable and carries
    // its text along.
    if (status.state == ComponentAvailability::State::Missing) {
      state.state = P::Absent;
    } else {
      state.state = P::Unavailable;
      state.reason = component_availability_text(status);
    }
    return state;
  }
  // open_record turns an empty file into an Available view of length zero, so the length has to be
  // tested separately.
  if (view->len == 0) {
    state.state = P::Absent;
    return state;
  }
  if (check) {
    PlannerStatsVerdict verdict = check(view->bytes(), segment_id, node_count, edge_count);
    if (verdict.refusal) {
      // The status and the warning use the refusal text before it is moved into the state below.
      set_component_status(c, key, {ComponentAvailability::State::CorruptIdentity, *verdict.refusal});
      report_unusable_component(c, segment_dir, key, *verdict.refusal);
      state.state = P::Unavailable;
      state.reason = std::move(*verdict.refusal);
      return state;
    }
    if (verdict.absent) {
      state.state = P::Absent;
      return state;
    }
    // The record is set only when a check ran and accepted the payload; without a check the state
    // holds the payload alone.
    state.record = std::move(verdict.record);
  }
  state.state = P::Loaded;
  state.payload = std::move(view);
  return state;
}

}  // namespace quarvelle
