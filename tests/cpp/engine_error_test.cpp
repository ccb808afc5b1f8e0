/*
 * Pins the exact text that errors and index targets render to, and the line and column computed
 * for source positions. Errors are built through the EngineError factories, and their display,
 * debug and appended forms are compared with literal strings, so any change of wording, quoting or
 * punctuation fails here. Position cases pass byte offsets to SourceSpan::locate and compare the
 * resulting span. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/engine_error.h"
#include "core/index_decl.h"
#include "core/text_form.h"

namespace quarvelle {
namespace {

struct DisplayCase {
  EngineError error;
  const char* display;
};

TEST(EngineError, DisplayTexts) {
  const SourceSpan span{10, 3, 2, 7};
  const DisplayCase cases[] = {
      {EngineError::corrupt_record("u64 read at offset 8 exceeds data length 4"),
       "corrupt record: u64 read at offset 8 exceeds data length 4"},
      {EngineError::corrupt_wal("m"), "corrupt WAL: m"},
      {EngineError::serialization("m"), "serialization error: m"},
      {EngineError::manifest("manifest missing"), "manifest error: manifest missing"},
      {EngineError::database_not_found("/x"), "database not found: /x"},
      {EngineError::database_closed(), "database is closed"},
      {EngineError::txn_conflict("node 3 changed after transaction begin"),
       "transaction conflict: node 3 changed after transaction begin"},
      {EngineError::txn_closed(), "transaction is closed"},
      {EngineError::invalid_operation("graph row 5 exceeded configured cap 4"),
       "invalid operation: graph row 5 exceeded configured cap 4"},
      {EngineError::invalid_cursor("bad"), "invalid cursor: bad"},
      {EngineError::compaction_cancelled(), "compaction cancelled by callback"},
      {EngineError::wal_sync_failed("disk"), "WAL sync failed: disk"},
      {EngineError::gql_parse("unexpected token", span),
       "GQL parse error at line 2, column 7: unexpected token"},
      {EngineError::gql_unsupported("OPTIONAL CALL", "not supported", span),
       "unsupported GQL feature 'OPTIONAL CALL' at line 2, column 7: not supported"},
      {EngineError::gql_semantic(GqlSemanticCode::FullScanNotAllowed, "needs an anchor", span),
       "GQL semantic error FullScanNotAllowed at line 2, column 7: needs an anchor"},
      {EngineError::gql_parameter("limit", "integer", "missing", span),
       "GQL parameter error for $limit at line 2, column 7 (expected integer): missing"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.error.what(), c.display);
    // Starting with a bracket proves that the formatter appends: one that overwrote the sink would
    // lose it.
    std::string sink = "[";
    fmt_engine_error(sink, c.error);
    EXPECT_EQ(sink, std::string("[") + c.display);
  }
}

TEST(EngineError, IoErrorCarriesOsCodeAndNestsInComposites) {
  EngineError e = EngineError::io_from_errno(ENOENT);
  EXPECT_EQ(e.kind(), EngineErrorKind::IoError);
  // The number is the errno value and the words are the system's own description, so this literal
  // holds where ENOENT is 2.
  EXPECT_STREQ(e.what(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(e.io_detail()->kind, IoErrorKind::NotFound);
  // An error nested as a format argument brings its whole display text along, including its own
  // "I/O error: " prefix.
  EXPECT_EQ(fmt::format("WAL sync error ({}/{}): {}", 1, 5, e),
            "WAL sync error (1/5): I/O error: No such file or directory (os error 2)");
  // Without an OS code the "(os error N)" suffix is left out altogether.
  EngineError plain = EngineError::io_error({IoErrorKind::UnexpectedEof, std::nullopt, "short read"});
  EXPECT_STREQ(plain.what(), "I/O error: short read");
}

TEST(EngineError, DebugTexts) {
  EXPECT_EQ(EngineError::database_closed().debug(), "DatabaseClosed");
  // Debug output quotes the message and escapes the quotes inside it, unlike the display text,
  // which inserts it raw.
  EXPECT_EQ(EngineError::corrupt_record("a \"b\"").debug(), "CorruptRecord(\"a \\\"b\\\"\")");
  EXPECT_EQ(EngineError::invalid_cursor("x").debug(), "InvalidCursor { message: \"x\" }");
  EXPECT_EQ(EngineError::gql_semantic(GqlSemanticCode::UnknownVariable, "m", {0, 1, 1, 1}).debug(),
            "GqlSemantic { code: UnknownVariable, message: \"m\", span: SourceSpan { offset: 0, "
            "length: 1, line: 1, column: 1 } }");
}

TEST(SourceSpan, CountsCharactersAndLineFeedsOnly) {
  // Byte offsets: MATCH is 0 to 4, the carriage return 5, the line feed 6, "(" 7, é 8 and 9, ")"
  // 10 and x 11.
  const std::string text = "MATCH\r\n(é)x";
  EXPECT_EQ(SourceSpan::locate(text, 0, 5), (SourceSpan{0, 5, 1, 1}));
  // The carriage return is one column of line 1; the second line starts after the line feed.
  EXPECT_EQ(SourceSpan::locate(text, 5, 1), (SourceSpan{5, 1, 1, 6}));
  EXPECT_EQ(SourceSpan::locate(text, 7, 1), (SourceSpan{7, 1, 2, 1}));
  // é is two bytes and one column.
  EXPECT_EQ(SourceSpan::locate(text, 8, 2).column, 2u);
  // Counting bytes from the line start at 7 would give column 5; é counts once, so x is at column
  // 4.
  EXPECT_EQ(SourceSpan::locate(text, 11, 1), (SourceSpan{11, 1, 2, 4}));
}

}  // namespace
}  // namespace quarvelle

namespace quarvelle {
namespace {

TEST(TextForms, IndexTargetAndMagic) {
  std::string out;
  append_index_target(out, {SecondaryIndexTarget::Entity::EdgeProperty, 3, "since"});
  EXPECT_EQ(out, "EdgeProperty { label_id: 3, prop_key: \"since\" }");
  out.clear();
  const uint8_t magic[] = {'Q', 'R', 'V', 'L'};
  append_byte_list(out, magic);
  EXPECT_EQ(out, "[81, 82, 86, 76]");
}

}  // namespace
}  // namespace quarvelle
