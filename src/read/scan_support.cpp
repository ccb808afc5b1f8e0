/*
 * Collects ids for scans that may carry a limit. A cursor is positioned by seek_after, collect_ids
 * drains it into a result vector, either directly or through a batch check, and cut_exact_page
 * trims an over-collected result into a page. Buffer and reservation sizes follow the target but
 * are capped by kMaxChunk.
 */
#include "read/scan_support.h"

#include "core/interrupt.h"

#include <algorithm>

namespace quarvelle::scan_support {

std::optional<std::vector<PruneCutoff>> compile_view_cutoffs(const ReadView& view) {
  const auto& policies = view.sources->prune_policies;
  if (policies.empty()) return std::nullopt;
  return compile_prune_cutoffs(policies, wall_clock_now_ms());
}

size_t batch_size_for(std::optional<uint64_t> target) {
  if (!target) return kUnlimitedBatch;
  // A target of 3 gives 12, raised to 16; 100 gives 400; 2000 gives 8000, cut to 4096.
  return static_cast<size_t>(std::clamp<uint64_t>(saturating_mul(*target, 4), 16, kMaxChunk));
}

size_t reservation_for(std::optional<uint64_t> target, uint64_t candidates) {
  uint64_t n = std::min<uint64_t>(candidates, kMaxChunk);
  if (target) n = std::min(n, *target);
  return static_cast<size_t>(n);
}

bool seek_after(IdCursor& cursor, std::optional<uint64_t> after) {
  if (!after) return true;
  // Adding 1 to the largest id would wrap to 0 and start the scan over.
  if (*after == kMaxU64) return false;
  cursor.seek(*after + 1);
  return true;
}

CollectOutcome collect_ids(IdCursor& cursor, std::optional<uint64_t> target,
                           const BatchCheck* check, std::vector<uint64_t>& out) {
  const uint64_t want = target.value_or(kMaxU64);
  CollectOutcome outcome;
  if (out.size() >= want) {
    outcome.reached_target = true;
    outcome.candidates_left = cursor.valid();
    return outcome;
  }
  out.reserve(out.size() + reservation_for(target, cursor.size_estimate()));
  if (check == nullptr) {
    // Accepted as listed: copied straight into the result, a chunk at a time.
    while (out.size() < want && cursor.valid()) {
      check_interrupt_now();
      const size_t room = static_cast<size_t>(std::min<uint64_t>(want - out.size(), kMaxChunk));
      const size_t at = out.size();
      // Grown to the full room so that fill can write in place, then shrunk to the count it
      // returned.
      out.resize(at + room);
      out.resize(at + cursor.fill(std::span<uint64_t>(out).subspan(at, room)));
    }
    outcome.reached_target = out.size() >= want;
    outcome.candidates_left = cursor.valid();
    return outcome;
  }
  // No larger than the cursor says it holds: a find of ten candidates needs no 32 KB buffer.
  const uint64_t batch_size =
      std::clamp<uint64_t>(cursor.size_estimate(), 16, std::max<uint64_t>(batch_size_for(target), 16));
  std::vector<uint64_t> batch(static_cast<size_t>(batch_size));
  while (cursor.valid()) {
    check_interrupt_now();
    const size_t n = cursor.fill(batch);
    const std::span<const uint64_t> got(batch.data(), n);
    const size_t examined = (*check)(got, out, want);
    if (out.size() >= want) {
      outcome.reached_target = true;
      // Candidates remain if the check stopped inside the batch, say after 10 of 16, or if the
      // cursor still has some.
      outcome.candidates_left = examined < n || cursor.valid();
      return outcome;
    }
  }
  return outcome;
}

IdPage cut_exact_page(std::vector<uint64_t> ids, std::optional<uint64_t> limit) {
  IdPage page;
  // Limit 2 with ids 5, 8, 9 gives the page 5, 8 and next_after 8; with only 5, 8 next_after stays
  // unset. A limit of 0 cuts nothing.
  if (limit && *limit != 0 && ids.size() > *limit) {
    ids.resize(static_cast<size_t>(*limit));
    page.next_after = ids.back();
  }
  page.ids = std::move(ids);
  return page;
}

}  // namespace quarvelle::scan_support
