// The manifest's JSON text. The encoder writes one fixed pretty-printed layout (two-space indent,
// every field in declaration order, absent optionals as null); the decoder accepts any standard
// JSON that describes a ManifestState, including the positional (array) form of every record,
// and reports the first fault with its line and column.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "manifest/manifest_state.h"

namespace quarvelle {

// One message text ending in " at line {} column {}".
struct ManifestDecodeError {
  std::string message;
};

// Cannot fail: a non-finite max_weight is written as null.
std::string encode_manifest_json(const ManifestState& manifest);

// Applies only the structural rules; the meaning of the values (schema version, segment entries,
// token tables, dense-vector configuration) is checked by the callers. `text` is expected to be
// valid UTF-8 already.
std::expected<ManifestState, ManifestDecodeError> decode_manifest_json(std::string_view text);

// The manifest's number form of a 32-bit float: the shortest decimal that reads back to the same
// float, plain for decimal exponents -6 to 12 (2.0, 0.25, 0.000001), otherwise as 1e+13 or
// 1.5e-7. Non-finite values are the caller's business (the encoder writes null).
void append_manifest_f32(std::string& out, float value);

}  // namespace quarvelle
