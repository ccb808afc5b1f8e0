// What the label scans, counts and finds share: the prune cutoffs of one call, the page
// arithmetic, and the loop that pulls ascending candidates from a merged cursor a batch at a
// time, checks each batch with one batch read and stops as soon as enough are accepted.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "access/read_source.h"
#include "access/read_snapshot.h"
#include "core/bounds.h"
#include "read/label_scans.h"
#include "read/prune_cutoff.h"

namespace quarvelle::scan_support {

using quarvelle::kMaxU64;
// Candidates checked per batch read when nothing limits the call.
inline constexpr size_t kUnlimitedBatch = 256;
// The most a batch buffer or an up-front reservation ever holds, whatever a caller's limit:
// results grow on demand past it.
inline constexpr size_t kMaxChunk = 4096;

// The view's policies compiled against the wall clock, read once; none without policies.
std::optional<std::vector<PruneCutoff>> compile_view_cutoffs(const ReadView& view);

inline std::optional<std::span<const PruneCutoff>> cutoff_span(
    const std::optional<std::vector<PruneCutoff>>& cutoffs) {
  if (!cutoffs) return std::nullopt;
  return std::span<const PruneCutoff>(*cutoffs);
}

// The batch size for a call that wants `target` accepted ids (none: unlimited): four candidates
// per wanted id, so that one batch normally fills a page, never past the fixed chunk.
size_t batch_size_for(std::optional<uint64_t> target);
// What to reserve for `target` accepted ids out of about `candidates`.
size_t reservation_for(std::optional<uint64_t> target, uint64_t candidates);

// Moves the cursor past `after`; false when nothing can lie above it.
bool seek_after(IdCursor& cursor, std::optional<uint64_t> after);

// Checks one batch of ascending, distinct candidates and appends the accepted ones, in order,
// to `out`, stopping once `out` holds `target` ids; returns how many candidates of the batch it
// examined.
using BatchCheck = std::function<size_t(std::span<const uint64_t> batch, std::vector<uint64_t>& out,
                                        uint64_t target)>;

struct CollectOutcome {
  bool reached_target = false;
  // Candidates were left unexamined (in the cursor or the last batch).
  bool candidates_left = false;
};

// Pulls candidates from `cursor` in batches and appends the accepted ones to `out` until it
// holds `target` ids (none: every candidate). Without `check` every candidate is accepted.
CollectOutcome collect_ids(IdCursor& cursor, std::optional<uint64_t> target,
                           const BatchCheck* check, std::vector<uint64_t>& out);

// The page of ids collected with target n + 1 for a limit n: the first n, and `next_after` = the
// n-th when an (n + 1)-th was found.
IdPage cut_exact_page(std::vector<uint64_t> ids, std::optional<uint64_t> limit);

}  // namespace quarvelle::scan_support
