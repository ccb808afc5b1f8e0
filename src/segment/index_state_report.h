// What a reader of a declared index hands up when the index's declared state no longer matches
// what it found in a segment: the coordinator turns it into a state change in the manifest.
#pragma once

#include <cstdint>
#include <optional>

#include "core/engine_error.h"
#include "core/index_decl.h"

namespace quarvelle {

struct IndexStateReport {
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
  uint64_t index_id = 0;
  // Absent: the sidecar was not there (the index needs building), not broken.
  std::optional<EngineError> failure;
};

}  // namespace quarvelle
