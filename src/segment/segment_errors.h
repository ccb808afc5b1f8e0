// The errors the segment files raise for what they find on disk, and their offset check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/bounds.h"
#include "core/engine_error.h"

namespace quarvelle {

[[noreturn]] inline void corrupt(std::string message) {
  throw EngineError::corrupt_record(std::move(message));
}

[[noreturn]] inline void manifest_error(std::string message) {
  throw EngineError::manifest(std::move(message));
}

// An I/O error that says the file is not there.
inline bool is_not_found(const EngineError& e) {
  return e.kind() == EngineErrorKind::IoError && e.io_detail() &&
         e.io_detail()->kind == IoErrorKind::NotFound;
}

// The offset `bytes` past `offset`; CorruptRecord with the message when it would wrap.
inline uint64_t advance(uint64_t offset, uint64_t bytes, std::string_view overflow_message) {
  if (offset > kMaxU64 - bytes) corrupt(std::string(overflow_message));
  return offset + bytes;
}

}  // namespace quarvelle
