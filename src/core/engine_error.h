// The one error type of the engine. Every fallible engine operation throws an EngineError; its
// display text (what()) is the whole message a user sees, and callers tell errors apart only by
// kind(). No numeric error code exists anywhere outside this process.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quarvelle {

// Position of a GQL error. Line and column count characters (Unicode scalar values) from 1; only
// a line feed starts a new line.
struct SourceSpan {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t line = 1;
  uint32_t column = 1;

  // The span of `length` bytes at byte `offset` of `text`, with its line and column counted.
  static SourceSpan locate(std::string_view text, uint64_t offset, uint64_t length);

  bool operator==(const SourceSpan&) const = default;
};

enum class GqlSemanticCode : uint8_t {
  DuplicateAlias,
  UnknownVariable,
  InvalidParameter,
  ParameterTypeMismatch,
  InvalidReturnExpression,
  InvalidPropertyAccess,
  DynamicLabelNotSupported,
  DynamicRelationshipTypeNotSupported,
  FullScanNotAllowed,
  ReadOnlyViolation,
};
std::string_view gql_semantic_code_name(GqlSemanticCode code);

// The platform error carried by IoError. Its description is the system's message followed by
// " (os error N)" for an operating-system error, or a plain message for other I/O failures.
enum class IoErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  Interrupted,
  StorageFull,
  Other,
};
std::string_view io_error_kind_name(IoErrorKind kind);

struct IoErrorDetail {
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<int> os_code;
  std::string message;

  static IoErrorDetail from_errno(int errno_value);
  std::string description() const;
};

enum class EngineErrorKind : uint8_t {
  IoError,
  CorruptRecord,
  CorruptWal,
  SerializationError,
  ManifestError,
  DatabaseNotFound,
  DatabaseClosed,
  TxnConflict,
  TxnClosed,
  InvalidOperation,
  InvalidCursor,
  CompactionCancelled,
  WalSyncFailed,
  GqlParse,
  GqlUnsupported,
  GqlSemantic,
  GqlParameter,
};
std::string_view engine_error_kind_name(EngineErrorKind kind);

class EngineError : public std::exception {
 public:
  static EngineError io_error(IoErrorDetail detail);
  static EngineError io_from_errno(int errno_value);
  static EngineError corrupt_record(std::string message);
  static EngineError corrupt_wal(std::string message);
  static EngineError serialization(std::string message);
  static EngineError manifest(std::string message);
  static EngineError database_not_found(std::string message);
  static EngineError database_closed();
  static EngineError txn_conflict(std::string message);
  static EngineError txn_closed();
  static EngineError invalid_operation(std::string message);
  static EngineError invalid_cursor(std::string message);
  static EngineError compaction_cancelled();
  static EngineError wal_sync_failed(std::string message);
  static EngineError gql_parse(std::string message, SourceSpan span);
  static EngineError gql_unsupported(std::string feature, std::string message, SourceSpan span);
  static EngineError gql_semantic(GqlSemanticCode code, std::string message, SourceSpan span);
  // `name` is the parameter name without its leading "$".
  static EngineError gql_parameter(std::string name, std::string expected, std::string message,
                                   SourceSpan span);

  EngineErrorKind kind() const { return kind_; }
  // The payload message; empty for the variants without one. For IoError, the I/O description.
  const std::string& message() const { return message_; }
  const std::optional<IoErrorDetail>& io_detail() const { return io_; }
  const std::optional<SourceSpan>& span() const { return span_; }
  // GqlUnsupported: the feature. GqlParameter: the parameter name.
  const std::string& subject() const { return subject_; }
  // GqlParameter: what was expected.
  const std::string& expected() const { return expected_; }
  std::optional<GqlSemanticCode> semantic_code() const { return code_; }

  // The display text, fixed per variant.
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const { return display_; }
  // The structural (debug) text, used only inside internal-consistency failure messages.
  std::string debug() const;

 private:
  EngineError(EngineErrorKind kind, std::string message);
  void render();

  EngineErrorKind kind_;
  std::string message_;
  std::optional<IoErrorDetail> io_;
  std::optional<SourceSpan> span_;
  std::string subject_;
  std::string expected_;
  std::optional<GqlSemanticCode> code_;
  std::string display_;
};

// Text sinks: append the display or debug text of `error` to `out`.
void fmt_engine_error(std::string& out, const EngineError& error);
void fmt_engine_error_debug(std::string& out, const EngineError& error);

}  // namespace quarvelle

// fmt::format("...: {}", error) embeds the display text, as composite messages do.
template <>
struct fmt::formatter<quarvelle::EngineError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quarvelle::EngineError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
