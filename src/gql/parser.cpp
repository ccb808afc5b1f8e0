/*
 * Turns the text of one GQL statement into a syntax tree in an arena that the returned statement
 * owns, and lists the parameter names a text refers to. parse_gql checks the limits, tokenises the
 * text and runs a Parser, which chooses between mutation and read query and then descends through
 * stages, patterns and expressions with one cursor over the token list. Nested expressions share
 * the operand, operator and prefix stacks, so a routine that succeeds must leave them as it found
 * them. Two depths are watched: the caller's expression limit and a fixed limit on the whole tree.
 * The parameter list takes the same parse, walks the finished tree and is remembered per thread.
 */
#include "gql/parser.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "gql/lexer.h"
#include "core/bounds.h"
#include "gql/ascii_fold.h"

namespace quarvelle {
namespace {

using K = GqlKeyword;
using T = GqlTokenKind;

// The arena's first block gets 16 bytes per byte of text plus 4096, so a text of 1,000 bytes
// starts with 20,096. parse_gql caps the text size at 64 MiB / 16 = 4 MiB before it multiplies,
// which keeps the product within 64 MiB and free of overflow.
constexpr size_t kFirstBlockBytesPerTextByte = 16;
constexpr size_t kMaxFirstBlockBytes = 64u << 20;

// A span from the start of `first` through the end of `last`; the end saturates, and an end
// before the start gives length 0.
SourceSpan join(const SourceSpan& first, const SourceSpan& last) {
  // The overflow test subtracts instead of adding, because the sum itself could wrap. With first
  // at offset 6 and last at offset 10 with length 4, the end is 14 and the joined length 8. Line
  // and column come from first.
  const uint64_t end = last.offset > kMaxU64 - last.length ? kMaxU64 : last.offset + last.length;
  return SourceSpan{first.offset, end > first.offset ? end - first.offset : 0, first.line,
                    first.column};
}

// Compares byte by byte without building a lowered copy. Differing lengths end the test before a
// byte is folded, which matters because names inside expressions pass through here.
bool equals_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// This allocates, so it serves the places where one function name is then compared with several
// words; a single comparison goes through equals_folded.
std::string lower_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = fold(c);
  return out;
}

// The names must be in lower case, because parse_call looks up the lowered spelling. The size is
// written by hand: a further name needs a larger number, while a number larger than the list would
// leave empty names at its end. Aggregates stay out of this list, since they have argument rules
// of their own.
constexpr std::array<std::string_view, 25> kScalarFunctions = {
    "id",       "abs",       "type",       "ceil",       "trim",      "size",    "head",
    "last",     "nodes",     "floor",      "round",      "lower",     "upper",   "labels",
    "length",   "end_node",  "node_ids",   "edge_ids",   "coalesce",  "to_float", "to_string",
    "substring", "start_node", "to_integer", "relationships",
};

// The name must already be lowered: COUNT has to arrive as count. An empty result is no error; it
// sends parse_call on to the scalar functions.
std::optional<GqlAggregateKind> aggregate_kind(std::string_view lower) {
  if (lower == "count") return GqlAggregateKind::Count;
  if (lower == "sum") return GqlAggregateKind::Sum;
  if (lower == "avg") return GqlAggregateKind::Avg;
  if (lower == "min") return GqlAggregateKind::Min;
  if (lower == "max") return GqlAggregateKind::Max;
  if (lower == "collect") return GqlAggregateKind::Collect;
  return std::nullopt;
}

// Height of a parsed expression, returned beside it and never stored. `ast` is the height the
// max_ast_depth limit checks (an EXISTS counts 1); `tree` also counts what the subquery bodies
// inside hold, and is checked against kGqlMaxTreeDepth.
struct Height {
  uint64_t ast = 1;
  uint64_t tree = 1;
};

// A parent is one level above its tallest child, and the two counts are compared separately. For
// children {2, 9} and {3, 3}, higher gives {3, 9} and above then gives {4, 10}, though no single
// child has both values.
Height above(Height a) { return {a.ast + 1, a.tree + 1}; }
Height higher(Height a, Height b) { return {std::max(a.ast, b.ast), std::max(a.tree, b.tree)}; }

// An expression as the grammar routines pass it: built in the arena where it stays, so that a
// parent takes it as its child without a copy, and small enough to pass around by value.
struct Parsed {
  GqlExpr* expr;
  Height height;
};

// Levels of tree a subquery body adds between its enclosing node and its expressions (body,
// stage, clause, pattern and map), counted against kGqlMaxTreeDepth.
constexpr uint64_t kBodyLevels = 6;

// One query branch as the branch parser returns it.
struct Branch {
  GqlList<GqlStage> stages;
  SourceSpan span;
};

// A recursive descent over the token list, used for one text and then dropped. Errors leave
// through exceptions, after which the cursor, counters and stacks are not restored, so an instance
// must not be used again after a throw.
class Parser {
 public:
  Parser(GqlTokenList tokens, std::string_view text, const GqlParseLimits& limits, GqlArena& arena)
      : list_(std::move(tokens)),
        toks_(list_.tokens),
        text_(text),
        limits_(limits),
        arena_(arena),
        tree_text_(arena.copy_text(text)) {}

  void parse_statement(GqlStatement& st);

 private:
  // Token access. The cursor never passes the EndOfInput token, so cur() always exists.
  const GqlToken& cur() const { return toks_[pos_]; }
  // An index beyond the list yields its last token, which is EndOfInput. Lookahead tests for other
  // kinds therefore come out false near the end and need no bounds check at the call.
  const GqlToken& peek(size_t k) const {
    return pos_ + k < toks_.size() ? toks_[pos_ + k] : toks_.back();
  }
  bool at(GqlTokenKind k) const { return cur().kind == k; }
  bool at(GqlKeyword k) const { return cur().is(k); }
  void advance() {
    if (cur().kind != T::EndOfInput) ++pos_;
  }
  // OPTIONAL counts only together with a following MATCH. The routines that read a match rely on
  // this: after a possible OPTIONAL they step over the next token without testing it.
  bool at_match_start() const { return at(K::Match) || (at(K::Optional) && peek(1).is(K::Match)); }

  // A text of the tree for a token's text: names and plain strings are pieces of the query text,
  // so they point into the tree's copy of it; a string with escapes is copied.
  std::string_view tree_text(std::string_view t) {
    // The addresses are compared as integers, because ordering pointers into unrelated buffers is
    // not defined, and a decoded string lies in the token list's pool, outside the query text. A
    // name of 3 bytes at offset 5 of the text becomes substr(5, 3) of the tree's copy. The size is
    // tested last, when the subtraction can no longer go below zero.
    const auto at = reinterpret_cast<uintptr_t>(t.data());
    const auto base = reinterpret_cast<uintptr_t>(text_.data());
    if (at >= base && at - base <= text_.size() && t.size() <= text_.size() - (at - base)) {
      return tree_text_.substr(at - base, t.size());
    }
    return arena_.copy_text(t);
  }
  // A new expression node in the arena.
  template <typename N>
  Parsed node(N&& n, const SourceSpan& span, Height h = Height{}) {
    // The decayed type of the argument names the variant alternative, so no conversion can pick
    // another one. The default height {1, 1} is that of a leaf; a node with children must pass its
    // own height, or the checks on its ancestors would count too little.
    GqlExpr* e = arena_.make<GqlExpr>(
        GqlExpr{GqlExpr::Node(std::in_place_type<std::decay_t<N>>, std::forward<N>(n)), span});
    return Parsed{e, h};
  }
  template <typename V>
  Parsed literal(V&& value, const SourceSpan& span) {
    // Emplacing by exact type keeps a bool a bool and an integer an integer, instead of leaving
    // the choice to the variant's converting assignment.
    GqlLiteral l;
    l.value.template emplace<std::decay_t<V>>(std::forward<V>(value));
    return node(GqlExpr::Literal{l}, span);
  }
  // The expression as a value, for a field or list that holds it in place. A node built last is
  // taken back from the arena, which is the usual case: a tree is built bottom-up, its root last.
  GqlExpr take(const Parsed& p) {
    // The node is copied before its memory goes back, because a later allocation may reuse it.
    // After this call p.expr must not be read again, so callers that need the span take it first.
    const GqlExpr e = *p.expr;
    arena_.give_back(p.expr, sizeof(GqlExpr));
    return e;
  }

  // A keyword token carries no text payload, so its spelling is cut from the query by its span.
  // For other kinds the text member is read, which is valid for Identifier and String only;
  // callers test the kind beforehand.
  std::string_view token_text(const GqlToken& t) const {
    if (t.kind == T::Keyword) return text_.substr(t.span.offset, t.span.length);
    return t.text;
  }
  // Recognises words the lexer has no keyword for, such as ALL, ANY and SHORTEST, by their
  // spelling in either case. Taking keyword tokens too makes the test independent of how the lexer
  // classed the word; an index past the end answers false.
  bool gql_token_text_is(size_t index, std::string_view word) const {
    if (index >= toks_.size()) return false;
    const GqlToken& t = toks_[index];
    if (t.kind != T::Identifier && t.kind != T::Keyword) return false;
    return equals_folded(token_text(t), word);
  }

  // At the end of input this goes back to the last real token, so that a span closed there ends on
  // written text. A list holding nothing but EndOfInput gives that token's own span.
  SourceSpan gql_current_or_last_token_span() const {
    if (!at(T::EndOfInput)) return cur().span;
    for (size_t i = pos_; i > 0; --i) {
      if (toks_[i - 1].kind != T::EndOfInput) return toks_[i - 1].span;
    }
    return cur().span;
  }

  // Errors.
  [[gnu::cold, gnu::noinline]] [[noreturn]] void fail(std::string message) const { fail_at(std::move(message), cur().span); }
  [[gnu::cold, gnu::noinline]] [[noreturn]] void fail_at(std::string message, const SourceSpan& span) const {
    throw EngineError::gql_parse(std::move(message), span);
  }
  [[gnu::cold, gnu::noinline]] [[noreturn]] void gql_unsupported_at_token(std::string feature, std::string message) const {
    unsupported_at(std::move(feature), std::move(message), cur().span);
  }
  [[gnu::cold, gnu::noinline]] [[noreturn]] void unsupported_at(std::string feature, std::string message,
                                   const SourceSpan& span) const {
    throw EngineError::gql_unsupported(std::move(feature), std::move(message), span);
  }
  [[gnu::cold, gnu::noinline]] [[noreturn]] void depth_error(const SourceSpan& span) const {
    fail_at(fmt::format("AST depth exceeds max_ast_depth of {}", limits_.max_ast_depth), span);
  }
  [[gnu::cold, gnu::noinline]] [[noreturn]] void tree_error(const SourceSpan& span) const {
    fail_at(fmt::format("query nesting exceeds the supported depth of {}", kGqlMaxTreeDepth), span);
  }
  // Tested on the way down, before the nested part is read. With a limit of 2, depths 0 and 1 pass
  // and depth 2 fails, so input that nests too deeply is refused before more of it is parsed.
  void check_nesting(uint64_t depth, const SourceSpan& span) const {
    if (depth + 1 > limits_.max_ast_depth) depth_error(span);
  }
  // Tested on the way up, once the children are known. This catches trees that grow without
  // nesting in the text: a.b.c opens no bracket, yet is three levels high.
  void check_height(Height h, const SourceSpan& span) const {
    if (h.ast > limits_.max_ast_depth) depth_error(span);
    if (h.tree > kGqlMaxTreeDepth) tree_error(span);
  }

