/*
 * Opens index sidecar files on first use, keeps them per segment in one cache for equality and one
 * for range indexes, and records for each whether it can be used. Most uses go through
 * use_sidecar_entry, which finds or opens the entry under the cache lock, runs the checks still
 * due, and hands the payload to a callback before the lock is released. The hold and peek
 * functions take only entries that have already passed those checks. Failures drop the entry and
 * set the component's verdict and the sidecar state, from which index declarations are later moved
 * to Building or Failed. The cache lock comes before the state lock, so code holding the state
 * lock must not ask for a cache.
 */
#include "segment/sidecar_caches.h"

#include <mutex>
#include <utility>

#include "segment/property_sidecar_checks.h"
#include "segment/segment_errors.h"

namespace quarvelle {

namespace {

using K = ComponentKind;
using S = ComponentAvailability::State;

// The cache key holds only the index id and the entity, so the kind is expressed by the choice of
// cache. Each cache has its own lock, and equality and range uses do not block each other here.
SidecarCache& cache_of(const SegmentView& segment, SecondaryIndexKind kind) {
  return kind == SecondaryIndexKind::Equality ? segment.equality_sidecars : segment.range_sidecars;
}

// Reports through exceptions alone: the parsed headers are discarded, and an EngineError thrown
// here is what use_sidecar_entry turns into a recorded failure. The full form walks validation,
// the other form stops at the header.
void check_payload(SecondaryIndexKind kind, bool full, ByteSpan payload) {
  if (kind == SecondaryIndexKind::Equality) {
    if (full) {
      validate_equality_sidecar(payload);
    } else {
      parse_equality_sidecar_header(payload);
    }
  } else if (full) {
    validate_range_sidecar(payload);
  } else {
    parse_range_sidecar_header(payload);
  }
}

// Every failure of a sidecar is recorded here once: the entry it came from is gone and the
// component is no longer opened, so the line on standard error is not repeated.
void record_failure(const SegmentView& segment, uint64_t index_id, IndexEntity target,
                    SecondaryIndexKind kind, const EngineError& error) {
  const ComponentKey key = sidecar_component_key(index_id, target, kind);
  mark_component_unavailable(segment.components, key, error.display());
  insert_sidecar_state(segment, index_id, target, kind, SidecarState::Unavailable);
  report_unusable_component(segment.components, segment.dir, key, error.display());
}

// Gives a report only when it would change the declaration. With no outcome the observed state is
// Building: a Ready declaration yields a report, while one already Building with no last_error
// yields none.
std::optional<IndexStateReport> index_state_report(
    std::span<const SecondaryIndexDeclaration> declarations, uint64_t index_id,
    const std::optional<EngineError>& outcome, SecondaryIndexKind kind) {
  // A not-found error counts as still to be built, like no outcome at all; any other error means
  // Failed.
  const bool building = !outcome || is_not_found(*outcome);
  const SecondaryIndexState observed =
      building ? SecondaryIndexState::Building : SecondaryIndexState::Failed;
  std::optional<std::string> message;
  // Stays empty for Building, so a declaration that is Building but still carries an old
  // last_error differs and is reported.
  if (!building) message = outcome->display();
  const SecondaryIndexDeclaration* declared = nullptr;
  for (const SecondaryIndexDeclaration& d : declarations) {
    if (d.index_id == index_id) {
      declared = &d;
      break;
    }
  }
  // An id that is not declared, or is declared with the other kind, gets no report.
  if (declared == nullptr || declared->kind != kind) return std::nullopt;
  if (declared->state == observed && declared->last_error == message) return std::nullopt;
  return IndexStateReport{kind, index_id, outcome};
}

using CacheEntries = absl::flat_hash_map<SidecarCacheKey, SidecarCacheEntry>;

// The caller holds the cache lock. The table's bytes are given back before the erase destroys the
// table; skipping that would shrink the room for later tables for good. Payload spans and lookups
// taken from the entry are invalid afterwards.
void erase_entry(SidecarCache& cache, CacheEntries::iterator it) {
  if (it->second.group_table) cache.group_table_bytes -= it->second.group_table->bytes();
  cache.entries.erase(it);
}

// The first probe's lookup of an entry: a group table for an equality sidecar where the payload
// and the cache's bound allow one, else the samples.
void build_lookup(SidecarCache& cache, SidecarCacheEntry& entry, SecondaryIndexKind kind,
                  ByteSpan payload) {
  if (kind == SecondaryIndexKind::Equality) {
    // The table may use only what the cache's other tables have left of the bound, so a sidecar
    // probed late can end up with samples where an earlier one got a table.
    entry.group_table =
        EqualityGroupTable::build(payload, kSidecarGroupTableBytes - cache.group_table_bytes);
    if (entry.group_table) cache.group_table_bytes += entry.group_table->bytes();
  }
  if (!entry.group_table) {
    entry.samples = kind == SecondaryIndexKind::Equality
                        ? sample_equality_groups(payload, entry.sample_bits)
                        : sample_range_entries(payload, entry.sample_bits);
  }
  // Set last, so an exception on the way leaves the lookup marked as not built.
  entry.samples_built = true;
}

// The table pointer refers into the map's own slot, which an insertion can move and an erase
// destroys. The result is therefore good only while the cache lock is held.
SidecarLookup lookup_of(const SidecarCacheEntry& entry) {
  return SidecarLookup{entry.samples, entry.sample_bits,
                       entry.group_table ? &*entry.group_table : nullptr};
}

}  // namespace

// Combines entity and kind into one of four components; an edge target with a range index gives
// EdgePropertyRangeIndex. A target other than EdgeProperty counts as a node property.
ComponentKey sidecar_component_key(uint64_t index_id, IndexEntity target, SecondaryIndexKind kind) {
  const bool edge = target == IndexEntity::EdgeProperty;
  const bool equality = kind == SecondaryIndexKind::Equality;
  const K component = edge ? (equality ? K::EdgePropertyEqualityIndex : K::EdgePropertyRangeIndex)
                           : (equality ? K::NodePropertyEqualityIndex : K::NodePropertyRangeIndex);
  return ComponentKey::of(component, index_id);
}

// Missing is kept apart from the broken states because demote_ready_indexes_without_sidecars
// rebuilds the first and fails the second.
SidecarState sidecar_state_for(const ComponentAvailability& availability) {
  switch (availability.state) {
    case S::Available:
      return SidecarState::Available;
    case S::Missing:
      return SidecarState::Missing;
    case S::Incompatible:
    case S::CorruptIdentity:
    case S::Unsupported:
      break;
  }
  return SidecarState::Unavailable;
}

// The latest state replaces the earlier one. Takes only the state lock, and is also called with a
// cache lock held.
void insert_sidecar_state(const SegmentView& segment, uint64_t index_id, IndexEntity target,
                          SecondaryIndexKind kind, SidecarState state) {
  std::lock_guard lock(segment.sidecar_states.lock);
  segment.sidecar_states.states.insert_or_assign(SidecarStateKey{index_id, target, kind}, state);
}

// An empty result means that nothing was recorded yet, which differs from a recorded Missing.
std::optional<SidecarState> sidecar_state(const SegmentView& segment, uint64_t index_id,
                                          IndexEntity target, SecondaryIndexKind kind) {
  std::lock_guard lock(segment.sidecar_states.lock);
  const auto it = segment.sidecar_states.states.find(SidecarStateKey{index_id, target, kind});
  if (it == segment.sidecar_states.states.end()) return std::nullopt;
  return it->second;
}

// Takes no lock itself: the caller must hold the cache's. The bytes are subtracted before the
// move, while the table is still in the map, so the bound counts cached tables only and not one
// carried away in the returned entry.
std::optional<SidecarCacheEntry> take_sidecar_cache_entry(SidecarCache& cache, uint64_t index_id,
                                                          IndexEntity target) {
  const auto it = cache.entries.find(SidecarCacheKey{index_id, target});
  if (it == cache.entries.end()) return std::nullopt;
  if (it->second.group_table) cache.group_table_bytes -= it->second.group_table->bytes();
  SidecarCacheEntry entry = std::move(it->second);
  cache.entries.erase(it);
  return entry;
}

// Records the verdict and state but leaves the cache alone; an entry still cached has to be taken
// out separately.
void record_sidecar_failure(const SegmentView& segment, uint64_t index_id, IndexEntity target,
                            const EngineError& error) {
  record_failure(segment, index_id, target, SecondaryIndexKind::Equality, error);
}

void record_range_sidecar_failure(const SegmentView& segment, uint64_t index_id,
                                  IndexEntity target, const EngineError& error) {
  record_failure(segment, index_id, target, SecondaryIndexKind::Range, error);
}

// Never opens or checks a file. False means that the lock was busy with `wait` off, that nothing
// is cached, or that a check or the lookup is still outstanding. On true the cache stays locked
// through `out`, so other uses of the same kind in this segment wait until it is released.
bool hold_checked_sampled_sidecar(const SegmentView& segment, uint64_t index_id,
                                  IndexEntity target, SecondaryIndexKind kind, bool wait,
                                  HeldSidecar& out) {
  // `out` may still hold this very cache's lock from an earlier call, and locking again from the
  // same thread could then block on itself.
  out.release();
  SidecarCache& cache = cache_of(segment, kind);
  std::unique_lock lock(cache.lock, std::defer_lock);
  if (wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return false;
  }
  const auto it = cache.entries.find(SidecarCacheKey{index_id, target});
  if (it == cache.entries.end()) return false;
  const SidecarCacheEntry& entry = it->second;
  // An entry that was only loaded fails here: loading skips the content check, and the lookup is
  // built by use_sampled_sidecar.
  if (!entry.header_checked || !entry.content_checked || !entry.samples_built) return false;
  out.segment_ = &segment;
  out.index_id_ = index_id;
  out.target_ = target;
  out.kind_ = kind;
  out.payload_ = entry.view.bytes();
  out.lookup_ = lookup_of(entry);
  // The payload and lookup point into the entry, so the lock moves along with them and keeps the
  // entry from being erased or relocated.
  out.lock_ = std::move(lock);
  return true;
}

// Does nothing without the lock, so a second call after a failure has no effect. The entry is
// erased while locked, then the lock is freed before recording, and the held payload and lookup
// must not be read again.
void HeldSidecar::fail(const EngineError& error) {
  if (!lock_.owns_lock()) return;
  SidecarCache& cache = cache_of(*segment_, kind_);
  const auto it = cache.entries.find(SidecarCacheKey{index_id_, target_});
  if (it != cache.entries.end()) erase_entry(cache, it);
  lock_.unlock();
  record_failure(*segment_, index_id_, target_, kind_, error);
}

namespace {

bool use_sidecar_entry(
    const SegmentView& segment, uint64_t index_id, IndexEntity target, SecondaryIndexKind kind,
    SidecarCheck check,
    absl::FunctionRef<void(SidecarCache& cache, SidecarCacheEntry& entry, ByteSpan payload)> read);

}  // namespace

// False means no usable sidecar; an EngineError from the checks or from `read` is recorded and
// thrown on. `read` runs under the cache lock, so it must not use the same cache again or keep the
// payload.
bool use_property_sidecar(const SegmentView& segment, uint64_t index_id, IndexEntity target,
                          SecondaryIndexKind kind, SidecarCheck check,
                          absl::FunctionRef<void(ByteSpan payload)> read) {
  return use_sidecar_entry(segment, index_id, target, kind, check,
                           [&](SidecarCache&, SidecarCacheEntry&, ByteSpan payload) { read(payload); });
}

bool use_sampled_sidecar(const SegmentView& segment, uint64_t index_id, IndexEntity target,
                         SecondaryIndexKind kind,
                         absl::FunctionRef<void(ByteSpan payload, const SidecarLookup& lookup)> read) {
  return use_sidecar_entry(segment, index_id, target, kind, SidecarCheck::Header,
                           [&](SidecarCache& cache, SidecarCacheEntry& entry, ByteSpan payload) {
                             // Built inside the callback, so an EngineError from a malformed body
                             // is handled as a failure of the sidecar itself.
                             if (!entry.samples_built) build_lookup(cache, entry, kind, payload);
                             read(payload, lookup_of(entry));
                           });
}

// Returns nothing, so the caller learns of a miss only by `read` not having run. An exception from
// `read` passes through with the entry kept and no failure recorded.
void peek_checked_sampled_sidecar(
    const SegmentView& segment, uint64_t index_id, IndexEntity target, SecondaryIndexKind kind,
    absl::FunctionRef<void(ByteSpan payload, const SidecarLookup& lookup)> read) {
  SidecarCache& cache = cache_of(segment, kind);
  std::lock_guard lock(cache.lock);
  const auto it = cache.entries.find(SidecarCacheKey{index_id, target});
  if (it == cache.entries.end()) return;
  const SidecarCacheEntry& entry = it->second;
  if (!entry.header_checked || !entry.content_checked || !entry.samples_built) return;
  read(entry.view.bytes(), lookup_of(entry));
}

namespace {

// Three ways out: true after `read`, false for an absent or mismatching sidecar, or a throw after
// recording. `failure` and `mismatch` carry the result out of the locked block.
bool use_sidecar_entry(
    const SegmentView& segment, uint64_t index_id, IndexEntity target, SecondaryIndexKind kind,
    SidecarCheck check,
    absl::FunctionRef<void(SidecarCache& cache, SidecarCacheEntry& entry, ByteSpan payload)> read) {
  SidecarCache& cache = cache_of(segment, kind);
  const SidecarCacheKey key{index_id, target};
  std::optional<EngineError> failure;
  std::optional<std::string> mismatch;
  {
    std::lock_guard lock(cache.lock);
    auto it = cache.entries.find(key);
    if (it == cache.entries.end()) {
      const ComponentKey component = sidecar_component_key(index_id, target, kind);
      // Sidecars are files of their own: without the packed container, a record that points
      // into it cannot be opened and ends unavailable with the opening's text.
      std::optional<ComponentView> view =
          open_component_view(segment.components, nullptr, segment.dir, component);
      if (!view) {
        // Nothing is cached for an absent sidecar: the next use asks again, and the verdict
        // answers without touching the file.
        insert_sidecar_state(segment, index_id, target, kind,
                             sidecar_state_for(component_status(segment.components, component)));
        return false;
      }
      it = cache.entries.try_emplace(key, SidecarCacheEntry{std::move(*view)}).first;
    }
    SidecarCacheEntry& entry = it->second;
    try {
      const ByteSpan payload = entry.view.bytes();
      const bool full = check == SidecarCheck::Full || check == SidecarCheck::FullEveryTime;
      // A full check also satisfies later header checks, but not the reverse: Header then Full
      // validates twice, Full then Header once. FullEveryTime repeats the validation whatever the
      // flags say.
      const bool checked = full ? entry.fully_validated : entry.header_checked;
      if (!checked || check == SidecarCheck::FullEveryTime) {
        check_payload(kind, full, payload);
        entry.header_checked = true;
        if (full) entry.fully_validated = true;
      }
      // Load leaves the content comparison to the first real use; once passed, it is not repeated
      // for this entry. A structural error above comes first and takes the throwing path instead.
      if (check != SidecarCheck::Load && !entry.content_checked) {
        mismatch = component_content_failure(
            segment.components, sidecar_component_key(index_id, target, kind), payload);
        entry.content_checked = !mismatch;
      }
      if (!mismatch) {
        // Recorded once per entry, which spares later uses the state lock.
        if (!entry.available_recorded) {
          insert_sidecar_state(segment, index_id, target, kind, SidecarState::Available);
          entry.available_recorded = true;
        }
        // An EngineError from the callback also drops the entry and is recorded. Exceptions of
        // other types leave the entry cached.
        read(cache, entry, payload);
        return true;
      }
    } catch (const EngineError& e) {
      failure = e;
    }
    // The entry goes with its mapping; the failure is recorded once the cache lock is free,
    // since recording takes the status and state locks.
    erase_entry(cache, it);
  }
  if (mismatch) {
    // A body that is not the one recorded is as good as no file: the use finds no sidecar, as
    // for a missing one, and the index is built again rather than kept failed. The component's
    // verdict already holds the mismatch.
    insert_sidecar_state(segment, index_id, target, kind, SidecarState::Unavailable);
    report_unusable_component(segment.components, segment.dir,
                              sidecar_component_key(index_id, target, kind),
                              EngineError::corrupt_record(*mismatch).display());
    return false;
  }
  // Without a mismatch this point is reached only through the catch, so `failure` holds a value.
  record_failure(segment, index_id, target, kind, *failure);
  throw std::move(*failure);
}

}  // namespace

void load_secondary_sidecar_caches(const SegmentView& segment,
                                   const SecondaryIndexDeclaration& declaration) {
  if (declaration.state != SecondaryIndexState::Ready) return;
  try {
    use_property_sidecar(segment, declaration.index_id, declaration.target.entity,
                         declaration.kind, SidecarCheck::Load, [](ByteSpan) {});
  } catch (const EngineError&) {
    // Recorded as the component's verdict and the sidecar's state; a load never fails.
  }
}

bool load_equality_sidecar_cache(const SegmentView& segment, uint64_t index_id, IndexEntity target) {
  {
    // Dropping the cached entry makes the load below open the file anew. The block ends first
    // because that load takes the same lock.
    std::lock_guard lock(segment.equality_sidecars.lock);
    take_sidecar_cache_entry(segment.equality_sidecars, index_id, target);
  }
  try {
    return use_property_sidecar(segment, index_id, target, SecondaryIndexKind::Equality,
                                SidecarCheck::Load, [](ByteSpan) {});
  } catch (const EngineError&) {
    return false;
  }
}

// Unlike the equality version, this keeps a cached entry: if its header was checked before, the
// answer is true without opening the file again.
bool load_range_sidecar_cache(const SegmentView& segment, uint64_t index_id, IndexEntity target) {
  try {
    return use_property_sidecar(segment, index_id, target, SecondaryIndexKind::Range,
                                SidecarCheck::Load, [](ByteSpan) {});
  } catch (const EngineError&) {
    return false;
  }
}

// Validates the whole payload on each call, but on the cached mapping if there is one. Errors
// reach the caller, unlike in the load functions.
bool refresh_equality_sidecar_cache(const SegmentView& segment, uint64_t index_id,
                                    IndexEntity target) {
  return use_property_sidecar(segment, index_id, target, SecondaryIndexKind::Equality,
                              SidecarCheck::FullEveryTime, [](ByteSpan) {});
}

bool refresh_range_sidecar_cache(const SegmentView& segment, uint64_t index_id, IndexEntity target) {
  return use_property_sidecar(segment, index_id, target, SecondaryIndexKind::Range,
                              SidecarCheck::FullEveryTime, [](ByteSpan) {});
}

// One segment without a usable sidecar is enough to demote an index. With three segments and the
// second one lacking its file, the index becomes Building and the third is not asked. With no
// segments, Ready stays.
bool demote_ready_indexes_without_sidecars(
    std::span<const std::shared_ptr<const SegmentView>> segments,
    std::vector<SecondaryIndexDeclaration>& declarations) {
  bool changed = false;
  for (SecondaryIndexDeclaration& d : declarations) {
    if (d.state != SecondaryIndexState::Ready) continue;
    for (const auto& segment : segments) {
      const bool usable = d.kind == SecondaryIndexKind::Equality
                              ? load_equality_sidecar_cache(*segment, d.index_id, d.target.entity)
                              : load_range_sidecar_cache(*segment, d.index_id, d.target.entity);
      if (usable) continue;
      // The load answers false for missing and broken sidecars alike, so the verdict it left
      // behind tells them apart.
      const ComponentAvailability verdict = component_status(
          segment->components, sidecar_component_key(d.index_id, d.target.entity, d.kind));
      if (sidecar_state_for(verdict) == SidecarState::Unavailable) {
        // A broken sidecar is not rebuilt behind the user's back: the reason is kept.
        d.state = SecondaryIndexState::Failed;
        d.last_error = verdict.reason;
      } else {
        d.state = SecondaryIndexState::Building;
        d.last_error.reset();
      }
      changed = true;
      break;
    }
  }
  return changed;
}

std::optional<IndexStateReport> equality_index_state_report(
    std::span<const SecondaryIndexDeclaration> declarations, uint64_t index_id,
    const std::optional<EngineError>& outcome) {
  return index_state_report(declarations, index_id, outcome, SecondaryIndexKind::Equality);
}

std::optional<IndexStateReport> range_index_state_report(
    std::span<const SecondaryIndexDeclaration> declarations, uint64_t index_id,
    const std::optional<EngineError>& outcome) {
  return index_state_report(declarations, index_id, outcome, SecondaryIndexKind::Range);
}

}  // namespace quarvelle
