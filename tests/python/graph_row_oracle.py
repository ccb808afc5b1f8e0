"""A random multigraph written into a database, with a plain-Python model of what a read at an
epoch sees, and a brute-force matcher of graph-row requests over that model.

RandomGraph writes nodes (labels, weights, properties "x" and "s") and edges (labels, weights,
validity windows, property "w") in phases: each phase can be flushed into a segment, so the data
ends up in segments, the memtable or both; later phases update nodes, delete nodes and edges and
add prune policies. The model keeps the newest version of everything.

match_rows() answers a request of the shape query_graph_rows takes (node patterns with a label filter
and ids; edge pieces with direction, labels and alias; where; order_by; RETURN * over ids) by
enumerating every binding, and returns the rows in the result order: ORDER BY keys with nulls
last in both directions, then the bindings in schema order (node aliases in request order, then
edge aliases in piece order). Expressions are the request's dictionaries, evaluated with
three-valued logic. The module is shared by the graph-row suites, which extend it with their own
piece kinds.
"""

import functools
import random

NODE_LABELS = ["A", "B", "C"]
EDGE_LABELS = ["R", "S"]
EPOCHS = [1000, 2000, 3000]
OPEN = 2**63 - 1


class Model:
    def __init__(self):
        self.nodes = {}   # id -> {"labels", "weight", "props"}
        self.edges = {}   # id -> {"from", "to", "label", "weight", "valid_from", "valid_to", "props"}
        self.prune = []   # (label or None, max_weight)

    def node_visible(self, node_id):
        n = self.nodes.get(node_id)
        if n is None:
            return False
        for label, max_weight in self.prune:
            if (label is None or label in n["labels"]) and n["weight"] <= max_weight:
                return False
        return True

    def edge_visible(self, edge_id, epoch):
        e = self.edges.get(edge_id)
        return (e is not None and e["valid_from"] <= epoch < e["valid_to"]
                and self.node_visible(e["from"]) and self.node_visible(e["to"]))


