/*
 * Measures how deeply a pipeline request nests, without recursion, and refuses one that goes past
 * kMaxPipelineNesting. pipeline_nesting_within_bound walks queries, pattern groups and expressions
 * with an explicit stack of frames and stops at the first frame that is too deep;
 * check_pipeline_nesting turns its false into an InvalidOperation. The bool form serves callers
 * that take another path or print a shorter text instead of failing.
 */
#include "pipeline_ir/pipeline_query.h"

#include <fmt/format.h>

#include "core/engine_error.h"

namespace quarvelle {

namespace {

// node is untyped and borrowed: kind alone says whether it points to a GraphPipelineQuery, a
// GraphRowExpr or a vector of GraphPatternPiece, so the two must be set together, and the query
// must stay unchanged during the walk.
struct NestFrame {
  enum class Kind : uint8_t { Query, Expr, Pieces };
  Kind kind;
  const void* node;
  uint32_t depth;
};

}  // namespace

bool pipeline_nesting_within_bound(const GraphPipelineQuery& query) {
  std::vector<NestFrame> stack;
  stack.push_back({NestFrame::Kind::Query, &query, 1});
  auto push_expr = [&](const GraphRowExpr& e, uint32_t depth) {
    stack.push_back({NestFrame::Kind::Expr, &e, depth});
  };
  auto push_opt = [&](const std::optional<GraphRowExpr>& e, uint32_t depth) {
    if (e) push_expr(*e, depth);
  };
  while (!stack.empty()) {
    const NestFrame f = stack.back();
    stack.pop_back();
    // The root query counts as 1, a Match's where_ as 2 and that expression's children as 3; a
    // frame at exactly kMaxPipelineNesting still passes.
    if (f.depth > kMaxPipelineNesting) return false;
    const uint32_t next = f.depth + 1;
    switch (f.kind) {
      case NestFrame::Kind::Expr: {
        const auto& e = *static_cast<const GraphRowExpr*>(f.node);
        for (const auto& c : e.children) push_expr(c, next);
        if (e.kind == GraphRowExpr::Kind::ExistsSubquery && e.subquery) {
          stack.push_back({NestFrame::Kind::Query, &*e.subquery->query, next});
        }
        break;
      }
      case NestFrame::Kind::Pieces: {
        // Edge and variable-length pieces add no level; only an optional group does, for its
        // pieces and its condition alike.
        for (const auto& piece : *static_cast<const std::vector<GraphPatternPiece>*>(f.node)) {
          if (const auto* g = piece.optional()) {
            stack.push_back({NestFrame::Kind::Pieces, &g->pieces, next});
            push_opt(g->where_, next);
          }
        }
        break;
      }
      case NestFrame::Kind::Query: {
        for (const auto& stage : static_cast<const GraphPipelineQuery*>(f.node)->stages) {
          if (const auto* m = stage.match()) {
            stack.push_back({NestFrame::Kind::Pieces, &m->pieces, next});
            push_opt(m->where_, next);
            push_opt(m->optional_candidate_where, next);
          } else if (const auto* p = stage.project()) {
            for (const auto& item : p->items.items) push_expr(item.expr, next);
            push_opt(p->where_, next);
            for (const auto& item : p->order_by) push_expr(item.expr, next);
            push_opt(p->skip, next);
            push_opt(p->limit, next);
          } else if (const auto* s = stage.shortest_path()) {
            for (const auto* end : {&s->from, &s->to}) {
              if (const auto* e = std::get_if<GraphNodeRef::Expr>(&end->ref)) push_expr(e->expr, next);
            }
          } else if (const auto* c = stage.call()) {
            stack.push_back({NestFrame::Kind::Query, &*c->query, next});
          } else if (const auto* u = stage.union_stage()) {
            for (const auto& b : u->branches) stack.push_back({NestFrame::Kind::Query, &b, next});
          }
        }
        break;
      }
    }
  }
  return true;
}

void check_pipeline_nesting(const GraphPipelineQuery& query) {
  if (!pipeline_nesting_within_bound(query)) {
    throw EngineError::invalid_operation(
        fmt::format("graph pipeline nesting exceeds the maximum depth of {}", kMaxPipelineNesting));
  }
}

}  // namespace quarvelle
