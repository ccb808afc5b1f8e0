// Batch write inputs from Python: lists of node and edge dicts, and the bounds-checked reader
// over packed binary buffers.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "binding.h"
#include "core/prop_value.h"
#include "core/records.h"
#include "engine/core_write.h"

namespace quarvelle::py {

// The required label list under `field` of a request: any sequence of str except a str itself;
// "{context} requires {field}" when absent or None. Names are not checked here.
std::vector<std::string> extract_required_labels(PyObject* value, const char* context,
                                                 const char* field);

// The dictionaries become the engine's own inputs directly; an absent "weight" is 1.0.
std::vector<NodeInput> parse_node_inputs(PyObject* list);
std::vector<EdgeInput> parse_edge_inputs(PyObject* list);

PyError missing_edge_id_error();
PyError missing_valid_to_error();

// The read position over one binary buffer, borrowed for the length of the call. The offset only
// grows, and a failed read leaves it where it was.
struct BinaryBatchReader {
  std::span<const uint8_t> bytes;
  size_t offset = 0;
};

void check_binary_remaining(const BinaryBatchReader& reader, size_t n);
std::span<const uint8_t> read_binary_bytes(BinaryBatchReader& reader, size_t n);
uint16_t read_binary_u16(BinaryBatchReader& reader);
uint32_t read_binary_u32(BinaryBatchReader& reader);
float read_binary_f32(BinaryBatchReader& reader);

// The deepest nesting of arrays and objects that property text may have, the outermost value
// being level 1. The conversion below recurses once per level, so this also bounds its stack.
inline constexpr int kMaxPropsJsonDepth = 127;

// Parses one JSON text (one value, optionally surrounded by JSON whitespace); a repeated member
// name keeps its last value. A syntax error or nesting deeper than kMaxPropsJsonDepth throws the
// reader's error, which the two messages below describe.
nlohmann::json parse_props_json(std::span<const uint8_t> text);

// The JSON property text of a binary record. Non-negative integers within the signed 64-bit
// range become Int and larger ones Float, never UInt, as Python integers do; every other number
// is a Float. Objects become maps in key-byte order.
PropValue json_to_prop_value(const nlohmann::json& value);
// `object` must hold a JSON object; its members are moved out.
PropertyMap json_object_to_props(nlohmann::json&& object);

// The property value of one JSON text through the reference reader: parse_props_json and the
// conversions above.
PropValue reference_json_to_prop_value(std::span<const uint8_t> text);
class JsonPropsReader;
// The same value, read by `reader` when it takes the text and by the reference reader otherwise
// (which throws its error for text that is not valid JSON).
PropValue json_text_to_prop_value(JsonPropsReader& reader, std::span<const uint8_t> text);

// The JSON reader's error is passed as the exception it threw; its text is the description:
// "Invalid JSON in node props: {}" / "Invalid JSON in edge props: {}".
std::string invalid_props_json_text(const std::exception& error, bool node);
PyError invalid_edge_props_json_error(const std::exception& error);
PyError invalid_node_props_json_error(const std::exception& error);

// Where a byte string stops being UTF-8: `valid_up_to` bytes are well-formed, then either a bad
// sequence of `error_len` bytes or, with no length, a sequence cut short by the end.
struct Utf8Error {
  size_t valid_up_to = 0;
  std::optional<size_t> error_len;
};
// "invalid utf-8 sequence of {} bytes from index {}" / "incomplete utf-8 byte sequence from
// index {}"
std::string utf8_error_text(const Utf8Error& error);
// "Invalid UTF-8 in {what}: {utf8_error_text}", `what` being "node key", "node label" or
// "edge label".
std::string invalid_utf8_text(std::string_view what, const Utf8Error& error);
std::expected<std::string_view, Utf8Error> decode_utf8(std::span<const uint8_t> bytes);

PyError invalid_node_key_utf8_error(const Utf8Error& error);
PyError invalid_node_label_utf8_error(const Utf8Error& error);

}  // namespace quarvelle::py
