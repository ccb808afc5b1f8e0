/*
 * These table tests cover lex_gql: token sequences, spans, the write_before_return flag and the
 * refusals. token_form turns a token list into one line of text through punct_text and
 * gql_keyword_name, so a row is a pair of strings that reads much like its input. Spans are
 * written as SourceSpan{offset, length, line, column}: offset and length count bytes from 0, line
 * and column start at 1, and columns count characters. A failing row prints its text and lets the
 * following rows run.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "gql/lexer.h"

namespace quarvelle {
namespace {

// Gives back the spelling of a punctuation kind, so punctuation in an expected text reads as it
// does in GQL. `!=` comes out as `<>` because both spellings share the NotEq kind. A kind without
// a case here shows up as `?`, which no expected text contains.
std::string_view punct_text(GqlTokenKind k) {
  switch (k) {
    case GqlTokenKind::LParen: return "(";
    case GqlTokenKind::RParen: return ")";
    case GqlTokenKind::LBracket: return "[";
    case GqlTokenKind::RBracket: return "]";
    case GqlTokenKind::LBrace: return "{";
    case GqlTokenKind::RBrace: return "}";
    case GqlTokenKind::Colon: return ":";
    case GqlTokenKind::Comma: return ",";
    case GqlTokenKind::Dot: return ".";
    case GqlTokenKind::Dollar: return "$";
    case GqlTokenKind::Semicolon: return ";";
    case GqlTokenKind::Eq: return "=";
    case GqlTokenKind::NotEq: return "<>";
    case GqlTokenKind::Lt: return "<";
    case GqlTokenKind::LtEq: return "<=";
    case GqlTokenKind::Gt: return ">";
    case GqlTokenKind::GtEq: return ">=";
    case GqlTokenKind::Minus: return "-";
    case GqlTokenKind::ArrowRight: return "->";
    case GqlTokenKind::ArrowLeft: return "<-";
    case GqlTokenKind::Star: return "*";
    case GqlTokenKind::Pipe: return "|";
    case GqlTokenKind::Plus: return "+";
    case GqlTokenKind::PlusEq: return "+=";
    case GqlTokenKind::Slash: return "/";
    default: return "?";
  }
}

// One token per word: id:name, kw:NAME, int:5, float:1.5, str:text, punctuation as written; the
// closing EndOfInput is left out.
std::string token_form(std::string_view text) {
  const GqlTokenList list = lex_gql(text);
  std::string out;
  for (const GqlToken& t : list.tokens) {
    // Stopping here also makes blank or comment-only input come out as the empty string, which the
    // first rows of the table expect.
    if (t.kind == GqlTokenKind::EndOfInput) break;
    if (!out.empty()) out += ' ';
    switch (t.kind) {
      case GqlTokenKind::Identifier: out += fmt::format("id:{}", t.text); break;
      case GqlTokenKind::Keyword: out += fmt::format("kw:{}", gql_keyword_name(t.keyword)); break;
      case GqlTokenKind::Integer: out += fmt::format("int:{}", t.integer); break;
      case GqlTokenKind::Float: out += fmt::format("float:{}", t.number); break;
      case GqlTokenKind::String: out += fmt::format("str:{}", t.text); break;
      default: out += punct_text(t.kind); break;
    }
  }
  return out;
}

struct TokenCase {
  std::string_view text;
  std::string_view tokens;
};

// Before changing the number rules, note these rows: `1.e5` is an integer, a dot and the name e5,
// since a fraction needs a digit after the dot, and the same rule leaves both dots of `1..3` as
// tokens. `0x1F` splits into 0 and x1F. `1e400` gives infinity and `1e-400` gives 0 instead of an
// error.
TEST(GqlLexer, TokenSequences) {
  const TokenCase cases[] = {
      {"", ""},
      {"  \t\n // only a comment", ""},
      {"/* block */", ""},
      {"MATCH match MaTcH matches Matching _x1", "kw:MATCH kw:MATCH kw:MATCH id:matches id:Matching id:_x1"},
      {"n.age>=18", "id:n . id:age >= int:18"},
      {"a<>b a!=b", "id:a <> id:b id:a <> id:b"},
      {"(a)<-[r]-(b)", "( id:a ) <- [ id:r ] - ( id:b )"},
      {"x<-1", "id:x <- int:1"},
      {"a-->b --", "id:a - -> id:b - -"},
      {"<= < > >= += + / * | ; $ { } : ,", "<= < > >= += + / * | ; $ { } : ,"},
      {"9223372036854775807", "int:9223372036854775807"},
      {"007 0x1F 12abc", "int:7 int:0 id:x1F int:12 id:abc"},
      {"1.5 1e5 1E-5 2.5e+3", "float:1.5 float:100000 float:1e-05 float:2500"},
      {"1e400 1e-400", "float:inf float:0"},
      {"1.e5", "int:1 . id:e5"},
      {"1..3 1.", "int:1 . . int:3 int:1 ."},
      {"-5", "- int:5"},
      {"'it''s'", "str:it str:s"},
      {R"('say \"hi\"')", R"(str:say "hi")"},
      {R"("caf\u00e9" "\u00E9")", "str:caf\xc3\xa9 str:\xc3\xa9"},
      {R"('a\tb\\c\'d')", "str:a\tb\\c'd"},
      {"\"two\nlines\"", "str:two\nlines"},
      {"/**/name", "id:name"},
      {"/* a /* b */ c", "id:c"},
      {"a/b", "id:a / id:b"},
      {"count shortestPath any", "id:count id:shortestPath id:any"},
      {"\xc2\xa0x\xe3\x80\x80y", "id:x id:y"},  // no-break space and ideographic space
  };
  for (const TokenCase& c : cases) {
    EXPECT_EQ(token_form(c.text), c.tokens) << c.text;
  }
}

