#include "gql/ast.h"

namespace quarvelle {
namespace {

// Freed expression nodes of this thread, linked through their first bytes. The cache is bounded,
// so a thread never holds more than kMaxCachedNodes nodes it is not using, and it is released when
// the thread ends. The cache itself is trivially destructible, which keeps each access a plain
// thread-local load; the releaser is set up once per thread, at the first cached node.
struct FreeNode {
  FreeNode* next;
};
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every node goes back to malloc at once, so a use after free is caught.
constexpr size_t kMaxCachedNodes = 0;
#else
constexpr size_t kMaxCachedNodes = 1 << 16;
#endif

struct NodeCache {
  FreeNode* head;
  size_t count;
  bool armed;
};
thread_local NodeCache node_cache{nullptr, 0, false};

struct NodeCacheReleaser {
  ~NodeCacheReleaser() {
    NodeCache& c = node_cache;
    while (c.head != nullptr) {
      FreeNode* n = c.head;
      c.head = n->next;
      ::operator delete(n, sizeof(GqlExpr));
    }
    c.count = 0;
    c.armed = false;
  }
};

[[gnu::noinline]] void arm_node_cache() {
  thread_local NodeCacheReleaser releaser;
  (void)releaser;
  node_cache.armed = true;
}

}  // namespace

void* GqlExpr::operator new(size_t size) {
  NodeCache& c = node_cache;
  if (size == sizeof(GqlExpr) && c.head != nullptr) {
    FreeNode* n = c.head;
    c.head = n->next;
    --c.count;
    return n;
  }
  return ::operator new(size);
}

void GqlExpr::operator delete(void* ptr, size_t size) noexcept {
  if (ptr == nullptr) return;
  if constexpr (kMaxCachedNodes > 0) {
    NodeCache& c = node_cache;
    if (size == sizeof(GqlExpr) && c.count < kMaxCachedNodes) {
      if (!c.armed) arm_node_cache();
      auto* n = static_cast<FreeNode*>(ptr);
      n->next = c.head;
      c.head = n;
      ++c.count;
      return;
    }
  }
  ::operator delete(ptr, size);
}

std::string_view gql_binary_op_text(GqlBinaryOp op) {
  switch (op) {
    case GqlBinaryOp::Or: return "OR";
    case GqlBinaryOp::And: return "AND";
    case GqlBinaryOp::Add: return "+";
    case GqlBinaryOp::Sub: return "-";
    case GqlBinaryOp::Mul: return "*";
    case GqlBinaryOp::Div: return "/";
    case GqlBinaryOp::Eq: return "=";
    case GqlBinaryOp::Neq: return "<>";
    case GqlBinaryOp::Lt: return "<";
    case GqlBinaryOp::Le: return "<=";
    case GqlBinaryOp::Gt: return ">";
    case GqlBinaryOp::Ge: return ">=";
    case GqlBinaryOp::In: return "IN";
    case GqlBinaryOp::StartsWith: return "STARTS WITH";
    case GqlBinaryOp::EndsWith: return "ENDS WITH";
    case GqlBinaryOp::Contains: return "CONTAINS";
  }
  return "?";
}

std::string_view gql_aggregate_name(GqlAggregateKind kind) {
  switch (kind) {
    case GqlAggregateKind::Count: return "count";
    case GqlAggregateKind::Sum: return "sum";
    case GqlAggregateKind::Avg: return "avg";
    case GqlAggregateKind::Min: return "min";
    case GqlAggregateKind::Max: return "max";
    case GqlAggregateKind::Collect: return "collect";
  }
  return "?";
}

SourceSpan gql_stage_span(const GqlStage& stage) {
  struct Visitor {
    SourceSpan operator()(const GqlStage::MatchClauses& m) const {
      return m.clauses.empty() ? SourceSpan{} : m.clauses.front().span;
    }
    SourceSpan operator()(const GqlShortestPathMatch& s) const { return s.span; }
    SourceSpan operator()(const GqlCallSubquery& c) const { return c.span; }
    SourceSpan operator()(const GqlProjection& p) const { return p.span; }
  };
  return std::visit(Visitor{}, stage.value);
}

}  // namespace quarvelle