  // Counts the routines active on the call stack that can recurse (expressions and subquery
  // bodies) and refuses to go deeper than kGqlMaxTreeDepth.
  class RecursionGuard {
   public:
    // `levels`: how much of the tree the routine adds below its caller.
    explicit RecursionGuard(Parser& p, uint64_t levels = 1) : p_(p), levels_(levels) {
      // When the constructor throws, the destructor does not run and active_ keeps the raised
      // value. That has no effect, because the exception ends the parse.
      p_.active_ += levels_;
      if (p_.active_ > kGqlMaxTreeDepth) p_.tree_error(p_.cur().span);
    }
    ~RecursionGuard() { p_.active_ -= levels_; }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

   private:
    Parser& p_;
    uint64_t levels_;
  };

  // A keyword is refused here, so an alias or label cannot be spelled like one. Property names,
  // map keys and parameter names are read elsewhere and do accept keywords.
  GqlIdent expect_gql_identifier(const char* message) {
    if (!at(T::Identifier)) fail(message);
    GqlIdent id{tree_text(cur().text), cur().span};
    advance();
    return id;
  }
  const GqlToken& expect_kind(GqlTokenKind k, const char* message) {
    if (!at(k)) fail(message);
    const GqlToken& t = cur();
    advance();
    return t;
  }
  const GqlToken& expect_gql_keyword(GqlKeyword k, const char* message) {
    if (!at(k)) fail(message);
    const GqlToken& t = cur();
    advance();
    return t;
  }

  // Statement structure.
  bool looks_like_gql_ddl() const;
  bool at_mutation_keyword() const;
  bool gql_at_read_stage() const;
  void diagnose_unsupported_gql_clause() const;
  GqlMutationStatement parse_read_prefix_mutation();
  GqlMutationStatement parse_gql_mutation_statement(GqlList<GqlMatchClause> prefix_matches,
                                                    std::optional<GqlQueryBody> prefix);
  [[noreturn]] void refuse_catalog() const {
    gql_unsupported_at_token("graph catalog/session selection syntax",
                             "graph catalog and session selection syntax is not supported in Phase 31");
  }
  [[noreturn]] void read_after_write() const {
    gql_unsupported_at_token(
        "read-after-write clauses",
        "MATCH, WITH, CALL, UNION, and subquery read stages must appear before mutation clauses");
  }

  // Read queries.
  GqlReadQuery parse_gql_union_query(GqlList<GqlMatchClause> leading);
  Branch parse_gql_single_query(GqlList<GqlMatchClause> leading, GqlProjection* final_return);
  void parse_gql_read_stages(GqlList<GqlStage>& stages);
  bool at_gql_shortest_path_match() const;
  GqlMatchClause parse_gql_match_clause();
  GqlShortestPathMatch parse_shortest_path_match();
  GqlQueryBody parse_gql_subquery_body();
  GqlQueryBody parse_nested_body(const SourceSpan& opener, uint64_t& tree);

  // Projections.
  GqlProjection parse_gql_projection(bool is_return);
  GqlList<GqlOrderItem> parse_gql_order_by();

  // SET and REMOVE.
  GqlSetClause parse_gql_set_clause();
  GqlSetItem parse_gql_set_item();
  GqlRemoveItem parse_gql_remove_item();

  // Patterns.
  GqlPattern parse_gql_path_pattern();
  GqlNodePattern parse_gql_node_pattern();
  void parse_gql_relationship_pattern(GqlRelationshipPattern& rel);
  uint8_t parse_gql_hop_bound(const char* message);
  void check_shortest_path_syntax() const;

  // Expressions.
  GqlExpr expression() { return take(parse_gql_or_expr(0)); }
  struct PendingOp {
    GqlBinaryOp op;
    uint8_t level;  // 1 OR, 2 AND, 3 comparisons, 4 additive, 5 multiplicative
    bool is_null_test = false;  // IS [NOT] NULL, a postfix of level 3
  };
  struct PendingPrefix {
    GqlUnaryOp op;
    SourceSpan span;
  };
  std::optional<PendingOp> binary_op_at_cursor() const;
  void reduce_to_level(size_t ops_base, uint8_t level);
  Parsed parse_gql_or_expr(uint64_t depth);
  Parsed parse_gql_unary_expr(uint64_t depth);
  Parsed parse_gql_primary_expr(uint64_t depth);
  void build_gql_binary_expr(GqlBinaryOp op, Parsed& left, Parsed& right);
  // Kept out of line so that the frame of the primary, which every nesting level passes
  // through, holds none of their locals.
  [[gnu::noinline]] Parsed parse_call(uint64_t depth);
  [[gnu::noinline]] Parsed parse_aggregate(uint64_t depth, GqlAggregateKind kind);
  [[gnu::noinline]] Parsed parse_list(uint64_t depth);
  [[gnu::noinline]] Parsed parse_parenthesized(uint64_t depth);
  [[gnu::noinline]] Parsed parse_gql_case_expr(uint64_t depth);
  [[gnu::noinline]] Parsed parse_exists();
  [[gnu::noinline]] Parsed parse_map_expr(uint64_t depth);
  [[gnu::noinline]] Parsed parse_parameter();
  [[gnu::noinline]] void parse_property_access(Parsed& base);
  Parsed parse_primary_operand(uint64_t depth);
  [[gnu::noinline]] Parsed parse_prefixed(uint64_t depth);
  [[gnu::noinline]] void apply_null_test();
  GqlMapLiteral parse_gql_map_literal(uint64_t depth, Height& height);
  GqlIdent parse_gql_property_name();