TEST(GqlLexer, EveryKeywordInAnyCase) {
  // Keywords are reached by casting 0 to 49, so the enumerators must run from 0 without gaps, and
  // a keyword added at the end is tested only once this bound grows with it.
  for (int k = 0; k < 50; ++k) {
    const auto kw = static_cast<GqlKeyword>(k);
    std::string lower(gql_keyword_name(kw));
    // Setting bit 0x20 lower-cases an ASCII letter, 'M' 0x4d to 'm' 0x6d. It would turn an
    // underscore into another character, so this relies on keyword names made of letters.
    for (char& ch : lower) ch = static_cast<char>(ch | 0x20);
    EXPECT_EQ(token_form(lower), fmt::format("kw:{}", gql_keyword_name(kw)));
  }
  // A keyword keeps no text; its span reaches the text as written.
  const GqlTokenList list = lex_gql("  oRdEr");
  EXPECT_EQ(list.tokens[0].span, (SourceSpan{2, 5, 1, 3}));
}

TEST(GqlLexer, PositionsCountCharactersAndLineFeeds) {
  {
    const GqlTokenList l = lex_gql("a\r\nb\tc");
    EXPECT_EQ(l.tokens[1].span, (SourceSpan{3, 1, 2, 1}));
    // The tab counts as one character, so c at byte 5 is in column 3, and the CR LF pair before b
    // ended a single line.
    EXPECT_EQ(l.tokens[2].span, (SourceSpan{5, 1, 2, 3}));
  }
  {
    // Two two-byte letters in a string, a blank, then a name: offset 7, column 6.
    const GqlTokenList l = lex_gql("'\xc3\xa9\xc3\xa9' x");
    // Both quotes belong to the token, so its length is 1 + 2 + 2 + 1 = 6 bytes.
    EXPECT_EQ(l.tokens[0].span, (SourceSpan{0, 6, 1, 1}));
    EXPECT_EQ(l.tokens[1].span, (SourceSpan{7, 1, 1, 6}));
  }
  {
    // A lone CR does not end a line; the end token sits after the last character.
    const GqlTokenList l = lex_gql("a\rb\n");
    EXPECT_EQ(l.tokens[1].span, (SourceSpan{2, 1, 1, 3}));
    EXPECT_EQ(l.tokens.back().kind, GqlTokenKind::EndOfInput);
    EXPECT_EQ(l.tokens.back().span, (SourceSpan{4, 0, 2, 1}));
  }
  // Empty text still yields the end token, so the list is not empty even here.
  EXPECT_EQ(lex_gql("").tokens.size(), 1u);
  EXPECT_EQ(lex_gql("  // c").tokens.back().span, (SourceSpan{6, 0, 1, 7}));
}

