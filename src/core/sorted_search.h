// Searches over tables of ascending u64 keys that are mostly evenly spread, as the record ids of
// a segment are. A plain bisection of a million rows costs twenty dependent loads; guessing each
// probe's row from the keys that bracket it costs about two for dense ids. The guesses stop after a few rounds and
// bisection finishes, so a skewed table costs only a few loads more than a bisection.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace quarvelle {

// Where `probe` would sit strictly between rows lo and hi if the keys from lo_key (at lo) to
// hi_key (at hi) were evenly spread: a row in [lo + 1, hi - 1] when hi - lo >= 2, lo_key < hi_key
// and lo_key <= probe <= hi_key; lo + 1 otherwise. Computed in doubles: a guess needs no exactness,
// and a 128-bit division costs more than a load.
inline uint64_t interpolated_guess(uint64_t lo, uint64_t hi, uint64_t lo_key, uint64_t hi_key,
                                   uint64_t probe) {
  if (hi - lo < 2 || hi_key <= lo_key || probe < lo_key) return lo + 1;
  const double span = static_cast<double>(hi - lo - 2);
  const double offset =
      static_cast<double>(probe - lo_key) / static_cast<double>(hi_key - lo_key) * span;
  return lo + 1 + (offset < span ? static_cast<uint64_t>(offset) : hi - lo - 2);
}

// The first row in [0, row_count) whose key is not below `probe` (is above it when `strict`),
// row_count when there is none, for keys read by key_at(row) in non-decreasing order. Keys out
// of order give some row, never a read outside [0, row_count).
template <typename KeyAt>
uint64_t interpolated_partition(uint64_t row_count, uint64_t probe, bool strict, KeyAt&& key_at) {
  constexpr int kGuessRounds = 4;
  // below(k): the row holding k lies before the answer.
  const auto below = [&](uint64_t k) { return strict ? k <= probe : k < probe; };
  if (row_count == 0) return 0;
  uint64_t lo_key = key_at(0);
  if (!below(lo_key)) return 0;
  uint64_t hi = row_count - 1;
  uint64_t hi_key = key_at(hi);
  if (below(hi_key)) return row_count;
  // Invariant: below(key_at(lo)) and !below(key_at(hi)), so lo_key <= probe <= hi_key.
  uint64_t lo = 0;
  for (int round = 0; hi - lo > 1; ++round) {
    const uint64_t at = round < kGuessRounds ? interpolated_guess(lo, hi, lo_key, hi_key, probe)
                                             : lo + (hi - lo) / 2;
    const uint64_t k = key_at(at);
    if (below(k)) {
      lo = at;
      lo_key = k;
    } else {
      hi = at;
      hi_key = k;
    }
  }
  return hi;
}


// Finds the rows of ascending probes in a table of ascending, distinct u64 keys in one forward
// pass: each search starts at the row the previous one stopped at. Distinct integer keys climb by
// at least one per row, so the row holding `probe` lies at most probe - key(lo) rows past that
// row lo: that row is read first, which finds a probe of a table without gaps in one load and
// otherwise brackets it, and the bracket is searched as interpolated_partition searches a table.
// A batch of ids close together thus reads rows close together, and one spread over the table
// costs about one interpolated search per id. Keys out of order give some row, never a read
// outside [0, row_count).
template <typename KeyAt>
class ForwardRowLocator {
 public:
  ForwardRowLocator(uint64_t row_count, KeyAt key_at) : row_count_(row_count), key_at_(std::move(key_at)) {}

  // The row holding `probe`, probes asked in ascending order (a repeated probe is answered again).
  std::optional<uint64_t> find(uint64_t probe) {
    if (row_count_ == 0) return std::nullopt;
    if (!started_) {
      lo_key_ = key_at_(0);
      started_ = true;
    }
    if (probe < lo_key_) return std::nullopt;
    if (probe == lo_key_) return lo_;
    const uint64_t last = row_count_ - 1;
    if (lo_ == last) return std::nullopt;
    uint64_t hi = probe - lo_key_ >= last - lo_ ? last : lo_ + (probe - lo_key_);
    uint64_t hi_key = key_at_(hi);
    if (hi_key <= probe) {
      // Below the probe only at the last row (or in a damaged table): nothing later holds it.
      lo_ = hi;
      lo_key_ = hi_key;
      return hi_key == probe ? std::optional<uint64_t>(hi) : std::nullopt;
    }
    // key(lo) < probe < key(hi).
    constexpr int kGuessRounds = 4;
    for (int round = 0; hi - lo_ > 1; ++round) {
      const uint64_t at = round < kGuessRounds ? interpolated_guess(lo_, hi, lo_key_, hi_key, probe)
                                               : lo_ + (hi - lo_) / 2;
      const uint64_t k = key_at_(at);
      if (k < probe) {
        lo_ = at;
        lo_key_ = k;
      } else if (k == probe) {
        lo_ = at;
        lo_key_ = k;
        return at;
      } else {
        hi = at;
        hi_key = k;
      }
    }
    return std::nullopt;
  }

 private:
  uint64_t row_count_;
  KeyAt key_at_;
  bool started_ = false;
  // Every row before lo_ holds a key below every probe still to come; lo_key_ = key(lo_).
  uint64_t lo_ = 0;
  uint64_t lo_key_ = 0;
};

}  // namespace quarvelle
