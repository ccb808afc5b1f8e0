#include <gtest/gtest.h>

#include "gql_lower/read_lowering.h"
#include "gql_lower/target_text.h"

namespace quarvelle {
namespace {

TEST(GqlLowerSmoke, GraphRow) {
  GqlParamMap params;
  GqlReadTarget t = lower_gql_read_text("MATCH (a:L) WHERE a.x = 1 RETURN a", params, GqlRequestOptions{});
  ASSERT_TRUE(t.is_graph_row());
  EXPECT_EQ(gql_read_target_text(t), "");
}

}  // namespace
}  // namespace quarvelle
