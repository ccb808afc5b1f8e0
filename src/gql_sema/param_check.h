// The second look at the parameters a GQL statement references: each must be supplied, and
// together they may not exceed the request's budget of nesting depth, text bytes and items.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "gql_sema/alias_scope.h"

namespace quarvelle {

// The request options the budget is checked against.
struct GqlParamBudget {
  uint64_t max_param_bytes = 1048576;
  uint64_t max_ast_depth = 256;
  uint64_t max_literal_items = 10000;
};

// Checks the referenced parameters in list order; parameters not referenced are never looked at.
// Throws GqlParameter at the first failure.
void check_gql_parameters(std::span<const std::string> referenced, const GqlParamSpans& spans,
                          const GqlParamMap& params, const GqlParamBudget& budget);

}  // namespace quarvelle
