/*
 * Builds the engine's error values and the texts made from them. A factory creates the object
 * through the private constructor, fills the fields its kind uses and calls render() last, which
 * fixes the text that what() returns; debug() builds its structural text anew on each call.
 * IoErrorDetail turns an errno into a kind and a message, and SourceSpan::locate turns a byte
 * offset into a line and column. The name functions supply the words for enumerators in these
 * texts, so renaming one changes what the errors say.
 */
#include "core/engine_error.h"

#include <cerrno>
#include <cstring>

#include "core/text_form.h"

namespace quarvelle {

SourceSpan SourceSpan::locate(std::string_view text, uint64_t offset, uint64_t length) {
  SourceSpan span;
  span.offset = offset;
  span.length = length;
  // An offset past the end is kept in the span as given but counted as the end of the text, which
  // puts line and column just after the last character.
  const size_t end = offset < text.size() ? static_cast<size_t>(offset) : text.size();
  for (size_t i = 0; i < end; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // A carriage return falls to the branch below and takes a column, so CRLF text still counts
    // one new line per line break.
    if (byte == '\n') {
      span.line += 1;
      span.column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      // Each character advances the column once, at its leading byte.
      span.column += 1;
    }
  }
  return span;
}

// The switch has no default label, so a compiler's switch warning can point out an enumerator
// added without a name.
std::string_view gql_semantic_code_name(GqlSemanticCode code) {
  switch (code) {
    case GqlSemanticCode::DuplicateAlias: return "DuplicateAlias";
    case GqlSemanticCode::UnknownVariable: return "UnknownVariable";
    case GqlSemanticCode::InvalidParameter: return "InvalidParameter";
    case GqlSemanticCode::ParameterTypeMismatch: return "ParameterTypeMismatch";
    case GqlSemanticCode::InvalidReturnExpression: return "InvalidReturnExpression";
    case GqlSemanticCode::InvalidPropertyAccess: return "InvalidPropertyAccess";
    case GqlSemanticCode::DynamicLabelNotSupported: return "DynamicLabelNotSupported";
    case GqlSemanticCode::DynamicRelationshipTypeNotSupported:
      return "DynamicRelationshipTypeNotSupported";
    case GqlSemanticCode::FullScanNotAllowed: return "FullScanNotAllowed";
    case GqlSemanticCode::ReadOnlyViolation: return "ReadOnlyViolation";
  }
  // Reached only by a value outside the enumerators, such as one cast from a raw number.
  return "Unknown";
}

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::Other: return "Other";
  }
  // An out-of-range value reads the same as a real Other here, while the two sibling functions
  // answer Unknown.
  return "Other";
}

// InvalidData, UnexpectedEof and WriteZero do not come from any errno here; a detail of those
// kinds has to be filled in directly. On Linux, ENOENT becomes NotFound with os_code 2 and is
// described as "No such file or directory (os error 2)".
IoErrorDetail IoErrorDetail::from_errno(int errno_value) {
  IoErrorDetail d;
  d.os_code = errno_value;
  d.message = std::strerror(errno_value);
  switch (errno_value) {
    case ENOENT: d.kind = IoErrorKind::NotFound; break;
    // EACCES and EPERM share one kind, as do ENOSPC and EDQUOT below; os_code still tells them
    // apart.
    case EACCES:
    case EPERM: d.kind = IoErrorKind::PermissionDenied; break;
    case EEXIST: d.kind = IoErrorKind::AlreadyExists; break;
    case EINVAL: d.kind = IoErrorKind::InvalidInput; break;
    case EINTR: d.kind = IoErrorKind::Interrupted; break;
    case ENOSPC:
    case EDQUOT: d.kind = IoErrorKind::StorageFull; break;
    // Only the kind is coarse for other numbers: os_code and message keep the exact error.
    default: d.kind = IoErrorKind::Other; break;
  }
  return d;
}

std::string IoErrorDetail::description() const {
  // Tests whether a code is present, not whether it is nonzero, so a detail made from errno 0
  // still gets its suffix.
  if (os_code) return fmt::format("{} (os error {})", message, *os_code);
  return message;
}

std::string_view engine_error_kind_name(EngineErrorKind kind) {
  switch (kind) {
    case EngineErrorKind::IoError: return "IoError";
    case EngineErrorKind::CorruptRecord: return "CorruptRecord";
    case EngineErrorKind::CorruptWal: return "CorruptWal";
    case EngineErrorKind::SerializationError: return "SerializationError";
    case EngineErrorKind::ManifestError: return "ManifestError";
    case EngineErrorKind::DatabaseNotFound: return "DatabaseNotFound";
    case EngineErrorKind::DatabaseClosed: return "DatabaseClosed";
    case EngineErrorKind::TxnConflict: return "TxnConflict";
    case EngineErrorKind::TxnClosed: return "TxnClosed";
    case EngineErrorKind::InvalidOperation: return "InvalidOperation";
    case EngineErrorKind::InvalidCursor: return "InvalidCursor";
    case EngineErrorKind::CompactionCancelled: return "CompactionCancelled";
    case EngineErrorKind::WalSyncFailed: return "WalSyncFailed";
    case EngineErrorKind::GqlParse: return "GqlParse";
    case EngineErrorKind::GqlUnsupported: return "GqlUnsupported";
    case EngineErrorKind::GqlSemantic: return "GqlSemantic";
    case EngineErrorKind::GqlParameter: return "GqlParameter";
  }
  return "Unknown";
}

