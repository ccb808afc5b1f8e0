"""vector_search against a brute-force evaluation (numpy) over segments and memtables.

The dense search's threshold pass makes its answer exact, so the hits are compared with the exact
top k (up to float rounding); sparse scores are plain dot products; hybrid results are the fusion
of the two single-mode answers at twice the depth.
"""

import numpy as np
import pytest

from quarvelle import Quarvelle, QuarvelleError

SEED = 20261218
DIM = 16


def clustered(rng, count, clusters=12, spread=0.4):
    centres = rng.normal(size=(clusters, DIM))
    return (centres[rng.integers(0, clusters, size=count)]
            + rng.normal(scale=spread, size=(count, DIM))).astype(np.float32)


def sparse_of(rng):
    dims = sorted(rng.choice(64, size=int(rng.integers(1, 6)), replace=False).tolist())
    return [(int(d), float(rng.uniform(0.1, 2.0))) for d in dims]


def dense_scores(metric, query, vectors):
    q = np.asarray(query, dtype=np.float64)
    v = vectors.astype(np.float64)
    if metric == "cosine":
        den = np.linalg.norm(v, axis=1) * np.linalg.norm(q)
        return np.where(den == 0, 0.0, v @ q / np.where(den == 0, 1, den))
    if metric == "euclidean":
        return -((v - q) ** 2).sum(axis=1)
    return v @ q


class World:
    """A database and a model of the newest dense and sparse vector of every live node."""

    def __init__(self, path, metric, count=2400):
        self.rng = np.random.default_rng(SEED)
        self.metric = metric
        self.db = Quarvelle.open(str(path), dense_vector_dimension=DIM, dense_vector_metric=metric,
                                 memtable_flush_threshold=0, compact_after_n_flushes=0)
        self.dense, self.sparse, self.labels, self.key = {}, {}, {}, {}
        vectors = clustered(self.rng, count)
        for start in range(0, count, 600):           # four segments, then writes in the memtable
            for i in range(start, min(count, start + 600)):
                self.put(f"n{i}", vectors[i], sparse_of(self.rng), "A" if i % 3 else "B")
            self.db.flush()
        ids = sorted(self.dense)
        for node in self.rng.choice(ids, size=120, replace=False).tolist():   # newer versions
            self.put(self.key[node], clustered(self.rng, 1)[0], sparse_of(self.rng),
                     self.labels[node])
        for node in self.rng.choice(ids, size=60, replace=False).tolist():
            if node in self.dense:
                self.db.delete_node(node)
                del self.dense[node], self.sparse[node], self.labels[node]
        for node in self.rng.choice(sorted(self.dense), size=30, replace=False).tolist():
            self.db.upsert_node(self.labels[node], self.key[node])   # no vectors any more
            del self.dense[node], self.sparse[node]

    def put(self, key, dense, sparse, label):
        node = self.db.upsert_node(label, key, dense_vector=[float(x) for x in dense],
                                   sparse_vector=sparse)
        self.key[node] = key
        self.dense[node] = np.asarray(dense, dtype=np.float32)
        self.sparse[node] = dict(sparse)
        self.labels[node] = label
        return node

    def exact_dense(self, query, k, allowed=None, label=None):
        ids = [n for n in sorted(self.dense) if (allowed is None or n in allowed)
               and (label is None or self.labels[n] == label)]
        if not ids:
            return []
        scores = dense_scores(self.metric, query, np.stack([self.dense[n] for n in ids]))
        order = sorted(range(len(ids)), key=lambda i: (-scores[i], ids[i]))[:k]
        return [(ids[i], scores[i]) for i in order]

    def exact_sparse(self, query, k, allowed=None):
        q = {}
        for d, w in query:
            q[d] = q.get(d, 0.0) + w
        scored = []
        for n, vec in self.sparse.items():
            if allowed is not None and n not in allowed:
                continue
            s = sum(w * vec[d] for d, w in q.items() if d in vec)
            if s > 0:
                scored.append((n, s))
        return sorted(scored, key=lambda h: (-h[1], h[0]))[:k]


@pytest.fixture(scope="module", params=["cosine", "euclidean", "dot_product"])
def world(request, tmp_path_factory):
    w = World(tmp_path_factory.mktemp(request.param) / "db", request.param)
    yield w
    w.db.close()


def hits_of(found):
    return [(h.node_id, h.score) for h in found]


def assert_same_top(found, expected):
    got = hits_of(found)
    assert len(got) == len(expected)
    # Equal up to rounding: the same scores, and the same ids wherever scores are not near-ties.
    np.testing.assert_allclose([s for _, s in got], [s for _, s in expected], rtol=1e-4, atol=1e-4)
    overlap = len({n for n, _ in got} & {n for n, _ in expected})
    assert overlap >= len(expected) - 1


def test_dense_search_equals_the_exact_top_k(world):
    rng = np.random.default_rng(SEED + 1)
    for query in clustered(rng, 25):
        for k, ef in ((10, None), (3, 16), (40, 200)):
            found = world.db.vector_search("dense", k, dense_query=[float(x) for x in query],
                                           ef_search=ef)
            assert_same_top(found, world.exact_dense(query, k))


