/*
 * Splits the text of a statement into tokens with spans in a single forward pass. Lexer::step
 * looks at one byte and hands over to a reader for punctuation, names, numbers, strings or
 * comments; the readers move offset, line and column together, and bad input ends the run with a
 * parse error. Names are looked up in a hashed keyword table, and brackets, semicolons and
 * keywords also feed the test behind write_before_return. Token texts are views into the input or
 * into strings pooled in the result, so the input must outlive the tokens. Token buffers are
 * reused from one statement to the next on the same thread.
 */
#include "gql/lexer.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/utf8.h"
#include "gql/ascii_fold.h"

namespace quarvelle {
namespace {

// The index of a word is the numeric value of its GqlKeyword: find casts the index to the enum,
// and gql_keyword_name casts back. The order must therefore match the enum. It is not strictly
// alphabetical (TRUE stands before THEN), so sorting the list would give words the wrong keyword.
constexpr std::array<std::string_view, 50> kKeywordNames = {
    "ALTER",    "AND",      "AS",     "ASC",       "BY",       "CALL",   "CASE",    "CONTAINS",
    "CONSTRAINT", "CREATE", "DELETE", "DESC",      "DETACH",   "DISTINCT", "DROP",  "ELSE",
    "END",      "ENDS",     "EXISTS", "FALSE",     "FOREACH",  "GRAPH",  "IN",      "INDEX",
    "IS",       "LIMIT",    "LOAD",   "MATCH",     "MERGE",    "NOT",    "NULL",    "OFFSET",
    "ON",       "OPTIONAL", "OR",     "ORDER",     "REMOVE",   "RETURN", "SET",     "SHOW",
    "SKIP",     "STARTS",   "TRUE",   "THEN",      "UNION",    "UNWIND", "USE",     "WHERE",
    "WHEN",     "WITH",
};

// Keywords found by a hash of the length and the folded first and last letters; a bucket holds
// the few keywords that share a hash, so a name costs one probe and at most a few comparisons.
class KeywordTable {
 public:
  KeywordTable() {
    // -1 marks a free slot. Slots are filled from the front, which lets find stop at the first
    // negative entry.
    for (auto& b : buckets_) b.fill(-1);
    for (size_t i = 0; i < kKeywordNames.size(); ++i) {
      std::string_view w = kKeywordNames[i];
      // A new keyword may land in a bucket that is already in use; no more than four words may
      // share one.
      auto& bucket = buckets_[hash(w.size(), fold(w.front()), fold(w.back()))];
      size_t slot = 0;
      while (bucket[slot] >= 0) ++slot;  // the table is sized so that no bucket overflows
      assert(slot < bucket.size());
      bucket[slot] = static_cast<int8_t>(i);
    }
  }

  bool find(std::string_view name, GqlKeyword& out) const {
    // The bounds are the lengths of the shortest and longest keywords, such as AS and CONSTRAINT,
    // and have to grow with the list. They also keep an empty name away from front() and back().
    if (name.size() < 2 || name.size() > 10) return false;
    const auto& bucket = buckets_[hash(name.size(), fold(name.front()), fold(name.back()))];
    for (int8_t k : bucket) {
      if (k < 0) return false;
      const std::string_view word = kKeywordNames[static_cast<size_t>(k)];
      // Words of different lengths can share a bucket, and the loop below reads both by the same
      // index, so the lengths must agree first.
      if (word.size() != name.size()) continue;
      size_t i = 0;
      while (i < name.size() && fold(name[i]) == fold(word[i])) ++i;
      if (i == name.size()) {
        out = static_cast<GqlKeyword>(k);
        return true;
      }
    }
    return false;
  }

