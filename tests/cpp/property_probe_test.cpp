// Probes of the declared property indexes and the finds that use them: the payload probes of one
// segment's equality and range sidecars, the same through the segment's sidecar cache (tombstones,
// failures, eviction), the candidates across every source of a read view, and the finds, whose
// index paths must answer exactly as the scans do and give way to them, with an index-state
// report, when a segment cannot serve the index.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "access/index_declarations.h"
#include "access/read_snapshot.h"
#include "core/range_key.h"
#include "index/flush_sidecars.h"
#include "memtable/memtable_apply.h"
#include "memtable/memtable_index.h"
#include "read/property_finds.h"
#include "read/property_index_probes.h"
#include "segment/component_digest.h"
#include "segment/component_file.h"
#include "segment/equality_group_table.h"
#include "segment/property_index_layout.h"
#include "segment/property_sidecar_write.h"
#include "segment/property_probes.h"
#include "segment/property_sidecar_checks.h"
#include "segment/segment_open.h"
#include "segment/segment_writer.h"
#include "segment/sidecar_caches.h"
#include "segment/sidecar_files.h"
#include "test_support.h"
#include "util/coding.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using E = SecondaryIndexTarget::Entity;
using Kind = SecondaryIndexKind;
using State = SecondaryIndexState;
using A = ComponentAvailability::State;
using Ids = std::vector<uint64_t>;

// Serves as the largest possible id, as a page limit that cuts nothing, and as a byte bound that
// no table here reaches.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// The declarations below cover nodes labelled 5 and edges labelled 2. Label 6 has no index and is
// used to move a node out of reach of the finds.
constexpr uint32_t kPerson = 5;
constexpr uint32_t kOther = 6;
constexpr uint32_t kKnows = 2;

// One helper for each numeric kind, because the tests rely on 7, unsigned 7 and 7.0 being the same
// number to both index kinds.
PropValue i(int64_t v) { return PropValue::integer(v); }
PropValue u(uint64_t v) { return PropValue::uinteger(v); }
PropValue f(double v) { return PropValue::floating(v); }

NumericRangeSortKey key_of(int64_t v) { return *encode_numeric_range_key(i(v)); }

// Turns a call into text: ok when it returns, the error's display when it throws an EngineError. A
// test that compares with the exact message thus also fails when nothing is thrown. Exceptions of
// other types pass through.
std::string outcome_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const EngineError& e) {
    return e.display();
  }
  return "ok";
}

// --- payload builders, from the layout constants ---

ByteBuffer equality_payload(const std::vector<std::pair<uint64_t, Ids>>& groups,
                            size_t cut_bytes = 0) {
  using namespace equality_sidecar;
  // The header and the whole group table are sized first and the ids appended behind them, so a
  // table of 3 groups ends at 8 + 3 * 20 = 68. Groups are written in the order given, without
  // sorting or a check for repeats, which lets callers build damaged tables too; for a valid
  // sidecar they must pass ascending, distinct hashes.
  ByteBuffer out(kGroupsAt + kGroupSize * groups.size());
  put_le<uint64_t>(out.data() + kGroupCountAt, groups.size());
  // Offsets count from the start of the payload. Three groups of 1, 2 and 1 ids get the offsets
  // 68, 76 and 92.
  uint64_t at = out.size();
  for (size_t g = 0; g < groups.size(); ++g) {
    uint8_t* e = out.data() + equality_sidecar_entry_offset(g);
    put_le<uint64_t>(e + kHashAt, groups[g].first);
    put_le<uint64_t>(e + kIdsOffsetAt, at);
    put_le<uint32_t>(e + kIdCountAt, static_cast<uint32_t>(groups[g].second.size()));
    at += kIdSize * groups[g].second.size();
  }
  // The ids follow in the group order in which the offsets were handed out above; any other order
  // would make entries point at another group's ids.
  for (const auto& [hash, ids] : groups) {
    for (uint64_t id : ids) append_le<uint64_t>(out, id);
  }
  // The cut comes after offsets and counts are written, so the last entry still claims its full
  // length. Taking 8 bytes off a 72-byte payload leaves 64, while the entry still says [56, 72).
  out.resize(out.size() - cut_bytes);
  return out;
}

using RangeEntryList = std::vector<std::pair<NumericRangeSortKey, uint64_t>>;

// Builds a count followed by fixed-width entries of key and id, 8 + 32 * n bytes in all. Entries
// keep the order given; the searches bisect them, so callers pass them by ascending key and,
// within a key, ascending id.
ByteBuffer range_payload(const RangeEntryList& entries) {
  using namespace range_sidecar;
  ByteBuffer out(kEntriesAt + kEntrySize * entries.size());
  put_le<uint64_t>(out.data() + kCountAt, entries.size());
  for (size_t k = 0; k < entries.size(); ++k) {
    uint8_t* e = out.data() + kEntriesAt + kEntrySize * k;
    std::copy(entries[k].first.bytes.begin(), entries[k].first.bytes.end(), e + kKeyAt);
    put_le<uint64_t>(e + kNodeIdAt, entries[k].second);
  }
  return out;
}

// Keeps the order of the entries, so comparing with its result checks the scan's order as well as
// its membership.
Ids ids_of(const std::vector<RangeSidecarEntry>& entries) {
  Ids out;
  for (const RangeSidecarEntry& e : entries) out.push_back(e.id);
  return out;
}

TombstoneMap tombstones(std::initializer_list<uint64_t> ids) {
  TombstoneMap out;
  for (uint64_t id : ids) out[id] = TombstoneValue{1, 1};
  return out;
}

// --- equality entries ---

TEST(EqualityEntries, PairsSortedOnceGiveWhatPerPairFilingGives) {
  // Repeats, shuffled ids, numbers of every kind under one hash, values of other kinds.
  const std::vector<std::pair<uint64_t, PropValue>> values = {
      {7, PropValue::integer(4)},   {3, PropValue::floating(4.0)}, {7, PropValue::integer(4)},
      {5, PropValue::string("4")},  {1, PropValue::uinteger(4)},   {9, PropValue::boolean(true)},
      {2, PropValue::string("a")},  {8, PropValue::string("4")},   {4, PropValue::null()},
      {6, PropValue::integer(-1)},  {2, PropValue::string("a")}};
  // Every prefix of the list is tried, from no values to all 11, so the two ways must agree on the
  // empty result, on the first repeat and on each group as it begins to form.
  for (size_t n = 0; n <= values.size(); ++n) {
    EqualityEntries filed;
    EqualityPairs pairs;
    for (size_t k = 0; k < n; ++k) {
      add_equality_entry(filed, values[k].second, values[k].first);
      add_equality_pair(pairs, values[k].second, values[k].first);
    }
    // Filing value by value needs this closing step before the result can be compared with the
    // other way, which takes all the collected pairs at once.
    finish_equality_entries(filed);
    EXPECT_EQ(finished_equality_entries(std::move(pairs)), filed) << n;
  }
}

// --- equality payload probes ---

TEST(EqualityGroupSearch, FindsExactlyTheStoredHashes) {
  const ByteBuffer p = equality_payload({{1, {10}}, {5, {20, 21}}, {9, {30}}});
  const auto found = find_equality_group(p, 5);
  ASSERT_TRUE(found);
  // Postings follow the 68-byte table: group 1's after group 0's one id.
  EXPECT_EQ(found->postings_offset, 76u);
  EXPECT_EQ(found->posting_count, 2u);
  for (uint64_t absent : {0u, 4u, 6u, 10u}) EXPECT_FALSE(find_equality_group(p, absent)) << absent;
  EXPECT_FALSE(find_equality_group(ByteBuffer(8), 5));
  // A found group whose postings run past the payload is refused, an absent one never read.
  const ByteBuffer cut = equality_payload({{1, {10}}, {5, {20, 21}}}, 8);
  // The table of two groups ends at 48. Group 1 owns bytes 48 to 56 and group 5 bytes 56 to 72,
  // but the cut leaves only 64.
  EXPECT_EQ(outcome_of([&] { find_equality_group(cut, 5); }),
            "corrupt record: secondary equality sidecar group range [56, 72) exceeds file length 64");
  EXPECT_FALSE(find_equality_group(cut, 3));
  EXPECT_EQ(outcome_of([&] { find_equality_group(ByteBuffer(7), 5); }),
            "corrupt record: secondary equality sidecar missing header");
}

