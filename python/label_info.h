// NodeLabelInfo and EdgeLabelInfo: one registered label token, its name and id.
#pragma once

#include <cstdint>
#include <string>

#include "binding.h"

namespace quarvelle::py {

struct NodeLabelInfoData {
  std::string label;
  uint32_t label_id = 0;
};
struct EdgeLabelInfoData {
  std::string label;
  uint32_t label_id = 0;
};

template <>
struct ClassTraits<NodeLabelInfoData> {
  static constexpr ClassId id = ClassId::NodeLabelInfo;
};
template <>
struct ClassTraits<EdgeLabelInfoData> {
  static constexpr ClassId id = ClassId::EdgeLabelInfo;
};

PyRef new_label_info(bool node, std::string label, uint32_t label_id);

}  // namespace quarvelle::py