 private:
  static size_t hash(size_t len, char first, char last) {
    // For AS this gives 2 * 37 + 97 * 7 + 115 * 3 = 1098, and 1098 & 255 is bucket 74. Both
    // letters must be folded by the caller, so that `as` and `AS` meet in one bucket.
    return (len * 37 + static_cast<unsigned char>(first) * 7 + static_cast<unsigned char>(last) * 3) & 255;
  }
  // Entries are keyword indexes in a signed byte, which leaves room for indexes up to 127.
  std::array<std::array<int8_t, 4>, 256> buckets_;
};

const KeywordTable& keyword_table() {
  // Built on first use; C++ makes this initialization thread-safe, and afterwards the table is
  // only read, so threads can share it.
  static const KeywordTable table;
  return table;
}

bool find_keyword(std::string_view name, GqlKeyword& out) { return keyword_table().find(name, out); }

// Setting bit 0x20 turns A-Z into a-z and moves no other byte into that range: '@' becomes 0x60,
// just below 'a', and '[' becomes 0x7B, just above 'z'. Bytes from 0x80 up stay above it.
bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// The line feed is left out on purpose: a run of blanks only adds columns, while a line feed has
// to reset them.
bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool is_name_char(unsigned char c) { return is_ascii_letter(c) || is_digit(c) || c == '_'; }
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  const unsigned char l = c | 0x20;
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

class Lexer {
 public:
  // Good for one text: run moves the result out of the lexer, and the position is never reset.
  explicit Lexer(std::string_view text) : text_(text) {}

  GqlTokenList run() {
    // Every token takes at least one byte, so this reservation never exceeds what the text fills.
    out_.tokens.clear();
    out_.tokens.reserve(text_.size() / 3 + 1);
    while (pos_ < text_.size()) step();
    // A zero-length token after the last byte closes the list, so even an empty text yields one
    // token.
    GqlToken eoi;
    eoi.kind = GqlTokenKind::EndOfInput;
    eoi.span = here(0);
    eoi.span.offset = text_.size();
    out_.tokens.push_back(eoi);
    return std::move(out_);
  }

 private:
  // A token's start, taken before reading. A string or comment may cross lines, and its span has
  // to name the line and column where it began.
  struct Mark {
    size_t pos;
    uint32_t line;
    uint32_t column;
  };

  Mark mark() const { return {pos_, line_, column_}; }
  // Offsets and lengths count bytes, while columns count characters: a two-byte letter in a string
  // adds 2 to the offset and 1 to the column.
  SourceSpan here(uint64_t length) const { return SourceSpan{pos_, length, line_, column_}; }
  SourceSpan from(const Mark& m) const { return SourceSpan{m.pos, pos_ - m.pos, m.line, m.column}; }
  SourceSpan at(const Mark& m, uint64_t length) const {
    return SourceSpan{m.pos, length, m.line, m.column};
  }

  // Being noreturn, it lets callers end a branch with fail and no return value.
  [[noreturn]] void fail(std::string message, SourceSpan span) const {
    throw EngineError::gql_parse(std::move(message), span);
  }

  // The character at the position: its code point and byte width. Text that is not UTF-8 is
  // refused here, so no later stage sees a broken sequence and no read runs past the end.
  Utf8Scalar decode() const {
    const auto b = static_cast<unsigned char>(text_[pos_]);
    // ASCII needs no decoder call. The caller must make sure that the position is inside the text.
    if (b < 0x80) return Utf8Scalar{b, 1, true, false};
    Utf8Scalar s = utf8_decode_at(text_, pos_);
    if (!s.valid) fail("query text is not valid UTF-8", here(1));
    return s;
  }

  // Moves past the character at the position; a line feed starts a new line.
  void advance_char() {
    if (pos_ >= text_.size()) return;
    const auto b = static_cast<unsigned char>(text_[pos_]);
    // A carriage return counts as an ordinary column, so "\r\n" starts one new line, not two.
    if (b == '\n') {
      ++pos_;
      ++line_;
      column_ = 1;
      return;
    }
    pos_ += b < 0x80 ? 1 : decode().width;
    ++column_;
  }

  // The byte after the character at the position (every use compares it with ASCII), or 0.
  unsigned char peek_second_char() const {
    return pos_ + 1 < text_.size() ? static_cast<unsigned char>(text_[pos_ + 1]) : 0;
  }

  // Tokens are built in place at the end of the list.
  GqlToken& push(GqlTokenKind kind, const Mark& m) {
    // The reference holds only until the next token is added, since the vector may then move its
    // elements.
    GqlToken& t = out_.tokens.emplace_back();
    t.kind = kind;
    // The span ends at the current position, so callers must have moved past the token before
    // pushing it.
    t.span = from(m);
    return t;
  }