TEST(EqualityGroupSearch, TheSamplesFindWhatTheBisectionFinds) {
  // A fixed seed makes each run search the same tables, so a failure can be repeated.
  std::mt19937_64 rng(20261219);
  // Spread hashes, hashes crowded under one top-bits prefix (as value hashes are), and a table
  // just past the size that gets samples.
  const auto spread = [&](uint64_t) { return rng(); };
  // The top 16 bits are the same in each of these hashes and only the low 24 vary, so a shortcut
  // that relies on leading bits gets no help.
  const auto crowded = [&](uint64_t) { return (uint64_t{0xabcd} << 48) | (rng() >> 40); };
  const std::function<uint64_t(uint64_t)> makers[] = {spread, crowded, spread};
  const size_t sizes[] = {5000, 3000, 64};
  for (size_t m = 0; m < std::size(makers); ++m) {
    std::vector<uint64_t> hashes;
    for (size_t i = 0; i < sizes[m]; ++i) hashes.push_back(makers[m](i));
    // The extreme hashes go into each table, so the probes also reach the very first and last
    // group.
    hashes.push_back(0);
    hashes.push_back(~uint64_t{0});
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    std::vector<std::pair<uint64_t, Ids>> groups;
    for (size_t i = 0; i < hashes.size(); ++i) groups.push_back({hashes[i], {i + 1}});
    const ByteBuffer p = equality_payload(groups);
    uint8_t bits = 0;
    // The call sets bits: one sample stands for 2^bits groups, rounded up for a short last
    // stretch. With 3 bits, 200 groups give 25 samples and 201 would give 26.
    const std::vector<uint64_t> directory = sample_equality_groups(p, bits);
    ASSERT_GT(bits, 0);
    ASSERT_EQ(directory.size(), (hashes.size() + (size_t{1} << bits) - 1) >> bits);
    for (size_t i = 0; i < hashes.size(); ++i) {
      const auto found = find_equality_group(p, hashes[i], directory, bits);
      ASSERT_TRUE(found) << i;
      EXPECT_EQ(found->postings_offset, find_equality_group(p, hashes[i])->postings_offset);
      // Neighbours of a stored hash are absent both ways.
      for (const uint64_t near : {hashes[i] + 1, hashes[i] - 1}) {
        EXPECT_EQ(find_equality_group(p, near, directory, bits).has_value(),
                  find_equality_group(p, near).has_value());
      }
    }
  }
  // Small tables get no samples, and on a damaged table out of order probes through them stay
  // inside it.
  uint8_t bits = 9;
  EXPECT_TRUE(sample_equality_groups(equality_payload({{1, {10}}, {5, {20}}}), bits).empty());
  // The variable began at 9, so the zero shows that the function resets it when it makes no
  // samples.
  EXPECT_EQ(bits, 0);
  std::vector<std::pair<uint64_t, Ids>> shuffled;
  for (uint64_t i = 0; i < 200; ++i) shuffled.push_back({rng(), {i + 1}});
  const ByteBuffer damaged = equality_payload(shuffled);
  const std::vector<uint64_t> directory = sample_equality_groups(damaged, bits);
  EXPECT_EQ(directory.size(), 25u);
  for (const auto& [hash, ids] : shuffled) {
    const auto found = find_equality_group(damaged, hash, directory, bits);
    // In an unsorted table a stored hash may be missed, so a miss is accepted. What must hold is
    // that a group that is found ends within the payload.
    if (found) {
      EXPECT_LE(found->postings_end, damaged.size());
    }
  }
}

// The table from value hash to group answers every probe as the bisection does, and is built only
// where the bisection is exact and cannot fail.
TEST(EqualityGroupTable, FindsWhatTheBisectionFindsAndRefusesPayloadsItCouldNotMatch) {
  std::mt19937_64 rng(20261221);
  // Spread hashes, hashes crowded under one prefix (as value hashes are), a few, and none; each
  // fourth group empty.
  const auto spread = [&](uint64_t) { return rng(); };
  const auto crowded = [&](uint64_t i) { return (uint64_t{0xabcd} << 48) | (i << 5); };
  const std::function<uint64_t(uint64_t)> makers[] = {spread, crowded, spread, spread};
  const size_t sizes[] = {5000, 3000, 3, 0};
  for (size_t m = 0; m < std::size(makers); ++m) {
    std::vector<uint64_t> hashes;
    for (size_t i = 0; i < sizes[m]; ++i) hashes.push_back(makers[m](i));
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    std::vector<std::pair<uint64_t, Ids>> groups;
    for (size_t i = 0; i < hashes.size(); ++i) {
      // Each fourth group is stored without ids. The table must report it as found with a count of
      // zero, which is not the same as an absent hash.
      groups.push_back({hashes[i], i % 4 == 3 ? Ids{} : Ids{i + 1, i + 7}});
    }
    const ByteBuffer p = equality_payload(groups);
    const auto table = EqualityGroupTable::build(p, kMax);
    ASSERT_TRUE(table) << m;
    EXPECT_EQ(table->bytes(), EqualityGroupTable::bytes_for(hashes.size()));
    for (const uint64_t hash : hashes) {
      for (const uint64_t probe : {hash, hash + 1, hash - 1}) {
        const auto want = find_equality_group(p, probe);
        const auto got = table->find(probe);
        ASSERT_EQ(got.has_value(), want.has_value()) << m << " " << probe;
        if (!want) continue;
        EXPECT_EQ(got->postings_offset, want->postings_offset);
        EXPECT_EQ(got->posting_count, want->posting_count);
        EXPECT_EQ(got->postings_end, want->postings_end);
      }
    }
    // With no groups the loop above does not run, so this is the probe that exercises the empty
    // table.
    EXPECT_EQ(table->find(0x5eed).has_value(), find_equality_group(p, 0x5eed).has_value());
    // The bound is the table's own size.
    EXPECT_TRUE(EqualityGroupTable::build(p, table->bytes()));
    EXPECT_FALSE(EqualityGroupTable::build(p, table->bytes() - 1));
  }
  // Hashes out of order, a repeated hash, and a group running past the payload get no table.
  EXPECT_FALSE(EqualityGroupTable::build(equality_payload({{5, {1}}, {3, {2}}}), kMax));
  // With a hash stored twice a bisection could land on either entry, so a table could not be sure
  // to give the same group.
  EXPECT_FALSE(EqualityGroupTable::build(equality_payload({{5, {1}}, {5, {2}}}), kMax));
  // Only a probe for 5 would make the bisection throw here, yet the whole payload is refused, even
  // though group 1 is intact.
  EXPECT_FALSE(EqualityGroupTable::build(equality_payload({{1, {10}}, {5, {20, 21}}}, 8), kMax));
}

// A search carried from the prefetch passes to the probe gives what a fresh search gives, and is
// taken up only in the bytes it was made in: in other bytes the probe searches afresh.
TEST(EqualityGroupSearch, ACarriedSearchIsTakenUpOnlyInItsOwnBytes) {
  std::vector<std::pair<uint64_t, Ids>> groups;
  // The hashes are 3, 10, 17 and so on up to 3496; group i holds the ids i + 1 and i + 1000.
  for (uint64_t i = 0; i < 500; ++i) groups.push_back({i * 7 + 3, {i + 1, i + 1000}});
  const ByteBuffer p = equality_payload(groups);
  uint8_t bits = 0;
  const std::vector<uint64_t> samples = sample_equality_groups(p, bits);
  ASSERT_GT(bits, 0);
  // The first, a middle and the last stored hash, then three absent ones: between two groups,
  // below all and above all.
  for (const uint64_t hash : {uint64_t{3}, uint64_t{7 * 250 + 3}, uint64_t{7 * 499 + 3},
                              uint64_t{4}, uint64_t{0}, uint64_t{1} << 40}) {
    const auto fresh = find_equality_group(p, hash, samples, bits);
    EqualityGroupSearch search;
    prefetch_equality_group(p, hash, samples, bits);
    // This call fills the search and the next one starts from a finished search; both must match
    // the call that carries none.
    const auto first = find_equality_group(p, hash, samples, bits, search);
    EXPECT_EQ(search.stage, EqualityGroupSearch::Stage::Searched);
    const auto again = find_equality_group(p, hash, samples, bits, search);
    ASSERT_EQ(fresh.has_value(), first.has_value()) << hash;
    ASSERT_EQ(fresh.has_value(), again.has_value()) << hash;
    if (fresh) {
      EXPECT_EQ(first->postings_offset, fresh->postings_offset);
      EXPECT_EQ(again->postings_offset, fresh->postings_offset);
    }
    // The same search taken to other bytes, where the hash's group lies elsewhere or nowhere.
    const ByteBuffer other = equality_payload({{hash, {42}}});
    // The other payload holds just this hash, so it is found even where p lacks it. Taking over
    // the old result would give a group of p, or a miss, instead of the single posting 42.
    const auto moved = find_equality_group(other, hash, {}, 0, search);
    ASSERT_TRUE(moved) << hash;
    EXPECT_EQ(moved->posting_count, 1u);
    EXPECT_EQ(equality_sidecar_posting(other, *moved, 0), 42u);
  }
  // A page probe takes up the search too, page after page.
  EqualityGroupSearch search;
  // Hash 703 is group 100, with the ids 101 and 1100. Each call reads one of them and hands the
  // same search on.
  const auto h = uint64_t{7 * 100 + 3};
  EXPECT_EQ(probe_equality_group(p, {}, h, 0, 1, samples, bits, &search).ids, Ids{101});
  EXPECT_EQ(probe_equality_group(p, {}, h, 1, 1, samples, bits, &search).ids, Ids{1100});
}

// One page request and the page it must give: the ids, the position to go on from, and whether the
// group is exhausted.
struct GroupPageCase {
  const char* name;
  // A position among the postings, not an id. Tombstoned postings keep their positions.
  uint64_t start;
  uint64_t limit;
  EqualityGroupPage page;
};

class EqualityGroupPageTest : public testing::TestWithParam<GroupPageCase> {};

