#include "txn/txn_types.h"

#include <fmt/format.h>

namespace quarvelle {

namespace {

// A string literal's form: quotes, backslash escapes for the quote, the backslash and the common
// control characters, \u{..} for the other control characters; everything else as it is.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string txn_local_ref_text(const TxnLocalRef& local) {
  if (local.kind == TxnLocalRef::Kind::Slot) return fmt::format("Slot({})", local.slot);
  std::string out = "Alias(";
  append_quoted(out, local.alias);
  out.push_back(')');
  return out;
}

std::string txn_node_ref_text(const TxnNodeRef& ref) {
  switch (ref.kind) {
    case TxnNodeRef::Kind::Id: return fmt::format("Id({})", ref.id);
    case TxnNodeRef::Kind::Key: {
      std::string out = "Key { label: ";
      append_quoted(out, ref.label);
      out += ", key: ";
      append_quoted(out, ref.key);
      out += " }";
      return out;
    }
    case TxnNodeRef::Kind::Local: return "Local(" + txn_local_ref_text(ref.local) + ")";
  }
  return {};
}

}  // namespace quarvelle