def test_dense_search_with_labels_and_small_and_large_scopes(world):
    rng = np.random.default_rng(SEED + 2)
    query = [float(x) for x in clustered(rng, 1)[0]]
    found = world.db.vector_search("dense", 10, dense_query=query,
                                   label_filter={"labels": ["B"]})
    assert_same_top(found, world.exact_dense(query, 10, label="B"))
    # A scope: the nodes one walk reaches (the start alone here: no edges yet).
    start = sorted(world.dense)[5]
    scoped = world.db.vector_search("dense", 5, dense_query=query, scope_start_node_id=start,
                                    scope_max_depth=3)
    assert [h.node_id for h in scoped] == [start]


def test_sparse_search_equals_the_dot_products(world):
    rng = np.random.default_rng(SEED + 3)
    for _ in range(20):
        query = sparse_of(rng) + [(int(rng.integers(0, 64)), 0.5)]   # a repeat adds up
        found = world.db.vector_search("sparse", 10, sparse_query=query)
        expected = world.exact_sparse(query, 10)
        assert [n for n, _ in hits_of(found)] == [n for n, _ in expected]
        np.testing.assert_allclose([s for _, s in hits_of(found)], [s for _, s in expected],
                                   rtol=1e-5)


def fuse(dense, sparse, k, dense_weight=1.0, sparse_weight=1.0, by_score=False):
    fused = {}
    for hits, weight in ((dense, dense_weight), (sparse, sparse_weight)):
        scores = np.float32([h.score for h in hits])
        if by_score and len(hits):
            lo, hi = scores.min(), scores.max()
            scaled = np.ones_like(scores) if hi - lo == 0 else (scores - lo) / (hi - lo)
        for rank, hit in enumerate(hits, 1):
            part = np.float32(scaled[rank - 1]) * np.float32(weight) if by_score else \
                np.float32(weight) / (np.float32(rank) + np.float32(60))
            fused[hit.node_id] = np.float32(part + fused.get(hit.node_id, np.float32(0)))
    return sorted(fused.items(), key=lambda item: (-item[1], item[0]))[:k]


def test_hybrid_fuses_the_two_answers(world):
    rng = np.random.default_rng(SEED + 4)
    dense_q = [float(x) for x in clustered(rng, 1)[0]]
    sparse_q = sparse_of(rng)
    dense = world.db.vector_search("dense", 8, dense_query=dense_q)
    sparse = world.db.vector_search("sparse", 8, sparse_query=sparse_q)
    cases = [({}, fuse(dense, sparse, 4)),
             ({"fusion_mode": "reciprocal_rank", "dense_weight": 2.0}, fuse(dense, sparse, 4)),
             ({"dense_weight": 2.0}, fuse(dense, sparse, 4, dense_weight=2.0)),
             ({"fusion_mode": "weighted_score", "sparse_weight": 0.5},
              fuse(dense, sparse, 4, sparse_weight=0.5, by_score=True))]
    for options, expected in cases:
        found = world.db.vector_search("hybrid", 4, dense_query=dense_q, sparse_query=sparse_q,
                                       **options)
        assert [h.node_id for h in found] == [n for n, _ in expected], options
        np.testing.assert_allclose([h.score for h in found], [s for _, s in expected], rtol=1e-6)
    # One query alone answers as its own mode.
    assert hits_of(world.db.vector_search("hybrid", 8, sparse_query=sparse_q)) == hits_of(sparse)
    assert hits_of(world.db.vector_search("hybrid", 8, dense_query=dense_q)) == hits_of(dense)


def test_scoped_search_returns_only_what_the_walk_reaches(tmp_path):
    with Quarvelle.open(str(tmp_path / "db"), dense_vector_dimension=2) as db:
        rng = np.random.default_rng(SEED + 5)
        ids = [db.upsert_node("N", f"n{i}", dense_vector=[float(x) for x in rng.normal(size=2)],
                              sparse_vector=[(1, float(i + 1))]) for i in range(30)]
        for a, b in zip(ids, ids[1:]):
            db.upsert_edge(a, b, "NEXT" if a % 2 else "OTHER")
        db.flush()
        reached = {ids[10], ids[11], ids[12]}
        for mode, query in (("dense", {"dense_query": [1.0, 0.0]}),
                            ("sparse", {"sparse_query": [(1, 1.0)]}),
                            ("hybrid", {"dense_query": [1.0, 0.0], "sparse_query": [(1, 1.0)]})):
            found = db.vector_search(mode, 10, scope_start_node_id=ids[10], scope_max_depth=2,
                                     **query)
            assert {h.node_id for h in found} == reached, mode
        only_start = db.vector_search("sparse", 10, sparse_query=[(1, 1.0)],
                                      scope_start_node_id=ids[10], scope_max_depth=2,
                                      scope_edge_label_filter=["NOPE"])
        assert [h.node_id for h in only_start] == [ids[10]]
        assert db.vector_search("sparse", 10, sparse_query=[(1, 1.0)],
                                scope_start_node_id=10**12, scope_max_depth=2) == []