  // The token list must be declared before toks_, which refers to its vector: members are
  // initialised in this order, and the constructor's parameter has been moved from by then. The
  // list also owns the decoded strings that tokens point to.
  GqlTokenList list_;
  const std::vector<GqlToken>& toks_;
  std::string_view text_;
  GqlParseLimits limits_;
  GqlArena& arena_;
  std::string_view tree_text_;  // the tree's copy of text_
  size_t pos_ = 0;
  // Levels of recursion open at the moment, raised and lowered by RecursionGuard. It runs on
  // through subquery bodies, unlike the depth argument of the expression routines.
  uint64_t active_ = 0;
  // The largest tree height of the expressions parsed so far in the innermost subquery body.
  uint64_t body_tree_ = 0;
  // Operands and operators of the expressions being read, shared by every nesting level so that
  // a level costs no allocation of its own.
  std::vector<Parsed> vals_;
  // Pending operators of the outer levels lie below those of the inner ones. Each level remembers
  // the size at which it began and reduces down to that size only.
  std::vector<PendingOp> ops_;
  std::vector<PendingPrefix> prefix_;
};

// ---------------------------------------------------------------------------------------------
// Statement dispatch and mutations.

bool Parser::looks_like_gql_ddl() const {
  // Looks at no more than five tokens after the current one. CREATE UNIQUE INDEX is recognised at
  // its second word, while CREATE (n:index) stops at the parenthesis, before the label is seen. An
  // opening bracket of a pattern or map has to end the search, or names inside it would count as
  // schema words.
  for (size_t i = pos_ + 1; i <= pos_ + 5 && i < toks_.size(); ++i) {
    const GqlToken& t = toks_[i];
    switch (t.kind) {
      case T::Keyword:
        if (t.keyword == K::Constraint || t.keyword == K::Graph || t.keyword == K::Index) return true;
        break;
      case T::Identifier:
        if (equals_folded(t.text, "index") || equals_folded(t.text, "graph") ||
            equals_folded(t.text, "database") || equals_folded(t.text, "constraint")) {
          return true;
        }
        break;
      case T::LParen:
      case T::LBrace:
      case T::Semicolon:
      case T::EndOfInput:
        return false;
      default:
        break;
    }
  }
  return false;
}

// CREATE opens a mutation only when no schema word follows. A schema CREATE is left to
// diagnose_unsupported_gql_clause, which reports it as such.
bool Parser::at_mutation_keyword() const {
  return at(K::Delete) || at(K::Detach) || at(K::Merge) || at(K::Remove) || at(K::Set) ||
         (at(K::Create) && !looks_like_gql_ddl());
}

// CALL counts only with a brace after it. Without one it is a procedure call, which
// diagnose_unsupported_gql_clause reports under a different feature name.
bool Parser::gql_at_read_stage() const {
  return at_match_start() || at(K::With) || at(K::Union) ||
         (at(K::Call) && peek(1).is(T::LBrace));
}

// Turns a known but unaccepted clause into a precise error, and returns quietly for everything
// else. Callers run it just before their own general error or before reading an expression,
// because a plain syntax error raised first would hide the better message.
void Parser::diagnose_unsupported_gql_clause() const {
  const GqlToken& t = cur();
  if (t.kind == T::Identifier) {
    // Among names only the words use, from (before graph) and graph are refused. Every name an
    // expression holds comes through here, so the length picks the one word to compare.
    const std::string_view w = t.text;
    if ((w.size() == 3 && equals_folded(w, "use")) || (w.size() == 5 && equals_folded(w, "graph")) ||
        (w.size() == 4 && equals_folded(w, "from") && gql_token_text_is(pos_ + 1, "graph"))) {
      refuse_catalog();
    }
    return;
  }
  if (t.kind != T::Keyword) return;
  switch (t.keyword) {
    case K::Graph:
    case K::Use:  // the words graph and use, written in any case, are these keywords
      // The refusing helpers are declared noreturn, so these cases end here and do not run on into
      // the next label.
      refuse_catalog();
    case K::Alter:
    case K::Drop:
    case K::Show:
      gql_unsupported_at_token("schema/DDL", "schema and catalog statements are not supported in Phase 31");
    case K::Call:
      // CALL followed by a brace passes here, since it opens a subquery. If it stands where no
      // subquery can, the caller's own test raises the error.
      if (peek(1).is(T::LBrace)) return;
      gql_unsupported_at_token("CALL", "CALL/procedure syntax is not supported in Phase 31");
    case K::Create:
      if (looks_like_gql_ddl()) {
        gql_unsupported_at_token("schema/DDL", "schema and DDL statements are not supported in Phase 31");
      }
      [[fallthrough]];
    case K::Delete:
    case K::Detach:
    case K::Foreach:
    case K::Load:
    case K::Merge:
    case K::Remove:
    case K::Set:
      gql_unsupported_at_token("write clauses", "write clauses are not supported in read-only GQL queries");
    case K::Unwind:
      gql_unsupported_at_token("UNWIND", "UNWIND is not supported in Phase 31");
    case K::With:
      gql_unsupported_at_token("WITH", "WITH is not supported in Phase 31");
    default:
      return;
  }
}

void Parser::parse_statement(GqlStatement& st) {
  // Both helpers set the variant and the is_mutation flag together, so the two cannot disagree.
  auto mutation = [&](const GqlMutationStatement& m) {
    st.value = GqlStatement::Mutation{m, m.span};
    st.is_mutation = true;
  };
  auto query = [&](const GqlReadQuery& q) {
    st.value = GqlStatement::Query{q};
    st.is_mutation = false;
  };

  // A statement that begins with a write needs no lookahead and has no read prefix, so it is
  // settled first. A schema CREATE fails this test and reaches the diagnosis at the end.
  if (at_mutation_keyword()) return mutation(parse_gql_mutation_statement({}, std::nullopt));

  // WITH as the first word is accepted only in front of a write. In a pure read it finds no branch
  // below and ends in the diagnosis.
  const bool call_brace = at(K::Call) && peek(1).is(T::LBrace);
  if (at_match_start() || at(K::With) || call_brace) {
    // A write keyword at bracket depth 0 before RETURN makes the statement a mutation. The lexer
    // noted that test over the whole text; this first token (MATCH, OPTIONAL, WITH or CALL)
    // plays no part in it, so it is the test over the tokens after the first.
    if (list_.write_before_return) return mutation(parse_read_prefix_mutation());
    if (call_brace) return query(parse_gql_union_query({}));
    if (at_match_start()) {
      GqlList<GqlMatchClause> leading;
      // The leading clauses are gathered before the query parser starts, because the read query
      // also keeps them as a separate list. The loop stops at a shortest-path MATCH, which forms a
      // stage of its own and is read later by parse_gql_read_stages.
      while (at_match_start() && !at_gql_shortest_path_match()) {
        leading.push_back(arena_, parse_gql_match_clause());
      }
      if (at_mutation_keyword()) return mutation(parse_gql_mutation_statement(leading, std::nullopt));
      return query(parse_gql_union_query(leading));
    }
  }
  diagnose_unsupported_gql_clause();
  fail("expected MATCH clause");
}

GqlMutationStatement Parser::parse_read_prefix_mutation() {
  const SourceSpan first = cur().span;
  GqlList<GqlStage> stages;
  // Groups of read stages are separated by WITH. In MATCH (a) WITH a MATCH (b) CREATE (c) the
  // first round yields the match and the WITH, the second round the other match, and then the loop
  // ends at CREATE.
  while (true) {
    parse_gql_read_stages(stages);
    if (!at(K::With)) break;
    stages.push_back(arena_, GqlStage{parse_gql_projection(false)});
  }
  if (stages.empty()) fail("expected read stage before mutation clause");
  // The lexer's note says that a write keyword stands somewhere before RETURN, not that it stands
  // here. Other tokens may still lie in between, so the position is tested again.
  if (!at_mutation_keyword()) fail("expected mutation clause after read prefix");

  GqlList<GqlMatchClause> flat;
  // A prefix made of plain MATCH clauses is handed on in two forms: as stages and as a flat list
  // of copies. With a WITH, a CALL or a shortest path among the stages the flat list stays empty,
  // and the prefix body alone describes the reads.
  const bool only_matches = std::all_of(stages.begin(), stages.end(), [](const GqlStage& s) {
    return std::holds_alternative<GqlStage::MatchClauses>(s.value);
  });
  if (only_matches) {
    for (const GqlStage& s : stages) {
      for (const GqlMatchClause& c : std::get<GqlStage::MatchClauses>(s.value).clauses) {
        flat.push_back(arena_, gql_clone(arena_, c, true));
      }
    }
  }
  GqlQueryBody body{stages, {}, join(first, gql_current_or_last_token_span())};
  return parse_gql_mutation_statement(flat, body);
}

GqlMutationStatement Parser::parse_gql_mutation_statement(GqlList<GqlMatchClause> prefix_matches,
                                                          std::optional<GqlQueryBody> prefix) {
  // This applies to the flat list only. MATCH (a), (b) CREATE (c) is refused, while MATCH (a)
  // MATCH (b) CREATE (c) passes, being two clauses of one pattern.
  for (const GqlMatchClause& c : prefix_matches) {
    if (c.patterns.size() != 1) {
      unsupported_at("comma-separated mutation read-prefix pattern lists",
                     "mutation read-prefix MATCH clauses support exactly one pattern; use repeated "
                     "MATCH clauses instead",
                     c.span);
    }
  }
  GqlMutationStatement m;
  const SourceSpan start = prefix_matches.empty() ? cur().span : prefix_matches.front().span;
  m.read_prefix_matches = prefix_matches;
  m.read_prefix = prefix;

  while (at_mutation_keyword()) {
    const SourceSpan kw = cur().span;
    GqlMutationClause clause;
    // The loop condition has established that the token is a keyword, so its keyword field is
    // valid. What remains for the default case is DELETE and DETACH; a new kind of write must be
    // added both here and in at_mutation_keyword.
    switch (cur().keyword) {
      case K::Create: {
        advance();
        GqlMutationClause::Create c;
        c.patterns.push_back(arena_, parse_gql_path_pattern());
        while (at(T::Comma)) {
          advance();
          c.patterns.push_back(arena_, parse_gql_path_pattern());
        }
        c.span = join(kw, c.patterns.back().span);
        clause.value = std::move(c);
        break;
      }
      case K::Merge: {
        advance();
        GqlMutationClause::Merge c{parse_gql_path_pattern(), std::nullopt, std::nullopt, {}};
        SourceSpan last = c.pattern.span;
        // The two actions may come in either order, each at most once. The span's end follows the
        // action written last, whichever it is, and stays at the pattern when there is none.
        while (at(K::On)) {
          const SourceSpan on = cur().span;
          advance();
          if (at(K::Match)) {
            if (c.on_match) fail_at("MERGE supports at most one ON MATCH SET action", on);
            advance();
            c.on_match = parse_gql_set_clause();
            last = c.on_match->span;
          } else if (at(K::Create)) {
            if (c.on_create) fail_at("MERGE supports at most one ON CREATE SET action", on);
            advance();
            c.on_create = parse_gql_set_clause();
            last = c.on_create->span;
          } else {
            fail("expected CREATE or MATCH after ON");
          }
        }
        c.span = join(kw, last);
        clause.value = std::move(c);
        break;
      }
      case K::Set:
        clause.value = parse_gql_set_clause();
        break;
      case K::Remove: {
        advance();
        GqlMutationClause::Remove c;
        c.items.push_back(arena_, parse_gql_remove_item());
        while (at(T::Comma)) {
          advance();
          c.items.push_back(arena_, parse_gql_remove_item());
        }
        // The item is a variant whose alternatives all carry a span, so a generic visitor reads it
        // without knowing which one is held.
        c.span = join(kw, std::visit([](const auto& i) { return i.span; }, c.items.back().value));
        clause.value = std::move(c);
        break;
      }
      default: {  // DELETE or DETACH DELETE
        GqlMutationClause::Delete c;
        if (at(K::Detach)) {
          advance();
          // After DETACH the cursor moves to DELETE, so the one advance below steps over DELETE in
          // both spellings.
          if (!at(K::Delete)) fail("expected DELETE after DETACH");
          c.detach = true;
        }
        advance();
        c.expressions.push_back(arena_, expression());
        while (at(T::Comma)) {
          advance();
          c.expressions.push_back(arena_, expression());
        }
        c.span = join(kw, c.expressions.back().span);
        clause.value = std::move(c);
        break;
      }
    }
    m.clauses.push_back(arena_, clause);
    // Tested after each clause, so a read that follows a write is reported at its first word
    // instead of as an unexpected token.
    if (gql_at_read_stage()) read_after_write();
  }

  if (at(K::Order) || at(K::Skip) || at(K::Offset) || at(K::Limit)) {
    gql_unsupported_at_token("mutation row operations without RETURN",
                             "mutation ORDER BY, SKIP/OFFSET, and LIMIT require a RETURN tail");
  }
  if (at(K::Return)) {
    const GqlProjection p = parse_gql_projection(true);
    // A projection's where is not carried over: parse_gql_projection reads WHERE only for WITH, so
    // a RETURN tail has none to lose.
    m.return_tail = GqlReturnTail{p.distinct, p.distinct_span, p.items, p.order_by, p.skip, p.limit, p.span};
  }

  // One semicolon may close the statement. Anything after it, even a second semicolon, counts as
  // another statement, and the error points at the first semicolon.
  if (at(T::Semicolon)) {
    const SourceSpan semi = cur().span;
    advance();
    if (!at(T::EndOfInput)) fail_at("multiple statements are not supported", semi);
  }
  diagnose_unsupported_gql_clause();
  if (gql_at_read_stage()) read_after_write();
  if (!at(T::EndOfInput)) fail("unexpected token after mutation statement");
  m.span = join(start, gql_current_or_last_token_span());
  return m;
}

// ---------------------------------------------------------------------------------------------
// Read queries.

GqlReadQuery Parser::parse_gql_union_query(GqlList<GqlMatchClause> leading) {
  GqlReadQuery q;
  GqlProjection ret;
  // The first branch alone fills ret, and its items, order and limits become those of the query.
  // Later branches pass null and keep their RETURN solely as their last stage.
  Branch first = parse_gql_single_query(leading, &ret);
  while (true) {
    if (at(T::Semicolon)) {
      const SourceSpan semi = cur().span;
      advance();
      if (at(T::EndOfInput)) break;
      fail_at("multiple statements are not supported", semi);
    }
    if (!at(K::Union)) break;
    GqlUnionBranch u;
    u.union_span = cur().span;
    advance();
    if (gql_token_text_is(pos_, "all")) {
      advance();
      u.all = true;
    }
    diagnose_unsupported_gql_clause();
    // At statement level a branch after UNION must open with MATCH. Subquery bodies have a loop of
    // their own in parse_gql_subquery_body, without this demand.
    if (!at_match_start()) fail("expected MATCH after UNION");
    GqlList<GqlMatchClause> branch_leading;
    while (at_match_start() && !at_gql_shortest_path_match()) {
      branch_leading.push_back(arena_, parse_gql_match_clause());
    }
    Branch b = parse_gql_single_query(branch_leading, nullptr);
    u.stages = b.stages;
    u.span = b.span;
    q.body.unions.push_back(arena_, u);
  }
  diagnose_unsupported_gql_clause();
  if (!at(T::EndOfInput)) fail("unexpected token after query");

  // front() is valid because parse_gql_single_query pushes a RETURN stage before it returns, so a
  // branch holds at least one stage.
  const SourceSpan span = join(gql_stage_span(first.stages.front()), gql_current_or_last_token_span());
  q.body.stages = first.stages;
  q.body.span = span;
  // The first stage holds the leading clauses themselves; the query keeps copies of them and of
  // the final RETURN's parts.
  q.leading_matches.resize_uninitialized(arena_, leading.size());
  for (size_t i = 0; i < leading.size(); ++i) q.leading_matches[i] = gql_clone(arena_, leading[i], true);
  q.distinct = ret.distinct;
  q.distinct_span = ret.distinct_span;
  q.items = ret.items;
  q.return_span = ret.span;
  q.order_by = ret.order_by;
  q.skip = ret.skip;
  q.limit = ret.limit;
  q.span = span;
  return q;
}

// Reads one branch up to and including its RETURN. Leading clauses the caller has already consumed
// become the first stage, so stages keep the order of the text. The result ends in a RETURN stage,
// and a missing RETURN raises an error.
Branch Parser::parse_gql_single_query(GqlList<GqlMatchClause> leading, GqlProjection* final_return) {
  Branch b;
  if (!leading.empty()) b.stages.push_back(arena_, GqlStage{GqlStage::MatchClauses{leading}});
  while (true) {
    parse_gql_read_stages(b.stages);
    if (!at(K::With)) break;
    b.stages.push_back(arena_, GqlStage{parse_gql_projection(false)});
  }
  diagnose_unsupported_gql_clause();
  const GqlProjection ret = parse_gql_projection(true);
  // The caller gets a clone made before the stage is stored, so the stage and the query's own
  // fields do not share their parts.
  if (final_return != nullptr) *final_return = gql_clone(arena_, ret, true);
  b.stages.push_back(arena_, GqlStage{ret});
  b.span = join(gql_stage_span(b.stages.front()), gql_current_or_last_token_span());
  return b;
}

// Collects stages until a token fits none of them, and may add nothing. The caller decides whether
// the stopping token is acceptable. Neighbouring plain MATCH clauses form one stage, which a CALL
// subquery or a shortest path splits.
void Parser::parse_gql_read_stages(GqlList<GqlStage>& stages) {
  while (true) {
    if (at(K::Call) && peek(1).is(T::LBrace)) {
      const SourceSpan call = cur().span;
      // Steps over CALL and the brace, both confirmed by the condition above. The closing brace is
      // left to this routine, since the body parser stops in front of it.
      advance();
      advance();
      uint64_t tree = 0;
      GqlQueryBody body = parse_nested_body(call, tree);
      if (!at(T::RBrace)) fail("expected '}' to close CALL subquery");
      const SourceSpan close = cur().span;
      advance();
      // A CALL is a stage, not an expression, so no height travels upwards with it. Its tree is
      // therefore recorded here for the enclosing body; without this, CALL within CALL would look
      // flat to the height check.
      body_tree_ = std::max(body_tree_, tree);
      stages.push_back(arena_, GqlStage{GqlCallSubquery{
                                   GqlBox<GqlQueryBody>(arena_.make<GqlQueryBody>(body)), join(call, close)}});
    } else if (at_match_start() && !at_gql_shortest_path_match()) {
      GqlStage::MatchClauses group;
      while (at_match_start() && !at_gql_shortest_path_match()) {
        group.clauses.push_back(arena_, parse_gql_match_clause());
      }
      stages.push_back(arena_, GqlStage{group});
    } else if (at_gql_shortest_path_match()) {
      stages.push_back(arena_, GqlStage{parse_shortest_path_match()});
    } else {
      return;
    }
  }
}

bool Parser::at_gql_shortest_path_match() const {
  // OPTIONAL and MATCH are keywords in any case, so their kinds answer the word tests.
  size_t i = pos_;
  // Skips an OPTIONAL, then expects MATCH and a name. In MATCH p = shortestPath(...) the word
  // after the equals sign decides. In MATCH shortestPath(...) the name itself decides, so that the
  // form without an alias is also recognised and gets its own error from
  // parse_shortest_path_match.
  if (toks_[i].is(K::Optional)) ++i;
  if (i >= toks_.size() || !toks_[i].is(K::Match)) return false;
  ++i;
  if (i >= toks_.size() || toks_[i].kind != T::Identifier) return false;
  if (i + 1 >= toks_.size() || toks_[i + 1].kind != T::Eq) {
    return is_gql_shortest_path_function_name(toks_[i].text);
  }
  if (i + 2 < toks_.size() && toks_[i + 2].kind == T::Identifier) {
    return is_gql_shortest_path_function_name(toks_[i + 2].text);
  }
  return false;
}

// The cursor must stand where at_match_start is true. WHERE belongs to the whole clause, after the
// last comma-separated pattern, and when present it sets the end of the span.
GqlMatchClause Parser::parse_gql_match_clause() {
  GqlMatchClause c;
  const SourceSpan start = cur().span;
  if (at(K::Optional)) {
    advance();
    c.optional = true;
  }
  advance();  // MATCH
  c.patterns.push_back(arena_, parse_gql_path_pattern());
  while (at(T::Comma)) {
    advance();
    c.patterns.push_back(arena_, parse_gql_path_pattern());
  }
  if (at(K::Where)) {
    advance();
    c.where = expression();
  }
  c.span = join(start, c.where ? c.where->span : c.patterns.back().span);
  return c;
}

GqlShortestPathMatch Parser::parse_shortest_path_match() {
  GqlShortestPathMatch s;
  const SourceSpan start = cur().span;
  if (at(K::Optional)) {
    advance();
    s.optional = true;
  }
  advance();  // MATCH
  // The lookahead also accepts the form without an alias, so the alias is demanded here. Once both
  // tokens are confirmed, the two steps below cannot fail.
  if (!at(T::Identifier) || !peek(1).is(T::Eq)) {
    fail("shortest-path MATCH requires a path alias before '='");
  }
  s.alias = expect_gql_identifier("");
  advance();  // =
  const GqlIdent fn = expect_gql_identifier("expected shortest-path function");
  const std::string lower = lower_copy(fn.name);
  // The lookahead knows four function names, of which two are accepted. shortest_path and
  // anyShortestPath come this far in order to be refused by name.
  if (lower == "allshortestpaths") {
    s.all = true;
  } else if (lower != "shortestpath") {
    unsupported_at("shortest-path syntax",
                   fmt::format("shortest-path function '{}' is not supported in the current GQL subset",
                               fn.name),
                   fn.span);
  }
  if (!at(T::LParen)) fail("expected '(' after shortest-path function");
  advance();
  s.pattern = parse_gql_path_pattern();
  if (!at(T::RParen)) fail("expected ')' after shortest-path pattern");
  const SourceSpan close = cur().span;
  advance();

  const GqlPattern& p = s.pattern;
  // The general pattern routine accepts more than a shortest path may hold, so the surplus is
  // refused afterwards. The step count must be tested before steps.front() is read.
  if (p.path_alias) {
    unsupported_at("shortest-path syntax",
                   "shortest-path MATCH uses the alias before '='; nested path aliases are not supported",
                   p.path_alias->span);
  }
  if (p.steps.size() != 1) {
    unsupported_at("shortest-path syntax",
                   "shortest-path MATCH supports exactly one relationship pattern", p.span);
  }
  const GqlRelationshipPattern& rel = p.steps.front().relationship;
  if (rel.alias) {
    unsupported_at("shortest-path relationship alias",
                   "relationship aliases are not supported inside shortest-path MATCH", rel.alias->span);
  }
  if (rel.properties) {
    unsupported_at("weighted GQL shortest path syntax",
                   "relationship properties and weighted shortest-path syntax are not supported in GQL",
                   rel.span);
  }
  if (!rel.hops) {
    fail_at("shortest-path relationship patterns require '*min..max' hop bounds", rel.span);
  }
  // Both bounds written means the tokens "*" n "." "." m, whatever blanks stand between them.
  const uint64_t star_offset = rel.hops->span.offset;
  // The hop range stores numbers, not whether they were written: *3 and *3..3 look the same in it.
  // The tokens are therefore looked up again by the star's offset, which a binary search finds
  // because tokens lie in text order. *1..4 passes, while *3 and *..4 fail.
  const auto star = std::lower_bound(toks_.begin(), toks_.end(), star_offset,
                                     [](const GqlToken& t, uint64_t off) { return t.span.offset < off; });
  const size_t i = static_cast<size_t>(star - toks_.begin());
  const bool both = i + 4 < toks_.size() && toks_[i + 1].kind == T::Integer &&
                    toks_[i + 2].kind == T::Dot && toks_[i + 3].kind == T::Dot &&
                    toks_[i + 4].kind == T::Integer;
  if (!both) {
    fail_at("shortest-path relationship patterns require both min and max hop bounds", rel.hops->span);
  }
  s.span = join(start, close);
  return s;
}

// A CALL or EXISTS body: the recursion guard bounds how deeply bodies nest, and `tree` receives
// the tree height the body adds to the node that holds it.
GqlQueryBody Parser::parse_nested_body(const SourceSpan& opener, uint64_t& tree) {
  // The guard charges six levels at once, since a body adds that many layers of tree between its
  // holder and its expressions. Deep nesting of bodies is thus stopped on the way down, before the
  // call stack grows further.
  RecursionGuard guard(*this, kBodyLevels);
  const uint64_t saved = body_tree_;
  // The maximum is measured per body: it is saved, set to zero, read and put back. If the tallest
  // expression inside has a tree height of 3, the body reports 3 + 6 = 9.
  body_tree_ = 0;
  GqlQueryBody body = parse_gql_subquery_body();
  tree = body_tree_ + kBodyLevels;
  body_tree_ = saved;
  if (tree > kGqlMaxTreeDepth) tree_error(opener);
  return body;
}

// A body has the shape of a read query, but stops at the first token it cannot use, normally the
// closing brace. The caller checks that brace, so no end of input is demanded here, and a body may
// consist of RETURN alone.
GqlQueryBody Parser::parse_gql_subquery_body() {
  Branch first = parse_gql_single_query({}, nullptr);
  GqlQueryBody body;
  while (at(K::Union)) {
    GqlUnionBranch u;
    u.union_span = cur().span;
    advance();
    if (gql_token_text_is(pos_, "all")) {
      advance();
      u.all = true;
    }
    diagnose_unsupported_gql_clause();
    Branch b = parse_gql_single_query({}, nullptr);
    u.stages = b.stages;
    u.span = b.span;
    body.unions.push_back(arena_, u);
  }
  body.span = join(gql_stage_span(first.stages.front()), gql_current_or_last_token_span());
  body.stages = first.stages;
  return body;
}

// ---------------------------------------------------------------------------------------------
// Projections.

GqlProjection Parser::parse_gql_projection(bool is_return) {
  if (is_return && !at(K::Return)) fail("expected RETURN clause");
  GqlProjection p;
  p.is_return = is_return;
  const SourceSpan start = cur().span;
  // Steps over RETURN, tested above, or over WITH, which the callers have tested before passing
  // false.
  advance();
  if (at(K::Distinct)) {
    p.distinct = true;
    p.distinct_span = cur().span;
    advance();
  }
  SourceSpan last;
  auto read_items = [&](GqlList<GqlProjectionItem>& items) {
    while (true) {
      GqlProjectionItem item{expression(), std::nullopt, {}};
      if (at(K::As)) {
        advance();
        item.alias = expect_gql_identifier("expected alias after AS");
      }
      // Without an alias the expression is joined with itself, which leaves its span as it was.
      item.span = join(item.expression.span, item.alias ? item.alias->span : item.expression.span);
      last = item.span;
      items.push_back(arena_, item);
      if (!at(T::Comma)) break;
      advance();
    }
  };
  if (at(T::Star)) {
    const SourceSpan star = cur().span;
    advance();
    last = star;
    if (at(T::Comma)) {
      // WITH *, x is accepted, RETURN *, x is not. The comma is the place to tell them apart,
      // since up to it both read the same.
      if (is_return) {
        unsupported_at("RETURN * with additional projection items",
                       "RETURN * with additional projection items is deferred until a later phase", star);
      }
      advance();
      GqlProjectionItems::StarAndItems body{{}, star};
      read_items(body.items);
      p.items.value = std::move(body);
    } else {
      p.items.value = GqlProjectionItems::Star{star};
    }
  } else {
    GqlProjectionItems::Items body;
    read_items(body.items);
    p.items.value = std::move(body);
  }
  // The parts are read in one fixed order: ORDER BY, SKIP or OFFSET, LIMIT, and for WITH a WHERE.
  // A part written out of order is not consumed and surfaces as an unexpected token in the caller.
  // Whatever is read last moves the end of the span.
  if (at(K::Order)) {
    p.order_by = parse_gql_order_by();
    last = p.order_by.back().span;
  }
  if (at(K::Skip) || at(K::Offset)) {
    advance();
    p.skip = expression();
    last = p.skip->span;
    // Tested right after the first of the two, because a second one would otherwise be left for
    // the caller and get a less telling error.
    if (at(K::Skip) || at(K::Offset)) fail("SKIP and OFFSET cannot both be specified");
  }
  if (at(K::Limit)) {
    advance();
    p.limit = expression();
    last = p.limit->span;
  }
  if (!is_return && at(K::Where)) {
    advance();
    p.where = expression();
    last = p.where->span;
  }
  p.span = join(start, last);
  return p;
}

GqlList<GqlOrderItem> Parser::parse_gql_order_by() {
  advance();  // ORDER
  expect_gql_keyword(K::By, "expected BY after ORDER");
  GqlList<GqlOrderItem> items;
  while (true) {
    GqlOrderItem item{expression(), false, {}};
    SourceSpan end = item.expression.span;
    // An item without a direction is ascending. A written ASC changes only the span, so the tree
    // does not tell it from the default.
    if (at(K::Desc)) {
      item.descending = true;
      end = cur().span;
      advance();
    } else if (at(K::Asc)) {
      end = cur().span;
      advance();
    }
    item.span = join(item.expression.span, end);
    items.push_back(arena_, item);
    if (!at(T::Comma)) break;
    advance();
  }
  return items;
}

// ---------------------------------------------------------------------------------------------
// SET and REMOVE items.

GqlSetClause Parser::parse_gql_set_clause() {
  if (!at(K::Set)) fail("expected SET clause");
  const SourceSpan start = cur().span;
  advance();
  GqlSetClause c;
  // At least one item is required: the first is read before the loop looks for a comma, so a bare
  // SET fails inside the item routine.
  c.items.push_back(arena_, parse_gql_set_item());
  while (at(T::Comma)) {
    advance();
    c.items.push_back(arena_, parse_gql_set_item());
  }
  c.span = join(start, std::visit([](const auto& i) { return i.span; }, c.items.back().value));
  return c;
}

GqlSetItem Parser::parse_gql_set_item() {
  GqlIdent alias = expect_gql_identifier("expected alias in SET item");
  GqlSetItem item;
  if (at(T::PlusEq)) {
    advance();
    GqlExpr value = expression();
    // The span is computed first, because the next statement moves from the parts it is built
    // from.
    const SourceSpan span = join(alias.span, value.span);
    item.value = GqlSetItem::MergeProperties{std::move(alias), std::move(value), span};
  } else if (at(T::Colon)) {
    advance();
    if (at(T::Dollar)) gql_unsupported_at_token("dynamic labels", "dynamic node labels are not supported");
    // One item takes one label. A second label needs an item of its own, as in SET a:X, a:Y.
    GqlIdent label = expect_gql_identifier("expected node label after ':'");
    const SourceSpan span = join(alias.span, label.span);
    item.value = GqlSetItem::Label{std::move(alias), std::move(label), span};
  } else if (at(T::Dot)) {
    advance();
    GqlIdent key = parse_gql_property_name();
    if (!at(T::Eq)) fail("expected '=' in SET property item");
    advance();
    GqlExpr value = expression();
    const SourceSpan span = join(alias.span, value.span);
    item.value = GqlSetItem::Property{std::move(alias), std::move(key), std::move(value), span};
  } else {
    fail("expected '.', ':', or '+=' in SET item");
  }
  return item;
}

// Mirrors the SET items without a value: a label or a property can be removed, and += has no
// counterpart. The items thus hold no expressions, which is why ParamCollector passes over REMOVE.
GqlRemoveItem Parser::parse_gql_remove_item() {
  GqlIdent alias = expect_gql_identifier("expected alias in REMOVE item");
  GqlRemoveItem item;
  if (at(T::Colon)) {
    advance();
    if (at(T::Dollar)) gql_unsupported_at_token("dynamic labels", "dynamic node labels are not supported");
    GqlIdent label = expect_gql_identifier("expected node label after ':'");
    const SourceSpan span = join(alias.span, label.span);
    item.value = GqlRemoveItem::Label{std::move(alias), std::move(label), span};
  } else if (at(T::Dot)) {
    advance();
    GqlIdent key = parse_gql_property_name();
    const SourceSpan span = join(alias.span, key.span);
    item.value = GqlRemoveItem::Property{std::move(alias), std::move(key), span};
  } else {
    fail("expected '.' or ':' in REMOVE item");
  }
  return item;
}

// ---------------------------------------------------------------------------------------------
// Path patterns.

void Parser::check_shortest_path_syntax() const {
  // Covers SHORTEST, ANY SHORTEST, ALL SHORTEST and the function form. The function names need a
  // parenthesis after them, so such a word on its own does not trigger this refusal.
  const bool refused =
      gql_token_text_is(pos_, "shortest") ||
      ((gql_token_text_is(pos_, "any") || gql_token_text_is(pos_, "all")) &&
       gql_token_text_is(pos_ + 1, "shortest")) ||
      (at(T::Identifier) && is_gql_shortest_path_function_name(cur().text) && peek(1).is(T::LParen));
  if (refused) {
    gql_unsupported_at_token("shortest-path syntax",
                             "shortest-path pattern syntax is not supported in Phase 31");
  }
}

GqlPattern Parser::parse_gql_path_pattern() {
  GqlPattern p;
  const SourceSpan start = cur().span;
  check_shortest_path_syntax();
  // The equals sign is what makes the first name a path alias. The shortest-path test runs a
  // second time behind it, because p = shortestPath(...) shows the function only there.
  if (at(T::Identifier) && peek(1).is(T::Eq)) {
    p.path_alias = expect_gql_identifier("");
    advance();
    check_shortest_path_syntax();
  }
  p.start = parse_gql_node_pattern();
  if (at(T::LBrace)) {
    gql_unsupported_at_token("Graph Pattern v2", "pattern quantifiers are not supported in Phase 31");
  }
  // The path ends with its last node. Each step moves this end on, and a path of a single node
  // keeps the node's own end.
  SourceSpan last = p.start.span;
  while (at(T::Minus) || at(T::ArrowLeft)) {
    GqlPatternStep step;
    GqlRelationshipPattern& rel = step.relationship;
    const SourceSpan rel_start = cur().span;
    SourceSpan rel_end;
    // The first token fixes what may follow. After the left arrow a plain minus must close the
    // relationship, so an arrow at both ends is refused. After a minus, the closing token chooses
    // the direction: -> is outgoing and - is undirected.
    if (at(T::ArrowLeft)) {
      advance();
      if (at(T::LBracket)) parse_gql_relationship_pattern(rel);
      if (!at(T::Minus)) fail("expected '-' after reverse relationship pattern");
      rel_end = cur().span;
      advance();
      rel.direction = GqlDirection::Incoming;
    } else {
      advance();
      auto refuse_star = [&] {
        gql_unsupported_at_token("variable-length relationship syntax",
                                 "variable-length relationship patterns are not supported in Phase 31");
      };
      // The brackets are optional, so a relationship without them keeps empty alias, types, hops
      // and properties. A star is accepted inside the brackets only, and outside them it is
      // refused as unsupported.
      if (at(T::LBracket)) {
        parse_gql_relationship_pattern(rel);
      } else if (at(T::Star)) {
        refuse_star();
      }
      if (at(T::ArrowRight)) {
        rel.direction = GqlDirection::Outgoing;
      } else if (at(T::Minus)) {
        rel.direction = GqlDirection::Undirected;
      } else if (at(T::Star)) {
        refuse_star();
      } else {
        fail("expected '-' or '->' after relationship pattern");
      }
      rel_end = cur().span;
      advance();
    }
    rel.span = join(rel_start, rel_end);
    // Quantifiers are tested after the relationship and again after its node, since a brace means
    // something different in each place and the errors name different features.
    if (at(T::LBrace)) {
      gql_unsupported_at_token("variable-length relationship syntax",
                               "relationship quantifiers are not supported in Phase 31");
    }
    step.node = parse_gql_node_pattern();
    if (at(T::LBrace)) {
      gql_unsupported_at_token("Graph Pattern v2", "path quantifiers are not supported in Phase 31");
    }
    step.span = join(rel_start, step.node.span);
    last = step.node.span;
    p.steps.push_back(arena_, step);
  }
  p.span = join(start, last);
  return p;
}

GqlNodePattern Parser::parse_gql_node_pattern() {
  GqlNodePattern n;
  if (!at(T::LParen)) fail("expected '(' to start node pattern");
  const SourceSpan open = cur().span;
  advance();
  if (at(T::Identifier)) n.alias = expect_gql_identifier("");
  // The loop takes several labels, as in (n:A:B), and an empty node () is valid too. Labels must
  // come before the property map.
  while (at(T::Colon)) {
    advance();
    if (at(T::Dollar)) {
      gql_unsupported_at_token("dynamic labels", "dynamic node labels are not supported in Phase 31");
    }
    n.labels.push_back(arena_, expect_gql_identifier("expected node label after ':'"));
  }
  if (at(T::LBrace)) {
    // The height is not needed here: parse_gql_map_literal has checked the entries, and
    // parse_gql_or_expr has recorded their values in body_tree_ for the surrounding body.
    Height h;
    n.properties = parse_gql_map_literal(0, h);
  }
  if (at(K::Where)) {
    gql_unsupported_at_token("Graph Pattern v2", "pattern-local predicates are not supported in Phase 31");
  }
  if (!at(T::RParen)) fail("expected ')' to close node pattern");
  n.span = join(open, cur().span);
  advance();
  return n;
}

void Parser::parse_gql_relationship_pattern(GqlRelationshipPattern& rel) {
  advance();  // [
  if (at(T::Identifier)) rel.alias = expect_gql_identifier("");
  auto refuse_dynamic = [&] {
    gql_unsupported_at_token("dynamic relationship types",
                             "dynamic relationship labels are not supported in Phase 31");
  };
  if (at(T::Colon)) {
    advance();
    if (at(T::Dollar)) refuse_dynamic();
    rel.types.push_back(arena_, expect_gql_identifier("expected relationship label after ':'"));
    while (at(T::Pipe)) {
      advance();
      // A dollar is looked for behind a colon too, so that a further dynamic type gets the
      // specific error in both spellings.
      if (at(T::Dollar) || (at(T::Colon) && peek(1).is(T::Dollar))) refuse_dynamic();
      rel.types.push_back(arena_, expect_gql_identifier("expected relationship label after '|'"));
    }
  }
  if (at(T::Star)) {
    const SourceSpan star = cur().span;
    advance();
    if (at(T::RBracket)) {
      unsupported_at("unbounded VLP",
                     "unbounded variable-length relationship patterns require a finite upper bound", star);
    }
    // The bounds read as follows: *3 gives 3 to 3, *..5 gives 0 to 5 and *2..4 gives 2 to 4. A
    // missing upper bound, as in * or *2.., is refused, because the range must be finite.
    const bool dots = at(T::Dot) && peek(1).is(T::Dot);
    const uint8_t lower = dots ? 0 : parse_gql_hop_bound("expected finite lower hop bound after '*'");
    uint8_t upper = lower;
    if (at(T::Dot) && peek(1).is(T::Dot)) {
      advance();
      advance();
      if (at(T::RBracket)) {
        unsupported_at("unbounded VLP",
                       "variable-length relationship patterns must include a finite upper bound",
                       join(star, cur().span));
      }
      upper = parse_gql_hop_bound("expected finite upper hop bound after '..'");
    }
    // Tested after both bounds are known: *4..2 is refused, while *2..2 is a valid exact length.
    if (lower > upper) {
      fail_at(fmt::format("relationship quantifier lower bound {} exceeds upper bound {}", lower, upper),
              join(star, cur().span));
    }
    // The span must begin at the star: parse_shortest_path_match uses its offset to find the
    // tokens of the bounds again.
    rel.hops = GqlHopRange{lower, upper, join(star, cur().span)};
  }
  if (at(T::LBrace)) {
    Height h;
    rel.properties = parse_gql_map_literal(0, h);
  }
  if (at(K::Where)) {
    gql_unsupported_at_token("Graph Pattern v2", "pattern-local predicates are not supported in Phase 31");
  }
  if (!at(T::RBracket)) fail("expected ']' to close relationship pattern");
  advance();
}

uint8_t Parser::parse_gql_hop_bound(const char* message) {
  if (!at(T::Integer)) fail(message);
  // The range test must come before the cast, which would cut 256 down to 0. 255 is the largest
  // bound accepted.
  if (cur().integer > 255) fail("relationship hop bound must fit in u8");
  const auto v = static_cast<uint8_t>(cur().integer);
  advance();
  return v;
}

// ---------------------------------------------------------------------------------------------
// Expressions.

// Levels 1 to 5 (OR, AND, comparisons with the postfix IS NULL, additive, multiplicative) are one
// operator-precedence loop over the parser's shared operand and operator stacks: all of them are
// left-associative, so reducing every pending operator of the same or a higher level before a new
// one is pushed builds the nodes, and runs their checks, in the order a descent with one routine
// per level would. Keeping the levels out of the call stack keeps each nesting level of an
// expression to a few small frames.
std::optional<Parser::PendingOp> Parser::binary_op_at_cursor() const {
  // Looks without consuming, so the loop in parse_gql_or_expr can reduce earlier operators first.
  // An empty result ends the expression, which makes closing brackets, commas and clause keywords
  // terminators. For IS, the Eq in the entry is a mere filler: the null-test flag is handled
  // before the operator could be used.
  const GqlToken& t = cur();
  switch (t.kind) {
    case T::Eq: return PendingOp{GqlBinaryOp::Eq, 3};
    case T::NotEq: return PendingOp{GqlBinaryOp::Neq, 3};
    case T::Lt: return PendingOp{GqlBinaryOp::Lt, 3};
    case T::LtEq: return PendingOp{GqlBinaryOp::Le, 3};
    case T::Gt: return PendingOp{GqlBinaryOp::Gt, 3};
    case T::GtEq: return PendingOp{GqlBinaryOp::Ge, 3};
    case T::Plus: return PendingOp{GqlBinaryOp::Add, 4};
    case T::Minus: return PendingOp{GqlBinaryOp::Sub, 4};
    case T::Star: return PendingOp{GqlBinaryOp::Mul, 5};
    case T::Slash: return PendingOp{GqlBinaryOp::Div, 5};
    case T::Keyword:
      switch (t.keyword) {
        case K::Or: return PendingOp{GqlBinaryOp::Or, 1};
        case K::And: return PendingOp{GqlBinaryOp::And, 2};
        case K::In: return PendingOp{GqlBinaryOp::In, 3};
        case K::Contains: return PendingOp{GqlBinaryOp::Contains, 3};
        case K::Starts: return PendingOp{GqlBinaryOp::StartsWith, 3};
        case K::Ends: return PendingOp{GqlBinaryOp::EndsWith, 3};
        case K::Is: return PendingOp{GqlBinaryOp::Eq, 3, true};
        default: return std::nullopt;
      }
    default:
      return std::nullopt;
  }
}

// Builds nodes from the top of the stacks until an operator of lower level, or the caller's base,
// is met. Respecting the base is essential, since operators below it belong to an enclosing
// expression that is still waiting for its operand.
void Parser::reduce_to_level(size_t ops_base, uint8_t level) {
  while (ops_.size() > ops_base && ops_.back().level >= level) {
    const GqlBinaryOp op = ops_.back().op;
    ops_.pop_back();
    // The left reference names a stack slot that receives the new node, so dropping the right
    // operand afterwards leaves the result on top. The references stay valid because building a
    // node does not grow vals_.
    build_gql_binary_expr(op, vals_[vals_.size() - 2], vals_.back());
    vals_.pop_back();
  }
}

// For a + b * c = d, the star (level 5) does not reduce the plus (4), so both wait. The equals
// sign (3) reduces b * c and then the sum, and is pushed with d to its right. The end reduces the
// rest, giving (a + (b * c)) = d. Brackets start a fresh call with a base of its own.
Parsed Parser::parse_gql_or_expr(uint64_t depth) {
  RecursionGuard guard(*this);
  const size_t ops_base = ops_.size();
  [[maybe_unused]] const size_t vals_base = vals_.size();
  Parsed first = parse_gql_unary_expr(depth);
  std::optional<PendingOp> op = binary_op_at_cursor();
  // Returns without touching the shared stacks. The height still has to be recorded, as it is at
  // the normal exit, or the tree height of the body would miss this operand.
  if (!op) {  // a lone operand, the most common expression
    body_tree_ = std::max(body_tree_, first.height.tree);
    return first;
  }
  // On an error the stacks are left as they are: the parse is over.
  vals_.push_back(first);
  for (; op; op = binary_op_at_cursor()) {
    // Must run before the operator is pushed: reducing operators of equal level first is what
    // makes a - b - c become (a - b) - c.
    reduce_to_level(ops_base, op->level);
    advance();
    // IS NULL takes no right operand, so it acts at once on the stack's top and pushes no
    // operator. The reduction before it has folded what binds at least as tightly: a + 1 IS NULL
    // tests the sum.
    if (op->is_null_test) {
      apply_null_test();
      continue;
    }
    // STARTS WITH and ENDS WITH are two words with one operator. The second word is consumed here,
    // before the right operand is read.
    if (op->op == GqlBinaryOp::StartsWith) expect_gql_keyword(K::With, "expected WITH after STARTS");
    if (op->op == GqlBinaryOp::EndsWith) expect_gql_keyword(K::With, "expected WITH after ENDS");
    ops_.push_back(*op);
    vals_.push_back(parse_gql_unary_expr(depth));
  }
  // Operator levels begin at 1, so level 0 clears everything this call has pushed, down to its
  // base.
  reduce_to_level(ops_base, 0);
  assert(vals_.size() == vals_base + 1);
  const Parsed result = vals_.back();
  vals_.pop_back();
  body_tree_ = std::max(body_tree_, result.height.tree);
  return result;
}

// After IS: [NOT] NULL, applied to the operand on top of the stack.
void Parser::apply_null_test() {
  bool negated = false;
  if (at(K::Not)) {
    advance();
    negated = true;
  }
  if (!at(K::Null)) fail("expected NULL after IS");
  // The reference is taken after the tokens are checked and used while vals_ does not grow. The
  // new node replaces its operand in the same slot, so the stack keeps its size.
  Parsed& operand = vals_.back();
  const SourceSpan span = join(operand.expr->span, cur().span);
  advance();
  const Height h = above(operand.height);
  check_height(h, span);
  operand = node(GqlExpr::IsNull{GqlBox<GqlExpr>(operand.expr), negated}, span, h);
}

// The node takes the place of its left operand on the stack.
void Parser::build_gql_binary_expr(GqlBinaryOp op, Parsed& left, Parsed& right) {
  // The height is checked before the node is built, and the error span covers both operands. A
  // long chain such as a + b + c + d leans to the left and reaches height 4, so it can exceed the
  // limit without a single bracket.
  const Height h = above(higher(left.height, right.height));
  const SourceSpan span = join(left.expr->span, right.expr->span);
  check_height(h, span);
  left = node(GqlExpr::Binary{op, GqlBox<GqlExpr>(left.expr), GqlBox<GqlExpr>(right.expr)}, span, h);
}

// Prefix NOT and minus nest (NOT NOT x): each one raises the nesting depth and is checked before
// the operand is read; the nodes are then built from the innermost outwards, each checked for
// height, as a recursive reading would.
Parsed Parser::parse_gql_unary_expr(uint64_t depth) {
  if (!at(K::Not) && !at(T::Minus)) return parse_gql_primary_expr(depth);
  return parse_prefixed(depth);
}

Parsed Parser::parse_prefixed(uint64_t depth) {
  // Operand parsing can come back here through brackets, so this call works only on the prefixes
  // above its own base.
  const size_t base = prefix_.size();
  while (at(K::Not) || at(T::Minus)) {
    // With max_ast_depth 2, NOT NOT x passes this test at depths 0 and 1. It fails later, on the
    // way up, because the outer NOT has height 3.
    check_nesting(depth, cur().span);
    // Prefixes are read in a loop, which RecursionGuard does not count, so the loop carries its
    // own cap on the tree depth.
    if (prefix_.size() - base >= kGqlMaxTreeDepth) tree_error(cur().span);
    prefix_.push_back(PendingPrefix{at(K::Not) ? GqlUnaryOp::Not : GqlUnaryOp::Neg, cur().span});
    advance();
    ++depth;
  }
  Parsed e = parse_gql_primary_expr(depth);
  // The prefix nearest to the operand is popped first and becomes the innermost node. Property
  // access has been read by then, so -a.b negates a.b.
  while (prefix_.size() > base) {
    const PendingPrefix p = prefix_.back();
    prefix_.pop_back();
    const Height h = above(e.height);
    const SourceSpan span = join(p.span, e.expr->span);
    check_height(h, span);
    e = node(GqlExpr::Unary{p.op, GqlBox<GqlExpr>(e.expr)}, span, h);
  }
  return e;
}

// Keywords are accepted as names, so n.order works. The spelling is kept as written, not folded.
GqlIdent Parser::parse_gql_property_name() {
  if (!at(T::Identifier) && !at(T::Keyword)) fail("expected property name after '.'");
  GqlIdent id{tree_text(token_text(cur())), cur().span};
  advance();
  return id;
}

Parsed Parser::parse_gql_primary_expr(uint64_t depth) {
  // Only a keyword or a short name can be refused, so the common operands skip the call.
  if (at(T::Keyword) || at(T::Identifier)) diagnose_unsupported_gql_clause();
  // DISTINCT is consumed by projections and aggregates before they read an expression, so one that
  // is met here stands in an unsupported place.
  if (at(K::Distinct)) gql_unsupported_at_token("DISTINCT", "DISTINCT is not supported in Phase 31");
  Parsed base = parse_primary_operand(depth);
  if (at(T::Dot)) parse_property_access(base);
  return base;
}

Parsed Parser::parse_primary_operand(uint64_t depth) {
  // The reference is to the token in the list, not to the cursor, so it still names the same token
  // after advance().
  const GqlToken& t = cur();
  switch (t.kind) {
    case T::Integer: advance(); return literal(t.integer, t.span);
    case T::Float: advance(); return literal(t.number, t.span);
    case T::String: advance(); return literal(tree_text(t.text), t.span);
    case T::Dollar: return parse_parameter();
    case T::Identifier:
      // A name is a call only if a parenthesis follows; otherwise it is a variable. Whether the
      // function exists is decided in parse_call.
      if (peek(1).is(T::LParen)) return parse_call(depth);
      advance();
      return node(GqlExpr::Variable{tree_text(t.text)}, t.span);
    case T::LParen: return parse_parenthesized(depth);
    case T::LBracket: return parse_list(depth);
    case T::LBrace: return parse_map_expr(depth);
    case T::Keyword:
      switch (t.keyword) {
        case K::True:
        // One branch serves both words: the comparison with True yields the value.
        case K::False: advance(); return literal(t.keyword == K::True, t.span);
        case K::Null: advance(); return literal(GqlLiteral::Null{}, t.span);
        case K::Case: return parse_gql_case_expr(depth);
        case K::Exists: return parse_exists();
        default: break;
      }
      break;
    default: break;
  }
  // Each accepted operand returns from the switch, so what arrives here can start no expression.
  // This covers the end of input as well, as in RETURN a + with nothing after it.
  fail("expected expression");
}

Parsed Parser::parse_parameter() {
  const SourceSpan dollar = cur().span;
  advance();
  if (!at(T::Identifier) && !at(T::Keyword)) fail("expected parameter name after '$'");
  // The name is stored without the dollar sign, while the span includes it. ParamCollector reports
  // the name in this form.
  const Parsed p = node(GqlExpr::Parameter{tree_text(token_text(cur()))}, join(dollar, cur().span));
  advance();
  return p;
}

Parsed Parser::parse_parenthesized(uint64_t depth) {
  const SourceSpan open = cur().span;
  check_nesting(depth, open);
  advance();
  Parsed inner = parse_gql_or_expr(depth + 1);
  if (!at(T::RParen)) fail("expected ')' to close expression");
  // Brackets add no node: their effect lies in the shape of the tree, and only the span is widened
  // to include them. The height stays that of the inner expression, but the nesting check has
  // still counted the bracket.
  inner.expr->span = join(open, cur().span);
  advance();
  return inner;
}

Parsed Parser::parse_map_expr(uint64_t depth) {
  Height h;
  GqlMapLiteral map = parse_gql_map_literal(depth, h);
  const SourceSpan span = map.span;
  return node(GqlExpr::Map{map}, span, h);
}

void Parser::parse_property_access(Parsed& base) {
  // A chain grows to the left: a.b.c is built as (a.b).c, with heights 1, 2 and 3. The loop keeps
  // it off the call stack, so the height check is what bounds its length.
  while (at(T::Dot)) {
    advance();
    GqlIdent key = parse_gql_property_name();
    const Height h = above(base.height);
    const SourceSpan span = join(base.expr->span, key.span);
    check_height(h, span);
    base = node(GqlExpr::Property{GqlBox<GqlExpr>(base.expr), key}, span, h);
  }
}

Parsed Parser::parse_call(uint64_t depth) {
  const GqlToken& name_tok = cur();
  // The lowered copy decides which function is meant, while the tree and the messages keep the
  // user's spelling. The order of the tests matters: aggregates are not in the scalar list and
  // would otherwise be reported as unknown.
  const std::string lower = lower_copy(name_tok.text);
  const std::string name(name_tok.text);
  if (is_gql_shortest_path_function_name(lower)) {
    gql_unsupported_at_token("shortest-path syntax",
                             "shortest-path functions are only supported in MATCH path clauses");
  }
  if (const auto kind = aggregate_kind(lower)) return parse_aggregate(depth, *kind);
  if (lower == "stdev" || lower == "percentilecont" || lower == "percentiledisc") {
    gql_unsupported_at_token("aggregation", fmt::format("aggregation function '{}' is not supported", name));
  }
  if (std::find(kScalarFunctions.begin(), kScalarFunctions.end(), lower) == kScalarFunctions.end()) {
    gql_unsupported_at_token(fmt::format("function {}", name),
                             fmt::format("function '{}' is not supported in the current GQL subset", name));
  }
  const SourceSpan name_span = name_tok.span;
  check_nesting(depth, name_span);
  advance();
  advance();  // (
  GqlExpr::FunctionCall call{GqlIdent{tree_text(name_tok.text), name_span}, {}};
  // Starting from zero gives a call without arguments the height 1, the same as a leaf. Starting
  // from the default {1, 1} would count a level that does not exist.
  Height inner{0, 0};
  if (!at(T::RParen)) {
    while (true) {
      Parsed arg = parse_gql_or_expr(depth + 1);
      inner = higher(inner, arg.height);
      // Arguments lie in the list by value. Taking the node back before the list stores the copy
      // lets the arena reuse its space.
      call.arguments.push_back(arena_, take(arg));
      if (!at(T::Comma)) break;
      advance();
    }
  }
  if (!at(T::RParen)) fail("expected ')' after function arguments");
  const SourceSpan span = join(name_span, cur().span);
  advance();
  const Height h = above(inner);
  check_height(h, span);
  return node(call, span, h);
}

Parsed Parser::parse_aggregate(uint64_t depth, GqlAggregateKind kind) {
  const SourceSpan name_span = cur().span;
  const std::string name(cur().text);
  check_nesting(depth, name_span);
  advance();
  advance();  // (
  GqlExpr::Aggregate agg{kind, false, std::nullopt, name_span};
  SourceSpan distinct_span;
  if (at(K::Distinct)) {
    agg.distinct = true;
    distinct_span = cur().span;
    advance();
  }
  // The default {1, 1} is right for count(*), which has no argument; with an argument it is
  // replaced by one level above that argument.
  Height h;
  if (at(T::Star)) {
    const SourceSpan star = cur().span;
    advance();
    // The star is accepted for count alone, and not after DISTINCT. Each refusal points at the
    // token that causes it, not at the closing parenthesis.
    if (kind != GqlAggregateKind::Count) {
      fail_at(fmt::format("aggregate function '{}' does not accept '*'", name), star);
    }
    if (agg.distinct) fail_at("count(DISTINCT *) is not supported", distinct_span);
    if (!at(T::RParen)) fail("expected ')' after aggregate arguments");
  } else {
    // Tested before the argument is parsed, so sum() reports a missing argument by function name
    // instead of a general expression error.
    if (at(T::RParen)) fail_at(fmt::format("aggregate function '{}' expects an argument", name), name_span);
    Parsed arg = parse_gql_or_expr(depth + 1);
    h = above(arg.height);
    agg.argument = GqlBox<GqlExpr>(arg.expr);
    if (!at(T::RParen)) fail("expected ')' after aggregate arguments");
  }
  const SourceSpan span = join(name_span, cur().span);
  advance();
  check_height(h, span);
  return node(agg, span, h);
}

Parsed Parser::parse_list(uint64_t depth) {
  const SourceSpan open = cur().span;
  advance();
  check_nesting(depth, open);
  GqlExpr::List list;
  Height inner{0, 0};
  if (!at(T::RBracket)) {
    while (true) {
      // Tested before the next item is read, so at most max_literal_items are stored. With a limit
      // of 2 the error appears at the first token of the third item.
      if (list.items.size() >= limits_.max_literal_items) {
        fail(fmt::format("list literal exceeds max_literal_items of {}", limits_.max_literal_items));
      }
      Parsed item = parse_gql_or_expr(depth + 1);
      inner = higher(inner, item.height);
      // Checked after each item, so a list with one item that is too high stops there instead of
      // reading the rest. The error points at the opening bracket.
      check_height(above(inner), open);
      list.items.push_back(arena_, take(item));
      if (!at(T::Comma)) break;
      advance();
    }
  }
  if (!at(T::RBracket)) fail("expected ']' to close list literal");
  const SourceSpan span = join(open, cur().span);
  advance();
  return node(list, span, above(inner));
}

GqlMapLiteral Parser::parse_gql_map_literal(uint64_t depth, Height& height) {
  const SourceSpan open = cur().span;
  advance();
  check_nesting(depth, open);
  GqlMapLiteral map;
  Height inner{0, 0};
  if (!at(T::RBrace)) {
    while (true) {
      if (map.entries.size() >= limits_.max_literal_items) {
        fail(fmt::format("map literal exceeds max_literal_items of {}", limits_.max_literal_items));
      }
      // A key may be a name, a keyword or a string. Repeated keys are neither merged nor refused
      // here; they stay separate entries in written order.
      if (!at(T::Identifier) && !at(T::Keyword) && !at(T::String)) fail("expected map key");
      GqlIdent key{tree_text(token_text(cur())), cur().span};
      advance();
      expect_kind(T::Colon, "expected ':' after map key");
      Parsed value = parse_gql_or_expr(depth + 1);
      inner = higher(inner, value.height);
      check_height(above(inner), open);
      // The span must be read before take() gives the value's node back to the arena.
      const SourceSpan span = join(key.span, value.expr->span);
      map.entries.push_back(arena_, GqlMapEntry{key, take(value), span});
      if (!at(T::Comma)) break;
      advance();
    }
  }
  if (!at(T::RBrace)) fail("expected '}' to close map literal");
  map.span = join(open, cur().span);
  advance();
  // An empty map gets height 1. The height goes out through the parameter because pattern
  // properties use the map without an expression node around it.
  height = above(inner);
  return map;
}

Parsed Parser::parse_gql_case_expr(uint64_t depth) {
  const SourceSpan case_span = cur().span;
  advance();
  check_nesting(depth, case_span);
  GqlExpr::Case c;
  Height inner{0, 0};
  // Something other than WHEN after CASE is an operand, as in CASE x WHEN 1 THEN 2 END. Without
  // one, the branches stand for themselves and the operand stays empty.
  if (!at(K::When)) {
    Parsed operand = parse_gql_or_expr(depth + 1);
    inner = higher(inner, operand.height);
    c.operand = GqlBox<GqlExpr>(operand.expr);
  }
  while (at(K::When)) {
    advance();
    Parsed when = parse_gql_or_expr(depth + 1);
    expect_gql_keyword(K::Then, "expected THEN after CASE WHEN expression");
    Parsed then = parse_gql_or_expr(depth + 1);
    inner = higher(inner, higher(when.height, then.height));
    // The condition is copied, not taken back: the nodes of the THEN part were built after it, so
    // it is no longer the last node in the arena. The THEN part usually is.
    c.branches.push_back(arena_, GqlCaseBranch{*when.expr, take(then)});
  }
  // Tested before ELSE and END are read, so CASE END and CASE x ELSE 1 END report the missing
  // branch.
  if (c.branches.empty()) fail_at("CASE requires at least one WHEN branch", case_span);
  if (at(K::Else)) {
    advance();
    Parsed else_ = parse_gql_or_expr(depth + 1);
    inner = higher(inner, else_.height);
    c.else_ = GqlBox<GqlExpr>(else_.expr);
  }
  if (!at(K::End)) fail("expected END to close CASE expression");
  const SourceSpan span = join(case_span, cur().span);
  advance();
  const Height h = above(inner);
  check_height(h, span);
  return node(c, span, h);
}

Parsed Parser::parse_exists() {
  const SourceSpan exists = cur().span;
  // The form with a parenthesis is named as unsupported, while any other missing brace is a plain
  // syntax error. Both are tested before the cursor moves, so the error points at EXISTS.
  if (peek(1).is(T::LParen)) {
    gql_unsupported_at_token("EXISTS", "EXISTS predicate syntax is not supported in Phase 31");
  }
  if (!peek(1).is(T::LBrace)) fail("expected expression");
  advance();
  advance();
  uint64_t tree = 0;
  GqlQueryBody body = parse_nested_body(exists, tree);
  if (!at(T::RBrace)) fail("expected '}' to close EXISTS subquery");
  const SourceSpan span = join(exists, cur().span);
  advance();
  // For the expression limit an EXISTS is a leaf of height 1, however large its body. The tree
  // height adds one level to the body's: a body that reports 9 gives 10, which the enclosing
  // expression then carries upwards.
  return node(GqlExpr::Exists{GqlBox<GqlQueryBody>(arena_.make<GqlQueryBody>(body))}, span, Height{1, tree + 1});
}

// ---------------------------------------------------------------------------------------------
// Parameter references. Expressions are walked with an explicit stack; stages recurse only
// through subquery bodies, whose nesting the parser bounded.

class ParamCollector {
 public:
  // May hold repeats, in the order of the walk, which is not the order of the text.
  // parse_gql_param_refs sorts the names and removes duplicates.
  std::vector<std::string> names;