// Leaves display_ empty: a factory that skipped render() would return an error whose what() is an
// empty string.
EngineError::EngineError(EngineErrorKind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {}

void EngineError::render() {
  const SourceSpan s = span_.value_or(SourceSpan{});
  switch (kind_) {
    case EngineErrorKind::IoError: display_ = fmt::format("I/O error: {}", message_); break;
    case EngineErrorKind::CorruptRecord: display_ = fmt::format("corrupt record: {}", message_); break;
    case EngineErrorKind::CorruptWal: display_ = fmt::format("corrupt WAL: {}", message_); break;
    case EngineErrorKind::SerializationError:
      display_ = fmt::format("serialization error: {}", message_);
      break;
    case EngineErrorKind::ManifestError: display_ = fmt::format("manifest error: {}", message_); break;
    case EngineErrorKind::DatabaseNotFound:
      display_ = fmt::format("database not found: {}", message_);
      break;
    // This kind, TxnClosed and CompactionCancelled have fixed texts, so message_ is not read for
    // them.
    case EngineErrorKind::DatabaseClosed: display_ = "database is closed"; break;
    case EngineErrorKind::TxnConflict:
      display_ = fmt::format("transaction conflict: {}", message_);
      break;
    case EngineErrorKind::TxnClosed: display_ = "transaction is closed"; break;
    case EngineErrorKind::InvalidOperation:
      display_ = fmt::format("invalid operation: {}", message_);
      break;
    case EngineErrorKind::InvalidCursor: display_ = fmt::format("invalid cursor: {}", message_); break;
    case EngineErrorKind::CompactionCancelled: display_ = "compaction cancelled by callback"; break;
    case EngineErrorKind::WalSyncFailed: display_ = fmt::format("WAL sync failed: {}", message_); break;
    case EngineErrorKind::GqlParse:
      display_ = fmt::format("GQL parse error at line {}, column {}: {}", s.line, s.column, message_);
      break;
    case EngineErrorKind::GqlUnsupported:
      display_ = fmt::format("unsupported GQL feature '{}' at line {}, column {}: {}", subject_,
                             s.line, s.column, message_);
      break;
    case EngineErrorKind::GqlSemantic:
      // gql_semantic() sets the code before it calls render(), so its errors show their own code;
      // the fallback only gives value_or something to return for an empty optional.
      display_ = fmt::format("GQL semantic error {} at line {}, column {}: {}",
                             gql_semantic_code_name(code_.value_or(GqlSemanticCode::DuplicateAlias)),
                             s.line, s.column, message_);
      break;
    case EngineErrorKind::GqlParameter:
      display_ = fmt::format("GQL parameter error for ${} at line {}, column {} (expected {}): {}",
                             subject_, s.line, s.column, expected_, message_);
      break;
  }
}

// The description is taken before the detail is moved into io_, since the move may empty its
// message. message_ thus holds the text with any "(os error N)" suffix, while io_ keeps the parts
// separate for debug().
EngineError EngineError::io_error(IoErrorDetail detail) {
  EngineError e(EngineErrorKind::IoError, detail.description());
  e.io_ = std::move(detail);
  e.render();
  return e;
}

EngineError EngineError::io_from_errno(int errno_value) {
  return io_error(IoErrorDetail::from_errno(errno_value));
}

// Defines a factory for a kind whose only payload is a message. The arguments are the method name
// and the enumerator; the class must already declare a static method of that name.
#define QUARVELLE_MESSAGE_ERROR(factory, kind)               \
  EngineError EngineError::factory(std::string message) {    \
    EngineError e(EngineErrorKind::kind, std::move(message)); \
    e.render();                                               \
    return e;                                                 \
  }
QUARVELLE_MESSAGE_ERROR(corrupt_record, CorruptRecord)
QUARVELLE_MESSAGE_ERROR(corrupt_wal, CorruptWal)
QUARVELLE_MESSAGE_ERROR(serialization, SerializationError)
QUARVELLE_MESSAGE_ERROR(manifest, ManifestError)
QUARVELLE_MESSAGE_ERROR(database_not_found, DatabaseNotFound)
QUARVELLE_MESSAGE_ERROR(txn_conflict, TxnConflict)
QUARVELLE_MESSAGE_ERROR(invalid_operation, InvalidOperation)
QUARVELLE_MESSAGE_ERROR(invalid_cursor, InvalidCursor)
QUARVELLE_MESSAGE_ERROR(wal_sync_failed, WalSyncFailed)
#undef QUARVELLE_MESSAGE_ERROR

EngineError EngineError::database_closed() {
  EngineError e(EngineErrorKind::DatabaseClosed, {});
  e.render();
  return e;
}

EngineError EngineError::txn_closed() {
  EngineError e(EngineErrorKind::TxnClosed, {});
  e.render();
  return e;
}

EngineError EngineError::compaction_cancelled() {
  EngineError e(EngineErrorKind::CompactionCancelled, {});
  e.render();
  return e;
}

EngineError EngineError::gql_parse(std::string message, SourceSpan span) {
  EngineError e(EngineErrorKind::GqlParse, std::move(message));
  e.span_ = span;
  e.render();
  return e;
}

// The feature goes into subject_, the field gql_parameter() uses for the parameter name, so a
// reader of subject() has to look at kind() first.
EngineError EngineError::gql_unsupported(std::string feature, std::string message,
                                         SourceSpan span) {
  EngineError e(EngineErrorKind::GqlUnsupported, std::move(message));
  e.subject_ = std::move(feature);
  e.span_ = span;
  e.render();
  return e;
}

EngineError EngineError::gql_semantic(GqlSemanticCode code, std::string message, SourceSpan span) {
  EngineError e(EngineErrorKind::GqlSemantic, std::move(message));
  e.code_ = code;
  e.span_ = span;
  e.render();
  return e;
}

EngineError EngineError::gql_parameter(std::string name, std::string expected, std::string message,
                                       SourceSpan span) {
  EngineError e(EngineErrorKind::GqlParameter, std::move(message));
  e.subject_ = std::move(name);
  e.expected_ = std::move(expected);
  e.span_ = span;
  e.render();
  return e;
}

namespace {

// Doubled braces are fmt's escape for literal ones. A default span prints as SourceSpan { offset:
// 0, length: 0, line: 1, column: 1 }.
void append_span_debug(std::string& out, const SourceSpan& s) {
  fmt::format_to(std::back_inserter(out),
                 "SourceSpan {{ offset: {}, length: {}, line: {}, column: {} }}", s.offset,
                 s.length, s.line, s.column);
}

}  // namespace

// Starts with the kind's name and adds the payload in one of three shapes: nothing, a value in
// parentheses, or named fields in braces. It reads the stored fields rather than display_, so a
// span's offset and length show up here though the display text leaves them out.
std::string EngineError::debug() const {
  std::string out(engine_error_kind_name(kind_));
  const SourceSpan s = span_.value_or(SourceSpan{});
  switch (kind_) {
    case EngineErrorKind::DatabaseClosed:
    case EngineErrorKind::TxnClosed:
    case EngineErrorKind::CompactionCancelled:
      break;
    case EngineErrorKind::IoError: {
      // Uses the detail instead of message_, so the system's text appears without its suffix and
      // the code stands apart, as Some(2) for ENOENT on Linux.
      const IoErrorDetail d = io_.value_or(IoErrorDetail{});
      out += "(IoErrorDetail { kind: ";
      out += io_error_kind_name(d.kind);
      out += ", os_code: ";
      out += d.os_code ? fmt::format("Some({})", *d.os_code) : std::string("None");
      out += ", message: ";
      append_quoted(out, d.message);
      out += " })";
      break;
    }
    // Carries just a message like the kinds in the default branch, but prints it as a named field
    // and so needs its own case.
    case EngineErrorKind::InvalidCursor:
      out += " { message: ";
      append_quoted(out, message_);
      out += " }";
      break;
    case EngineErrorKind::GqlParse:
      out += " { message: ";
      append_quoted(out, message_);
      out += ", span: ";
      append_span_debug(out, s);
      out += " }";
      break;
    case EngineErrorKind::GqlUnsupported:
      out += " { feature: ";
      append_quoted(out, subject_);
      out += ", message: ";
      append_quoted(out, message_);
      out += ", span: ";
      append_span_debug(out, s);
      out += " }";
      break;
    case EngineErrorKind::GqlSemantic:
      out += " { code: ";
      out += gql_semantic_code_name(code_.value_or(GqlSemanticCode::DuplicateAlias));
      out += ", message: ";
      append_quoted(out, message_);
      out += ", span: ";
      append_span_debug(out, s);
      out += " }";
      break;
    case EngineErrorKind::GqlParameter:
      out += " { name: ";
      append_quoted(out, subject_);
      out += ", expected: ";
      append_quoted(out, expected_);
      out += ", message: ";
      append_quoted(out, message_);
      out += ", span: ";
      append_span_debug(out, s);
      out += " }";
      break;
    // Takes the remaining kinds, which carry only a message: a corrupt WAL error with the message
    // bad length gives CorruptWal("bad length"). A new kind with more fields would land here and
    // show only its message until it gets a case.
    default:
      out += '(';
      append_quoted(out, message_);
      out += ')';
      break;
  }
  return out;
}

void fmt_engine_error(std::string& out, const EngineError& error) { out += error.display(); }

void fmt_engine_error_debug(std::string& out, const EngineError& error) { out += error.debug(); }

}  // namespace quarvelle