def test_refusals_and_empty_answers(tmp_path):
    with Quarvelle.open(str(tmp_path / "db"), dense_vector_dimension=2) as db:
        only = db.upsert_node("N", "a", dense_vector=[1.0, 0.0], sparse_vector=[(1, 1.0)])
        cases = [
            (("nearest", 1), {}, ValueError,
             "Invalid mode 'nearest'. Must be 'dense', 'sparse', or 'hybrid'."),
            (("hybrid", 1), {"dense_query": [1.0, 0.0], "fusion_mode": "max"}, ValueError,
             "Invalid fusion_mode 'max'. Must be 'weighted_rank', 'reciprocal_rank', or "
             "'weighted_score'."),
            (("dense", 1), {"dense_query": [1.0, 0.0], "scope_start_node_id": 1}, ValueError,
             "scope_max_depth is required when scope_start_node_id is provided"),
            (("dense", 1), {"dense_query": [1.0, 0.0], "scope_start_node_id": 1,
                            "scope_max_depth": 1, "scope_direction": "up"}, ValueError,
             "Invalid direction 'up'. Must be 'outgoing', 'incoming', or 'both'."),
            (("dense", 1), {}, QuarvelleError, 'vector_search(mode="dense") requires dense_query'),
            (("dense", 0), {}, QuarvelleError, 'vector_search(mode="dense") requires dense_query'),
            (("sparse", 1), {}, QuarvelleError,
             'vector_search(mode="sparse") requires sparse_query'),
            (("hybrid", 1), {}, QuarvelleError,
             'vector_search(mode="hybrid") requires at least one of dense_query or sparse_query'),
            (("dense", 1), {"dense_query": [1.0, 0.0], "ef_search": 0}, QuarvelleError,
             "vector_search ef_search must be > 0"),
            (("dense", 1), {"dense_query": [1.0]}, QuarvelleError,
             "dense vector length 1 does not match configured dimension 2"),
            (("sparse", 1), {"sparse_query": [(1, -1.0)]}, QuarvelleError,
             "sparse vector weights must be non-negative"),
            # An unknown label still checks the query.
            (("dense", 1), {"dense_query": [1.0], "label_filter": {"labels": ["Z"]}},
             QuarvelleError, "dense vector length 1 does not match configured dimension 2"),
            (("dense", 1), {"dense_query": "ab"}, TypeError, None),
        ]
        for args, kwargs, error, text in cases:
            with pytest.raises(error) as raised:
                db.vector_search(*args, **kwargs)
            if text is not None:
                assert text in str(raised.value), (args, kwargs)
        empty = [(("dense", 0), {"dense_query": [1.0], "ef_search": 0}),
                 (("dense", 3), {"dense_query": [1.0, 0.0], "label_filter": {"labels": ["Z"]}}),
                 (("sparse", 3), {"sparse_query": [(1, 0.0)]}),
                 (("hybrid", 0), {"dense_query": [9.0], "sparse_query": [(1, -1.0)]})]
        for args, kwargs in empty:
            assert db.vector_search(*args, **kwargs) == [], (args, kwargs)
        # k is a bound, not an allocation.
        assert [h.node_id for h in db.vector_search("sparse", 2**62, sparse_query=[(1, 1.0)])] \
            == [only]
        assert len(db.vector_search("dense", 2**62, dense_query=[1.0, 0.0])) == 1
    with Quarvelle.open(str(tmp_path / "plain")) as plain:
        plain.upsert_node("N", "a")
        assert plain.vector_search("dense", 3, dense_query=[1.0, 2.0, 3.0]) == []


def test_the_stored_dense_configuration_is_the_one_in_force(tmp_path):
    """Reopened without the option, a database searches with the configuration it was created
    with, from the log and from a segment; one never configured holds no dense vectors."""
    path = str(tmp_path / "configured")
    with Quarvelle.open(path, dense_vector_dimension=2, dense_vector_metric="euclidean") as db:
        near = db.upsert_node("Doc", "near", dense_vector=[1.0, 0.0])
        db.close(force=True)                     # the vector stays in the log
    with Quarvelle.open(path) as db:
        assert [h.node_id for h in db.vector_search("dense", 1, dense_query=[0.9, 0.0])] == [near]
        far = db.upsert_node("Doc", "far", dense_vector=[5.0, 5.0])
        with pytest.raises(QuarvelleError, match="does not match configured dimension 2"):
            db.vector_search("dense", 1, dense_query=[1.0, 0.0, 0.0])
        db.flush()
    with Quarvelle.open(path) as db:
        hits = db.vector_search("dense", 2, dense_query=[0.9, 0.0])
        assert [h.node_id for h in hits] == [near, far] and hits[0].score < 0   # euclidean kept
    with Quarvelle.open(str(tmp_path / "plain")) as db:
        with pytest.raises(QuarvelleError, match="require DbOptions::dense_vector"):
            db.upsert_node("Doc", "x", dense_vector=[1.0, 0.0])
        assert db.vector_search("dense", 1, dense_query=[1.0, 0.0]) == []
