// Engine options, the dense-vector configuration and its text form, and the vector write checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/engine_error.h"
#include "core/options.h"
#include "core/vector_check.h"
#include "test_support.h"

namespace quarvelle {
namespace {

using test_support::invalid_operation_of;


// Pins the default values, the accepted ranges and the exact error texts of the option validators,
// then the checks a vector must pass before it is written. Most tests are tables whose rows pair
// an input with an optional error text; invalid_operation_of runs the call and its result is
// compared with that optional, so nullopt means the input must be accepted. Rows with several
// faults at once fix the order of the checks, since only the first fault is reported. The helper
// here fills in a configuration without validating it, so the tables can also build invalid ones.
DenseVectorConfig dense(uint32_t dimension, DenseVectorMetric metric = DenseVectorMetric::Cosine,
                        uint16_t m = 16, uint16_t ef_construction = 200) {
  DenseVectorConfig c;
  c.dimension = dimension;
  c.metric = metric;
  c.hnsw.m = m;
  c.hnsw.ef_construction = ef_construction;
  return c;
}

// The limits are those of float, the type of the vector weights. kMax must still pass as a finite
// value, while kMax + kMax overflows to infinity, which the sparse sum case relies on.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMax = std::numeric_limits<float>::max();

// Error texts are compared whole, so a change of wording in a validator must be repeated here.
constexpr const char* kDenseNonFinite = "dense vector contains NaN or infinite value";
constexpr const char* kSparseNonFinite = "sparse vector contains NaN or infinite value";
constexpr const char* kNegative = "sparse vector weights must be non-negative";
constexpr const char* kNoDenseConfig =
    "dense vector writes require DbOptions::dense_vector to be configured";

TEST(DbOptions, Defaults) {
  const DbOptions o;
  EXPECT_TRUE(o.create_if_missing);
  EXPECT_FALSE(o.edge_uniqueness);
  // 134217728 is 128 * 1024 * 1024, and the hard cap checked below is four times that, 536870912.
  EXPECT_EQ(o.memtable_flush_threshold, 134217728u);
  EXPECT_EQ(o.compact_after_n_flushes, 4u);
  EXPECT_EQ(o.memtable_hard_cap_bytes, 536870912u);
  EXPECT_EQ(o.max_immutable_memtables, 4u);
  EXPECT_FALSE(o.dense_vector.has_value());

  // An assertion rather than an expectation: the interval and byte limits that follow are rules of
  // group commit only, so the test stops if the default mode is another one.
  ASSERT_TRUE(o.wal_sync_mode.is_group_commit());
  EXPECT_EQ(o.wal_sync_mode.interval_ms, 50u);
  EXPECT_EQ(o.wal_sync_mode.soft_trigger_bytes, 2097152u);
  EXPECT_EQ(o.wal_sync_mode.hard_cap_bytes, 16777216u);
  // Ties the default mode to the factory called without arguments. If the defaults of one change
  // and those of the other do not, this fails.
  EXPECT_EQ(o.wal_sync_mode, WalSyncMode::group_commit());
  EXPECT_NE(o.wal_sync_mode, WalSyncMode::immediate());

  // The same 16 and 200 are repeated as default arguments of the dense helper and inside the
  // expected texts further down, so a new default has to be changed in those places too.
  const HnswConfig h;
  EXPECT_EQ(h.m, 16);
  EXPECT_EQ(h.ef_construction, 200);
}

TEST(WalSyncMode, GroupCommitOpenChecks) {
  struct Case {
    WalSyncMode mode;
    std::optional<std::string> error;
  };
  // Zeros in all three fields would each be refused under group commit. The row built from this
  // shows that the limits are not applied to the immediate mode.
  WalSyncMode immediate_with_zeros = WalSyncMode::immediate();
  immediate_with_zeros.interval_ms = 0;
  immediate_with_zeros.soft_trigger_bytes = 0;
  immediate_with_zeros.hard_cap_bytes = 0;
  // The rows fix the order interval, soft trigger, hard cap, then the comparison of the two sizes.
  // With 0, 0, 0 only the interval is reported; with 50, 100, 0 the zero cap is reported and not
  // that 0 is below 100. The comparison is strict: 1 and 2 pass, while two equal sizes of 2097152
  // are refused.
  const std::vector<Case> cases = {
      {WalSyncMode::group_commit(), std::nullopt},
      {immediate_with_zeros, std::nullopt},
      {WalSyncMode::group_commit(1, 1, 2), std::nullopt},
      {WalSyncMode::group_commit(0, 0, 0), "GroupCommit interval_ms must be > 0"},
      {WalSyncMode::group_commit(50, 0, 0), "GroupCommit soft_trigger_bytes must be > 0"},
      {WalSyncMode::group_commit(50, 100, 0), "GroupCommit hard_cap_bytes must be > 0"},
      {WalSyncMode::group_commit(50, 2097152, 2097152),
       "GroupCommit hard_cap_bytes (2097152) must be > soft_trigger_bytes (2097152)"},
      {WalSyncMode::group_commit(50, 300, 200),
       "GroupCommit hard_cap_bytes (200) must be > soft_trigger_bytes (300)"},
  };
  for (const auto& c : cases) {
    // The rows have no names, so a failure is identified by its three numbers. The immediate row
    // and the first refused row both print three zeros and differ only in the expected error.
    SCOPED_TRACE(testing::PrintToString(
        std::vector<uint64_t>{c.mode.interval_ms, c.mode.soft_trigger_bytes, c.mode.hard_cap_bytes}));
    EXPECT_EQ(invalid_operation_of([&] { validate_wal_sync_mode(c.mode); }), c.error);
  }
}

TEST(DenseVectorConfig, Validation) {
  struct Case {
    uint32_t dimension;
    uint16_t m;
    uint16_t ef;
    std::optional<std::string> error;
  };
  // The order is dimension, m, ef_construction, then ef_construction against m, and the upper
  // limit of m last. So 16 with 0 reports the zero rather than 0 < 16, and 32768 with 100 reports
  // the comparison although m is also over the limit. The limit follows from doubling: 2 * 32767
  // is 65534 and fits in 16 bits, 2 * 32768 is 65536 and does not.
  const std::vector<Case> cases = {
      {128, 16, 200, std::nullopt},
      {1, 1, 1, std::nullopt},
      {4, 16, 16, std::nullopt},
      {4, 16, 15, "dense HNSW ef_construction (15) must be >= m (16)"},
      {0, 0, 0, "dense vector dimension must be > 0"},
      {4, 0, 0, "dense HNSW m must be > 0"},
      {4, 0, 200, "dense HNSW m must be > 0"},
      {4, 16, 0, "dense HNSW ef_construction must be > 0"},
      {4294967295u, 32767, 65535, std::nullopt},
      // A level-0 list of 2 * m neighbours must fit the graph file's 16-bit count.
      {4, 65535, 65535, "dense HNSW m (65535) must be <= 32767"},
      {4, 32768, 100, "dense HNSW ef_construction (100) must be >= m (32768)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::vector<uint32_t>{c.dimension, c.m, c.ef}));
    const auto config = dense(c.dimension, DenseVectorMetric::Euclidean, c.m, c.ef);
    // Validation only judges. The values must come out as they went in, neither clamped nor
    // replaced by defaults, whether the row passes or fails.
    const auto before = config;
    EXPECT_EQ(invalid_operation_of([&] { validate_dense_vector_config(config); }), c.error);
    EXPECT_EQ(config, before);
  }
}

TEST(DenseVectorConfig, TextFormAndMetricNames) {
  EXPECT_EQ(dense_vector_config_text(dense(128)),
            "DenseVectorConfig { dimension: 128, metric: Cosine, hnsw: HnswConfig { m: 16, "
            "ef_construction: 200 } }");
  EXPECT_EQ(dense_vector_config_text(dense(3, DenseVectorMetric::DotProduct, 8, 65535)),
            "DenseVectorConfig { dimension: 3, metric: DotProduct, hnsw: HnswConfig { m: 8, "
            "ef_construction: 65535 } }");
  // The text already in the string must survive, because the function appends instead of
  // assigning.
  std::string out = "x=";
  append_hnsw_config(out, HnswConfig{});
  EXPECT_EQ(out, "x=HnswConfig { m: 16, ef_construction: 200 }");

  const std::pair<DenseVectorMetric, const char*> names[] = {
      {DenseVectorMetric::Cosine, "Cosine"},
      {DenseVectorMetric::Euclidean, "Euclidean"},
      {DenseVectorMetric::DotProduct, "DotProduct"},
  };
  // Each name must map back to the metric it came from, so a new metric needs both directions.
  for (const auto& [metric, name] : names) {
    EXPECT_EQ(dense_vector_metric_name(metric), name);
    EXPECT_EQ(dense_vector_metric_from_name(name), metric);
  }
  // The numeric values are fixed as well, so reordering the enumerators fails here even though the
  // names still match.
  EXPECT_EQ(static_cast<int>(DenseVectorMetric::Cosine), 0);
  EXPECT_EQ(static_cast<int>(DenseVectorMetric::Euclidean), 1);
  EXPECT_EQ(static_cast<int>(DenseVectorMetric::DotProduct), 2);
  // The recorded names are exact.
  EXPECT_EQ(dense_vector_metric_from_name("cosine"), std::nullopt);
  // An unknown name, the empty one included, gives no metric instead of falling back to a default.
  EXPECT_EQ(dense_vector_metric_from_name(""), std::nullopt);
}

TEST(DenseVectorConfig, OpenChecksOfManifestAndRequest) {
  using Opt = std::optional<DenseVectorConfig>;
  struct Case {
    const char* what;
    Opt manifest;
    Opt requested;
    std::optional<std::string> error;
  };
  // A configuration on one side only is no mismatch; the comparison needs both. It covers
  // dimension, metric and the HNSW settings, and its message prints the manifest's side first. In
  // the last row the manifest has a zero ef_construction and the request a zero dimension; the
  // error names ef_construction, which shows whose turn came first.
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"manifest only", dense(128), std::nullopt, std::nullopt},
      {"request only", std::nullopt, dense(128), std::nullopt},
      {"equal", dense(128), dense(128), std::nullopt},
      {"metric differs", dense(128), dense(128, DenseVectorMetric::DotProduct),
       "dense vector configuration mismatch: manifest has DenseVectorConfig { dimension: 128, "
       "metric: Cosine, hnsw: HnswConfig { m: 16, ef_construction: 200 } }, open requested "
       "DenseVectorConfig { dimension: 128, metric: DotProduct, hnsw: HnswConfig { m: 16, "
       "ef_construction: 200 } }"},
      {"dimension differs", dense(4), dense(8),
       "dense vector configuration mismatch: manifest has DenseVectorConfig { dimension: 4, "
       "metric: Cosine, hnsw: HnswConfig { m: 16, ef_construction: 200 } }, open requested "
       "DenseVectorConfig { dimension: 8, metric: Cosine, hnsw: HnswConfig { m: 16, "
       "ef_construction: 200 } }"},
      {"hnsw differs", dense(4, DenseVectorMetric::Cosine, 16, 200),
       dense(4, DenseVectorMetric::Cosine, 16, 100),
       "dense vector configuration mismatch: manifest has DenseVectorConfig { dimension: 4, "
       "metric: Cosine, hnsw: HnswConfig { m: 16, ef_construction: 200 } }, open requested "
       "DenseVectorConfig { dimension: 4, metric: Cosine, hnsw: HnswConfig { m: 16, "
       "ef_construction: 100 } }"},
      // Each present configuration is validated before they are compared, the manifest's first.
      {"invalid manifest", dense(0), dense(4), "dense vector dimension must be > 0"},
      {"invalid request", dense(4), dense(4, DenseVectorMetric::Cosine, 0, 0),
       "dense HNSW m must be > 0"},
      {"both invalid", dense(4, DenseVectorMetric::Cosine, 16, 0), dense(0),
       "dense HNSW ef_construction must be > 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(invalid_operation_of([&] { check_dense_vector_configs(c.manifest, c.requested); }),
              c.error);
  }
}

TEST(VectorWrites, DenseChecks) {
  struct Case {
    const char* what;
    DenseVectorConfig config;
    DenseVector values;
    std::optional<std::string> error;
  };
  // The order is configuration, length, values. A dimension of 0 with an empty vector has matching
  // lengths, so only the configuration check can refuse it. Three values for dimension 4 report
  // the length even though the first is infinite. The extremes must pass, which rules out testing
  // finiteness through a float sum of squares, as kMax squared overflows.
  const std::vector<Case> cases = {
      {"valid", dense(4), {1.0f, -2.0f, 0.0f, -0.0f}, std::nullopt},
      {"extremes are finite", dense(2), {kMax, -kMax}, std::nullopt},
      {"too short", dense(4), {1.0f, 2.0f, 3.0f},
       "dense vector length 3 does not match configured dimension 4"},
      {"too long", dense(2), {1.0f, 2.0f, 3.0f},
       "dense vector length 3 does not match configured dimension 2"},
      {"infinity", dense(3), {1.0f, kInf, 3.0f}, kDenseNonFinite},
      {"negative infinity last", dense(3), {1.0f, 2.0f, -kInf}, kDenseNonFinite},
      {"NaN", dense(1), {kNaN}, kDenseNonFinite},
      {"length before values", dense(4), {kInf, 2.0f, 3.0f},
       "dense vector length 3 does not match configured dimension 4"},
      {"configuration first", dense(0), {}, "dense vector dimension must be > 0"},
      {"configuration ordering rule", dense(3, DenseVectorMetric::Cosine, 16, 15), {1, 2, 3},
       "dense HNSW ef_construction (15) must be >= m (16)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(invalid_operation_of([&] { check_dense_vector(c.values, c.config); }), c.error);
  }
}

// No stored list and no error together mean that the input is accepted but leaves nothing to
// store. When an error is expected, the stored field is not compared.
struct SparseCase {
  const char* what;
  SparseVector input;
  std::optional<SparseVector> stored;
  std::optional<std::string> error;
};

TEST(VectorWrites, SparseNormalisation) {
  // Pairs are checked in input order, and within a pair non-finite comes before negative, so -kInf
  // counts as non-finite. Negative zero passes because -0.0f < 0 is false. Then pairs are sorted
  // by dimension, equal dimensions are summed (0.5 + 0.25 gives 0.75) and zero results are
  // dropped. Sums need their own finiteness check: kMax twice passes pair by pair and overflows
  // only when added. Equal dimensions must also keep their input order while sorting, or the last
  // two rows would give the same sum.
  const std::vector<SparseCase> cases = {
      {"empty", {}, std::nullopt, std::nullopt},
      {"merge and sort", {{5, 0.5f}, {2, 1.0f}, {5, 0.25f}}, SparseVector{{2, 1.0f}, {5, 0.75f}},
       std::nullopt},
      {"zero weight only", {{3, 0.0f}}, std::nullopt, std::nullopt},
      {"negative zero passes and is dropped", {{3, -0.0f}}, std::nullopt, std::nullopt},
      {"zero dropped among others", {{3, 0.0f}, {1, 2.0f}, {2, -0.0f}}, SparseVector{{1, 2.0f}},
       std::nullopt},
      {"negative zero merged into a positive", {{2, -0.0f}, {2, 1.5f}}, SparseVector{{2, 1.5f}},
       std::nullopt},
      {"dimensions are unbounded", {{4294967295u, 1.0f}, {0, 2.0f}},
       SparseVector{{0, 2.0f}, {4294967295u, 1.0f}}, std::nullopt},
      {"largest finite weight", {{1, kMax}}, SparseVector{{1, kMax}}, std::nullopt},
      {"negative", {{1, -0.5f}}, std::nullopt, kNegative},
      {"first pair decides: NaN before negative", {{1, kNaN}, {2, -1.0f}}, std::nullopt,
       kSparseNonFinite},
      {"first pair decides: negative before NaN", {{1, -1.0f}, {2, kNaN}}, std::nullopt, kNegative},
      {"infinite weight", {{1, kInf}}, std::nullopt, kSparseNonFinite},
      {"negative infinity is non-finite first", {{1, -kInf}}, std::nullopt, kSparseNonFinite},
      {"sum overflows", {{7, kMax}, {7, kMax}}, std::nullopt, kSparseNonFinite},
      // Weights are added in f32, in run order: a small weight added to 1 first is lost, two
      // small weights added first are not.
      {"f32 sum, large first", {{1, 1.0f}, {1, 4e-8f}, {1, 4e-8f}}, SparseVector{{1, 1.0f}},
       std::nullopt},
      {"f32 sum, small first", {{1, 4e-8f}, {1, 4e-8f}, {1, 1.0f}},
       SparseVector{{1, (4e-8f + 4e-8f) + 1.0f}}, std::nullopt},
  };
  // Guards the two summation rows. Near 1 a float addition rounds away anything below about 6e-8,
  // so 4e-8 vanishes but 8e-8 does not. If both orders gave 1 here, those rows could not tell them
  // apart.
  ASSERT_NE((4e-8f + 4e-8f) + 1.0f, 1.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared outside the lambda so that the result outlives the call; it is assigned only if the
    // check returns.
    std::optional<SparseVector> stored;
    EXPECT_EQ(invalid_operation_of([&] { stored = check_sparse_vector(c.input); }), c.error);
    if (!c.error) {
      EXPECT_EQ(stored, c.stored);
    }
  }
}

// Lists around and above the insertion-sort threshold against a reference built with a map.
// Weights are multiples of 1/4 with small sums, so every addition order gives the same result.
TEST(VectorWrites, SparseLongListsMatchReference) {
  // The fixed seed repeats the same lists on every run, so a failing size can be reproduced.
  std::mt19937 rng(12345);
  for (size_t n : {19u, 20u, 21u, 64u, 1000u}) {
    SCOPED_TRACE(n);
    SparseVector input;
    std::map<uint32_t, double> reference;
    // There are far fewer dimensions than entries, which guarantees duplicates: for n = 19 the
    // range is 0 to 7, eight dimensions for nineteen entries.
    std::uniform_int_distribution<uint32_t> dim(0, static_cast<uint32_t>(n / 3 + 1));
    // Weights run from 0 to 2.0 in steps of 0.25. Zero is included, so a dimension may sum to zero
    // and has to disappear from the result.
    std::uniform_int_distribution<int> quarter(0, 8);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t d = dim(rng);
      const float w = static_cast<float>(quarter(rng)) * 0.25f;
      input.emplace_back(d, w);
      reference[d] += w;
    }
    SparseVector expected;
    // The map iterates in ascending key order, which is the order the stored list must have.
    for (const auto& [d, w] : reference) {
      if (w != 0.0) expected.emplace_back(d, static_cast<float>(w));
    }
    auto stored = check_sparse_vector(input);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, expected);
  }
}

