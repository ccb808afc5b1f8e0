/*
 * Turns a property value into debug text by one recursive walk that appends to a single string.
 * Scalars are written directly or through the text_form helpers, while arrays and maps call the
 * walk again for each element.
 */
#include "core/prop_value.h"

#include "core/text_form.h"

namespace quarvelle {

std::string_view prop_kind_name(PropKind kind) {
  switch (kind) {
    case PropKind::Null: return "Null";
    case PropKind::Bool: return "Bool";
    case PropKind::Int: return "Int";
    case PropKind::UInt: return "UInt";
    case PropKind::Float: return "Float";
    case PropKind::String: return "String";
    case PropKind::Bytes: return "Bytes";
    case PropKind::Array: return "Array";
    case PropKind::Map: return "Map";
  }
  // Reached only when the value is none of the enumerators, since every case above returns.
  return "Null";
}

void fmt_prop_value_debug(const PropValue& value, std::string& out) {
  const PropKind kind = value.kind();
  out += prop_kind_name(kind);
  // Null has no payload and so no parentheses; its case in the switch below is never reached.
  if (kind == PropKind::Null) return;
  out.push_back('(');
  switch (kind) {
    case PropKind::Null: break;
    case PropKind::Bool: out += value.as_bool() ? "true" : "false"; break;
    case PropKind::Int: out += std::to_string(value.as_int()); break;
    case PropKind::UInt: out += std::to_string(value.as_uint()); break;
    case PropKind::Float: append_f64(out, value.as_float()); break;
    case PropKind::String: append_quoted(out, value.as_string()); break;
    case PropKind::Bytes: append_byte_list(out, value.as_bytes()); break;
    // The separator goes before every element but the first, so an empty array gives Array([]).
    case PropKind::Array: {
      out.push_back('[');
      bool first = true;
      for (const PropValue& element : value.as_array()) {
        if (!first) out += ", ";
        first = false;
        fmt_prop_value_debug(element, out);
      }
      out.push_back(']');
      break;
    }
    case PropKind::Map: {
      out.push_back('{');
      bool first = true;
      // Iteration follows key order, so insertion order does not affect the text.
      for (const auto& [key, element] : value.as_map()) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, key);
        out += ": ";
        // Recursion goes as deep as the value nests, with no limit here.
        fmt_prop_value_debug(element, out);
      }
      out.push_back('}');
      break;
    }
  }
  out.push_back(')');
}

std::string prop_value_debug(const PropValue& value) {
  std::string out;
  fmt_prop_value_debug(value, out);
  return out;
}

}  // namespace quarvelle
