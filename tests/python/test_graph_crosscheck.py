"""The graph reads against NetworkX on random multigraphs.

Each world is one fixed-seed sequence of writes (nodes with one or two labels, parallel edges and
self-loops of three labels, open, closed, future and default validity windows, invalidations that
shorten or reopen windows, deleted edges and nodes, rewritten nodes) applied to a database in one
of four layouts: everything in the memtable; two flushed segments, the second rewriting the
first; one flushed segment under a memtable that rewrites it; and, with edge uniqueness on so that
a repeated (source, target, label) rewrites its edge, two segments under a memtable that rewrites
edges of both (weights and windows), adds and removes node labels, reweighs nodes and deletes
edges and nodes of both. The reference is plain Python over
the same writes: the live nodes with their last labels and weights, the live edges with their
last windows, fed into a NetworkX MultiDiGraph whose edge keys are the edge ids. Every method is
asked at several epochs, with edge and node label filters, with and without a prune policy that
hides the light nodes, and must agree with the reference. The path searches, which take no node
filter, are asked for pairs of nodes near and far apart, by hops and by weight, with hop and
cost bounds; personalized PageRank, which reads at the wall-clock now, from a few seed sets. A
method the module does not have yet is skipped."""

import math
import random
import struct
import time
from dataclasses import dataclass, field

import pytest

nx = pytest.importorskip("networkx")

from quarvelle import Quarvelle, TraversalCursor  # noqa: E402

OPEN = 2**63 - 1
FUTURE = 2**62          # a valid_from no epoch of these tests reaches
REOPEN = 2**61          # a valid_to that invalidate_edge uses to stretch a window again
STEP = 500              # windows and epochs lie on this grid, so boundaries are hit exactly
EDGE_LABELS = ["A", "B", "C"]
NODE_LABELS = ["P", "Q", "R"]
LIGHT = 0.05            # below the policy's max_weight
POLICY_MAX_WEIGHT = 0.1
DIRECTIONS = ["outgoing", "incoming", "both"]

# Seed and node count of each world.
WORLDS = [(11, 40), (23, 80), (47, 130)]
LAYOUTS = ["memtable", "segments", "mixed", "layered"]

# (at_epoch, edge_label_filter) pairs: each epoch and each kind of filter occurs (None and the
# empty list mean no filter, "Zed" is never registered, so ["Zed"] matches nothing).
COMBOS = [
    (None, None), (1000, ["A"]), (2500, None), (4000, ["B", "C"]), (None, ["C", "Zed"]),
    (6500, []), (2500, ["Zed"]),
]
NODE_FILTERS = [
    None,
    {"labels": ["P"]},
    {"labels": ["P", "Q"], "mode": "any"},
    {"labels": ["Q", "R"], "mode": "all"},
    {"labels": ["R", "Zed"], "mode": "any"},
    {"labels": ["P", "Zed"]},               # mode all with an unknown name: matches nothing
]


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def need(*names):
    missing = [name for name in names if not hasattr(Quarvelle, name)]
    if missing:
        pytest.skip(f"the module has no {', '.join(missing)} yet")


# ---------------------------------------------------------------------------------------------
# The writes