TEST(VectorWrites, CombinedCheck) {
  const std::optional<DenseVectorConfig> none;
  const std::optional<DenseVectorConfig> dim3 = dense(3);
  const std::optional<DenseVector> good_dense = DenseVector{1.0f, 2.0f, 3.0f};
  const std::optional<DenseVector> bad_dense = DenseVector{1.0f, kNaN, 3.0f};
  // Out of order and with 9 twice, so a correct result, 4 with 2.0 and then 9 with 1.0 + 1.0,
  // shows both the sort and the merge.
  const std::optional<SparseVector> sparse = SparseVector{{9, 1.0f}, {4, 2.0f}, {9, 1.0f}};
  const std::optional<SparseVector> zero_sparse = SparseVector{{9, 0.0f}};
  const std::optional<SparseVector> bad_sparse = SparseVector{{9, -1.0f}};

  // No configuration: a dense vector is refused, a sparse vector alone is accepted.
  EXPECT_EQ(invalid_operation_of([&] { check_vector_writes(none, good_dense, std::nullopt); }),
            kNoDenseConfig);
  auto r = check_vector_writes(none, std::nullopt, sparse);
  EXPECT_FALSE(r.dense.has_value());
  EXPECT_EQ(r.sparse, (SparseVector{{4, 2.0f}, {9, 2.0f}}));

  // Writing neither vector is accepted and gives two empty results.
  r = check_vector_writes(dim3, std::nullopt, std::nullopt);
  EXPECT_FALSE(r.dense.has_value());
  EXPECT_FALSE(r.sparse.has_value());

  r = check_vector_writes(dim3, good_dense, sparse);
  EXPECT_EQ(r.dense, good_dense);
  EXPECT_EQ(r.sparse, (SparseVector{{4, 2.0f}, {9, 2.0f}}));
  // The caller's sparse input is copied, not normalised in place.
  EXPECT_EQ(sparse->size(), 3u);

  // A sparse input of zeros only comes back empty without an error, and the dense vector beside it
  // is still returned.
  r = check_vector_writes(dim3, good_dense, zero_sparse);
  EXPECT_EQ(r.dense, good_dense);
  EXPECT_FALSE(r.sparse.has_value());

  // The dense input is checked first.
  EXPECT_EQ(invalid_operation_of([&] { check_vector_writes(dim3, bad_dense, bad_sparse); }),
            kDenseNonFinite);
  // The missing configuration is reported before the NaN in the dense vector and before the
  // negative sparse weight.
  EXPECT_EQ(invalid_operation_of([&] { check_vector_writes(none, bad_dense, bad_sparse); }),
            kNoDenseConfig);
  // A valid dense vector does not rescue the call: the sparse error fails it as a whole.
  EXPECT_EQ(invalid_operation_of([&] { check_vector_writes(dim3, good_dense, bad_sparse); }),
            kNegative);
  // A sparse vector needs no dense configuration, not even a valid one.
  EXPECT_EQ(invalid_operation_of([&] { check_vector_writes(dense(0), std::nullopt, sparse); }),
            std::nullopt);
  // Once a dense vector is present, its configuration is validated first, so the zero dimension is
  // reported and not the length of 3.
  EXPECT_EQ(invalid_operation_of([&] { check_vector_writes(dense(0), good_dense, std::nullopt); }),
            "dense vector dimension must be > 0");
}

}  // namespace
}  // namespace quarvelle
