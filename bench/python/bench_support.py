"""What the end-to-end benchmarks share."""

import os
import struct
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



# -- on-disk sizes --------------------------------------------------------------------------

# Component kind names by their 1-based tag in a segment manifest's component records.
COMPONENT_KINDS = (
    "NodeRecords EdgeRecords NodeMetadata EdgeMetadata Tombstones KeyIndex NodeLabelIndex "
    "EdgeLabelIndex EdgeTripleIndex AdjOutIndex AdjOutPostings AdjInIndex AdjInPostings "
    "TimestampIndex LegacyNodePropertyIndex NodePropertyHashMetadata NodePropertyEqualityIndex "
    "NodePropertyRangeIndex EdgeWeightIndex EdgeUpdatedAtIndex EdgeValidFromIndex "
    "EdgeValidToIndex DegreeDelta PlannerStats NodeVectorMetadata NodeDenseVectorBlob "
    "NodeSparseVectorBlob DenseHnswMetadata DenseHnswGraph SparsePostingIndex SparsePostings "
    "EdgePropertyEqualityIndex EdgePropertyRangeIndex PackedSegmentContainer").split()
PACKED_CONTAINER = "PackedSegmentContainer"
SEGMENT_MANIFEST = "segment_manifest.dat"
SEGMENT_MANIFEST_ENVELOPE = 28  # bytes before the MessagePack payload


def unpack_msgpack(data, at=0):
    """Decodes the MessagePack value at `at` (the types a segment manifest uses; no extension
    types); returns (value, offset just past it)."""
    c = data[at]
    at += 1
    if c <= 0x7F:
        return c, at
    if c >= 0xE0:
        return c - 256, at
    if c <= 0x8F:
        return _unpack_map(data, at, c & 0x0F)
    if c <= 0x9F:
        return _unpack_array(data, at, c & 0x0F)
    if c <= 0xBF:
        n = c & 0x1F
        return bytes(data[at:at + n]).decode(), at + n
    if c == 0xC0:
        return None, at
    if c in (0xC2, 0xC3):
        return c == 0xC3, at
    if c == 0xCA:
        return struct.unpack_from(">f", data, at)[0], at + 4
    if c == 0xCB:
        return struct.unpack_from(">d", data, at)[0], at + 8
    width = _WIDTHS.get(c)
    if width is None:
        raise ValueError(f"MessagePack type byte 0x{c:02x} at offset {at - 1} is not handled")
    n = int.from_bytes(data[at:at + width], "big", signed=0xD0 <= c <= 0xD3)
    at += width
    if 0xCC <= c <= 0xD3:
        return n, at
    if c in (0xC4, 0xC5, 0xC6):
        return bytes(data[at:at + n]), at + n
    if c in (0xD9, 0xDA, 0xDB):
        return bytes(data[at:at + n]).decode(), at + n
    if c in (0xDC, 0xDD):
        return _unpack_array(data, at, n)
    return _unpack_map(data, at, n)


_WIDTHS = {0xC4: 1, 0xC5: 2, 0xC6: 4, 0xCC: 1, 0xCD: 2, 0xCE: 4, 0xCF: 8, 0xD0: 1, 0xD1: 2,
           0xD2: 4, 0xD3: 8, 0xD9: 1, 0xDA: 2, 0xDB: 4, 0xDC: 2, 0xDD: 4, 0xDE: 2, 0xDF: 4}


def _unpack_array(data, at, n):
    out = []
    for _ in range(n):
        value, at = unpack_msgpack(data, at)
        out.append(value)
    return out, at


def _unpack_map(data, at, n):
    out = {}
    for _ in range(n):
        key, at = unpack_msgpack(data, at)
        out[key], at = unpack_msgpack(data, at)
    return out, at


def segment_components(segment_dir):
    """(kind name, payload length) of every component record in a segment's manifest, the
    packed container's own record included."""
    with open(os.path.join(segment_dir, SEGMENT_MANIFEST), "rb") as f:
        raw = f.read()
    manifest, _ = unpack_msgpack(raw, SEGMENT_MANIFEST_ENVELOPE)
    return [(COMPONENT_KINDS[record[1] - 1], record[9]) for record in manifest[9]]


def directory_files(root):
    """{path relative to root: size in bytes} of every file under root."""
    sizes = {}
    for parent, _, files in os.walk(root):
        for name in files:
            path = os.path.join(parent, name)
            sizes[os.path.relpath(path, root)] = os.path.getsize(path)
    return sizes