  void body(const GqlQueryBody& b) {
    stages(b.stages);
    for (const GqlUnionBranch& u : b.unions) stages(u.stages);
  }

  // The last branch assumes a projection; std::get throws if a further kind of stage is added
  // without a branch here.
  void stages(const GqlList<GqlStage>& list) {
    for (const GqlStage& s : list) {
      if (const auto* m = std::get_if<GqlStage::MatchClauses>(&s.value)) {
        for (const GqlMatchClause& c : m->clauses) match(c);
      } else if (const auto* sp = std::get_if<GqlShortestPathMatch>(&s.value)) {
        pattern(sp->pattern);
      } else if (const auto* call = std::get_if<GqlCallSubquery>(&s.value)) {
        body(*call->body);
      } else {
        projection(std::get<GqlProjection>(s.value));
      }
    }
  }

  void match(const GqlMatchClause& c) {
    for (const GqlPattern& p : c.patterns) pattern(p);
    if (c.where) expr(*c.where);
  }

  void pattern(const GqlPattern& p) {
    map(p.start.properties);
    for (const GqlPatternStep& s : p.steps) {
      map(s.relationship.properties);
      map(s.node.properties);
    }
  }

  void map(const std::optional<GqlMapLiteral>& m) {
    if (!m) return;
    for (const GqlMapEntry& e : m->entries) expr(e.value);
  }

