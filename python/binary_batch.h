// The decoders of packed binary node and edge batches; every malformed buffer is a ValueError.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/core_write.h"
#include "write_inputs.h"

namespace quarvelle::py {

std::vector<NodeInput> decode_node_batch(std::span<const uint8_t> buffer);
std::vector<EdgeInput> decode_edge_batch(std::span<const uint8_t> buffer);

}  // namespace quarvelle::py