  void punct(GqlTokenKind kind, size_t width) {
    const Mark m = mark();
    // Punctuation is ASCII, so its width in bytes is also its width in columns.
    pos_ += width;
    column_ += static_cast<uint32_t>(width);
    push(kind, m);
    note_punct(kind);
  }

  // The test of GqlTokenList::write_before_return, fed with every bracket, ";" and keyword. Each
  // call site passes a constant kind, so only the bracket and ";" sites keep any code.
  void note_punct(GqlTokenKind kind) {
    if (decided_) return;
    switch (kind) {
      case GqlTokenKind::LParen:
      case GqlTokenKind::LBracket:
      case GqlTokenKind::LBrace:
        ++depth_;
        break;
      case GqlTokenKind::RParen:
      case GqlTokenKind::RBracket:
      case GqlTokenKind::RBrace:
        // A stray closing bracket leaves the depth at 0. The counter is unsigned, and wrapping
        // round would make every later keyword look nested.
        if (depth_ > 0) --depth_;
        break;
      case GqlTokenKind::Semicolon:
        // A semicolon settles the answer at any depth, without setting the flag.
        decided_ = true;
        break;
      default:
        break;
    }
  }
  void note_keyword(GqlKeyword keyword) {
    // Only keywords outside all brackets count, so the RETURN inside `CALL { ... }` decides
    // nothing. In `MATCH (n) SET n.x = 1 RETURN n`, SET comes first and sets the flag; in `MATCH
    // (n) RETURN n`, RETURN settles it unset.
    if (decided_ || depth_ != 0) return;
    switch (keyword) {
      case GqlKeyword::Return:
        decided_ = true;
        break;
      case GqlKeyword::Create:
      case GqlKeyword::Delete:
      case GqlKeyword::Detach:
      case GqlKeyword::Merge:
      case GqlKeyword::Remove:
      case GqlKeyword::Set:
        decided_ = true;
        out_.write_before_return = true;
        break;
      default:
        break;
    }
  }

  // Each call consumes at least one byte or throws, which is what ends the loop in run. It adds
  // one token at most; blanks and comments add none.
  void step() {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    switch (c) {
      case ' ': case '\t': case '\r': case '\v': case '\f': {
        // A run of blanks on one line: one byte and one column each.
        size_t end = pos_ + 1;
        while (end < text_.size() && is_blank(static_cast<unsigned char>(text_[end]))) ++end;
        column_ += static_cast<uint32_t>(end - pos_);
        pos_ = end;
        return;
      }
      case '\n':
        advance_char();
        return;
      case '(': return punct(GqlTokenKind::LParen, 1);
      case ')': return punct(GqlTokenKind::RParen, 1);
      case '[': return punct(GqlTokenKind::LBracket, 1);
      case ']': return punct(GqlTokenKind::RBracket, 1);
      case '{': return punct(GqlTokenKind::LBrace, 1);
      case '}': return punct(GqlTokenKind::RBrace, 1);
      case ':': return punct(GqlTokenKind::Colon, 1);
      case ',': return punct(GqlTokenKind::Comma, 1);
      case '.': return punct(GqlTokenKind::Dot, 1);
      case '$': return punct(GqlTokenKind::Dollar, 1);
      case ';': return punct(GqlTokenKind::Semicolon, 1);
      case '=': return punct(GqlTokenKind::Eq, 1);
      case '*': return punct(GqlTokenKind::Star, 1);
      case '|': return punct(GqlTokenKind::Pipe, 1);
      case '/': {
        const unsigned char n = peek_second_char();
        if (n == '/') return line_comment();
        if (n == '*') return block_comment();
        return punct(GqlTokenKind::Slash, 1);
      }
      // The longest form wins: `a<-1` gives a name, ArrowLeft and 1, not a less-than sign and a
      // minus.
      case '<': {
        const unsigned char n = peek_second_char();
        if (n == '-') return punct(GqlTokenKind::ArrowLeft, 2);
        if (n == '=') return punct(GqlTokenKind::LtEq, 2);
        if (n == '>') return punct(GqlTokenKind::NotEq, 2);
        return punct(GqlTokenKind::Lt, 1);
      }
      case '>':
        if (peek_second_char() == '=') return punct(GqlTokenKind::GtEq, 2);
        return punct(GqlTokenKind::Gt, 1);
      // A sign is never part of a number here: `-5` becomes Minus and the integer 5. Likewise `--`
      // becomes two Minus tokens.
      case '-':
        if (peek_second_char() == '>') return punct(GqlTokenKind::ArrowRight, 2);
        return punct(GqlTokenKind::Minus, 1);
      case '+':
        if (peek_second_char() == '=') return punct(GqlTokenKind::PlusEq, 2);
        return punct(GqlTokenKind::Plus, 1);
      case '!':
        if (peek_second_char() == '=') return punct(GqlTokenKind::NotEq, 2);
        fail("expected '=' after '!'", here(1));
      case '"': case '\'':
        return string_literal();
      default:
        break;
    }
    if (is_ascii_letter(c) || c == '_') return name();
    if (is_digit(c)) return number();
    // Left over are ASCII characters that start no token and everything beyond ASCII. Unicode
    // spaces are skipped as one column each; a letter such as 'é' outside a string or comment is
    // refused.
    const Utf8Scalar s = decode();
    if (is_unicode_space(s.code_point)) {
      advance_char();
      return;
    }
    fail(fmt::format("unexpected character '{}'", text_.substr(pos_, s.width)), here(s.width));
  }