  // A lone star holds no expressions and matches neither branch.
  void items(const GqlProjectionItems& it) {
    if (const auto* a = std::get_if<GqlProjectionItems::StarAndItems>(&it.value)) {
      for (const GqlProjectionItem& i : a->items) expr(i.expression);
    } else if (const auto* b = std::get_if<GqlProjectionItems::Items>(&it.value)) {
      for (const GqlProjectionItem& i : b->items) expr(i.expression);
    }
  }

  void tail(const GqlProjectionItems& it, const GqlList<GqlOrderItem>& order,
            const std::optional<GqlExpr>& skip, const std::optional<GqlExpr>& limit) {
    items(it);
    for (const GqlOrderItem& o : order) expr(o.expression);
    if (skip) expr(*skip);
    if (limit) expr(*limit);
  }

  void projection(const GqlProjection& p) {
    items(p.items);
    if (p.where) expr(*p.where);
    for (const GqlOrderItem& o : p.order_by) expr(o.expression);
    if (p.skip) expr(*p.skip);
    if (p.limit) expr(*p.limit);
  }

  // A label item has no value and is passed over. The property key is a plain name, so only values
  // can refer to parameters.
  void set_clause(const GqlSetClause& c) {
    for (const GqlSetItem& item : c.items) {
      if (const auto* p = std::get_if<GqlSetItem::Property>(&item.value)) expr(p->value);
      if (const auto* m = std::get_if<GqlSetItem::MergeProperties>(&item.value)) expr(m->value);
    }
  }