def grid(rng, low, high):
    return STEP * rng.randint(low // STEP, high // STEP)


def random_window(rng):
    """(valid_from, valid_to) as passed to upsert_edge; None is the default."""
    roll = rng.random()
    if roll < 0.55:
        return grid(rng, 0, 5000), None
    if roll < 0.80:
        start = grid(rng, 0, 5000)
        return start, start + STEP * rng.randint(1, 8)
    if roll < 0.90:
        return None, None
    if roll < 0.95:
        return FUTURE, None
    start = grid(rng, 500, 5000)
    return start, start - STEP * rng.randint(0, 1)      # an empty window


def make_writes(seed, node_count):
    """Two phases of write operations; the layouts flush between and after them."""
    rng = random.Random(seed)
    nodes = []      # [labels, weight, live]
    edges = []      # [src, dst, live]

    def new_node():
        labels = rng.sample(NODE_LABELS, rng.choice([1, 1, 2]))
        weight = LIGHT if rng.random() < 0.15 else rng.choice([0.5, 1.0, 2.0])
        nodes.append([labels, weight, True])
        return len(nodes) - 1, labels, weight

    def live_nodes():
        return [i for i, node in enumerate(nodes) if node[2]]

    def new_edge(candidates):
        if edges and rng.random() < 0.12:
            src, dst, _ = edges[rng.randrange(len(edges))]      # a parallel edge
            if not (nodes[src][2] and nodes[dst][2]):
                src, dst = rng.choice(candidates), rng.choice(candidates)
        else:
            # A few hubs make long adjacency lists and many routes.
            src = rng.choice(candidates[:5]) if rng.random() < 0.2 else rng.choice(candidates)
            dst = src if rng.random() < 0.06 else rng.choice(candidates)
        valid_from, valid_to = random_window(rng)
        edges.append([src, dst, True])
        return (len(edges) - 1, src, dst, rng.choice(EDGE_LABELS), f32(rng.uniform(0.1, 4.0)),
                valid_from, valid_to)

    def live_edges(upto=None):
        return [j for j, (src, dst, live) in enumerate(edges[:upto])
                if live and nodes[src][2] and nodes[dst][2]]

    def invalidations(pool, share):
        ops = []
        for j in rng.sample(pool, int(len(pool) * share)):
            valid_to = REOPEN if rng.random() < 0.2 else grid(rng, 0, 9000)
            ops.append(("invalidate", j, valid_to))
        return ops

    def deletions(share, upto=None):
        ops = []
        for j in rng.sample(live_edges(upto), int(len(live_edges(upto)) * share)):
            edges[j][2] = False
            ops.append(("delete_edge", j))
        return ops

    def node_deletions(share, upto):
        ops = []
        pool = [i for i in live_nodes() if i < upto]
        for i in rng.sample(pool, max(1, int(len(pool) * share))):
            nodes[i][2] = False
            ops.append(("delete_node", i))
        return ops

    # Phase 1: nodes in one batch and singly, edges singly and in one batch, then some
    # invalidations and deletions of them.
    phase1 = [("nodes", [new_node() for _ in range(node_count * 2 // 3)])]
    phase1 += [("node",) + new_node() for _ in range(node_count - node_count * 2 // 3)]
    everyone = live_nodes()
    singles = [("edge",) + new_edge(everyone) for _ in range(node_count * 2)]
    phase1 += singles + [("edges", [new_edge(everyone) for _ in range(node_count)])]
    phase1 += invalidations(live_edges(), 0.08)
    phase1 += deletions(0.05)
    phase1 += node_deletions(0.05, len(nodes))
    first_edges, first_nodes = len(edges), len(nodes)

    # Phase 2: new nodes, rewrites of old ones (labels and weight, found by an old label),
    # new edges among the live nodes, and invalidations and deletions of the phase 1 edges
    # and nodes, which a flush between the phases has put into a segment.
    phase2 = [("node",) + new_node() for _ in range(node_count // 5)]
    for i in rng.sample([i for i in live_nodes() if i < first_nodes], node_count // 10):
        old = nodes[i][0]
        labels = [rng.choice(old)] + rng.sample([l for l in NODE_LABELS if l not in old],
                                                rng.choice([0, 1]))
        weight = LIGHT if nodes[i][1] != LIGHT and rng.random() < 0.5 else 1.0
        nodes[i][0], nodes[i][1] = labels, weight
        phase2.append(("renode", i, labels, weight))
    everyone = live_nodes()
    phase2 += [("edge",) + new_edge(everyone) for _ in range(node_count // 2)]
    phase2 += [("edges", [new_edge(everyone) for _ in range(node_count // 2)])]
    phase2 += invalidations(live_edges(first_edges), 0.12)
    phase2 += invalidations([j for j in live_edges() if j >= first_edges], 0.05)
    phase2 += deletions(0.05, first_edges)
    phase2 += node_deletions(0.04, first_nodes)
    return phase1, phase2


# ---------------------------------------------------------------------------------------------
# The reference model


@dataclass
class Node:
    labels: list
    weight: float
    live: bool = True


@dataclass
class Edge:
    id: int
    src: int
    dst: int
    label: str
    weight: float
    valid_from: int         # for a default window, a time at or before the edge's created_at
    known_from: bool        # False: valid_from is the edge's created_at, not given
    valid_to: int
    created: int = 0        # a time at or before the edge's created_at
    live: bool = True

    def valid_at(self, epoch):
        return self.valid_from <= epoch < self.valid_to


@dataclass
class World:
    db: Quarvelle
    layout: str
    nodes: dict = field(default_factory=dict)
    edges: dict = field(default_factory=dict)
    keys: dict = field(default_factory=dict)
    node_label_ids: dict = field(default_factory=dict)
    policy: bool = False
    # The wall-clock now stands for any later time: every window bound is on the small grid,
    # at created_at, or far in the future.
    now: int = 0
    _live: list = None
    _edge_cache: dict = field(default_factory=dict)
    _graph_cache: dict = field(default_factory=dict)
    _walk_cache: dict = field(default_factory=dict)

    # -- node sets and filters

    def live(self, node_id):
        node = self.nodes.get(node_id)
        return node is not None and node.live

    def hidden(self, node_id):
        return self.policy and self.nodes[node_id].weight <= POLICY_MAX_WEIGHT

    def visible(self, node_id):
        return self.live(node_id) and not self.hidden(node_id)

    def live_ids(self):
        if self._live is None:
            self._live = sorted(i for i in self.nodes if self.live(i))
        return self._live

    def deleted_ids(self):
        return sorted(i for i in self.nodes if not self.live(i))

    def unknown_id(self):
        return max(self.nodes) + 1000

    def sample(self, count, seed):
        """Live nodes, hidden ones among them; a fixed choice per world."""
        live = self.live_ids()
        return random.Random(seed).sample(live, min(count, len(live)))

    @staticmethod
    def edge_labels(arg):
        """None for no filter, else the set of registered names (empty: matches nothing)."""
        if not arg:
            return None
        return frozenset(name for name in arg if name in EDGE_LABELS)

    @staticmethod
    def node_filter(spec):
        """None for no filter, False when nothing matches, else a predicate on label lists."""
        if spec is None:
            return None
        names = spec["labels"]
        known = [name for name in names if name in NODE_LABELS]
        if spec.get("mode") == "any":
            return (lambda labels: any(n in labels for n in known)) if known else False
        if len(known) < len(names):
            return False
        return lambda labels: all(n in labels for n in known)

    def passes(self, node_id, spec):
        match = self.node_filter(spec)
        return match is None or (match is not False and match(self.nodes[node_id].labels))

    # -- edges

    def edges_at(self, epoch, arg):
        """Live edges between live nodes, valid at the epoch (None: now), passing the label
        filter, with their lists per source and per target node."""
        key = (epoch, None if arg is None else tuple(arg))
        if key not in self._edge_cache:
            at = self.now if epoch is None else epoch
            labels = self.edge_labels(arg)
            edges = [e for e in self.edges.values()
                     if e.live and self.live(e.src) and self.live(e.dst) and e.valid_at(at)
                     and (labels is None or e.label in labels)]
            out, inc = {}, {}
            for e in edges:
                out.setdefault(e.src, []).append(e)
                inc.setdefault(e.dst, []).append(e)
            self._edge_cache[key] = edges, out, inc
        return self._edge_cache[key]

    def entries(self, node_id, direction, epoch, arg):
        """edge id -> (other end, edge) of the edges at one node whose other end is visible."""
        _, out, inc = self.edges_at(epoch, arg)
        found = {}
        if direction != "incoming":
            found.update((e.id, (e.dst, e)) for e in out.get(node_id, ()) if self.visible(e.dst))
        if direction != "outgoing":
            found.update((e.id, (e.src, e)) for e in inc.get(node_id, ()) if self.visible(e.src))
        return found

    def graph(self, epoch, arg, spec=None):
        """The visible nodes that pass the node filter and the edges among them."""
        key = (epoch, None if arg is None else tuple(arg), repr(spec), self.policy)
        if key in self._graph_cache:
            return self._graph_cache[key]
        g = nx.MultiDiGraph()
        if self.node_filter(spec) is not False:
            g.add_nodes_from(i for i in self.nodes if self.visible(i) and self.passes(i, spec))
            for e in self.edges_at(epoch, arg)[0]:
                if e.src in g and e.dst in g:
                    g.add_edge(e.src, e.dst, key=e.id, label=e.label, weight=e.weight)
        self._graph_cache[key] = g
        return g


def time_ms():
    return int(time.time() * 1000)


def oriented(g, direction):
    if direction == "outgoing":
        return g
    if direction == "incoming":
        return g.reverse(copy=False)
    return g.to_undirected(as_view=True)


def incident(g, node_id, direction):
    """(other end, edge id) of the edges that a walk from the node follows."""
    out = []
    if direction != "incoming":
        out += [(v, k) for _, v, k in g.out_edges(node_id, keys=True)]
    if direction != "outgoing":
        out += [(u, k) for u, _, k in g.in_edges(node_id, keys=True)]
    return out


def apply_writes(db, world, ops):
    local_nodes, local_edges = world._local_nodes, world._local_edges

    def add_edge(j, src, dst, label, weight, valid_from, valid_to, edge_id, before):
        record_edge(world, edge_id, local_nodes[src], local_nodes[dst], label, weight,
                    valid_from, valid_to, before)
        local_edges[j] = edge_id

    def edge_live(j):
        # With edge uniqueness two writes of one triple share an edge: the other may have
        # deleted it already.
        return world.edges[local_edges[j]].live

    for op in ops:
        kind = op[0]
        if kind == "nodes":
            ids = db.batch_upsert_nodes([{"labels": labels, "key": f"n{i}", "weight": weight}
                                         for i, labels, weight in op[1]])
            for (i, labels, weight), node_id in zip(op[1], ids):
                local_nodes[i] = node_id
                world.nodes[node_id] = Node(list(labels), weight)
                world.keys[node_id] = f"n{i}"
        elif kind == "node":
            _, i, labels, weight = op
            node_id = db.upsert_node(labels, f"n{i}", weight=weight)
            local_nodes[i] = node_id
            world.nodes[node_id] = Node(list(labels), weight)
            world.keys[node_id] = f"n{i}"
        elif kind == "renode":
            _, i, labels, weight = op
            assert db.upsert_node(labels, f"n{i}", weight=weight) == local_nodes[i]
            world.nodes[local_nodes[i]] = Node(list(labels), weight)
        elif kind == "edge":
            _, j, src, dst, label, weight, valid_from, valid_to = op
            before = time_ms()
            edge_id = db.upsert_edge(local_nodes[src], local_nodes[dst], label, weight=weight,
                                     valid_from=valid_from, valid_to=valid_to)
            add_edge(*op[1:], edge_id, before)
        elif kind == "edges":
            before = time_ms()
            ids = db.batch_upsert_edges([
                {"from_id": local_nodes[src], "to_id": local_nodes[dst], "label": label,
                 "weight": weight, "valid_from": valid_from, "valid_to": valid_to}
                for _, src, dst, label, weight, valid_from, valid_to in op[1]])
            for spec, edge_id in zip(op[1], ids):
                add_edge(*spec, edge_id, before)
        elif kind == "invalidate":
            _, j, valid_to = op
            if not edge_live(j):
                continue
            assert db.invalidate_edge(local_edges[j], valid_to) is not None
            world.edges[local_edges[j]].valid_to = valid_to
        elif kind == "delete_edge":
            if not edge_live(op[1]):
                continue
            db.delete_edge(local_edges[op[1]])
            world.edges[local_edges[op[1]]].live = False
        elif kind == "delete_node":
            db.delete_node(local_nodes[op[1]])
            world.nodes[local_nodes[op[1]]].live = False


def record_edge(world, edge_id, src, dst, label, weight, valid_from, valid_to, before):
    """The model's edge after a write that returned `edge_id`; a rewrite of an edge keeps its
    created_at, so the earlier bound stays."""
    old = world.edges.get(edge_id)
    created = old.created if old is not None else before
    world.edges[edge_id] = Edge(edge_id, src, dst, label, weight,
                                created if valid_from is None else valid_from,
                                valid_from is not None,
                                OPEN if valid_to is None else valid_to, created)


def shadow_writes(db, world, seed, node_count):
    """Writes into the memtable over two segments, each shadowing what a segment holds: edge
    rewrites (same triple, new weight and window), node label changes and reweighs, new edges,
    invalidations and deletions of older edges and nodes. The model follows each write."""
    rng = random.Random(seed * 7 + 1)

    def live_edges():
        return [e for e in world.edges.values()
                if e.live and world.live(e.src) and world.live(e.dst)]

    def live_nodes():
        return [i for i in world.nodes if world.live(i)]

    for e in rng.sample(live_edges(), node_count // 3):
        valid_from, valid_to = random_window(rng)
        weight = f32(rng.uniform(0.1, 4.0))
        before = time_ms()
        assert db.upsert_edge(e.src, e.dst, e.label, weight=weight, valid_from=valid_from,
                              valid_to=valid_to) == e.id
        record_edge(world, e.id, e.src, e.dst, e.label, weight, valid_from, valid_to, before)
    for node_id in rng.sample(live_nodes(), node_count // 6):
        node = world.nodes[node_id]
        if len(node.labels) > 1 and rng.random() < 0.5:
            label = rng.choice(node.labels)
            assert db.remove_node_label(node_id, label) is True
            node.labels.remove(label)
        else:
            label = rng.choice([name for name in NODE_LABELS if name not in node.labels])
            assert db.add_node_label(node_id, label) is True
            node.labels.append(label)
    for node_id in rng.sample(live_nodes(), node_count // 8):
        node = world.nodes[node_id]
        node.weight = 1.0 if node.weight == LIGHT else LIGHT
        assert db.upsert_node(node.labels, world.keys[node_id], weight=node.weight) == node_id
    everyone = live_nodes()
    for _ in range(node_count // 2):
        src, dst = rng.choice(everyone), rng.choice(everyone)
        label, weight = rng.choice(EDGE_LABELS), f32(rng.uniform(0.1, 4.0))
        valid_from, valid_to = random_window(rng)
        before = time_ms()
        edge_id = db.upsert_edge(src, dst, label, weight=weight, valid_from=valid_from,
                                 valid_to=valid_to)
        record_edge(world, edge_id, src, dst, label, weight, valid_from, valid_to, before)
    for e in rng.sample(live_edges(), len(live_edges()) // 10):
        valid_to = REOPEN if rng.random() < 0.2 else grid(rng, 0, 9000)
        assert db.invalidate_edge(e.id, valid_to) is not None
        e.valid_to = valid_to
    for e in rng.sample(live_edges(), len(live_edges()) // 20):
        db.delete_edge(e.id)
        e.live = False
    for node_id in rng.sample(live_nodes(), max(1, node_count // 30)):
        db.delete_node(node_id)
        world.nodes[node_id].live = False


def build_world(path, seed, node_count, layout):
    db = Quarvelle.open(path, memtable_flush_threshold=0, compact_after_n_flushes=0,
                        edge_uniqueness=layout == "layered")
    world = World(db, layout)
    world._local_nodes, world._local_edges = {}, {}
    phase1, phase2 = make_writes(seed, node_count)
    apply_writes(db, world, phase1)
    if layout != "memtable":
        assert db.flush() is not None
    apply_writes(db, world, phase2)
    if layout in ("segments", "layered"):
        assert db.flush() is not None
    if layout == "layered":
        assert db.stats().segment_count == 2
        shadow_writes(db, world, seed, node_count)
    world.now = time_ms()
    for name in NODE_LABELS:
        world.node_label_ids[name] = db.get_node_label_id(name)
    assert all(db.get_edge_label_id(name) is not None for name in EDGE_LABELS)
    return world


GRAPH_METHODS = ["neighbors", "neighbors_paged", "neighbors_batch", "top_k_neighbors", "degree",
                 "sum_edge_weights", "avg_edge_weight", "degrees", "traverse", "is_connected",
                 "connected_components", "component_of", "extract_subgraph", "export_adjacency",
                 "shortest_path", "all_shortest_paths", "personalized_pagerank"]


@pytest.fixture(scope="module")
def worlds(tmp_path_factory):
    if not any(hasattr(Quarvelle, name) for name in GRAPH_METHODS):
        pytest.skip("the module has no graph reads yet")
    built = {}

    def get(seed, node_count, layout):
        if (seed, layout) not in built:
            path = tmp_path_factory.mktemp(f"world{seed}{layout}") / "db"
            built[seed, layout] = build_world(str(path), seed, node_count, layout)
        return built[seed, layout]

    yield get
    for world in built.values():
        world.db.close(force=True)


# Module scope lets pytest run all tests of one world and policy together.
@pytest.fixture(scope="module",
                params=[(seed, count, layout, policy) for seed, count in WORLDS
                        for layout in LAYOUTS for policy in (False, True)],
                ids=lambda p: f"seed{p[0]}-{p[2]}-{'policy' if p[3] else 'no-policy'}")
def world(request, worlds):
    """A world with or without the prune policy that hides the light nodes."""
    seed, count, layout, policy = request.param
    w = worlds(seed, count, layout)
    if policy:
        w.db.set_prune_policy("light", max_weight=POLICY_MAX_WEIGHT)
    w.policy = policy
    try:
        yield w
    finally:
        if policy:
            assert w.db.remove_prune_policy("light")
        w.policy = False


def query_nodes(world, epoch, count=12):
    """Live nodes of the world (hidden ones included), an unknown id, and, at the wall-clock
    now, the deleted nodes: no edge of a deleted node is valid now."""
    ids = world.sample(count, 7) + [world.unknown_id()]
    if epoch is None:
        ids += world.deleted_ids()
    return ids


# ---------------------------------------------------------------------------------------------
# Neighbours


def entry_fields(entry):
    return (entry.node_id, entry.label, entry.weight, entry.valid_to)


def expected_fields(other, edge):
    return (other, edge.label, edge.weight, edge.valid_to)


def check_entries(world, got, expected):
    ids = [entry.edge_id for entry in got]
    assert len(ids) == len(set(ids))
    assert sorted(ids) == sorted(expected)
    for entry in got:
        other, edge = expected[entry.edge_id]
        assert entry_fields(entry) == expected_fields(other, edge)
        if edge.known_from:
            assert entry.valid_from == edge.valid_from
        else:
            assert entry.valid_from >= edge.valid_from      # created_at, after the clock read


def test_neighbors(world):
    need("neighbors")
    db = world.db
    for epoch, arg in COMBOS:
        for direction in DIRECTIONS:
            for node_id in query_nodes(world, epoch):
                expected = world.entries(node_id, direction, epoch, arg)
                got = db.neighbors(node_id, direction=direction, edge_label_filter=arg,
                                   at_epoch=epoch)
                check_entries(world, got, expected)
                # A limit keeps that many visible entries when there are so many.
                cut = db.neighbors(node_id, direction=direction, edge_label_filter=arg,
                                   at_epoch=epoch, limit=2)
                assert len(cut) == min(2, len(expected))
                assert {e.edge_id for e in cut} <= set(expected)
                assert len(db.neighbors(node_id, direction=direction, edge_label_filter=arg,
                                        at_epoch=epoch, limit=0)) == len(expected)


@pytest.mark.parametrize("limit", [None, 3])
def test_neighbors_with_decay(world, limit):
    need("neighbors")
    lam = 400.0                # per hour: the epochs' ages of a few seconds decay visibly
    for epoch, arg in COMBOS:
        if epoch is None:
            continue
        for node_id in world.sample(12, 3):
            expected = world.entries(node_id, "both", epoch, arg)
            decayed = {}
            for edge_id, (_, edge) in expected.items():
                hours = f32(f32(max(epoch - edge.valid_from, 0)) / f32(3600000.0))
                decayed[edge_id] = f32(edge.weight * f32(math.exp(f32(hours * f32(-lam)))))
            got = world.db.neighbors(node_id, direction="both", edge_label_filter=arg,
                                     at_epoch=epoch, decay_lambda=lam, limit=limit)
            weights = [entry.weight for entry in got]
            assert weights == sorted(weights, reverse=True)
            best = sorted(decayed.values(), reverse=True)[:limit]
            assert weights == pytest.approx(best, rel=1e-5, abs=1e-30)
            for entry in got:
                assert entry.weight == pytest.approx(decayed[entry.edge_id], rel=1e-5, abs=1e-30)


def test_neighbors_paged(world):
    need("neighbors_paged")
    db = world.db
    for epoch, arg in COMBOS:
        for direction in DIRECTIONS:
            for node_id in query_nodes(world, epoch, count=10):
                expected = sorted(world.entries(node_id, direction, epoch, arg))
                whole = db.neighbors_paged(node_id, direction=direction, edge_label_filter=arg,
                                           at_epoch=epoch)
                assert [e.edge_id for e in whole.items] == expected
                assert whole.next_cursor is None
                seen, after = [], None
                for _ in range(len(expected) // 3 + 3):
                    page = db.neighbors_paged(node_id, direction=direction, limit=3, after=after,
                                              edge_label_filter=arg, at_epoch=epoch)
                    ids = [e.edge_id for e in page.items]
                    assert ids == sorted(ids) and len(ids) <= 3
                    seen += ids
                    if page.next_cursor is None:
                        break
                    assert len(ids) == 3 and page.next_cursor == ids[-1]
                    after = page.next_cursor
                assert page.next_cursor is None
                assert seen == expected
                if expected:
                    middle = expected[len(expected) // 2]
                    rest = db.neighbors_paged(node_id, direction=direction, after=middle,
                                              edge_label_filter=arg, at_epoch=epoch)
                    assert [e.edge_id for e in rest.items] == [i for i in expected if i > middle]


def test_neighbors_batch(world):
    need("neighbors_batch")
    for epoch, arg in COMBOS:
        ids = query_nodes(world, epoch)
        for direction in DIRECTIONS:
            got = world.db.neighbors_batch(ids + ids[:3], direction=direction,
                                           edge_label_filter=arg, at_epoch=epoch)
            assert set(got) <= set(ids)
            for node_id in ids:
                check_entries(world, got.get(node_id, []),
                              world.entries(node_id, direction, epoch, arg))


@pytest.mark.parametrize("scoring", ["weight", "recency"])
def test_top_k_neighbors(world, scoring):
    need("top_k_neighbors")
    for epoch, arg in COMBOS:
        if epoch is None and scoring == "recency":
            continue            # default windows start at created_at, which the model lacks
        for direction in DIRECTIONS:
            for node_id in query_nodes(world, epoch, count=8):
                expected = world.entries(node_id, direction, epoch, arg)
                scores = sorted((float(e.weight if scoring == "weight" else e.valid_from)
                                 for _, e in expected.values()), reverse=True)
                for k in (0, 1, 3, 50):
                    got = world.db.top_k_neighbors(node_id, k, direction=direction,
                                                   edge_label_filter=arg, scoring=scoring,
                                                   at_epoch=epoch)
                    assert all(e.edge_id in expected for e in got)
                    check_entries(world, got, {e.edge_id: expected[e.edge_id] for e in got})
                    assert [float(e.weight if scoring == "weight" else e.valid_from)
                            for e in got] == scores[:k]


# ---------------------------------------------------------------------------------------------
# Degrees


def test_degree_and_weight_sums(world):
    need("degree", "sum_edge_weights", "avg_edge_weight")
    db = world.db
    for epoch, arg in COMBOS:
        for direction in DIRECTIONS:
            for node_id in query_nodes(world, epoch, count=15):
                weights = [e.weight for _, e in world.entries(node_id, direction, epoch,
                                                              arg).values()]
                kwargs = dict(direction=direction, edge_label_filter=arg, at_epoch=epoch)
                assert db.degree(node_id, **kwargs) == len(weights)
                total = db.sum_edge_weights(node_id, **kwargs)
                assert total == pytest.approx(math.fsum(weights), rel=1e-12, abs=1e-12)
                average = db.avg_edge_weight(node_id, **kwargs)
                if weights:
                    assert average == pytest.approx(math.fsum(weights) / len(weights), rel=1e-12)
                else:
                    assert average is None


def test_degrees(world):
    need("degrees")
    for epoch, arg in COMBOS:
        ids = query_nodes(world, epoch, count=40)
        for direction in DIRECTIONS:
            expected = {}
            for node_id in ids:
                count = len(world.entries(node_id, direction, epoch, arg))
                if count:
                    expected[node_id] = count
            got = world.db.degrees(ids + ids[::2], direction=direction, edge_label_filter=arg,
                                   at_epoch=epoch)
            assert got == expected


# Each per-node read asked for a deleted node, and its empty answer.
DELETED_NODE_READS = {
    "neighbors": (lambda db, n, kw: db.neighbors(n, **kw), []),
    "neighbors_paged": (lambda db, n, kw: db.neighbors_paged(n, **kw).items, []),
    "neighbors_batch": (lambda db, n, kw: db.neighbors_batch([n], **kw).get(n, []), []),
    "top_k_neighbors": (lambda db, n, kw: db.top_k_neighbors(n, 10, **kw), []),
    "degree": (lambda db, n, kw: db.degree(n, **kw), 0),
    "sum_edge_weights": (lambda db, n, kw: db.sum_edge_weights(n, **kw), 0.0),
    "degrees": (lambda db, n, kw: db.degrees([n], **kw), {}),
}


@pytest.mark.parametrize("method", sorted(DELETED_NODE_READS))
def test_deleted_node_has_no_edges_at_any_epoch(world, method):
    """A deleted node keeps no edges, also at an epoch where the edges that its deletion left
    (those not valid at that moment) were valid, and whichever source holds them."""
    need(method)
    read, empty = DELETED_NODE_READS[method]
    for epoch, arg in COMBOS:
        for node_id in world.deleted_ids():
            for direction in DIRECTIONS:
                kwargs = dict(direction=direction, edge_label_filter=arg, at_epoch=epoch)
                assert read(world.db, node_id, kwargs) == empty


# ---------------------------------------------------------------------------------------------
# Traversal and connectivity


def expected_traversal(world, start, max_depth, min_depth, direction, epoch, arg, emit):
    """(depth, node id, via edge id) of each hit, in page order."""
    if world.node_filter(emit) is False or not world.visible(start):
        return []
    g = world.graph(epoch, arg)
    walk = oriented(g, direction)
    depth = nx.single_source_shortest_path_length(walk, start, cutoff=max_depth)
    hits = []
    for node_id, d in depth.items():
        if d < min_depth or not world.passes(node_id, emit):
            continue
        parents = [(parent, edge_id) for parent, edge_id in incident_back(g, node_id, direction)
                   if depth.get(parent) == d - 1]
        hits.append((d, node_id, min(parents)[1] if d else None))
    return sorted(hits)


def incident_back(g, node_id, direction):
    """(parent, edge id) of the edges by which a walk in the direction reaches the node."""
    back = {"outgoing": "incoming", "incoming": "outgoing", "both": "both"}[direction]
    return incident(g, node_id, back)


def hits_of(page):
    return [(hit.depth, hit.node_id, hit.via_edge_id) for hit in page.items]


TRAVERSALS = [  # (max_depth, min_depth, emit_node_label_filter)
    (1, 1, None), (3, 1, None), (3, 0, {"labels": ["P", "Q"], "mode": "any"}),
    (2, 2, {"labels": ["Q"]}), (4, 0, {"labels": ["R", "Zed"]}), (0, 0, None),
]


def test_traverse(world):
    need("traverse")
    db = world.db
    starts = world.sample(8, 5) + world.deleted_ids()[:2] + [world.unknown_id()]
    for n, (epoch, arg) in enumerate(COMBOS):
        for direction in DIRECTIONS:
            max_depth, min_depth, emit = TRAVERSALS[(n + DIRECTIONS.index(direction))
                                                    % len(TRAVERSALS)]
            for start in starts:
                expected = expected_traversal(world, start, max_depth, min_depth, direction,
                                              epoch, arg, emit)
                page = db.traverse(start, max_depth, min_depth=min_depth, direction=direction,
                                   edge_label_filter=arg, emit_node_label_filter=emit,
                                   at_epoch=epoch)
                assert hits_of(page) == expected
                assert page.next_cursor is None
                assert all(hit.score is None for hit in page.items)


def test_traverse_pages_and_scores(world):
    need("traverse")
    db = world.db
    for epoch, arg in COMBOS[:4]:
        for start in world.sample(5, 9):
            expected = expected_traversal(world, start, 3, 0, "both", epoch, arg, None)
            seen, cursor = [], None
            for _ in range(len(expected) // 4 + 2):
                page = db.traverse(start, 3, min_depth=0, direction="both", limit=4,
                                   cursor=cursor, edge_label_filter=arg, at_epoch=epoch,
                                   decay_lambda=0.5)
                seen += page.items
                if page.next_cursor is None:
                    break
                last = page.items[-1]
                assert len(page.items) == 4
                assert (page.next_cursor.depth, page.next_cursor.last_node_id) == \
                    (last.depth, last.node_id)
                cursor = TraversalCursor(page.next_cursor.depth, page.next_cursor.last_node_id)
            assert page.next_cursor is None
            assert [(h.depth, h.node_id, h.via_edge_id) for h in seen] == expected
            for hit in seen:
                assert hit.score == pytest.approx(math.exp(-0.5 * hit.depth), rel=1e-15)


def test_is_connected(world):
    need("is_connected")
    db = world.db
    rng = random.Random(13)
    live = world.live_ids()
    pairs = [tuple(rng.sample(live, 2)) for _ in range(16)] + [(live[0], live[0])]
    pairs += [(live[1], world.deleted_ids()[0]), (live[2], world.unknown_id())]
    for epoch, arg in COMBOS:
        g = world.graph(epoch, arg)
        for direction in DIRECTIONS:
            walk = oriented(g, direction)
            for a, b in pairs:
                hops = None
                if world.visible(a) and world.visible(b):
                    hops = nx.shortest_path_length(walk, a, b) if nx.has_path(walk, a, b) \
                        else None
                for max_depth in (None, 2):
                    expected = hops is not None and (max_depth is None or hops <= max_depth)
                    assert db.is_connected(a, b, direction=direction, edge_label_filter=arg,
                                           at_epoch=epoch, max_depth=max_depth) is expected


# ---------------------------------------------------------------------------------------------
# Components, subgraphs and adjacency export


def components(g):
    out = {}
    for part in nx.weakly_connected_components(g):
        root = min(part)
        out.update((node_id, root) for node_id in part)
    return out


def test_connected_components(world):
    need("connected_components")
    for n, (epoch, arg) in enumerate(COMBOS):
        for spec in (None, NODE_FILTERS[n % len(NODE_FILTERS)]):
            expected = components(world.graph(epoch, arg, spec))
            got = world.db.connected_components(edge_label_filter=arg, node_label_filter=spec,
                                                at_epoch=epoch)
            assert got == expected


def test_component_of(world):
    need("component_of")
    starts = world.sample(10, 17) + world.deleted_ids()[:2] + [world.unknown_id()]
    for n, (epoch, arg) in enumerate(COMBOS):
        for spec in (None, NODE_FILTERS[(n + 1) % len(NODE_FILTERS)]):
            undirected = world.graph(epoch, arg, spec).to_undirected(as_view=True)
            for start in starts:
                expected = sorted(nx.node_connected_component(undirected, start)) \
                    if start in undirected else []
                assert world.db.component_of(start, edge_label_filter=arg,
                                             node_label_filter=spec, at_epoch=epoch) == expected


def expected_subgraph(world, start, max_depth, direction, epoch, arg, spec):
    """The node ids within max_depth hops, and the edges that the expanded nodes (those short
    of max_depth) have in the direction towards nodes of the subgraph."""
    g = world.graph(epoch, arg, spec)
    if start not in g:
        return set(), set()
    depth = nx.single_source_shortest_path_length(oriented(g, direction), start,
                                                  cutoff=max_depth)
    edges = {edge_id for node_id, d in depth.items() if d < max_depth
             for other, edge_id in incident(g, node_id, direction) if other in depth}
    return set(depth), edges


def test_extract_subgraph(world):
    need("extract_subgraph")
    starts = world.sample(6, 21) + world.deleted_ids()[:1] + [world.unknown_id()]
    for n, (epoch, arg) in enumerate(COMBOS):
        for direction in DIRECTIONS:
            spec = NODE_FILTERS[(n + DIRECTIONS.index(direction)) % len(NODE_FILTERS)]
            for max_depth in (0, 1, 3):
                for start in starts:
                    nodes, edges = expected_subgraph(world, start, max_depth, direction, epoch,
                                                     arg, spec)
                    got = world.db.extract_subgraph(start, max_depth, direction=direction,
                                                    edge_label_filter=arg,
                                                    node_label_filter=spec, at_epoch=epoch)
                    got_nodes = [node.id for node in got.nodes]
                    assert len(got_nodes) == len(set(got_nodes)) and set(got_nodes) == nodes
                    if nodes:
                        assert got_nodes[0] == start
                    got_edges = [edge.id for edge in got.edges]
                    assert len(got_edges) == len(set(got_edges)) and set(got_edges) == edges
                    for edge in got.edges:
                        model = world.edges[edge.id]
                        assert (edge.from_id, edge.to_id, edge.label) == \
                            (model.src, model.dst, model.label)


@pytest.mark.parametrize("include_weights", [True, False])
def test_export_adjacency(world, include_weights):
    need("export_adjacency")
    for n, arg in enumerate([None, ["A"], ["B", "Zed"], ["Zed"], []]):
        for spec in (None, NODE_FILTERS[(n + 2) % len(NODE_FILTERS)]):
            g = world.graph(None, arg, spec)
            got = world.db.export_adjacency(node_label_filter=spec, edge_label_filter=arg,
                                            include_weights=include_weights)
            assert got.node_ids == sorted(g.nodes)
            used = sorted({name for i in g.nodes for name in world.nodes[i].labels},
                          key=world.node_label_ids.get)
            assert got.node_labels == used
            for node_id, indexes in zip(got.node_ids, got.node_label_indexes):
                assert indexes == sorted(used.index(name) for name in world.nodes[node_id].labels)
            edges = [(e.from_id, e.to_id, got.edge_labels[e.edge_label_index], e.weight)
                     for e in got.edges]
            expected = [(u, v, d["label"], d["weight"] if include_weights else None)
                        for u, v, d in g.edges(data=True)]
            assert sorted(edges) == sorted(expected)
            assert [u for u, *_ in edges] == sorted(u for u, *_ in edges)
            first_seen = list(dict.fromkeys(label for _, _, label, _ in edges))
            assert got.edge_labels == first_seen


# ---------------------------------------------------------------------------------------------
# Shortest paths

COST_TOL = 1e-9         # the searches treat costs within 1e-10 as equal; random weights never tie


class Walk:
    """The reference graph as a walk in one direction sees it: per node its steps (next node,
    edge id, weight), each edge once and self-loops left out, since no shortest path holds one;
    and a DiGraph of the cheapest parallel edge per step for NetworkX, with the distances to a
    target memoised."""

    def __init__(self, world, g, direction, seed):
        self.g, self.direction = g, direction
        self.steps = {}
        self.digraph = nx.DiGraph()
        self.digraph.add_nodes_from(g)
        for u in g:
            found = {edge_id: v for v, edge_id in incident(g, u, direction) if v != u}
            self.steps[u] = [(v, edge_id, world.edges[edge_id].weight)
                             for edge_id, v in found.items()]
            for v, _, w in self.steps[u]:
                if not self.digraph.has_edge(u, v) or w < self.digraph[u][v]["weight"]:
                    self.digraph.add_edge(u, v, weight=w)
        self._to, self._within = {}, {}
        self.pairs = path_pairs(world, self, random.Random(seed))

    def __contains__(self, node_id):
        return node_id in self.g

    def hops(self, a, b):
        """The fewest edges from a to b, None without a path."""
        return self.to(b)[0].get(a) if a in self and b in self else None

    def to(self, b):
        """(hops, least cost) from each node that reaches b."""
        if b not in self._to:
            back = self.digraph.reverse(copy=False)
            self._to[b] = (nx.single_source_shortest_path_length(back, b),
                           nx.single_source_dijkstra_path_length(back, b, weight="weight"))
        return self._to[b]

    def cheapest_within(self, a, b, max_depth):
        """Bellman-Ford by hops: the least cost of a walk from a to b of at most max_depth
        edges, None without one."""
        if (a, max_depth) not in self._within:
            layer, best = {a: 0.0}, {a: 0.0}
            for _ in range(max_depth):
                nxt = {}
                for u, cost in layer.items():
                    for v, _, w in self.steps[u]:
                        if cost + w < nxt.get(v, math.inf):
                            nxt[v] = cost + w
                for v, cost in nxt.items():
                    best[v] = min(best.get(v, math.inf), cost)
                layer = nxt
            self._within[a, max_depth] = best
        return self._within[a, max_depth].get(b)

    def least_paths(self, a, b, weighted, max_depth):
        """(least cost, every simple (nodes, edges) path of that cost within max_depth edges),
        each parallel edge a step of its own; (None, []) without such a path."""
        hops = self.hops(a, b)
        limit = math.inf if max_depth is None else max_depth
        if hops is None or hops > limit:
            return None, []
        if a == b:
            return 0.0, [((a,), ())]
        hops_left, cost_left = self.to(b)
        if not weighted:
            cost_left, best = hops_left, hops
        else:
            best = cost_left[a] if max_depth is None else self.cheapest_within(a, b, max_depth)
        found, nodes, edges = [], [a], []

        def extend(u, cost):
            if u == b:
                if abs(cost - best) <= COST_TOL:
                    found.append((tuple(nodes), tuple(edges)))
                return
            for v, edge_id, w in self.steps[u]:
                c = cost + (w if weighted else 1)
                if v in nodes or v not in hops_left or c + cost_left[v] > best + COST_TOL \
                        or len(edges) + 1 + hops_left[v] > limit:
                    continue
                nodes.append(v)
                edges.append(edge_id)
                extend(v, c)
                nodes.pop()
                edges.pop()

        extend(a, 0.0)
        assert found            # the least cost is always met by a simple path
        return best, found


def path_pairs(world, walk, rng, sources=4):
    """(from, to) pairs: from a few live nodes (hidden ones among them) to their farthest and to
    a random reachable node of the walk, and to any live node; one node to itself; and pairs
    with a deleted or an unknown end."""
    live = world.live_ids()
    starts = rng.sample(live, min(sources, len(live)))
    pairs = [(starts[0], starts[0])]
    for a in starts:
        pairs.append((a, rng.choice(live)))
        if a in walk:
            depth = nx.single_source_shortest_path_length(walk.digraph, a)
            far = max(depth.values())
            if far:
                pairs.append((a, rng.choice(sorted(n for n, d in depth.items() if d == far))))
                pairs.append((a, rng.choice(sorted(n for n in depth if n != a))))
    pairs += [(starts[1], world.deleted_ids()[0]), (world.deleted_ids()[-1], starts[-1]),
              (world.unknown_id(), starts[0])]
    return pairs


def check_path(world, walk, path, a, b):
    """The path runs from a to b over edges of the reference, each joining its two nodes in the
    walk's direction, and visits no node twice; returns the sum of its edge weights."""
    assert path.nodes[0] == a and path.nodes[-1] == b
    assert len(path.edges) == len(path.nodes) - 1
    assert len(set(path.nodes)) == len(path.nodes)
    for u, v, edge_id in zip(path.nodes, path.nodes[1:], path.edges):
        assert any(step[:2] == (v, edge_id) for step in walk.steps[u]), (u, v, edge_id)
    return math.fsum(world.edges[edge_id].weight for edge_id in path.edges)


def walks(world):
    """(epoch, label filter, direction, Walk) of every combination, the walks kept per world
    and policy: the path tests share them, their pairs and their memoised distances."""
    for n, (epoch, arg) in enumerate(COMBOS):
        for d, direction in enumerate(DIRECTIONS):
            key = (epoch, None if arg is None else tuple(arg), direction, world.policy)
            if key not in world._walk_cache:
                world._walk_cache[key] = Walk(world, world.graph(epoch, arg), direction,
                                              3 * n + d)
            yield epoch, arg, direction, world._walk_cache[key]


def test_shortest_path_by_hops(world):
    """Fewest edges, within max_depth when given (the bound itself and one below it included);
    is_connected agrees with the answer."""
    need("shortest_path")
    db = world.db
    for epoch, arg, direction, walk in walks(world):
        for a, b in walk.pairs:
            hops = walk.hops(a, b)
            bounds = {None, 1} | ({hops, hops - 1} - {-1} if hops is not None else set())
            for max_depth in bounds:
                kwargs = dict(direction=direction, edge_label_filter=arg, at_epoch=epoch,
                              max_depth=max_depth)
                found = hops is not None and (max_depth is None or hops <= max_depth)
                got = db.shortest_path(a, b, **kwargs)
                if not found:
                    assert got is None, (a, b, kwargs)
                else:
                    check_path(world, walk, got, a, b)
                    assert len(got.edges) == hops and got.total_cost == float(hops)
                assert db.is_connected(a, b, **kwargs) is found


def test_shortest_path_by_weight(world):
    """The least sum of edge weights (NetworkX's Dijkstra over the cheapest parallel edge),
    max_cost at and just below it, and max_depth against Bellman-Ford by hops."""
    need("shortest_path")
    db = world.db
    for epoch, arg, direction, walk in walks(world):

        def check(a, b, cost, **kwargs):
            got = db.shortest_path(a, b, direction=direction, edge_label_filter=arg,
                                   at_epoch=epoch, weight_field="weight", **kwargs)
            if cost is None:
                assert got is None, (a, b, direction, kwargs)
                return
            assert got is not None, (a, b, direction, kwargs, cost)
            total = check_path(world, walk, got, a, b)
            assert got.total_cost == pytest.approx(cost, rel=1e-12, abs=COST_TOL)
            assert total == pytest.approx(got.total_cost, rel=1e-12, abs=COST_TOL)
            if kwargs.get("max_depth") is not None:
                assert len(got.edges) <= kwargs["max_depth"]

        for a, b in walk.pairs:
            hops = walk.hops(a, b)
            cost = None if hops is None else walk.to(b)[1][a]
            check(a, b, cost)
            if cost:
                check(a, b, cost, max_cost=cost)
                check(a, b, None, max_cost=cost - 1e-6)
            if hops is None:
                check(a, b, None, max_depth=2)
                continue
            # The fewest hops, where the cheapest path often needs more, and one above.
            for max_depth in (hops, hops + 1):
                bounded = walk.cheapest_within(a, b, max_depth)
                check(a, b, bounded, max_depth=max_depth)
                if bounded:
                    check(a, b, None, max_depth=max_depth, max_cost=bounded - 1e-6)
            if hops:
                check(a, b, None, max_depth=hops - 1)


@pytest.mark.parametrize("weighted", [False, True], ids=["hops", "weight"])
def test_all_shortest_paths(world, weighted):
    """Every least path, one per parallel edge on it and each once; the node sequences are
    NetworkX's all_shortest_paths, and a cap keeps that many of them."""
    need("all_shortest_paths")
    db = world.db
    for epoch, arg, direction, walk in walks(world):
        for a, b in walk.pairs:
            hops = walk.hops(a, b)
            bounds = [None] if hops is None else \
                [None, hops] if weighted else [None, hops, hops - 1]
            for max_depth in bounds:
                if max_depth == -1:
                    continue
                best, expected = walk.least_paths(a, b, weighted, max_depth)
                kwargs = dict(direction=direction, edge_label_filter=arg, at_epoch=epoch,
                              weight_field="weight" if weighted else None, max_depth=max_depth)
                got = db.all_shortest_paths(a, b, max_paths=0, **kwargs)
                shapes = [(tuple(p.nodes), tuple(p.edges)) for p in got]
                assert len(shapes) == len(set(shapes))
                assert set(shapes) == set(expected), (a, b, kwargs)
                for p in got:
                    total = check_path(world, walk, p, a, b)
                    assert p.total_cost == pytest.approx(best, rel=1e-12, abs=COST_TOL)
                    if weighted:
                        assert total == pytest.approx(best, rel=1e-12, abs=COST_TOL)
                if expected and max_depth is None and a != b:
                    reference = nx.all_shortest_paths(walk.digraph, a, b,
                                                      weight="weight" if weighted else None)
                    assert {nodes for nodes, _ in expected} == set(map(tuple, reference))
                # A cap below their number keeps that many of them; without one at most 100.
                for cap in (2, None) if len(expected) > 2 else (1,) if len(expected) == 2 else ():
                    capped = db.all_shortest_paths(a, b, max_paths=cap, **kwargs)
                    some = [(tuple(p.nodes), tuple(p.edges)) for p in capped]
                    assert len(some) == len(set(some)) == min(cap or 100, len(expected))
                    assert set(some) <= set(expected)


# ---------------------------------------------------------------------------------------------
# Personalized PageRank


PPR_TOL = 1e-10         # both iterations stop at an L1 change of about 1e-12


def ppr_graph(world, seeds, arg):
    """What the walk from the seeds sees: the out-edges valid now of the live seeds (a seed that
    the prune policy hides still counts) and of the visible nodes they lead to, parallel edges
    each with its own weight."""
    _, out, _ = world.edges_at(None, arg)
    start = sorted({s for s in seeds if world.live(s)})
    g = nx.MultiDiGraph()
    g.add_nodes_from(start)
    frontier = list(start)
    while frontier:
        u = frontier.pop()
        for e in out.get(u, ()):
            if world.visible(e.dst):
                if e.dst not in g:
                    frontier.append(e.dst)
                g.add_edge(u, e.dst, key=e.id, weight=e.weight)
    return g, start


def pagerank_reference(g, seeds, damping):
    """NetworkX's pagerank with the jump (and the mass of dangling nodes) going to the seeds;
    where SciPy, which it runs on, is missing, its pure-Python power iteration of the same
    definition."""
    if not seeds:
        return {}
    kwargs = {"alpha": damping, "personalization": {s: 1 for s in seeds}, "weight": "weight",
              "tol": 1e-14, "max_iter": 10_000}
    try:
        import scipy  # noqa: F401
        return nx.pagerank(g, **kwargs)
    except ImportError:
        from networkx.algorithms.link_analysis.pagerank_alg import _pagerank_python
        return _pagerank_python(g, **kwargs)


def test_personalized_pagerank(world):
    """Exact scores agree with NetworkX from one seed and from two (repeated, deleted and unknown
    ids among them), under label filters and damping factors; the forward push stays below them
    by at most the residual it reports left."""
    need("personalized_pagerank")
    db = world.db
    one, two, three, four = world.sample(4, 31)
    cases = [  # (seeds, edge_label_filter, damping_factor)
        ([one], None, 0.85),
        ([two, three, two], ["B", "C"], 0.6),
        ([four, world.deleted_ids()[0], world.unknown_id()], ["A", "Zed"], 0.85),
        ([one, four], [], 0.7),
        ([three], ["Zed"], 0.85),
    ]
    for seeds, arg, damping in cases:
        g, start = ppr_graph(world, seeds, arg)
        want = pagerank_reference(g, start, damping)
        exact = db.personalized_pagerank(seeds, damping_factor=damping, epsilon=1e-13,
                                         max_iterations=10_000, edge_label_filter=arg)
        assert (exact.algorithm, exact.converged, exact.approx) == ("exact", True, None)
        got = dict(zip(exact.node_ids, exact.scores))
        assert set(got) == set(want), (seeds, arg)
        for node_id, score in got.items():
            assert score == pytest.approx(want[node_id], rel=1e-9, abs=PPR_TOL), (seeds, arg)
        assert list(zip(exact.node_ids, exact.scores)) == \
            sorted(got.items(), key=lambda item: (-item[1], item[0]))
        top = db.personalized_pagerank(seeds, damping_factor=damping, epsilon=1e-13,
                                       max_iterations=10_000, edge_label_filter=arg,
                                       max_results=3)
        assert top.node_ids == exact.node_ids[:3]

        tolerance = 1e-7
        pushed = db.personalized_pagerank(seeds, algorithm="approx", damping_factor=damping,
                                          approx_residual_tolerance=tolerance,
                                          edge_label_filter=arg)
        meta = pushed.approx
        assert (pushed.algorithm, pushed.converged, pushed.iterations) == ("approx", True, 0)
        assert meta.residual_tolerance == tolerance and (meta.pushes > 0) == bool(want)
        # A node keeps a residual of at most the tolerance times its out-weight (times 1 when
        # dangling); what is left to push, spread over the graph, is all the push misses.
        out_weight = max((g.out_degree(u, weight="weight") for u in g), default=0.0)
        assert 0.0 <= meta.max_remaining_residual <= tolerance * max(1.0, out_weight)
        slack = len(want) * meta.max_remaining_residual + PPR_TOL
        approx = dict(zip(pushed.node_ids, pushed.scores))
        assert set(approx) <= set(want)
        for node_id, score in want.items():
            assert -PPR_TOL <= score - approx.get(node_id, 0.0) <= slack, (seeds, arg, node_id)
        ranked = sorted(want.values(), reverse=True)
        if len(ranked) > 1 and ranked[0] - ranked[1] > slack:
            assert pushed.node_ids[0] == exact.node_ids[0]
