// The nesting guard both GQL evaluators share: one count per thread of the expression frames
// active, refused past kGqlEvalMaxDepth before the frame recurses.
#pragma once

#include <cstdint>

#include "gql_eval/gql_eval.h"

namespace quarvelle {

class GqlEvalDepthGuard {
 public:
  GqlEvalDepthGuard() {
    if (depth_ >= kGqlEvalMaxDepth) throw_gql_eval_too_deep();
    ++depth_;
  }
  ~GqlEvalDepthGuard() { --depth_; }
  GqlEvalDepthGuard(const GqlEvalDepthGuard&) = delete;
  GqlEvalDepthGuard& operator=(const GqlEvalDepthGuard&) = delete;

 private:
  static inline thread_local uint32_t depth_ = 0;
};

}  // namespace quarvelle