  void mutation(const GqlMutationStatement& m) {
    // When a prefix body exists, the separate match list is either empty or a copy of its clauses.
    // Walking the body alone finds the same names without visiting them twice.
    if (m.read_prefix) {
      body(*m.read_prefix);
    } else {
      for (const GqlMatchClause& c : m.read_prefix_matches) match(c);
    }
    for (const GqlMutationClause& clause : m.clauses) {
      if (const auto* c = std::get_if<GqlMutationClause::Create>(&clause.value)) {
        for (const GqlPattern& p : c->patterns) pattern(p);
      } else if (const auto* mg = std::get_if<GqlMutationClause::Merge>(&clause.value)) {
        pattern(mg->pattern);
        if (mg->on_create) set_clause(*mg->on_create);
        if (mg->on_match) set_clause(*mg->on_match);
      } else if (const auto* s = std::get_if<GqlSetClause>(&clause.value)) {
        set_clause(*s);
      } else if (const auto* d = std::get_if<GqlMutationClause::Delete>(&clause.value)) {
        for (const GqlExpr& e : d->expressions) expr(e);
      }
    }
    if (m.return_tail) {
      const GqlReturnTail& t = *m.return_tail;
      tail(t.items, t.order_by, t.skip, t.limit);
    }
  }

  void expr(const GqlExpr& root) {
    // The stack holds pointers into the tree, which is not changed during the walk. It is local to
    // the call, so the walk of an EXISTS body, which comes back here for its own expressions,
    // cannot disturb it.
    std::vector<const GqlExpr*> stack{&root};
    while (!stack.empty()) {
      const GqlExpr* e = stack.back();
      stack.pop_back();
      std::visit(
          [&](const auto& n) {
            using N = std::decay_t<decltype(n)>;
            // Types without a branch, such as literals and variables, contribute nothing. A new
            // expression type with children needs a branch here, or parameters below it would go
            // unreported without any error.
            if constexpr (std::is_same_v<N, GqlExpr::Parameter>) {
              // The name is copied into a string of its own, because the tree's text goes away
              // with the arena while the names are returned.
              names.emplace_back(n.name);
            } else if constexpr (std::is_same_v<N, GqlExpr::Property>) {
              stack.push_back(&*n.base);
            } else if constexpr (std::is_same_v<N, GqlExpr::Unary> ||
                                 std::is_same_v<N, GqlExpr::IsNull>) {
              stack.push_back(&*n.operand);
            } else if constexpr (std::is_same_v<N, GqlExpr::Binary>) {
              stack.push_back(&*n.left);
              stack.push_back(&*n.right);
            } else if constexpr (std::is_same_v<N, GqlExpr::FunctionCall>) {
              for (const GqlExpr& a : n.arguments) stack.push_back(&a);
            } else if constexpr (std::is_same_v<N, GqlExpr::Aggregate>) {
              if (n.argument) stack.push_back(&**n.argument);
            } else if constexpr (std::is_same_v<N, GqlExpr::Exists>) {
              body(*n.subquery);
            } else if constexpr (std::is_same_v<N, GqlExpr::Case>) {
              if (n.operand) stack.push_back(&**n.operand);
              for (const GqlCaseBranch& b : n.branches) {
                stack.push_back(&b.when);
                stack.push_back(&b.then);
              }
              if (n.else_) stack.push_back(&**n.else_);
            } else if constexpr (std::is_same_v<N, GqlExpr::List>) {
              for (const GqlExpr& i : n.items) stack.push_back(&i);
            } else if constexpr (std::is_same_v<N, GqlExpr::Map>) {
              for (const GqlMapEntry& m : n.map.entries) stack.push_back(&m.value);
            }
          },
          e->node);
    }
  }
};

// Byte length of the first character of `text` (0 when empty), for spans that must cover it.
uint64_t first_char_width(std::string_view text) {
  // The lead byte tells the length of a UTF-8 character: 0xE2 gives 3. The result is cut to the
  // text's size, so a character broken off at the end does not produce a span beyond it. A stray
  // continuation byte counts as 1.
  if (text.empty()) return 0;
  const auto b = static_cast<unsigned char>(text[0]);
  const uint64_t w = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return std::min<uint64_t>(w, text.size());
}

}  // namespace

