// The per-node table of costs by hop count that hop-bounded searches meet through: the cheapest
// cost within a hop budget, fewer hops winning ties within the tolerance, and costs lowered only
// by more than the tolerance.
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "graph/hop_cost_table.h"

namespace quarvelle {
namespace {

using Answer = std::optional<std::pair<uint32_t, double>>;

TEST(HopCostTable, CheapestWithinEachBudgetPreferringFewerHops) {
  HopCostTable table;
  table.record_hop_cost(7, 3, 5.0);
  table.record_hop_cost(7, 1, 7.0);
  table.record_hop_cost(7, 2, 5.0 + 5e-11);
  table.record_hop_cost(7, 5, 1.0);
  EXPECT_EQ(table.best_hop_cost_within(7, 0), Answer());
  EXPECT_EQ(table.best_hop_cost_within(7, 1), Answer({1, 7.0}));
  EXPECT_EQ(table.best_hop_cost_within(7, 2), Answer({2, 5.0 + 5e-11}));
  // 5.0 at three hops ties with the two-hop cost: the two hops stay.
  EXPECT_EQ(table.best_hop_cost_within(7, 4), Answer({2, 5.0 + 5e-11}));
  EXPECT_EQ(table.best_hop_cost_within(7, 4294967295u), Answer({5, 1.0}));
  EXPECT_EQ(table.best_hop_cost_within(8, 10), Answer());
}

TEST(HopCostTable, ACostIsLoweredOnlyBeyondTheToleranceAndTheMinimaFollow) {
  HopCostTable table;
  table.record_hop_cost(1, 1, 5.0);
  table.record_hop_cost(1, 2, 4.0);
  table.record_hop_cost(1, 1, 5.0 - 5e-11);
  EXPECT_EQ(table.best_hop_cost_within(1, 1), Answer({1, 5.0}));
  table.record_hop_cost(1, 1, 3.0);
  EXPECT_EQ(table.best_hop_cost_within(1, 1), Answer({1, 3.0}));
  EXPECT_EQ(table.best_hop_cost_within(1, 2), Answer({1, 3.0}));
}

}  // namespace
}  // namespace quarvelle
