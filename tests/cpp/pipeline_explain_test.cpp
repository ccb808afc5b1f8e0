// The pipeline plan texts that the Python surface cannot reach directly: the fingerprint's fixed
// width, the hidden-alias rule of the visible columns, the fixed-notation cost bound, and the
// answers for empty stage lists.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline_exec/pipeline_explain.h"

namespace quarvelle {
namespace {

// The fingerprint is padded to 32 hexadecimal digits, so texts of small and large values have the
// same length.
TEST(PipelinePlanTexts, FingerprintKeepsLeadingZeros) {
  EXPECT_EQ(format_pipeline_fingerprint(1), "00000000000000000000000000000001");
  // The two 64-bit halves take 16 digits each. A half printed without padding would lose the zeros
  // between abc and f.
  const u128 high = (static_cast<u128>(0xabcULL) << 64) | 0xfULL;
  EXPECT_EQ(format_pipeline_fingerprint(high), "0000000000000abc000000000000000f");
  EXPECT_EQ(format_pipeline_fingerprint(~static_cast<u128>(0)), std::string(32, 'f'));
}

TEST(PipelinePlanTexts, VisibleColumnsLeaveHiddenAliasesOut) {
  BindingSchema schema;
  schema.add_slot(BindingSlotKind::Node, "n", "n", false);
  schema.add_slot(BindingSlotKind::Scalar, "__gql", "__gql", false);
  schema.add_slot(BindingSlotKind::Scalar, "__qv_", "__qv_", false);
  schema.add_slot(BindingSlotKind::Scalar, "__gql_group_0", "__gql_group_0", false);
  schema.add_slot(BindingSlotKind::Scalar, "internal", std::nullopt, false);
  schema.add_slot(BindingSlotKind::Edge, "e", "e", true);
  // "__gql" stays visible because the reserved prefix is "__gql_" with its closing underscore,
  // while "__qv_" is hidden although nothing follows the prefix. The slot labelled "internal" is
  // left out because it has no alias.
  EXPECT_EQ(visible_schema_columns(schema), (std::vector<std::string>{"n", "__gql", "e"}));
}

struct CostCase {
  double cost;
  const char* text;
};

class ShortestPathCost : public ::testing::TestWithParam<CostCase> {};

TEST_P(ShortestPathCost, IsTheShortestFixedDecimal) {
  ValidatedShortestPathStage stage;
  stage.max_cost = GetParam().cost;
  stage.output_path_alias = "p";
  // The 7 is the cap for stages that return all paths. This stage is in its default mode, so the
  // text still says max_paths=none.
  const std::string detail = describe_shortest_path_stage(stage, 7, nullptr);
  // Including the text of the next field pins the end of the number, so "2.0" would not pass for
  // "2".
  EXPECT_NE(detail.find(std::string("; max_cost=") + GetParam().text + "; max_paths=none;"), std::string::npos)
      << detail;
}

// 1e20 must show all of its digits and 1.5e-7 its leading zeros, since neither may switch to an
// exponent. A whole number such as 2.0 loses its fraction.
INSTANTIATE_TEST_SUITE_P(Costs, ShortestPathCost,
                         ::testing::Values(CostCase{2.0, "2"}, CostCase{0.1, "0.1"}, CostCase{2.5, "2.5"},
                                           CostCase{1e20, "100000000000000000000"},
                                           CostCase{1.5e-7, "0.00000015"}, CostCase{0.0, "0"}));

TEST(PipelinePlanTexts, ShortestPathCountsAndAllModeCap) {
  ValidatedShortestPathStage stage;
  stage.mode = GraphShortestPathMode::All;
  stage.output_path_alias = "p";
  // The counters appear in the text in this order: distinct pairs, cache hits, pairs without a
  // path, emitted paths.
  const ShortestPathStageCounters counters{3, 1, 2, 5};
  EXPECT_EQ(describe_shortest_path_stage(stage, 7, &counters),
            "algorithm=bidirectional_bfs; mode=All; endpoint_mode=alias()->alias(); direction=Outgoing; labels=*; "
            "min_hops=0; max_depth=0; max_cost=none; max_paths=7; output_path_alias=p; distinct_pair_count=3; "
            "cache_hits=1; no_path_count=2; emitted_path_count=5");
  // In All mode the passed cap 7 fills in for a missing max_paths. Once the stage names its own 2,
  // that one is shown.
  stage.max_paths = 2;
  EXPECT_NE(describe_shortest_path_stage(stage, 7, nullptr).find("; max_paths=2;"), std::string::npos);
}

TEST(PipelinePlanTexts, EmptyStageLists) {
  const std::vector<ValidatedPipelineStage> none;
  EXPECT_EQ(join_stage_kind_names(none), "");
  EXPECT_TRUE(describe_pipeline_row_ops(none).empty());
  // With no stages the answer is Probe and the match pointer is null, so the pointer cannot be
  // followed without a check.
  const ExistsProbeShape shape = exists_physical_probe_shape(none);
  EXPECT_EQ(shape.kind, ExistsProbeClass::Probe);
  EXPECT_EQ(shape.match, nullptr);
}

}  // namespace
}  // namespace quarvelle