// These are the names the grammar reacts to, not the ones it accepts. parse_shortest_path_match
// goes on with two of them and refuses the others by name.
bool is_gql_shortest_path_function_name(std::string_view name) {
  return equals_folded(name, "shortestpath") || equals_folded(name, "shortest_path") ||
         equals_folded(name, "anyshortestpath") || equals_folded(name, "allshortestpaths");
}

GqlStatement parse_gql(std::string_view text, const GqlParseLimits& limits) {
  // Refused up front, because even a single operand has height 1 and the routines below rely on a
  // limit of at least that.
  if (limits.max_ast_depth == 0) {
    throw EngineError::gql_parse("max_ast_depth must be at least 1",
                                 SourceSpan{0, first_char_width(text), 1, 1});
  }
  // Checked before tokenising, so an oversized text costs no more than the walk to the limit.
  if (text.size() > limits.max_query_bytes) {
    // The place of the first character that starts at or after the limit.
    const uint64_t limit = limits.max_query_bytes;
    SourceSpan span{limit, text.size() - limit, 1, 1};
    uint64_t offset = 0;
    while (offset < limit) {
      const auto b = static_cast<unsigned char>(text[offset]);
      if (b == '\n') {
        ++span.line;
        span.column = 1;
      } else {
        ++span.column;
      }
      offset += b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    }
    throw EngineError::gql_parse(
        fmt::format("query exceeds max_query_bytes of {} bytes", limit), span);
  }
  GqlTokenList tokens = lex_gql(text);
  // A tree takes a few dozen times the size of its text (the copies a read query keeps
  // included). The first block covers a good part of it and the blocks after it double; the
  // thread keeps the blocks of a released tree, so that the next parse of a text of that size
  // reuses them instead of faulting in fresh pages.
  GqlStatement st(std::make_unique<GqlArena>(
      std::min(text.size(), kMaxFirstBlockBytes / kFirstBlockBytesPerTextByte) * kFirstBlockBytesPerTextByte + 4096));
  // The parser writes into the arena that st owns, so the tree lives as long as the statement. The
  // tree keeps its own copy of the text, so the caller's buffer is needed during this call only.
  Parser parser(std::move(tokens), text, limits, *st.arena);
  parser.parse_statement(st);
  return st;
}

