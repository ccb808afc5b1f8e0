// The property index sidecars of an open segment, as its readers get them: each sidecar is
// opened and mapped once, checked as far as its user needs (the header for probes and loads,
// the whole payload after an index build or before a scrub), kept in the segment's cache of its
// kind, and its usability recorded per (index, target, kind). A sidecar that fails a check is
// dropped from the cache and its component marked unavailable with the failure's display text,
// so that no later use of the same open segment maps it again.
//
// None of these operations fails for a missing or damaged sidecar except where it says so: the
// outcome is a recorded state and, for a failed check, a component verdict.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>

#include <absl/functional/function_ref.h>

#include "core/engine_error.h"
#include "core/index_decl.h"
#include "segment/index_state_report.h"
#include "segment/segment_view.h"

namespace quarvelle {

using IndexEntity = SecondaryIndexTarget::Entity;

// NodePropertyEqualityIndex, NodePropertyRangeIndex, EdgePropertyEqualityIndex or
// EdgePropertyRangeIndex with the index id.
ComponentKey sidecar_component_key(uint64_t index_id, IndexEntity target, SecondaryIndexKind kind);

// Available -> Available, Missing -> Missing, a verdict with a reason -> Unavailable.
SidecarState sidecar_state_for(const ComponentAvailability& availability);

void insert_sidecar_state(const SegmentView& segment, uint64_t index_id, IndexEntity target,
                          SecondaryIndexKind kind, SidecarState state);
// Nothing when no load or probe has looked at that sidecar in this segment.
std::optional<SidecarState> sidecar_state(const SegmentView& segment, uint64_t index_id,
                                          IndexEntity target, SecondaryIndexKind kind);

// Removes and returns the entry, its group table no longer counted; the caller holds the
// cache's lock.
std::optional<SidecarCacheEntry> take_sidecar_cache_entry(SidecarCache& cache, uint64_t index_id,
                                                          IndexEntity target);

// A sidecar found damaged: its component is marked unavailable with the error's display text
// (Available and CorruptIdentity become CorruptIdentity; other verdicts stay) and its state
// becomes Unavailable. Called without the cache's lock.
void record_sidecar_failure(const SegmentView& segment, uint64_t index_id, IndexEntity target,
                            const EngineError& error);  // equality sidecars
void record_range_sidecar_failure(const SegmentView& segment, uint64_t index_id,
                                  IndexEntity target, const EngineError& error);

// --- loading ---

// Loads and header-checks the sidecar of a Ready declaration into the cache of its kind and
// records its state; does nothing for a declaration in any other state. An entry already
// checked is not checked again.
void load_secondary_sidecar_caches(const SegmentView& segment,
                                   const SecondaryIndexDeclaration& declaration);
// Drops the equality entry and loads it afresh; true when it is cached and its header passed.
bool load_equality_sidecar_cache(const SegmentView& segment, uint64_t index_id, IndexEntity target);
// Loads the range entry, keeping one already cached; true when it is cached and checked.
bool load_range_sidecar_cache(const SegmentView& segment, uint64_t index_id, IndexEntity target);

// Makes sure the sidecar is cached and checks it in full: true when it passed (both flags set,
// state Available), false when its component is not available in this segment (the state says
// why). A payload that fails the check is dropped, recorded as failed and its CorruptRecord
// thrown. Every call runs the full check, also on an entry an earlier call validated: it is for
// the moments a segment is published or verified, not for queries.
bool refresh_equality_sidecar_cache(const SegmentView& segment, uint64_t index_id,
                                    IndexEntity target);
bool refresh_range_sidecar_cache(const SegmentView& segment, uint64_t index_id, IndexEntity target);

// --- reading ---

// How far a use needs a cached sidecar checked. Load checks the header only and is what opens
// and publications use, so that they never hash a file. Every other use also holds the payload
// against its recorded digest before the first read, once per entry: a sidecar whose header
// holds but whose body is damaged never answers. Header and Full check an entry at most once;
// FullEveryTime runs the structural check on every use.
enum class SidecarCheck : uint8_t { Load, Header, Full, FullEveryTime };

// The one protocol every user of a sidecar follows. Under the cache lock of the kind: find or
// open the entry (no view: record the state the component's verdict maps to and return false),
// run the checks if needed (the digest one last, as it reads every byte), record Available, then
// hand the payload to `read`, still under the lock. A check or a `read` that throws an
// EngineError drops the entry, records the failure once the lock is released and rethrows the
// error. A payload that does not match its recorded digest is dropped and recorded alike, but
// the use returns false, as for a missing sidecar: the index is built again instead of failed.
bool use_property_sidecar(const SegmentView& segment, uint64_t index_id, IndexEntity target,
                          SecondaryIndexKind kind, SidecarCheck check,
                          absl::FunctionRef<void(ByteSpan payload)> read);

// What a probe searches a cached sidecar's payload with: the samples of its sort order (with
// their stride's log2), or for an equality sidecar its group table when one was built.
struct SidecarLookup {
  std::span<const uint64_t> samples;
  uint8_t bits = 0;
  const EqualityGroupTable* groups = nullptr;
};

// The most the group tables of one segment's equality sidecars take together. A sidecar whose
// table would pass it keeps its samples instead, which take a twentieth of its group table: a
// table takes 21 to 43 bytes a group, one to two times the group table it stands for.
inline constexpr uint64_t kSidecarGroupTableBytes = uint64_t{64} << 20;

// The same for the probes of an equality or range sidecar, which also get its lookup (built
// under the lock at the first use, checked as the Header use checks): `read(payload, lookup)`,
// as find_equality_group and range_partition_point take them.
bool use_sampled_sidecar(const SegmentView& segment, uint64_t index_id, IndexEntity target,
                         SecondaryIndexKind kind,
                         absl::FunctionRef<void(ByteSpan payload, const SidecarLookup& lookup)> read);

// use_sampled_sidecar for a sidecar that an earlier use has already loaded and checked, and
// nothing otherwise: no file is opened, nothing is checked and no state is recorded, so a hint
// (a prefetch) taken before the real probe can never change what that probe finds or reports.
void peek_checked_sampled_sidecar(
    const SegmentView& segment, uint64_t index_id, IndexEntity target, SecondaryIndexKind kind,
    absl::FunctionRef<void(ByteSpan payload, const SidecarLookup& lookup)> read);

// A sidecar that an earlier use has loaded and checked, its cache lock kept by the holder across
// the passes of one probe over several segments, so that each pass neither takes the lock nor
// finds the entry again. Nothing is opened, checked or recorded to hold it, as for a peek. The
// lock is released when the holder goes out of scope or at release().
class HeldSidecar {
 public:
  bool held() const { return lock_.owns_lock(); }
  ByteSpan payload() const { return payload_; }
  const SidecarLookup& lookup() const { return lookup_; }
  void release() {
    if (lock_.owns_lock()) lock_.unlock();
  }
  // A read of the held payload threw `error`: the entry is dropped, the lock released and the
  // failure recorded, as a use whose read throws does.
  void fail(const EngineError& error);