  void line_comment() {
    while (pos_ < text_.size()) {
      // Noted before moving on, because the line feed is consumed along with the comment. Input
      // that ends inside the comment closes it without an error.
      const bool lf = text_[pos_] == '\n';
      advance_char();
      if (lf) return;
    }
  }

  void block_comment() {
    const Mark m = mark();
    advance_char();
    advance_char();
    while (pos_ < text_.size()) {
      if (text_[pos_] == '*' && peek_second_char() == '/') {
        advance_char();
        advance_char();
        return;
      }
      advance_char();
    }
    fail("unterminated block comment", from(m));
  }

  void name() {
    const Mark m = mark();
    size_t end = pos_;
    while (end < text_.size() && is_name_char(static_cast<unsigned char>(text_[end]))) ++end;
    column_ += static_cast<uint32_t>(end - pos_);
    pos_ = end;
    // Pushed as an identifier first, so that the lookup can write the keyword straight into the
    // token.
    GqlToken& t = push(GqlTokenKind::Identifier, m);
    const std::string_view word = text_.substr(m.pos, end - m.pos);
    // The whole run of name characters is compared, so ORDERS is an identifier and not ORDER
    // followed by S. Only identifiers get a text; how a keyword was typed can be found through its
    // span.
    if (find_keyword(word, t.keyword)) {
      t.kind = GqlTokenKind::Keyword;
      note_keyword(t.keyword);
    } else {
      t.text = word;
    }
  }

  void skip_digits() {
    size_t end = pos_;
    while (end < text_.size() && is_digit(static_cast<unsigned char>(text_[end]))) ++end;
    column_ += static_cast<uint32_t>(end - pos_);
    pos_ = end;
  }

