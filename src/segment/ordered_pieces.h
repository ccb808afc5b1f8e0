// Work cut into pieces that are produced side by side on the arena's workers and consumed in
// their order: the bytes of a component built piece by piece are those of one producer running
// through it, while its writer only writes.
#pragma once

#include <cstddef>
#include <functional>

#include "core/msgpack.h"

namespace quarvelle {

// Runs `run(p)` for every piece p in [first, first + count) on the arena's workers. The error of
// the lowest failing piece is rethrown, so the first bad entry in the pieces' order is the one
// reported whatever the scheduling.
void for_each_piece(size_t first, size_t count, const std::function<void(size_t)>& run);

// Produces pieces [0, count) into buffers on the arena's workers and hands each to `write` in
// order, at most `in_flight` pieces held at a time. The error of the lowest failing piece is
// rethrown, before anything after it is written. `write` may run on any thread, one piece at a
// time. Runs isolated: while this thread waits for its pieces it takes none of the longer jobs
// that run beside it, which would hold up the writer.
void write_pieces_in_order(size_t count, size_t in_flight,
                           const std::function<void(size_t, ByteBuffer&)>& produce,
                           const std::function<void(ByteSpan)>& write);

}  // namespace quarvelle