 private:
  friend bool hold_checked_sampled_sidecar(const SegmentView&, uint64_t, IndexEntity,
                                           SecondaryIndexKind, bool, HeldSidecar&);
  std::unique_lock<std::mutex> lock_;
  const SegmentView* segment_ = nullptr;
  uint64_t index_id_ = 0;
  IndexEntity target_ = IndexEntity::NodeProperty;
  SecondaryIndexKind kind_ = SecondaryIndexKind::Equality;
  ByteSpan payload_;
  SidecarLookup lookup_;
};

// Holds the sidecar into `out` when it is cached and checked as peek_checked_sampled_sidecar
// requires; false, with nothing held, otherwise. Without `wait`, a lock another thread has
// gives false at once, so that a holder of other segments' locks never waits for one.
bool hold_checked_sampled_sidecar(const SegmentView& segment, uint64_t index_id,
                                  IndexEntity target, SecondaryIndexKind kind, bool wait,
                                  HeldSidecar& out);

// The probes' form: the header checked once per open segment, then `probe(payload)` under the
// cache lock. Returns the probe's result, or nothing when the segment has no usable sidecar (for
// a probe returning void: whether it ran). A failed check or probe is recorded and rethrown.
template <typename Probe>
auto acquire_validated_sidecar(const SegmentView& segment, uint64_t index_id, IndexEntity target,
                               SecondaryIndexKind kind, Probe&& probe);

// The same with the whole payload validated (once per open segment) before the first read, for
// readers that walk every group or entry.
template <typename Probe>
auto acquire_fully_validated_sidecar(const SegmentView& segment, uint64_t index_id,
                                     IndexEntity target, SecondaryIndexKind kind, Probe&& probe);

// --- index health ---

// Over the declarations in order, each Ready one against the segments in order: at the first
// segment without a cached, checked sidecar the declaration becomes Failed with the reason of
// its component's verdict (Incompatible, CorruptIdentity, Unsupported) or Building without
// one; later segments are not loaded for it. Returns whether any declaration changed.
bool demote_ready_indexes_without_sidecars(
    std::span<const std::shared_ptr<const SegmentView>> segments,
    std::vector<SecondaryIndexDeclaration>& declarations);

// What a probe that found no sidecar (no outcome) or a broken one (the error) reports for an
// equality (range) index: nothing when the first declaration with the id is not of that kind,
// or when its declared state and message already say what was observed (Building without a
// message for a missing sidecar or a not-found I/O error, Failed with the error's display text
// otherwise).
std::optional<IndexStateReport> equality_index_state_report(
    std::span<const SecondaryIndexDeclaration> declarations, uint64_t index_id,
    const std::optional<EngineError>& outcome);
std::optional<IndexStateReport> range_index_state_report(
    std::span<const SecondaryIndexDeclaration> declarations, uint64_t index_id,
    const std::optional<EngineError>& outcome);

// --- template definitions ---

namespace sidecar_detail {
template <typename Probe>
auto use_with(const SegmentView& segment, uint64_t index_id, IndexEntity target,
              SecondaryIndexKind kind, SidecarCheck check, Probe& probe) {
  using R = std::invoke_result_t<Probe&, ByteSpan>;
  if constexpr (std::is_void_v<R>) {
    return use_property_sidecar(segment, index_id, target, kind, check, probe);
  } else {
    std::optional<R> out;
    use_property_sidecar(segment, index_id, target, kind, check,
                         [&](ByteSpan payload) { out.emplace(probe(payload)); });
    return out;
  }
}
}  // namespace sidecar_detail

template <typename Probe>
auto acquire_validated_sidecar(const SegmentView& segment, uint64_t index_id, IndexEntity target,
                               SecondaryIndexKind kind, Probe&& probe) {
  return sidecar_detail::use_with(segment, index_id, target, kind, SidecarCheck::Header, probe);
}

template <typename Probe>
auto acquire_fully_validated_sidecar(const SegmentView& segment, uint64_t index_id,
                                     IndexEntity target, SecondaryIndexKind kind, Probe&& probe) {
  return sidecar_detail::use_with(segment, index_id, target, kind, SidecarCheck::Full, probe);
}

}  // namespace quarvelle