  void number() {
    const Mark m = mark();
    skip_digits();
    bool is_float = false;
    // A dot belongs to the number only when a digit follows. `1..3` therefore gives 1, Dot, Dot,
    // 3, and `1.x` gives 1, Dot and a name.
    if (pos_ < text_.size() && text_[pos_] == '.' && is_digit(peek_second_char())) {
      is_float = true;
      advance_char();
      skip_digits();
    }
    // An `e` right after the digits always starts an exponent, so `3end` is an error and not 3
    // followed by END.
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      advance_char();
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) advance_char();
      if (pos_ >= text_.size() || !is_digit(static_cast<unsigned char>(text_[pos_]))) {
        fail("expected exponent digits", from(m));
      }
      skip_digits();
    }
    const std::string_view lit = text_.substr(m.pos, pos_ - m.pos);
    const SourceSpan span = from(m);
    if (is_float) {
      const double value = to_float(lit, span);
      push(GqlTokenKind::Float, m).number = value;
    } else if (lit.size() <= 18) {
      // Up to 18 digits always fit in 63 bits.
      int64_t value = 0;
      for (const char c : lit) value = value * 10 + (c - '0');
      push(GqlTokenKind::Integer, m).integer = value;
    } else {
      int64_t value = 0;
      // Length alone does not decide here: 9223372036854775807 and a small number with many
      // leading zeros are both accepted, while 9223372036854775808 is out of range and fails.
      const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), value);
      if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) {
        fail(fmt::format("invalid integer literal '{}'", lit), span);
      }
      push(GqlTokenKind::Integer, m).integer = value;
    }
  }

  // Correctly rounded; beyond the range of a double the value is infinity, below it zero.
  double to_float(std::string_view lit, const SourceSpan& span) const {
    double value = 0;
    const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), value);
    if (r.ptr != lit.data() + lit.size() && r.ec == std::errc()) {
      fail(fmt::format("invalid float literal '{}'", lit), span);
    }
    if (r.ec == std::errc()) return value;
    // On a range error from_chars leaves `value` unchanged, so 0 there says nothing about which
    // way the number went; the scan below finds out.
    if (r.ec != std::errc::result_out_of_range) {
      fail(fmt::format("invalid float literal '{}'", lit), span);
    }
    // Out of range: the decimal exponent of the leading significant digit tells overflow from
    // underflow.
    int64_t lead = 0;  // exponent of the first non-zero digit, as a power of ten
    bool seen = false;
    int64_t int_digits = 0;
    size_t i = 0;
    for (; i < lit.size() && is_digit(static_cast<unsigned char>(lit[i])); ++i) {
      if (!seen && lit[i] != '0') {
        seen = true;
        int_digits = 0;
      }
      if (seen) ++int_digits;
    }
    // Counting starts at the first non-zero digit: 00123.0 has three such digits, so its leading
    // digit stands for 10^2 and lead is 2.
    if (seen) lead = int_digits - 1;
    if (i < lit.size() && lit[i] == '.') {
      ++i;
      int64_t frac_pos = 0;
      for (; i < lit.size() && is_digit(static_cast<unsigned char>(lit[i])); ++i) {
        ++frac_pos;
        // Used only when the integer part was all zeros: in 0.00012 the first non-zero digit is
        // the fourth after the dot, so lead is -4.
        if (!seen && lit[i] != '0') {
          seen = true;
          lead = -frac_pos;
        }
      }
    }
    if (!seen) return 0.0;
    int64_t exp = 0;
    bool neg = false;
    if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
      ++i;
      if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
      for (; i < lit.size(); ++i) {
        // Further digits are dropped once the exponent reaches 10^9. It stays below 10^10, so even
        // a very long exponent cannot overflow the sum below.
        if (exp < 1'000'000'000) exp = exp * 10 + (lit[i] - '0');
      }
    }
    // 123e400 gives 2 + 400 = 402 and becomes infinity; 0.001e-400 gives -3 - 400 = -403 and
    // becomes zero. The sign is enough, because only numbers far from 1 get this far.
    const int64_t total = lead + (neg ? -exp : exp);
    return total > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }

  // Without escapes the token's text is a view into the input and nothing is copied. With escapes,
  // plain stretches and decoded characters are appended in turn: for `'a\tb'` that is "a", a tab,
  // then "b". A raw line feed is allowed, and advance_char counts the line.
  void string_literal() {
    const Mark open = mark();
    const char quote = text_[pos_];
    advance_char();
    const size_t body = pos_;
    std::string* decoded = nullptr;  // set at the first escape
    size_t run = body;                // start of the bytes not yet copied into `decoded`
    while (true) {
      if (pos_ >= text_.size()) fail("unterminated string literal", from(open));
      const char c = text_[pos_];
      if (c == quote) break;
      if (c != '\\') {
        advance_char();
        continue;
      }
      if (decoded == nullptr) decoded = &out_.pool.emplace_back();
      // The plain bytes before the backslash must go in before the escape's own character, or the
      // order would change.
      decoded->append(text_.substr(run, pos_ - run));
      advance_char();
      if (pos_ >= text_.size()) fail("unterminated string escape", from(open));
      const char e = text_[pos_];
      switch (e) {
        case '"': decoded->push_back('"'); break;
        case '\'': decoded->push_back('\''); break;
        case '\\': decoded->push_back('\\'); break;
        case 'b': decoded->push_back('\b'); break;
        case 'f': decoded->push_back('\f'); break;
        case 'n': decoded->push_back('\n'); break;
        case 'r': decoded->push_back('\r'); break;
        case 't': decoded->push_back('\t'); break;
        case 'u': unicode_escape(*decoded); break;
        default: {
          // Decoding gives the character's full width, so the message never shows part of a
          // multi-byte character.
          const Utf8Scalar s = decode();
          fail(fmt::format("unsupported string escape '\\{}'", text_.substr(pos_, s.width)),
               here(s.width));
        }
      }
      // unicode_escape has already moved past its digits; the other escapes still stand on their
      // letter.
      if (e != 'u') advance_char();
      run = pos_;
    }
    GqlToken t;
    t.kind = GqlTokenKind::String;
    if (decoded == nullptr) {
      t.text = text_.substr(body, pos_ - body);
    } else {
      decoded->append(text_.substr(run, pos_ - run));
      // The view is taken after the last append, since an append may move the string's bytes. From
      // here on the pooled string must neither change nor move while the token is in use.
      t.text = *decoded;
    }
    advance_char();  // the closing quote
    // The span covers both quotes, while the text leaves them out.
    t.span = from(open);
    out_.tokens.push_back(t);
  }

  // At the "u" of a \u escape: reads the four hexadecimal digits and leaves the position after them.
  void unicode_escape(std::string& out) {
    advance_char();
    const Mark after_u = mark();
    uint32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) fail("incomplete unicode escape", at(after_u, 0));
      const int v = hex_value(static_cast<unsigned char>(text_[pos_]));
      if (v < 0) fail("invalid unicode escape", here(decode().width));
      cp = cp * 16 + static_cast<uint32_t>(v);
      advance_char();
    }
    // Surrogates are refused one by one, so a pair of escapes is not joined. Four digits reach no
    // further than U+FFFF; characters above that have to stand in the string directly.
    if (cp >= 0xD800 && cp <= 0xDFFF) fail("invalid unicode scalar value", at(after_u, 0));
    utf8_append(out, static_cast<char32_t>(cp));
  }

  std::string_view text_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
  uint32_t column_ = 1;
  GqlTokenList out_;
  uint64_t depth_ = 0;     // bracket depth, for write_before_return
  bool decided_ = false;   // write_before_return is final
};