TEST_P(EqualityGroupPageTest, ReadsOnePageLessTheSegmentsTombstones) {
  // One group of four postings; the segment tombstones 6.
  const ByteBuffer p = equality_payload({{7, {2, 4, 6, 8}}});
  const GroupPageCase& c = GetParam();
  // A tombstone hides an id but still uses up its share of the limit: start 2 with limit 2 reads 6
  // and 8, returns only 8 and moves on to position 4.
  EXPECT_EQ(probe_equality_group(p, tombstones({6}), 7, c.start, c.limit), c.page);
}

// A limit of 0 still reads one posting, so paging makes progress. A start of 9 is pulled back to
// the group's end, 4. Start 1 plus the largest limit would overflow, so the sum has to saturate;
// the page then reads 4, 6 and 8 and drops the tombstoned 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, EqualityGroupPageTest,
    testing::Values(GroupPageCase{"LimitZeroReadsOne", 0, 0, {{2}, 1, false}},
                    GroupPageCase{"FirstPage", 0, 2, {{2, 4}, 2, false}},
                    GroupPageCase{"LastPosting", 3, 2, {{8}, 4, true}},
                    GroupPageCase{"TombstonedLeftOut", 2, 2, {{8}, 4, true}},
                    GroupPageCase{"EndsExactlyAtTheGroupEnd", 2, 2, {{8}, 4, true}},
                    GroupPageCase{"StartPastTheEnd", 9, 1, {{}, 4, true}},
                    GroupPageCase{"LimitSaturates", 1, kMax, {{4, 8}, 4, true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EqualityGroupPage, AbsentHashIsAnEmptyExhaustedGroup) {
  const ByteBuffer p = equality_payload({{7, {2, 4}}});
  // An absent hash looks like a group without postings, at position 0 and exhausted, so a caller
  // that pages through groups needs no special case.
  EXPECT_EQ(probe_equality_group(p, {}, 8, 0, 5), (EqualityGroupPage{{}, 0, true}));
  // Equal numbers of every kind share one hash, so one group.
  const uint64_t h = equality_value_hash(i(5));
  const ByteBuffer numbers = equality_payload({{h, {3}}});
  // The payload is filed under the hash of the integer 5 alone; the unsigned and the floating 5
  // must hash alike to reach it.
  for (const PropValue& v : {i(5), u(5), f(5.0)}) {
    EXPECT_EQ(probe_equality_group(numbers, {}, equality_value_hash(v), 0, 10).ids, Ids{3});
  }
}

// --- range payload probes ---

const RangeKeyBound kOpen = RangeKeyBound::unbounded();
// An included bound keeps entries whose key equals v and an excluded one leaves them out,
// whichever end of the range it stands at.
RangeKeyBound in(int64_t v) { return RangeKeyBound::included(key_of(v)); }
RangeKeyBound ex(int64_t v) { return RangeKeyBound::excluded(key_of(v)); }

// One scan request and the ids it must return, in scan order. The cursor is the last entry already
// seen, so results begin strictly after it.
struct RangeScanCase {
  const char* name;
  RangeKeyBound lower;
  RangeKeyBound upper;
  std::optional<RangeSidecarEntry> cursor;
  uint64_t limit;
  Ids ids;
};

class RangeScanTest : public testing::TestWithParam<RangeScanCase> {};

TEST_P(RangeScanTest, StartsAtTheBoundOrCursorAndStopsAtTheUpperEnd) {
  // Keys 1 < 2 < 3 for ids 10, 11, 12; key 2 also for 13 and 14, 14 tombstoned.
  const ByteBuffer p = range_payload(
      {{key_of(1), 10}, {key_of(2), 11}, {key_of(2), 13}, {key_of(2), 14}, {key_of(3), 12}});
  const RangeScanCase& c = GetParam();
  // Id 12 comes after 11 and 13 because the key decides first and the id only within one key.
  EXPECT_EQ(ids_of(collect_range_entries(p, tombstones({14}), c.lower, c.upper, c.cursor, c.limit)),
            c.ids);
}

// The scan starts at the later of lower bound and cursor. A cursor at key 1 does not pull a lower
// bound of 2 back, while a cursor at (2, 13) overtakes a lower bound of 1 and leaves only 12, as
// 14 is tombstoned. A cursor of key 1 with the largest id lies behind each entry of key 1, just
// where an exclusive bound at 1 begins. A limit of 0 acts as 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangeScanTest,
    testing::Values(
        RangeScanCase{"PointInclusive", in(2), in(2), {}, kMax, {11, 13}},
        RangeScanCase{"ExclusiveLowerOpenUpper", ex(1), kOpen, {}, kMax, {11, 13, 12}},
        RangeScanCase{"CursorAfterLower", in(1), kOpen, RangeSidecarEntry{key_of(2), 13}, kMax, {12}},
        RangeScanCase{"CursorResumesWithinAKey", kOpen, kOpen, RangeSidecarEntry{key_of(2), 11}, kMax,
                      {13, 12}},
        RangeScanCase{"CursorBelowTheLowerBound", in(2), kOpen, RangeSidecarEntry{key_of(1), 10},
                      kMax, {11, 13, 12}},
        RangeScanCase{"CursorAtTheExclusiveLowerProbe", ex(1), kOpen,
                      RangeSidecarEntry{key_of(1), kMax}, kMax, {11, 13, 12}},
        RangeScanCase{"ExclusiveUpper", kOpen, ex(3), {}, kMax, {10, 11, 13}},
        RangeScanCase{"LimitOne", kOpen, kOpen, {}, 1, {10}},
        RangeScanCase{"LimitZeroStillOne", ex(1), kOpen, {}, 0, {11}},
        RangeScanCase{"EmptyBetweenKeys", ex(1), ex(2), {}, kMax, {}},
        RangeScanCase{"AboveEveryKey", ex(3), kOpen, {}, kMax, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RangeCount, AgreesWithTheScanForEveryPairOfBounds) {
  const ByteBuffer p = range_payload(
      {{key_of(1), 10}, {key_of(2), 11}, {key_of(2), 13}, {key_of(2), 14}, {key_of(3), 12}});
  // The open end plus inclusive and exclusive ends at 0 to 4 make 11 ends and 121 pairs. Keys 0
  // and 4 lie outside the stored ones, and some pairs have the lower end above the upper one; the
  // count must agree with the scan there too.
  std::vector<RangeKeyBound> ends{kOpen};
  for (int64_t v = 0; v <= 4; ++v) {
    ends.push_back(in(v));
    ends.push_back(ex(v));
  }
  // Once without deletions, and once with 14 and 10 gone: one at the end of the run of key 2, the
  // other at the very start of the table.
  for (const TombstoneMap& dead : {TombstoneMap{}, tombstones({14, 10})}) {
    for (const RangeKeyBound& lo : ends) {
      for (const RangeKeyBound& hi : ends) {
        EXPECT_EQ(count_range_entries(p, dead, lo, hi),
                  collect_range_entries(p, dead, lo, hi, std::nullopt, kMax).size());
      }
    }
  }
  EXPECT_EQ(count_range_entries(range_payload({}), {}, kOpen, kOpen), 0u);
  for (const auto& read : std::vector<std::function<void()>>{
           [] { count_range_entries(ByteBuffer(7), {}, kOpen, kOpen); },
           [] { collect_range_entries(ByteBuffer(7), {}, kOpen, kOpen, std::nullopt, 1); }}) {
    EXPECT_EQ(outcome_of(read), "corrupt record: u64 read at offset 0 exceeds data length 7");
  }
}

TEST(RangeSearch, TheSamplesFindWhatTheBisectionFinds) {
  // Integers with repeats, and floats so close together that their keys share the sampled
  // prefix, in key then id order as a sidecar holds them.
  std::mt19937_64 rng(20261219);
  std::vector<std::pair<NumericRangeSortKey, uint64_t>> entries;
  std::vector<PropValue> values;
  // 900 draws from the 300 integers -100 to 199, so values repeat and the id has to break ties.
  for (int i = 0; i < 900; ++i) values.push_back(PropValue::integer(static_cast<int64_t>(rng() % 300) - 100));
  // Steps of 1e-15 are a few times the spacing of doubles just above 1.0, so these values are
  // distinct but differ only in their low bits.
  for (int i = 0; i < 300; ++i) values.push_back(PropValue::floating(1.0 + static_cast<double>(rng() % 50) * 1e-15));
  // Ids 1 to 1200 are given before the sort, which then puts the smaller id first among equal
  // keys.
  for (size_t i = 0; i < values.size(); ++i) entries.push_back({*encode_numeric_range_key(values[i]), i + 1});
  std::sort(entries.begin(), entries.end());
  const ByteBuffer p = range_payload(entries);
  uint8_t bits = 0;
  const std::vector<uint64_t> samples = sample_range_entries(p, bits);
  ASSERT_GT(bits, 0);
  for (size_t k = 0; k < entries.size(); k += 7) {
    // For one key the id is tried below all stored ones, equal to a stored one, just after it and
    // above all, so the search lands before, inside and behind a run of equal keys.
    for (const uint64_t id : {uint64_t{0}, entries[k].second, entries[k].second + 1, kMax}) {
      for (const bool strict : {false, true}) {
        const RangeSidecarEntry probe{entries[k].first, id};
        EXPECT_EQ(range_partition_point(p, entries.size(), probe, strict, samples, bits),
                  range_partition_point(p, entries.size(), probe, strict))
            << k << " " << id << " " << strict;
      }
    }
  }
  // Windows of three integers: -101 starts below the least value, 0 takes in the crowded floats,
  // 199 holds only the last integer and 200 nothing.
  for (const int64_t v : {-101, -100, 0, 7, 199, 200}) {
    EXPECT_EQ(ids_of(collect_range_entries(p, {}, in(v), ex(v + 3), std::nullopt, kMax, samples, bits)),
              ids_of(collect_range_entries(p, {}, in(v), ex(v + 3), std::nullopt, kMax)));
  }
  EXPECT_TRUE(sample_range_entries(range_payload({{key_of(1), 10}}), bits).empty());
}

// --- a segment with hand-made sidecars ---

NodeRecord person(uint64_t id, std::optional<PropValue> v, uint32_t label = kPerson,
                  float weight = 1.0f) {
  // Writing the same id again is an update. The key depends on the id alone, so it stays the same
  // when value, label or weight change.
  NodeRecord n;
  n.id = id;
  n.labels = NodeLabelSet::from_sorted_unchecked(std::vector<uint32_t>{label});
  n.key = "k" + std::to_string(id);
  n.created_at = n.updated_at = 100;
  n.weight = weight;
  // Without a value the property is left out altogether, which is not the same as storing a null.
  if (v) n.props.insert_or_assign("v", *v);
  return n;
}

// The endpoints follow from the id, so no two edges share the same pair. Several tests write edges
// without creating the nodes they name.
EdgeRecord knows(uint64_t id, std::optional<PropValue> w, uint32_t label = kKnows) {
  EdgeRecord e;
  e.id = id;
  e.from = id;
  e.to = id + 1;
  e.label_id = label;
  e.valid_to = kOpenValidTo;
  if (w) e.props.insert_or_assign("w", *w);
  return e;
}

// The entity decides label and property together: nodes are indexed on v under label 5, edges on w
// under label 2. The id is the caller's choice and must match the one in the component key of a
// hand-made sidecar.
SecondaryIndexDeclaration declared(uint64_t id, E entity, Kind kind, State state = State::Ready) {
  SecondaryIndexDeclaration d;
  d.index_id = id;
  d.target.entity = entity;
  d.target.label_id = entity == E::NodeProperty ? kPerson : kKnows;
  d.target.prop_key = entity == E::NodeProperty ? "v" : "w";
  d.kind = kind;
  d.state = state;
  return d;
}

using Sidecars = std::vector<std::pair<ComponentKey, ByteBuffer>>;

// Two questions, edge or node and range or equality, settle the four property kinds. A key of any
// other kind would come out as node equality, so pass only those four.
std::string relative_path_of(const ComponentKey& key) {
  using K = ComponentKind;
  const bool edge = key.kind == K::EdgePropertyEqualityIndex || key.kind == K::EdgePropertyRangeIndex;
  const bool range = key.kind == K::NodePropertyRangeIndex || key.kind == K::EdgePropertyRangeIndex;
  return property_sidecar_relative_path(edge ? E::EdgeProperty : E::NodeProperty,
                                        range ? Kind::Range : Kind::Equality, key.index_id);
}

// A memtable's records flushed into a segment under `parent` and opened with `decls`: with
// `sidecars_from_postings` the flush writes every declared index's sidecar from the memtable's
// postings, otherwise only the given payloads are added, each under the identity the
// declarations give it.
SegmentHandle flush_segment_with(const std::shared_ptr<Memtable>& m, const fs::path& parent,
                                 uint64_t segment_id,
                                 const std::vector<SecondaryIndexDeclaration>& decls,
                                 bool sidecars_from_postings, const Sidecars& sidecars = {}) {
  // The maps take only the live records; the memtable itself is passed along as well, and through
  // it the deletions become the segment's tombstones.
  const FlushLiveRecords live = collect_flush_live_records(*m);
  FlushBuildInput in;
  in.segment_id = segment_id;
  in.node_map = live.nodes;
  in.edge_map = live.edges;
  in.frozen_memtable = m;
  FlushServices services;
  // Either the flush makes the sidecars or the caller does. Without these two fields the flush
  // writes none, and a declared index that is not among the given payloads is then missing from
  // the segment.
  if (sidecars_from_postings) {
    in.declared_indexes = decls;
    services.property_sidecars = &memtable_property_sidecar_writer();
  }
  // Runs during the build, because the identities below are derived from the output so far. It
  // captures locals by reference, so it must not outlive this function.
  auto add = [&](const fs::path& build_dir, const FlushBuildOutput& output) {
    std::vector<ComponentRecord> records;
    for (const auto& [key, payload] : sidecars) {
      // The payload may be damaged, but its identity is right: the file carries the fingerprint
      // and dependencies expected for its key. The damage is thus met by the sidecar checks and
      // probes, not by an identity mismatch. The key's index id must be among the declarations.
      const ExpectedComponentIdentity expected = expected_component_identity(
          key, output.identity.all_groups(), decls, std::nullopt, output.component_records);
      ComponentFileWriter writer = create_external_component_file(
          build_dir, segment_id, relative_path_of(key), key, expected.build_fingerprint);
      writer.write_hashed_bytes(payload);
      records.push_back(std::move(writer).finish(expected.dependencies));
    }
    return records;
  };
  const FlushedSegmentDirectory built =
      build_flush_segment_directory(parent, std::move(in), services, add);
  // The manifest entry is filled from the build's own summary and identity, so it describes
  // exactly the directory opened below.
  SegmentInfo info;
  info.id = segment_id;
  info.node_count = built.summary.node_count;
  info.edge_count = built.summary.edge_count;
  info.segment_format_version = kSegmentFormatVersion;
  info.segment_data_id = built.output.identity.data_id;
  return open_segment_from_manifest(built.dir, info, std::nullopt, decls);
}

// The trailing number in each name is the index id, which has to agree with the declarations used
// beside it: 1 node equality, 2 node range, 3 edge range, 4 edge equality.
const ComponentKey kNodeEq1 = ComponentKey::of(ComponentKind::NodePropertyEqualityIndex, 1);
const ComponentKey kNodeRange2 = ComponentKey::of(ComponentKind::NodePropertyRangeIndex, 2);
const ComponentKey kEdgeRange3 = ComponentKey::of(ComponentKind::EdgePropertyRangeIndex, 3);
const ComponentKey kEdgeEq4 = ComponentKey::of(ComponentKind::EdgePropertyEqualityIndex, 4);

TEST(SegmentProbes, LeaveOutTheSegmentsOwnTombstonesAndCountByTheirRules) {
  TempDir tmp;
  // The segment tombstones node 4 and edge 4, which its hand-made sidecars still list.
  auto m = new_memtable();
  // The number rises with each write, so the deletions below are newer than the records they
  // remove.
  uint64_t seq = 0;
  for (uint64_t id : {1, 2, 3, 4}) memtable_apply_op(*m, WalOp(person(id, i(7))), ++seq);
  memtable_apply_op(*m, WalOp(DeleteNodeOp{4, 10}), ++seq);
  for (uint64_t id : {1, 4}) memtable_apply_op(*m, WalOp(knows(id, i(7))), ++seq);
  memtable_apply_op(*m, WalOp(DeleteEdgeOp{4, 10}), ++seq);
  const uint64_t h7 = equality_value_hash(i(7));
  const std::vector<SecondaryIndexDeclaration> decls{
      declared(1, E::NodeProperty, Kind::Equality), declared(2, E::NodeProperty, Kind::Range),
      declared(3, E::EdgeProperty, Kind::Range), declared(4, E::EdgeProperty, Kind::Equality)};
  // The payloads disagree with the records: they list deleted ids, an edge 5 that was not written,
  // and keys 8 and 9 that no record has. The answers therefore show what the sidecar and the
  // tombstones say, without a check against the records.
  const SegmentHandle seg = flush_segment_with(
      m, tmp.path(), 1, decls, false,
      {{kNodeEq1, equality_payload({{h7, {1, 3, 4}}})},
       {kNodeRange2, range_payload({{key_of(7), 1}, {key_of(7), 4}, {key_of(8), 3}})},
       {kEdgeRange3, range_payload({{key_of(7), 1}, {key_of(7), 4}, {key_of(9), 5}})},
       {kEdgeEq4, equality_payload({{h7, {1, 4, 5}}})}});

  // The tombstone removes 4. An absent hash gives an empty list, whereas nullopt is kept for a
  // sidecar that cannot serve.
  EXPECT_EQ(equality_sidecar_group_ids(*seg, 1, E::NodeProperty, h7), (Ids{1, 3}));
  EXPECT_EQ(equality_sidecar_group_ids(*seg, 1, E::NodeProperty, h7 + 1), Ids{});
  // The first probe built the sidecar's group table, counted by the cache until the entry goes.
  EXPECT_EQ(seg->equality_sidecars.group_table_bytes, EqualityGroupTable::bytes_for(1));
  // Loading the sidecar anew replaces the cached entry and its group table goes with it, so the
  // byte count drops to 0 until the next probe builds another.
  ASSERT_TRUE(load_equality_sidecar_cache(*seg, 1, E::NodeProperty));
  EXPECT_EQ(seg->equality_sidecars.group_table_bytes, 0u);
  EXPECT_EQ(equality_sidecar_group_ids(*seg, 1, E::NodeProperty, h7), (Ids{1, 3}));
  EXPECT_EQ(seg->equality_sidecars.group_table_bytes, EqualityGroupTable::bytes_for(1));
  // The node count comes from the group entry alone; the edge count reads the postings.
  EXPECT_EQ(equality_sidecar_candidates_for_plan(*seg, 1, h7), std::optional<uint64_t>(3));
  EXPECT_EQ(equality_sidecar_candidates_for_plan(*seg, 1, h7 + 1), std::optional<uint64_t>(0));
  // The postings are 1, 4 and 5, and edge 4 is tombstoned, which leaves 2. The node estimate of 3
  // above still includes the deleted node 4.
  EXPECT_EQ(edge_equality_sidecar_candidates(*seg, 4, h7), std::optional<uint64_t>(2));
  // Node and edge range sidecars are each read against their own tombstones.
  EXPECT_EQ(ids_of(*range_sidecar_candidates(*seg, 2, E::NodeProperty, kOpen, kOpen, {}, kMax)),
            (Ids{1, 3}));
  // Both ends are inclusive: key 7 gives 1 and 4, key 9 gives 5, and the edge tombstone removes 4.
  EXPECT_EQ(ids_of(*range_sidecar_candidates(*seg, 3, E::EdgeProperty, in(7), in(9), {}, kMax)),
            (Ids{1, 5}));
  // An index without a sidecar in this segment.
  EXPECT_EQ(equality_sidecar_group_ids(*seg, 9, E::NodeProperty, h7), std::nullopt);
  EXPECT_EQ(range_sidecar_candidates(*seg, 9, E::NodeProperty, kOpen, kOpen, {}, 1), std::nullopt);
  EXPECT_EQ(sidecar_state(*seg, 9, E::NodeProperty, Kind::Range), SidecarState::Missing);
}

TEST(SegmentProbes, AFailingReadEvictsTheSidecarAndMarksItFailed) {
  TempDir tmp;
  auto m = new_memtable();
  memtable_apply_op(*m, WalOp(person(1, i(7))), 1);
  const uint64_t h7 = equality_value_hash(i(7));
  const std::vector<SecondaryIndexDeclaration> decls{declared(1, E::NodeProperty, Kind::Equality)};
  // The header passes; the group of 7 runs 8 bytes past the payload.
  const SegmentHandle seg = flush_segment_with(m, tmp.path(), 1, decls, false,
                                               {{kNodeEq1, equality_payload({{h7, {1, 2}}}, 8)}});
  // One group ends the table at 8 + 20 = 28. Its two ids would reach to 44, but the cut leaves 36
  // bytes.
  const std::string text =
      "corrupt record: secondary equality sidecar group range [28, 44) exceeds file length 36";
  // Another hash reads no group: the sidecar still serves.
  EXPECT_EQ(equality_sidecar_group_ids(*seg, 1, E::NodeProperty, h7 + 1), Ids{});
  // The error goes to the caller that met it. Later callers get nullopt instead, even for the hash
  // h7 + 1 that was answered a moment before.
  EXPECT_EQ(outcome_of([&] { equality_sidecar_group_ids(*seg, 1, E::NodeProperty, h7); }), text);
  EXPECT_EQ(component_status(seg->components, kNodeEq1),
            (ComponentAvailability{A::CorruptIdentity, text}));
  EXPECT_EQ(sidecar_state(*seg, 1, E::NodeProperty, Kind::Equality), SidecarState::Unavailable);
  EXPECT_EQ(equality_sidecar_group_ids(*seg, 1, E::NodeProperty, h7 + 1), std::nullopt);
  EXPECT_EQ(equality_sidecar_candidates_for_plan(*seg, 1, h7), std::nullopt);
}

// --- read views over the three kinds of source ---

// Writes go to the tiers oldest first: the staging memtable of the next segment, then the
// frozen memtable, then the active one. Every memtable holds the postings of the declarations
// from its first write. flush() turns the staging memtable into the newest segment, its sidecars
// written by the flush unless told otherwise.
class IndexedWorld {
 public:
  // Staging is not part of a view: its writes can be read only after flush() has made a segment of
  // them.
  enum Tier { Staging, Frozen, Active };

  explicit IndexedWorld(std::vector<SecondaryIndexDeclaration> decls) : decls_(std::move(decls)) {}

  // One counter numbers the writes of all tiers, so callers must write to older tiers first;
  // otherwise an older tier would hold higher sequence numbers than a newer one.
  void put(Tier tier, WalOp op) { memtable_apply_op(*memtable(tier), std::move(op), ++seq_); }

  void flush(bool with_sidecars = true, const Sidecars& sidecars = {}) {
    // New segments go to the front, which keeps the list newest first; segments()[0] is the latest
    // flush.
    segments_.insert(segments_.begin(),
                     flush_segment_with(memtable(Staging), tmp_.path(), ++segment_id_, decls_,
                                        with_sidecars, sidecars));
    // The next write to Staging must start a new memtable, or the next segment would repeat the
    // records of this one.
    staging_.reset();
  }

  // Takes effect in views made afterwards; those already handed out carry their own policies.
  void prune(ResolvedPrunePolicy policy) { prune_ = policy; }

  // The view with every declaration in `state`.
  ReadView view(State state = State::Ready) {
    // Each call puts together new sources, so views in different states can stand side by side
    // over the same memtables and segments.
    auto sources = std::make_shared<ReadSources>();
    sources->active_memtable = memtable(Active);
    // An active memtable is created even if nothing was written to it, but the frozen list stays
    // empty until there has been a frozen write.
    if (frozen_) sources->frozen_memtables.push_back(ImmutableMemtableSlot{frozen_, nullptr, 0, 0, false});
    sources->segments = segments_;
    sources->declarations = decls_;
    for (SecondaryIndexDeclaration& d : sources->declarations) d.state = state;
    // Has to follow the loop above, so that the map is built from declarations that already have
    // the requested state.
    sources->declaration_map = load_secondary_index_declarations(sources->declarations);
    if (prune_) sources->prune_policies["p"] = *prune_;
    ReadView v;
    v.sources = std::move(sources);
    v.visible_seq = seq_;
    return v;
  }

  const std::vector<SegmentHandle>& segments() const { return segments_; }

 private:
  // Returns the slot by reference, so a memtable created here is kept for later calls.
  std::shared_ptr<Memtable>& memtable(Tier tier) {
    std::shared_ptr<Memtable>& m = tier == Staging ? staging_ : tier == Frozen ? frozen_ : active_;
    if (!m) {
      m = new_memtable();
      for (const SecondaryIndexDeclaration& d : decls_) memtable_register_property_index(*m, d);
    }
    return m;
  }

  // Declared first and therefore destroyed last: the members holding segments let go of them
  // before the directory with their files is removed.
  TempDir tmp_;
  std::vector<SecondaryIndexDeclaration> decls_;
  std::shared_ptr<Memtable> staging_, frozen_, active_;
  std::vector<SegmentHandle> segments_;
  std::optional<ResolvedPrunePolicy> prune_;
  uint64_t seq_ = 0;
  uint64_t segment_id_ = 0;
};

// The ids 1, 2 and 3 are passed as plain numbers to the probes in the tests below, so a change
// here has to be made there as well.
const SecondaryIndexDeclaration kNodeEq = declared(1, E::NodeProperty, Kind::Equality);
const SecondaryIndexDeclaration kNodeRange = declared(2, E::NodeProperty, Kind::Range);
const SecondaryIndexDeclaration kEdgeRange = declared(3, E::EdgeProperty, Kind::Range);

std::vector<SecondaryIndexDeclaration> all_declarations() { return {kNodeEq, kNodeRange, kEdgeRange}; }

// --- equality candidates across sources ---

TEST(EqualityCandidates, NewerDeletionsDropOlderListingsAndUpdatesAreLeftToVerification) {
  // Nodes 1 to 6 start out listed under 7 in the oldest segment. Then 6, 2 and 3 are deleted in
  // the newer segment, the frozen and the active memtable, 4 and 5 change without being deleted,
  // and 7, 8 and 9 arrive in the memtables.
  IndexedWorld w(all_declarations());
  for (uint64_t id = 1; id <= 6; ++id) w.put(IndexedWorld::Staging, WalOp(person(id, i(7))));
  w.flush();
  w.put(IndexedWorld::Staging, WalOp(DeleteNodeOp{6, 10}));  // a newer segment's tombstone
  w.flush();
  w.put(IndexedWorld::Frozen, WalOp(DeleteNodeOp{2, 10}));
  w.put(IndexedWorld::Frozen, WalOp(person(7, f(7.0))));
  w.put(IndexedWorld::Frozen, WalOp(person(9, i(7))));
  w.put(IndexedWorld::Active, WalOp(DeleteNodeOp{9, 10}));  // the frozen memtable's listing
  w.put(IndexedWorld::Active, WalOp(DeleteNodeOp{3, 10}));
  w.put(IndexedWorld::Active, WalOp(person(4, i(8))));     // updated away from 7
  w.put(IndexedWorld::Active, WalOp(person(8, u(7))));
  w.put(IndexedWorld::Active, WalOp(person(5, i(7), kOther)));  // relabelled
  const ReadView view = w.view();

  const EqualityProbeOutcome probe = equality_sidecar_candidates(view, 1, "v", i(7));
  ASSERT_TRUE(probe.candidates);
  EXPECT_FALSE(probe.report);
  EXPECT_EQ(probe.candidates->active, Ids{8});
  // The frozen memtable, then the segments newest first.
  const auto list = [&](size_t k) {
    const std::span<const uint64_t> ids = probe.candidates->older_list(k);
    return Ids(ids.begin(), ids.end());
  };
  // Each older source gets a list even if it is empty, so a list's position tells which source it
  // came from.
  ASSERT_EQ(probe.candidates->older_count(), 3u);
  EXPECT_EQ(list(0), Ids{7});
  EXPECT_EQ(list(1), Ids{});
  // Node 4 has the value 8 by now and 5 another label, yet both stay: the probe drops only ids
  // that a newer source deleted.
  EXPECT_EQ(list(2), (Ids{1, 4, 5}));
  // Once every sidecar has been checked, a probe holds them all across its passes: the same
  // lists, and the same ends.
  const EqualityProbeOutcome again = equality_sidecar_candidates(view, 1, "v", i(7));
  ASSERT_TRUE(again.candidates);
  EXPECT_EQ(again.candidates->older, probe.candidates->older);
  EXPECT_EQ(again.candidates->older_ends, probe.candidates->older_ends);
  // Works on a copy, which leaves the probe's own lists alone. Taking all joins the lists in
  // ascending id order and keeps the active list in place.
  EqualityCandidates taken = *probe.candidates;
  EXPECT_EQ(taken.take_all(), (Ids{1, 4, 5, 7, 8}));
  EXPECT_EQ(taken.active, Ids{8});
  // Checking against the newest records removes 4 and 5. The value sought is a float, while the
  // three matches hold an integer, a float and an unsigned 7.
  EXPECT_EQ(find_nodes_by_property(view, kPerson, "v", f(7.0), {}).page.ids, (Ids{1, 7, 8}));

  // A value no source holds still gives candidates: empty ones, not a fallback.
  const EqualityProbeOutcome none = equality_sidecar_candidates(view, 1, "v", i(99));
  ASSERT_TRUE(none.candidates);
  EXPECT_TRUE(none.candidates->active.empty());
  EXPECT_TRUE(none.candidates->older.empty());
  EXPECT_EQ(none.candidates->older_count(), 3u);
}

TEST(EqualityCandidates, ASegmentWithoutTheSidecarFallsBackReportingOnlyAReadyIndex) {
  IndexedWorld w(all_declarations());
  for (int s = 0; s < 3; ++s) {
    // Nodes 10, 11 and 12 go to one segment each, and only the middle one is flushed without its
    // sidecar. That one gap makes the whole request give up the index.
    w.put(IndexedWorld::Staging, WalOp(person(10 + s, i(7))));
    w.flush(/*with_sidecars=*/s != 1);
  }
  const EqualityProbeOutcome building = equality_sidecar_candidates(w.view(State::Building), 1, "v", i(7));
  // An index still being built may have gaps, so giving way to the scan is silent; the same gap in
  // a Ready index is reported.
  EXPECT_FALSE(building.candidates);
  EXPECT_FALSE(building.report);
  const EqualityProbeOutcome ready = equality_sidecar_candidates(w.view(), 1, "v", i(7));
  EXPECT_FALSE(ready.candidates);
  ASSERT_TRUE(ready.report);
  EXPECT_EQ(ready.report->kind, Kind::Equality);
  EXPECT_EQ(ready.report->index_id, 1u);
  EXPECT_FALSE(ready.report->failure);

  // The find answers from the scan and hands the report on.
  const PropertyFind found = find_nodes_by_property(w.view(), kPerson, "v", i(7), {});
  EXPECT_EQ(found.page.ids, (Ids{10, 11, 12}));
  ASSERT_TRUE(found.report);
  EXPECT_FALSE(found.report->failure);
}

// The find answered from the scan, reporting the failure that made `segment`'s equality sidecar
// unavailable.
void expect_answered_past_damage(const PropertyFind& found, const Ids& ids,
                                 const SegmentView& segment, const std::string& failure) {
  EXPECT_EQ(found.page.ids, ids);
  ASSERT_TRUE(found.report);
  // Needed before the failure is dereferenced. It ends only this helper, not the calling test,
  // which has to check again before it uses the failure.
  ASSERT_TRUE(found.report->failure);
  EXPECT_EQ(found.report->failure->display(), failure);
  EXPECT_EQ(sidecar_state(segment, 1, E::NodeProperty, Kind::Equality), SidecarState::Unavailable);
}

TEST(EqualityCandidates, ADamagedSidecarFallsBackWithTheError) {
  IndexedWorld w({kNodeEq});
  const uint64_t h7 = equality_value_hash(i(7));
  w.put(IndexedWorld::Staging, WalOp(person(1, i(7))));
  w.put(IndexedWorld::Staging, WalOp(person(2, i(7))));
  // The cut removes the posting of node 2, so the sidecar alone could not give it; the scan still
  // finds it in the records.
  w.flush(false, {{kNodeEq1, equality_payload({{h7, {1, 2}}}, 8)}});
  w.put(IndexedWorld::Active, WalOp(person(3, i(7))));
  const PropertyFind found = find_nodes_by_property(w.view(), kPerson, "v", i(7), {});
  expect_answered_past_damage(
      found, {1, 2, 3}, *w.segments()[0],
      "corrupt record: secondary equality sidecar group range [28, 44) exceeds file length 36");
  if (!found.report || !found.report->failure) return;
  // A Failed declaration already recording that text gets no second report.
  ReadView failed = w.view(State::Failed);
  auto sources = std::make_shared<ReadSources>(*failed.sources);
  // The text is recorded in a copy of the sources, in the only declaration of this world, so the
  // report is judged against an error it already knows.
  sources->declarations[0].last_error = found.report->failure->display();
  EXPECT_FALSE(equality_index_state_report(sources->declarations, 1, found.report->failure));
}

TEST(EqualityCandidates, AGroupFoundDamagedWhileEverySidecarIsHeldFallsBackWithTheError) {
  // The first find checks both sidecars through a healthy group; the second holds both and
  // meets the damaged group of the older segment.
  IndexedWorld w({kNodeEq});
  PropValue good = i(7);
  PropValue bad = i(8);
  // Groups lie in hash order and the cut hits the last one, so the damaged value must be the one
  // with the larger hash. Which of 7 and 8 that is depends on the hash function, hence the swap.
  if (equality_value_hash(good) > equality_value_hash(bad)) std::swap(good, bad);
  w.put(IndexedWorld::Staging, WalOp(person(1, good)));
  w.put(IndexedWorld::Staging, WalOp(person(2, bad)));
  w.flush(false, {{kNodeEq1, equality_payload({{equality_value_hash(good), {1}},
                                               {equality_value_hash(bad), {2}}},
                                              8)}});
  w.put(IndexedWorld::Staging, WalOp(person(3, bad)));
  w.flush();

  const PropertyFind first = find_nodes_by_property(w.view(), kPerson, "v", good, {});
  EXPECT_EQ(first.page.ids, Ids{1});
  EXPECT_FALSE(first.report);
  // Segments are listed newest first, so [1] is the older, damaged one. Its node 2 still comes
  // back, although its posting was cut off.
  expect_answered_past_damage(
      find_nodes_by_property(w.view(), kPerson, "v", bad, {}), {2, 3}, *w.segments()[1],
      "corrupt record: secondary equality sidecar group range [56, 64) exceeds file length 56");
  EXPECT_EQ(sidecar_state(*w.segments()[0], 1, E::NodeProperty, Kind::Equality),
            SidecarState::Available);
  // The healthy sidecar was let go with the failure: it can be held again at once.
  HeldSidecar held;
  EXPECT_TRUE(hold_checked_sampled_sidecar(*w.segments()[0], 1, E::NodeProperty, Kind::Equality,
                                           /*wait=*/false, held));
}

// --- the finds: the index paths answer as the scans do ---

// Random writes over a few ids in four phases, oldest first (two segments, the frozen memtable,
// the active memtable): creations, updates of the indexed value to mixed numeric kinds or to
// non-numbers, relabellings and deletions.
void random_world(IndexedWorld& w, uint32_t seed, bool prune) {
  std::mt19937_64 rng(seed);
  const auto pick = [&](uint64_t n) { return rng() % n; };
  // Draws from a small set in mixed kinds, so equal numbers of different kinds meet often. v is
  // -1, 0 or 1, and the unsigned form adds 1 so as not to go negative. One draw in seven gives a
  // string that looks like a number and one gives no value at all; neither belongs in a numeric
  // range.
  const auto value = [&]() -> std::optional<PropValue> {
    const int64_t v = static_cast<int64_t>(pick(3)) - 1;
    switch (pick(7)) {
      case 0: return i(v);
      case 1: return u(static_cast<uint64_t>(v + 1));
      case 2: return f(static_cast<double>(v));
      case 3: return f(static_cast<double>(v) + 0.5);
      case 4: return PropValue::string(std::to_string(v));
      case 5: return std::nullopt;
      default: return i(v);
    }
  };
  const IndexedWorld::Tier phases[] = {IndexedWorld::Staging, IndexedWorld::Staging,
                                       IndexedWorld::Frozen, IndexedWorld::Active};
  for (size_t phase = 0; phase < 4; ++phase) {
    for (int n = 0; n < 90; ++n) {
      // 90 draws over 50 ids in each phase mean that ids are written again within a phase as well
      // as across sources.
      const uint64_t id = 1 + pick(50);
      if (pick(6) == 0) {
        w.put(phases[phase], WalOp(DeleteNodeOp{id, 10}));
      } else {
        // One write in eight gives the other label, which takes the node out of the finds even
        // when its value matches.
        w.put(phases[phase], WalOp(person(id, value(), pick(8) == 0 ? kOther : kPerson,
                                          static_cast<float>(pick(4)))));
      }
      const uint64_t edge_id = 1 + pick(30);
      if (pick(6) == 0) {
        w.put(phases[phase], WalOp(DeleteEdgeOp{edge_id, 10}));
      } else {
        // The edges put edge postings and sidecars beside the node ones in the same world; the
        // finds that use it look only at nodes.
        w.put(phases[phase], WalOp(knows(edge_id, value(), pick(6) == 0 ? kKnows + 1 : kKnows)));
      }
    }
    // The first two phases each become a segment with all its sidecars; the last two stay in their
    // memtables.
    if (phase < 2) w.flush();
  }
  // Weights run 0 to 3: the policy hides a quarter of the nodes.
  if (prune) w.prune(ResolvedPrunePolicy{std::nullopt, 0.5f, std::nullopt});
}

// Follows a paged find to its end and joins the pages. The callback gets the cursor left by the
// page before, none at first, and the page number, by which callers switch between views. A page
// that has a successor must be full; only the last may be short.
template <typename Page, typename Next>
Ids all_pages(uint64_t limit, const std::function<Page(const std::optional<Next>&, int)>& page_at) {
  Ids joined;
  std::optional<Next> after;
  // Bounds the loop, so that a cursor that keeps coming shows as a wrong result and not as a hang.
  for (int n = 0; n < 1000; ++n) {
    Page page = page_at(after, n);
    joined.insert(joined.end(), page.ids.begin(), page.ids.end());
    // The two page types name their cursor differently, so the branch for the other type must not
    // be compiled.
    if constexpr (std::is_same_v<Page, IdPage>) {
      if (!page.next_after) break;
      EXPECT_EQ(page.ids.size(), limit);
      after = page.next_after;
    } else {
      if (!page.next) break;
      EXPECT_EQ(page.ids.size(), limit);
      after = page.next;
    }
  }
  return joined;
}

class IndexedFindTest : public testing::TestWithParam<uint32_t> {};

TEST_P(IndexedFindTest, EqualityIndexPathMatchesTheScanPageForPage) {
  IndexedWorld w(all_declarations());
  random_world(w, GetParam(), GetParam() % 2 == 0);
  // Both views read the same data. The Ready one answers through the index, while the Building one
  // gives way to the scan.
  const ReadView ready = w.view();
  const ReadView building = w.view(State::Building);
  size_t matched = 0;
  for (const PropValue& v : {i(0), u(1), f(-1.0), f(0.5), PropValue::string("1"), f(std::nan(""))}) {
    const Ids expected = find_nodes_by_property_scan(ready, kPerson, "v", v);
    // Summed over all values, so the check at the end catches a world where both ways agree merely
    // because nothing matches.
    matched += expected.size();
    const PropertyIndexFind through_index =
        find_nodes_by_property_index(ready, kPerson, 1, "v", v, {});
    ASSERT_TRUE(through_index.page) << "every segment has its sidecar";
    EXPECT_FALSE(through_index.report);
    EXPECT_EQ(through_index.page->ids, expected);
    EXPECT_FALSE(through_index.page->next_after);
    for (const uint64_t limit : {uint64_t{1}, uint64_t{2}, uint64_t{5}, kMax}) {
      // Pages alternate between the index path and the scan: their cursors are interchangeable.
      EXPECT_EQ((all_pages<IdPage, uint64_t>(limit,
                                              [&](const std::optional<uint64_t>& after, int n) {
                                                const PropertyFind found = find_nodes_by_property(
                                                    n % 2 == 0 ? ready : building, kPerson, "v", v,
                                                    {limit, after});
                                                EXPECT_FALSE(found.report);
                                                return found.page;
                                              })),
                expected)
          << limit;
    }
  }
  EXPECT_GT(matched, 10u) << "the world should hold matches to find";
}

TEST_P(IndexedFindTest, RangeIndexPathMatchesTheScanPageForPage) {
  IndexedWorld w(all_declarations());
  random_world(w, GetParam(), GetParam() % 2 == 1);
  const ReadView ready = w.view();
  const ReadView building = w.view(State::Building);
  using B = std::optional<RangeBound>;
  // The bounds mix kinds on one number line. The fourth pair is upside down, from 1.5 to 1, and
  // must give nothing; the last is the single point 0 with an unsigned and a floating end.
  const std::vector<std::pair<B, B>> bounds{
      {RangeBound::included(i(-1)), RangeBound::included(u(2))},
      {RangeBound::excluded(f(-1.0)), std::nullopt},
      {std::nullopt, RangeBound::excluded(f(0.5))},
      {RangeBound::included(f(1.5)), RangeBound::included(i(1))},  // empty
      {RangeBound::included(u(0)), RangeBound::included(f(0.0))}};
  size_t matched = 0;
  for (const auto& [lo, hi] : bounds) {
    const Ids expected = find_nodes_in_range_scan(building, kPerson, "v", lo, hi, {}).ids;
    matched += expected.size();
    const RangeFind unpaged = find_nodes_in_range(ready, kPerson, "v", lo, hi, {});
    EXPECT_FALSE(unpaged.report) << "the index path answered";
    EXPECT_EQ(unpaged.page.ids, expected);
    for (const uint64_t limit : {uint64_t{1}, uint64_t{3}, kMax}) {
      EXPECT_EQ((all_pages<RangePage, RangeCursor>(
                    limit,
                    [&](const std::optional<RangeCursor>& after, int n) {
                      // Even pages use the index and odd ones the scan, so a cursor made by one is
                      // resumed by the other.
                      const RangeFind found = find_nodes_in_range(n % 2 == 0 ? ready : building,
                                                                  kPerson, "v", lo, hi,
                                                                  {limit, after});
                      EXPECT_FALSE(found.report);
                      return found.page;
                    })),
                expected)
          << limit;
    }
  }
  EXPECT_GT(matched, 10u) << "the world should hold matches to find";
}

// Seeds 1 to 8, as the end is exclusive. Even seeds prune in the equality test and odd ones in the
// range test, so each sees four worlds with a policy and four without.
INSTANTIATE_TEST_SUITE_P(Seeds, IndexedFindTest, testing::Range(1u, 9u));

TEST(RangeFind, NewestValueDecidesTheOneAndOnlyPosition) {
  IndexedWorld w(all_declarations());
  w.put(IndexedWorld::Staging, WalOp(person(1, i(2))));
  w.put(IndexedWorld::Staging, WalOp(person(2, i(3))));
  w.put(IndexedWorld::Staging, WalOp(person(3, i(4))));
  w.flush();
  w.put(IndexedWorld::Frozen, WalOp(person(1, f(9.5))));  // moved up, still in range
  w.put(IndexedWorld::Active, WalOp(person(2, PropValue::string("3"))));  // no longer a number
  w.put(IndexedWorld::Active, WalOp(person(4, u(3))));
  w.put(IndexedWorld::Active, WalOp(person(5, f(-3.0))));
  const RangeFind found =
      find_nodes_in_range(w.view(), kPerson, "v", RangeBound::included(f(-3.0)), std::nullopt, {});
  EXPECT_FALSE(found.report);
  // Ordered by value, not id: -3.0, 3, 4, 9.5. Node 1 appears once, at 9.5, and its old entry at 2
  // is passed over; node 2's entry at 3 is dropped because its newest value is a string.
  EXPECT_EQ(found.page.ids, (Ids{5, 4, 3, 1}));
}

TEST(RangeFind, ASourceThatCannotServeHandsTheRequestToTheScanWithAReport) {
  const auto lower = RangeBound::included(i(0));
  // Second segment without its sidecar: Building, no error.
  IndexedWorld missing(all_declarations());
  missing.put(IndexedWorld::Staging, WalOp(person(1, i(1))));
  missing.flush();
  missing.put(IndexedWorld::Staging, WalOp(person(2, i(2))));
  missing.flush(false);
  const RangeFind found = find_nodes_in_range(missing.view(), kPerson, "v", lower, std::nullopt, {2, {}});
  EXPECT_EQ(found.page.ids, (Ids{1, 2}));
  ASSERT_TRUE(found.report);
  EXPECT_EQ(found.report->kind, Kind::Range);
  EXPECT_EQ(found.report->index_id, 2u);
  EXPECT_FALSE(found.report->failure);

  // A sidecar of the wrong length: refused when first used, with its text.
  IndexedWorld damaged({kNodeRange});
  damaged.put(IndexedWorld::Staging, WalOp(person(1, i(1))));
  ByteBuffer payload = range_payload({{key_of(1), 1}});
  // One byte more than 8 + 32 = 40. The entry itself is intact, but the length no longer fits the
  // count of one in the header.
  payload.push_back(0);
  damaged.flush(false, {{kNodeRange2, payload}});
  const RangeFind refused = find_nodes_in_range(damaged.view(), kPerson, "v", lower, std::nullopt, {});
  EXPECT_EQ(refused.page.ids, Ids{1});
  ASSERT_TRUE(refused.report);
  ASSERT_TRUE(refused.report->failure);
  EXPECT_EQ(refused.report->failure->display(),
            "corrupt record: secondary range sidecar length 41 does not match expected "
            "fixed-width length 40");
}

// --- the edge range probe across sources ---

struct EdgeProbeWorld {
  // All three indexes are declared, though the tests on this world probe only the edge range
  // index, id 3.
  IndexedWorld w{all_declarations()};

  // Edges 1..5 with w = 1..5 in an older segment, edge 6 (w 6) in a newer one.
  EdgeProbeWorld() {
    for (uint64_t id = 1; id <= 5; ++id) {
      w.put(IndexedWorld::Staging, WalOp(knows(id, i(static_cast<int64_t>(id)))));
    }
    w.flush();
    w.put(IndexedWorld::Staging, WalOp(knows(6, f(6.0))));
    w.flush();
  }
};

// Keeps only the candidates: nullopt means the index could not serve, an empty list that it served
// and found nothing.
std::optional<Ids> edge_candidates(const ReadView& view, std::optional<RangeBound> lo,
                                   std::optional<RangeBound> hi, uint64_t cap = kMax) {
  return probe_range_index_sources(view, 3, lo, hi, cap).candidates;
}

TEST(EdgeRangeProbe, NewerSourcesDecideAndOlderEntriesCountOnlyForUnknownEdges) {
  EdgeProbeWorld e;
  // After these writes edge 1 stands at 1, 7 at 3, 5 at 5, 6 at 6 and 3 at 100; 2 is deleted and 4
  // no longer has a number.
  e.w.put(IndexedWorld::Frozen, WalOp(DeleteEdgeOp{2, 10}));
  e.w.put(IndexedWorld::Frozen, WalOp(knows(7, u(3))));
  e.w.put(IndexedWorld::Active, WalOp(knows(3, i(100))));  // moved out of the range
  e.w.put(IndexedWorld::Active, WalOp(knows(4, PropValue::string("x"))));
  const ReadView view = e.w.view();
  const auto in_range = [](int64_t lo, int64_t hi) {
    return std::pair{std::optional(RangeBound::included(i(lo))), std::optional(RangeBound::included(i(hi)))};
  };
  const auto [lo, hi] = in_range(1, 10);
  // The old segment still has entries for edges 3 and 4 inside the range, but a newer source knows
  // both edges, so those entries do not count.
  EXPECT_EQ(edge_candidates(view, lo, hi), (Ids{1, 5, 6, 7}));
  EXPECT_EQ(edge_candidates(view, RangeBound::included(i(100)), std::nullopt), Ids{3});
  // This upper end and the next differ only at edge 5, whose value is exactly 5.
  EXPECT_EQ(edge_candidates(view, std::nullopt, RangeBound::excluded(i(5))), (Ids{1, 7}));
  EXPECT_EQ(edge_candidates(view, std::nullopt, RangeBound::included(i(5))), (Ids{1, 5, 7}));
}

TEST(EdgeRangeProbe, StopsAtTheCapTakingTheNewestSourcesFirst) {
  EdgeProbeWorld e;
  e.w.put(IndexedWorld::Active, WalOp(knows(9, i(4))));
  const ReadView view = e.w.view();
  const auto any = RangeBound::included(i(0));
  // The active memtable's 9, the newer segment's 6, then the older segment's first in key order.
  EXPECT_EQ(edge_candidates(view, any, std::nullopt, 3), (Ids{1, 6, 9}));
  // A cap of 0 takes nothing but still counts as served: an empty list, not nullopt.
  EXPECT_EQ(edge_candidates(view, any, std::nullopt, 0), Ids{});
  EXPECT_EQ(edge_candidates(view, any, std::nullopt), (Ids{1, 2, 3, 4, 5, 6, 9}));
}

TEST(EdgeRangeProbe, ASegmentWithoutAUsableSidecarMakesTheProbeUnavailable) {
  IndexedWorld w(all_declarations());
  w.put(IndexedWorld::Staging, WalOp(knows(1, i(1))));
  w.flush(false);
  w.put(IndexedWorld::Active, WalOp(knows(2, i(2))));
  const auto any = RangeBound::included(i(0));
  const RangeProbeResult missing = probe_range_index_sources(w.view(), 3, any, std::nullopt, kMax);
  // The memtable could offer edge 2, but that answer would silently leave out edge 1, so there are
  // no candidates at all.
  EXPECT_FALSE(missing.candidates);
  ASSERT_TRUE(missing.report);
  EXPECT_EQ(missing.report->kind, Kind::Range);
  EXPECT_FALSE(missing.report->failure);
  EXPECT_FALSE(probe_range_index_sources(w.view(State::Building), 3, any, std::nullopt, kMax).report);
  // The cap reached in the memtables: the segment is never read.
  EXPECT_EQ(probe_range_index_sources(w.view(), 3, any, std::nullopt, 1).candidates, Ids{2});

  IndexedWorld damaged({kEdgeRange});
  damaged.put(IndexedWorld::Staging, WalOp(knows(1, i(1))));
  ByteBuffer payload = range_payload({{key_of(1), 1}});
  payload.resize(payload.size() + 3);
  damaged.flush(false, {{kEdgeRange3, payload}});
  const RangeProbeResult refused = probe_range_index_sources(damaged.view(), 3, any, std::nullopt, kMax);
  EXPECT_FALSE(refused.candidates);
  ASSERT_TRUE(refused.report && refused.report->failure);
  EXPECT_EQ(refused.report->failure->display(),
            "corrupt record: secondary range sidecar length 43 does not match expected "
            "fixed-width length 40");
}

TEST(IndexDeclarations, NodeAndEdgeLookupsKeepTheirTargetsApart) {
  IndexedWorld w(all_declarations());
  const ReadView view = w.view();
  EXPECT_EQ(lookup_node_property_index(view, kPerson, "v", Kind::Range)->index_id, 2u);
  // The edge range declaration has this very label, property and kind; only its entity keeps it
  // from answering a node lookup.
  EXPECT_FALSE(lookup_node_property_index(view, kKnows, "w", Kind::Range));
  EXPECT_EQ(find_edge_property_index_declaration(view, kKnows, "w", Kind::Range)->index_id, 3u);
  EXPECT_FALSE(find_edge_property_index_declaration(view, kKnows, "w", Kind::Equality));
  // The mirror case: node equality is declared on this label and property, and must not answer for
  // edges.
  EXPECT_FALSE(find_edge_property_index_declaration(view, kPerson, "v", Kind::Equality));
}

// The narrowed part of a sampled table, against both bisections written out, on sample tables of
// distinct values (equality groups) and of long runs of one value (shared range key prefixes).
TEST(NarrowBySamples, MatchesBothBisections) {
  std::mt19937_64 rng(20261219);
  constexpr uint8_t kBits = 3;
  constexpr uint64_t kStride = uint64_t{1} << kBits;
  // The wide spread gives distinct samples, a spread of 3 gives runs of 0, 1 and 2, and a spread
  // of 1 one value throughout.
  for (const uint64_t spread : {uint64_t{1000000}, uint64_t{3}, uint64_t{1}}) {
    for (int round = 0; round < 200; ++round) {
      const size_t n = 1 + rng() % 40;
      std::vector<uint64_t> samples(n);
      for (uint64_t& v : samples) v = rng() % spread;
      std::sort(samples.begin(), samples.end());
      if (spread > n) samples.erase(std::unique(samples.begin(), samples.end()), samples.end());
      // Sample k stands for entry 8k, so n samples fit any count from 8(n - 1) + 1 to 8n; the last
      // stretch may be short.
      const uint64_t count = (samples.size() - 1) * kStride + 1 + rng() % kStride;
      for (uint64_t value = 0; value <= std::min<uint64_t>(spread, 8); ++value) {
        // In the wide spread a probe is a stored sample or one above it. The small spreads go
        // through each value and one past the largest.
        const uint64_t probe = spread > 8 ? samples[rng() % samples.size()] + rng() % 2 : value;
        // Take samples 10, 20, 30 and a count of 20. For a probe of 25, two samples are not above
        // it and two are below it, so the bounds are 9 and 16. For a probe of 20, two are not
        // above but only one is below, so they widen to 1 and 16: the entries equal to 20 may
        // begin anywhere after sample 0.
        const auto above = static_cast<uint64_t>(
            std::upper_bound(samples.begin(), samples.end(), probe) - samples.begin());
        const auto from = static_cast<uint64_t>(
            std::lower_bound(samples.begin(), samples.end(), probe) - samples.begin());
        // The first sample above the probe bounds the search from behind; if there is none, the
        // end of the table does.
        const uint64_t hi = std::min(count, above * kStride);
        // The last sample below the probe cannot be the answer, so the search starts one entry
        // after it, or at 0 when there is no such sample.
        const uint64_t lo = from == 0 ? 0 : std::min(hi, (from - 1) * kStride + 1);
        EXPECT_EQ(narrow_by_samples(samples, kBits, count, probe), std::make_pair(lo, hi))
            << "spread " << spread << " round " << round << " probe " << probe;
      }
    }
  }
}

}  // namespace
}  // namespace quarvelle
