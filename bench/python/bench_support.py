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


def clustered_vectors(points, queries, dim=64, clusters=100, spread=0.5, seed=20261218):
    """Points and queries of dimension `dim` around `clusters` Gaussian centres (centres N(0, I),
    the given spread), as float32 arrays, from a fixed seed."""
    import numpy as np

    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim)).astype(np.float32)

    def around(n):
        which = rng.integers(0, clusters, n)
        return (centres[which] + spread * rng.standard_normal((n, dim))).astype(np.float32)

    return around(points), around(queries)

