// The GQL parse entry: text to syntax tree, or the first error with its line and column.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gql/ast.h"

namespace quarvelle {

// Per-request limits, read-only during a parse.
struct GqlParseLimits {
  uint64_t max_query_bytes = 1048576;
  uint64_t max_ast_depth = 256;      // deepest expression nesting and height, at least 1
  uint64_t max_literal_items = 10000;  // items of one list or entries of one map literal

  bool operator==(const GqlParseLimits&) const = default;
};

// The deepest tree the parser builds whatever the limits say. max_ast_depth is the caller's and
// bounds one expression only; subquery bodies start their expressions again at depth 0. This
// bound covers the whole statement (nested expressions and subqueries together), so that neither
// the recursive descent nor any recursive walk of the tree can exhaust the stack.
inline constexpr uint64_t kGqlMaxTreeDepth = 512;

// Parses one statement. Throws EngineError GqlParse or GqlUnsupported at the first error.
GqlStatement parse_gql(std::string_view text, const GqlParseLimits& limits);

// The names of the "$" parameters the statement uses, without the "$", sorted by bytes and
// without repeats. Throws the parse error of the statement.
std::vector<std::string> collect_gql_param_refs(std::string_view text, const GqlParseLimits& limits);

// shortestPath, shortest_path, anyShortestPath and allShortestPaths, in any ASCII case.
bool is_gql_shortest_path_function_name(std::string_view name);

}  // namespace quarvelle