// The statement-kind test noted while lexing: a write keyword at bracket depth 0 before any
// RETURN at depth 0 and before the first ";".
TEST(GqlLexer, WriteBeforeReturn) {
  const std::pair<std::string_view, bool> cases[] = {
      {"MATCH (n) SET n.x = 1", true},
      {"match (n) detach delete n", true},
      {"WITH [1] AS x MERGE (n)", true},
      {"MATCH (n) RETURN n SET n.x = 1", false},
      {"MATCH (n) WHERE EXISTS { CREATE (m) } RETURN n", false},
      {"MATCH (n {k: [1]}) REMOVE n.k", true},
      {"MATCH (n)) CREATE (m)", true},  // a closing bracket never takes the depth below 0
      {"MATCH (n; CREATE (m)", false},  // a ";" at any depth ends the test
      {"MATCH (n) RETURN n; CREATE (m)", false},
      {"MATCH (n) WHERE n.s = 'SET' RETURN n /* DELETE */", false},
      {"CALL { MATCH (a) RETURN a } DELETE a", true},  // the RETURN inside the braces is at depth 1
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(lex_gql(text).write_before_return, expected) << text;
  }
}

struct LexErrorCase {
  std::string_view text;
  std::string_view message;
  SourceSpan span;
};

TEST(GqlLexer, ErrorsAndTheirSpans) {
  const LexErrorCase cases[] = {
      {"a!b", "expected '=' after '!'", {1, 1, 1, 2}},
      {"x 'abc", "unterminated string literal", {2, 4, 1, 3}},
      {"'ab\\", "unterminated string escape", {0, 4, 1, 1}},
      {"'\\x'", "unsupported string escape '\\x'", {2, 1, 1, 3}},
      {"'\\U0041'", "unsupported string escape '\\U'", {2, 1, 1, 3}},
      {"'\\/'", "unsupported string escape '\\/'", {2, 1, 1, 3}},
      {"'\\\xc3\xa9'", "unsupported string escape '\\\xc3\xa9'", {2, 2, 1, 3}},
      {"'\\u004", "incomplete unicode escape", {3, 0, 1, 4}},
      {"'\\u00g1'", "invalid unicode escape", {5, 1, 1, 6}},
      {"'\\u00'", "invalid unicode escape", {5, 1, 1, 6}},
      {"'\\uD83D\\uDE00'", "invalid unicode scalar value", {3, 0, 1, 4}},
      {"a /* open", "unterminated block comment", {2, 7, 1, 3}},
      {"1e", "expected exponent digits", {0, 2, 1, 1}},
      {"x 1e+", "expected exponent digits", {2, 3, 1, 3}},
      {"1else", "expected exponent digits", {0, 2, 1, 1}},
      {"9223372036854775808", "invalid integer literal '9223372036854775808'", {0, 19, 1, 1}},
      {"\n\xc3\xa9", "unexpected character '\xc3\xa9'", {1, 2, 2, 1}},
      {"#", "unexpected character '#'", {0, 1, 1, 1}},
      {"%", "unexpected character '%'", {0, 1, 1, 1}},
      {"^", "unexpected character '^'", {0, 1, 1, 1}},
      {"&", "unexpected character '&'", {0, 1, 1, 1}},
      {"?", "unexpected character '?'", {0, 1, 1, 1}},
      {"@", "unexpected character '@'", {0, 1, 1, 1}},
      {"`a`", "unexpected character '`'", {0, 1, 1, 1}},
      {"~", "unexpected character '~'", {0, 1, 1, 1}},
      // Text that is not UTF-8 is refused where the broken sequence starts, also in strings.
      {"ab \xff", "query text is not valid UTF-8", {3, 1, 1, 4}},
      {"'\xc3'", "query text is not valid UTF-8", {1, 1, 1, 2}},
      {"/* \xed\xa0\x80 */", "query text is not valid UTF-8", {3, 1, 1, 4}},
  };
  for (const LexErrorCase& c : cases) {
    try {
      lex_gql(c.text);
      // ADD_FAILURE records a failure without throwing an EngineError, so the remaining rows still
      // run.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineErrorKind::GqlParse) << c.text;
      EXPECT_EQ(e.message(), c.message) << c.text;
      // The span of an error is optional, and comparing it with a plain SourceSpan also fails when
      // the error carries none.
      EXPECT_EQ(e.span(), c.span) << c.text;
    }
  }
}

}  // namespace
}  // namespace quarvelle
