// Tokens of one GQL statement. The whole text is tokenised before parsing starts; the parser then
// works on the list by index and reads a keyword's text, when it needs it, through its span.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_error.h"

namespace quarvelle {

enum class GqlTokenKind : uint8_t {
  Identifier,
  Keyword,
  Integer,
  Float,
  String,
  LParen,
  RParen,
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  Colon,
  Comma,
  Dot,
  Dollar,
  Semicolon,
  Eq,
  NotEq,
  Lt,
  LtEq,
  Gt,
  GtEq,
  Minus,
  ArrowRight,
  ArrowLeft,
  Star,
  Pipe,
  Plus,
  PlusEq,
  Slash,
  EndOfInput,
};

// The 50 keywords, in the order of their kinds. Every other word stays an identifier.
enum class GqlKeyword : uint8_t {
  Alter,
  And,
  As,
  Asc,
  By,
  Call,
  Case,
  Contains,
  Constraint,
  Create,
  Delete,
  Desc,
  Detach,
  Distinct,
  Drop,
  Else,
  End,
  Ends,
  Exists,
  False,
  Foreach,
  Graph,
  In,
  Index,
  Is,
  Limit,
  Load,
  Match,
  Merge,
  Not,
  Null,
  Offset,
  On,
  Optional,
  Or,
  Order,
  Remove,
  Return,
  Set,
  Show,
  Skip,
  Starts,
  True,
  Then,
  Union,
  Unwind,
  Use,
  Where,
  When,
  With,
};

// The keyword's text in capitals ("MATCH").
std::string_view gql_keyword_name(GqlKeyword keyword);

struct GqlToken {
  GqlTokenKind kind = GqlTokenKind::EndOfInput;
  GqlKeyword keyword = GqlKeyword::Alter;  // Keyword only
  SourceSpan span;
  // One payload per kind, so that the token stays small: the parser streams the whole list more
  // than once. Identifier: the name as written. String: the decoded text. The view points into
  // the query text, or into the token list's pool for a string that had escapes, so no token
  // allocates.
  union {
    std::string_view text{};  // Identifier and String only
    int64_t integer;          // Integer only
    double number;            // Float only
  };

  bool is(GqlTokenKind k) const { return kind == k; }
  bool is(GqlKeyword k) const { return kind == GqlTokenKind::Keyword && keyword == k; }
};

// The tokens of one text, always ending with one EndOfInput token. Valid while the query text it
// was made from is alive.
struct GqlTokenList {
  std::vector<GqlToken> tokens;
  // Decoded texts of string literals with escapes; a deque keeps every element in place.
  std::deque<std::string> pool;
  // Whether a CREATE, DELETE, DETACH, MERGE, REMOVE or SET keyword stands at bracket depth 0
  // before any RETURN keyword at depth 0 and before the first ";" (brackets of every kind count,
  // and a closing one never takes the depth below 0). This is the parse entry's test for a
  // mutation with a read prefix when the statement starts with MATCH, OPTIONAL, WITH or CALL,
  // none of which the test reacts to; the lexer notes it as it goes, so the parser does not walk
  // the whole list once more for it.
  bool write_before_return = false;

  GqlTokenList();
  // Hands the token buffer back to the thread for the next statement (up to a bounded size), so
  // a long statement does not map and fault in fresh pages for its tokens on every parse.
  ~GqlTokenList();
  GqlTokenList(GqlTokenList&&) noexcept = default;
  GqlTokenList& operator=(GqlTokenList&&) noexcept = default;
};

// Tokenises the whole text; throws EngineError GqlParse at the first lexical error.
GqlTokenList lex_gql(std::string_view text);

}  // namespace quarvelle
