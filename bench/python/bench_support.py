"""What the end-to-end benchmarks share."""

import time


def best(repeats, call):
    """The smallest wall time of `repeats` calls, and the last call's result."""
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return min(times), result