class RandomGraph:
    """Writes a random multigraph; `layout` is "memtable", "segments" or "both". `weighted` gives
    the edges odd float weights, whose sums depend on their order."""

    def __init__(self, db, seed, layout, nodes=24, edges=70, weighted=False, deletions=True):
        self.db = db
        self.deletions = deletions
        self.weighted = weighted
        self.model = Model()
        self.rng = random.Random(seed)
        self.layout = layout
        self._keys = 0
        self._phase(nodes // 2, edges // 2)
        if layout != "memtable":
            db.flush()
        self._phase(nodes - nodes // 2, edges - edges // 2)
        self._mutate()
        if layout == "segments":
            db.flush()

    def _node_props(self):
        props = {}
        if self.rng.random() < 0.8:
            props["x"] = self.rng.randint(-4, 6)
        if self.rng.random() < 0.5:
            props["s"] = self.rng.choice(["red", "green", "blue"])
        return props

    def _add_node(self):
        rng = self.rng
        labels = sorted(rng.sample(NODE_LABELS, rng.choice([1, 1, 2])))
        weight = rng.choice([0.5, 1.0, 2.0])
        props = self._node_props()
        self._keys += 1
        node_id = self.db.upsert_node(labels, f"k{self._keys}", props=props, weight=weight)
        self.model.nodes[node_id] = {"labels": labels, "weight": weight, "props": props,
                                     "key": f"k{self._keys}"}

    def _add_edge(self):
        rng = self.rng
        ids = sorted(self.model.nodes)
        a = rng.choice(ids)
        b = a if rng.random() < 0.08 else rng.choice(ids)
        label = rng.choice(EDGE_LABELS)
        valid_from = rng.choice([0, 0, 0, EPOCHS[0], EPOCHS[1]])
        valid_to = rng.choice([OPEN, OPEN, OPEN, EPOCHS[1], EPOCHS[2]])
        if valid_to <= valid_from:
            valid_to = OPEN
        props = {"w": rng.randint(0, 9)} if rng.random() < 0.85 else {}
        extra = {"weight": rng.uniform(-3, 7) / 3} if self.weighted else {}
        edge_id = self.db.upsert_edge(a, b, label, props=props, valid_from=valid_from,
                                      valid_to=None if valid_to == OPEN else valid_to, **extra)
        self.model.edges[edge_id] = {"from": a, "to": b, "label": label, "valid_from": valid_from,
                                     "valid_to": valid_to, "props": props, **extra}

    def _phase(self, nodes, edges):
        for _ in range(nodes):
            self._add_node()
        for _ in range(edges):
            self._add_edge()

    def _update_nodes(self):
        """New properties for four nodes, rewritten with the rest unchanged."""
        m = self.model
        for node_id in self.rng.sample(sorted(m.nodes), 4):
            n = m.nodes[node_id]
            n["props"] = self._node_props()
            self.db.upsert_node(n["labels"], n["key"], props=n["props"], weight=n["weight"])

    def _mutate(self):
        self._update_nodes()
        rng, m = self.rng, self.model
        if not self.deletions:
            # No tombstones: some edges get a newer version (a shorter window) instead, so that
            # the newest source of an edge is not the one that first held it.
            for edge_id in rng.sample(sorted(m.edges), 8):
                e = m.edges[edge_id]
                valid_to = rng.choice([EPOCHS[1], EPOCHS[2]])
                if valid_to <= e["valid_from"]:
                    continue
                self.db.invalidate_edge(edge_id, valid_to)
                e["valid_to"] = valid_to
            return
        for node_id in rng.sample(sorted(m.nodes), 2):
            self.db.delete_node(node_id)
            del m.nodes[node_id]
        for edge_id in rng.sample(sorted(m.edges), 5):
            self.db.delete_edge(edge_id)
            del m.edges[edge_id]

    def add_prune_policy(self, name, label, max_weight):
        self.db.set_prune_policy(name, label=label, max_weight=max_weight)
        self.model.prune.append((label, max_weight))


# --- expressions ---------------------------------------------------------------------------

class Binding:
    def __init__(self, model, nodes, edges):
        self.model = model
        self.nodes = nodes    # alias -> node id
        self.edges = edges    # alias -> edge id


def _element(b, alias):
    if alias in b.nodes:
        return b.model.nodes[b.nodes[alias]], b.nodes[alias], "node"
    return b.model.edges[b.edges[alias]], b.edges[alias], "edge"


def evaluate(expr, b):
    """The value of a request expression over one binding; None is null."""
    if expr is None or isinstance(expr, (bool, int, str)):
        return expr
    if "property" in expr:
        record, _, _ = _element(b, expr["property"]["alias"])
        return record["props"].get(expr["property"]["key"])
    if "node_field" in expr:
        ref = expr["node_field"]
        node = b.model.nodes[b.nodes[ref["alias"]]]
        return {"id": b.nodes[ref["alias"]], "labels": node["labels"]}[ref["field"]]
    if "edge_field" in expr:
        ref = expr["edge_field"]
        edge = b.model.edges[b.edges[ref["alias"]]]
        return {"id": b.edges[ref["alias"]], "from": edge["from"], "to": edge["to"],
                "label": edge["label"]}[ref["field"]]
    if "binding" in expr:
        return _element(b, expr["binding"])[1]
    op = expr["op"]
    if op == "not":
        v = evaluate(expr["expr"], b)
        return None if v is None else not v
    left = evaluate(expr["left"], b)
    if op in ("and", "or"):
        right = evaluate(expr["right"], b)
        decisive = op == "or"
        if left is decisive or right is decisive:
            return decisive
        if left is None or right is None:
            return None
        return not decisive
    right = evaluate(expr["right"], b)
    if left is None or right is None:
        return None
    if op == "in":
        return left in right
    return {"=": left == right, "<>": left != right, "<": left < right, "<=": left <= right,
            ">": left > right, ">=": left >= right}[op]


# --- matching ------------------------------------------------------------------------------

def _node_ok(model, pattern, node_id):
    if not model.node_visible(node_id):
        return False
    labels = pattern.get("label_filter", {}).get("labels")
    if labels and not set(labels) & set(model.nodes[node_id]["labels"]):
        return False
    return not pattern.get("ids") or node_id in pattern["ids"]


def _orientations(edge, direction):
    if direction == "outgoing":
        return [(edge["from"], edge["to"])]
    if direction == "incoming":
        return [(edge["to"], edge["from"])]
    pairs = [(edge["from"], edge["to"])]
    if edge["from"] != edge["to"]:
        pairs.append((edge["to"], edge["from"]))
    return pairs


def match_bindings(model, request, epoch):
    """Every binding of the request's pattern at the epoch, before WHERE, in no order."""
    patterns = {n["alias"]: n for n in request["nodes"]}
    pieces = request.get("pieces", [])
    visible = [e for e in sorted(model.edges) if model.edge_visible(e, epoch)]
    out = []

    def extend(i, nodes, edges):
        if i == len(pieces):
            out.append(Binding(model, dict(nodes), dict(edges)))
            return
        p = pieces[i]
        for edge_id in visible:
            edge = model.edges[edge_id]
            if p.get("labels") and edge["label"] not in p["labels"]:
                continue
            for start, end in _orientations(edge, p.get("direction", "outgoing")):
                bound = dict(nodes)
                ok = True
                for alias, node_id in ((p["from"], start), (p["to"], end)):
                    if alias in bound:
                        ok = ok and bound[alias] == node_id
                    elif _node_ok(model, patterns[alias], node_id):
                        bound[alias] = node_id
                    else:
                        ok = False
                if ok:
                    extend(i + 1, bound, {**edges, p["alias"]: edge_id})

    if pieces:
        extend(0, {}, {})
    else:
        alias = request["nodes"][0]["alias"]
        for node_id in sorted(model.nodes):
            if _node_ok(model, patterns[alias], node_id):
                out.append(Binding(model, {alias: node_id}, {}))
    return out


def columns_of(request):
    return [n["alias"] for n in request["nodes"]] + [p["alias"] for p in request.get("pieces", [])]


def _compare_values(a, b):
    return (a > b) - (a < b)


def match_rows(model, request, epoch):
    """The rows (tuples of ids in column order) of the whole result, in result order."""
    cols = columns_of(request)
    rows = []
    where = request.get("where")
    for b in match_bindings(model, request, epoch):
        if where is not None and evaluate(where, b) is not True:
            continue
        order = [evaluate(item["expr"], b) for item in request.get("order_by", [])]
        ids = tuple(b.nodes[c] if c in b.nodes else b.edges[c] for c in cols)
        rows.append((order, ids))
    directions = [item.get("direction", "asc") for item in request.get("order_by", [])]

    def cmp(x, y):
        for (a, b), d in zip(zip(x[0], y[0]), directions):
            if a is None or b is None:
                c = (a is None) - (b is None)  # nulls last in both directions
            else:
                c = _compare_values(a, b) * (-1 if d == "desc" else 1)
            if c:
                return c
        return _compare_values(x[1], y[1])

    rows.sort(key=functools.cmp_to_key(cmp))
    return [ids for _, ids in rows]


def read_pages(query, request, page_limit, skip=0, columns=None):
    """Every page of `request` through `query` (a bound query method), following next_cursor: the
    rows as tuples in page order and the page count. `columns`, when given, is what every page
    must name."""
    rows, cursor, pages = [], None, 0
    while True:
        page_request = dict(request, limit=page_limit)
        if cursor is None:
            page_request["skip"] = skip
        else:
            page_request["cursor"] = cursor
        page = query(page_request)
        cols = page["columns"]
        if columns is not None:
            assert cols == columns
        rows.extend(tuple(r[c] for c in cols) for r in page["rows"])
        pages += 1
        cursor = page["next_cursor"]
        if cursor is None:
            return rows, pages
        assert page["rows"], "a cursor after an empty page"


def read_all_pages(db, request, page_limit, skip=0):
    """Every page of a graph-row request; the rows as id tuples in page order."""
    return read_pages(db.query_graph_rows, request, page_limit, skip, columns_of(request))


def assert_pages_match_fresh(call, request, evict, label=None):
    """Reads every page of `request` through `call`, each page resumed from the one before, then
    each page again from its cursor after `evict()` has left nothing of the request kept: both
    give the same rows, statistics (but the elapsed time), warnings, refusal and cursor. Returns
    what the pages gave, in order: (rows, stats, warnings, cursor), or ("error", type, text)."""

    def outcome(req):
        try:
            page = call(req)
        except Exception as e:  # the refusal, exactly
            return ("error", type(e).__name__, str(e)), None
        stats = {k: v for k, v in page["stats"].items() if k != "elapsed_us"}
        return (page["rows"], stats, page.get("warnings"), page["next_cursor"]), page["next_cursor"]

    kept, cursors, cursor = [], [None], None
    while True:
        got, cursor = outcome(dict(request, cursor=cursor) if cursor else request)
        kept.append(got)
        if cursor is None:
            break
        cursors.append(cursor)
    for i in reversed(range(len(cursors))):
        evict()
        fresh, _ = outcome(dict(request, cursor=cursors[i]) if cursors[i] else request)
        assert fresh == kept[i], (label, i)
    return kept
