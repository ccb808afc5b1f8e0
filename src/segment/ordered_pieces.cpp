#include "segment/ordered_pieces.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>

namespace quarvelle {

void for_each_piece(size_t first, size_t count, const std::function<void(size_t)>& run) {
  std::vector<std::exception_ptr> errors(count);
  tbb::parallel_for(size_t{0}, count, [&](size_t p) {
    try {
      run(first + p);
    } catch (...) {
      errors[p] = std::current_exception();
    }
  });
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

void write_pieces_in_order(size_t count, size_t in_flight,
                           const std::function<void(size_t, ByteBuffer&)>& produce,
                           const std::function<void(ByteSpan)>& write) {
  if (count == 0) return;
  in_flight = std::max<size_t>(in_flight, 1);
  // Piece p is taken only once fewer than `in_flight` pieces are held, and pieces are written in
  // order, so piece p - in_flight has been written and its buffer is free for p.
  std::vector<ByteBuffer> buffers(in_flight);
  std::vector<std::exception_ptr> errors(in_flight);
  size_t next = 0;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_pipeline(
        in_flight,
        tbb::make_filter<void, size_t>(tbb::filter_mode::serial_in_order,
                                       [&](tbb::flow_control& control) -> size_t {
                                         if (next == count) control.stop();
                                         return next++;
                                       }) &
            tbb::make_filter<size_t, size_t>(tbb::filter_mode::parallel,
                                             [&](size_t p) {
                                               ByteBuffer& out = buffers[p % in_flight];
                                               out.clear();
                                               try {
                                                 produce(p, out);
                                               } catch (...) {
                                                 errors[p % in_flight] = std::current_exception();
                                               }
                                               return p;
                                             }) &
            // In order: the first failing piece is the one reported, and nothing after it is
            // written.
            tbb::make_filter<size_t, void>(tbb::filter_mode::serial_in_order, [&](size_t p) {
              if (errors[p % in_flight]) std::rethrow_exception(errors[p % in_flight]);
              write(buffers[p % in_flight]);
            }));
  });
}

}  // namespace quarvelle
