// How a lower layer hands independent pieces of work to whoever owns the threads.
#pragma once

#include <cstddef>
#include <functional>

namespace quarvelle {

// Runs task(i) for every i in [0, count), possibly beside one another; returns once all have run
// (rethrowing a task's exception).
using TaskRunner = std::function<void(size_t count, const std::function<void(size_t)>& task)>;

}  // namespace quarvelle
