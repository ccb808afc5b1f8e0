// IdArray: a read-only sequence of ids that stay in one engine-side vector until read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "binding.h"

namespace quarvelle::py {

// Written once by the read that produced the ids, then shared read-only by every holder.
using SharedIdVector = std::shared_ptr<const std::vector<uint64_t>>;

struct IdArrayData {
  SharedIdVector ids;
};
struct IdArrayIterData {
  SharedIdVector ids;
  size_t position = 0;
};

template <>
struct ClassTraits<IdArrayData> {
  static constexpr ClassId id = ClassId::IdArray;
};
template <>
struct ClassTraits<IdArrayIterData> {
  static constexpr ClassId id = ClassId::IdArrayIter;
};

PyRef new_id_array(SharedIdVector ids);
inline SharedIdVector make_shared_ids(std::vector<uint64_t> ids) {
  return std::make_shared<const std::vector<uint64_t>>(std::move(ids));
}

}  // namespace quarvelle::py