namespace {

// The parameter names of the last few texts this thread parsed for them. The names are a function
// of the text and the limits alone, so a remembered answer is never stale; the pages of one
// statement then parse it for its names once.
class ParamRefsMemo {
 public:
  // Together the two constants bound the remembered texts to 8 times 64 KiB per thread.
  static constexpr size_t kEntries = 8;
  static constexpr size_t kMaxTextBytes = 64 * 1024;

  const std::vector<std::string>* find(std::string_view text, const GqlParseLimits& limits) const {
    // The limits are part of the key, because the same text can succeed under one set and throw
    // under another. The returned pointer is valid until the next keep(), which may overwrite the
    // entry.
    for (const Entry& e : entries_) {
      if (e.text == text && e.limits == limits) return &e.names;
    }
    return nullptr;
  }

  void keep(std::string_view text, const GqlParseLimits& limits, const std::vector<std::string>& names) {
    if (text.size() > kMaxTextBytes) return;
    // Entries are replaced in a ring: the ninth kept text takes the place of the first. The text
    // is copied, since the caller's view may not outlive the call.
    entries_[next_] = Entry{std::string(text), limits, names};
    next_ = (next_ + 1) % kEntries;
  }

 private:
  struct Entry {
    std::string text;
    GqlParseLimits limits;
    std::vector<std::string> names;
  };

  std::array<Entry, kEntries> entries_{};
  size_t next_ = 0;
};

std::vector<std::string> parse_gql_param_refs(std::string_view text, const GqlParseLimits& limits) {
  // The statement must stay alive until the walk is over, because the collector follows pointers
  // into its arena.
  const GqlStatement st = parse_gql(text, limits);
  ParamCollector c;
  if (const auto* q = std::get_if<GqlStatement::Query>(&st.value)) {
    c.body(q->query.body);
  } else {
    c.mutation(std::get<GqlStatement::Mutation>(st.value).statement);
  }
  // Sorting brings equal names together, which std::unique needs in order to drop them. A text
  // with $b, $a and $b yields a, b.
  std::sort(c.names.begin(), c.names.end());
  c.names.erase(std::unique(c.names.begin(), c.names.end()), c.names.end());
  // The explicit move is needed: names is a member of the local collector, not a local itself, and
  // would otherwise be copied.
  return std::move(c.names);
}

}  // namespace

std::vector<std::string> collect_gql_param_refs(std::string_view text, const GqlParseLimits& limits) {
  // One memo per thread needs no lock. The result is returned as a copy, so a later replacement of
  // the entry does not affect the caller.
  thread_local ParamRefsMemo memo;
  if (const std::vector<std::string>* names = memo.find(text, limits)) return *names;
  // If the parse throws, keep() is not reached, so a failing text is not stored.
  std::vector<std::string> names = parse_gql_param_refs(text, limits);
  memo.keep(text, limits, names);
  return names;
}

}  // namespace quarvelle
