// The room the pages of one request make their rows in, kept between them. A resumed page holds
// the rows past its cursor up to its bound (a few hundred rows of inline slots): allocating that
// room again on every page costs each page what an unpaged read pays once for all its rows.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "graph_row/binding.h"

namespace quarvelle {

class PageRowBuffer {
 public:
  // Larger rooms (a page of thousands of rows) are not kept: such a page allocates once anyway.
  static constexpr size_t kMaxRows = 1024;

  // The kept room, empty; the buffer holds none until given one back.
  std::vector<BindingRow> take() {
    std::vector<BindingRow> out = std::exchange(rows_, {});
    out.clear();
    return out;
  }
  // Keeps the room of `rows`, which it empties, when it is larger than the room kept and not
  // above kMaxRows.
  void give(std::vector<BindingRow>& rows) {
    rows.clear();
    if (rows.capacity() > rows_.capacity() && rows.capacity() <= kMaxRows) rows_ = std::move(rows);
  }

 private:
  std::vector<BindingRow> rows_;
};

}  // namespace quarvelle
