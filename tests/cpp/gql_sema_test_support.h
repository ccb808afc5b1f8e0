// Shared by the GQL semantic-analysis tests: expected refusals written as the error kind, code,
// message and the stretch of query text the error must point at.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "core/engine_error.h"

namespace quarvelle::test_support {

struct SemaRefusal {
  std::string name;
  std::string text;
  EngineErrorKind kind;
  std::optional<GqlSemanticCode> code;  // GqlSemantic only
  std::string subject;                  // GqlUnsupported feature or GqlParameter name
  std::string message;
  std::string at;  // the text the span covers; empty: no span expected
  int nth = 0;     // which occurrence of `at`
};

inline void PrintTo(const SemaRefusal& c, std::ostream* os) { *os << c.text; }

inline std::string sema_case_name(const std::string& name) {
  std::string out;
  for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

// Runs `run` and checks that it throws the refusal `c` describes.
inline void expect_refusal(const SemaRefusal& c, const std::function<void()>& run) {
  try {
    run();
    ADD_FAILURE() << "accepted: " << c.text;
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), c.kind) << e.display();
    EXPECT_EQ(e.message(), c.message) << e.display();
    if (c.code) {
      EXPECT_EQ(e.semantic_code(), c.code) << e.display();
    }
    if (!c.subject.empty()) {
      EXPECT_EQ(e.subject(), c.subject) << e.display();
    }
    if (c.at.empty()) {
      EXPECT_FALSE(e.span().has_value()) << e.display();
      return;
    }
    size_t offset = c.text.find(c.at);
    for (int i = 0; i < c.nth && offset != std::string::npos; ++i) offset = c.text.find(c.at, offset + 1);
    ASSERT_NE(offset, std::string::npos) << "bad test: '" << c.at << "' not in the text";
    ASSERT_TRUE(e.span().has_value()) << e.display();
    EXPECT_EQ(*e.span(), SourceSpan::locate(c.text, offset, c.at.size()))
        << e.display() << " (span at " << e.span()->offset << "+" << e.span()->length << ")";
  }
}

}  // namespace quarvelle::test_support