// The token buffer kept for this thread's next statement; buffers above the bound go back to
// the allocator.
constexpr size_t kMaxSpareTokenBytes = 16u << 20;
thread_local std::vector<GqlToken> spare_tokens;

}  // namespace

// The swap takes over the spare buffer and leaves the spare empty, so a second list alive on the
// same thread starts without one.
GqlTokenList::GqlTokenList() { tokens.swap(spare_tokens); }

GqlTokenList::~GqlTokenList() {
  // The larger buffer is kept, up to 16 MiB. The swap hands the smaller one to this list, which
  // frees it. The spare belongs to the thread that destroys the list.
  if (tokens.capacity() > spare_tokens.capacity() &&
      tokens.capacity() * sizeof(GqlToken) <= kMaxSpareTokenBytes) {
    // Emptied first, so the spare carries capacity and no tokens with views into an old text.
    tokens.clear();
    tokens.swap(spare_tokens);
  }
}

std::string_view gql_keyword_name(GqlKeyword keyword) {
  // The index is not checked, so `keyword` must be one of the listed values. The result is the
  // upper-case spelling, however the word was typed.
  return kKeywordNames[static_cast<size_t>(keyword)];
}

GqlTokenList lex_gql(std::string_view text) { return Lexer(text).run(); }

}  // namespace quarvelle
