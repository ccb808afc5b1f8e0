"""GQL mutation statements through execute_gql against a plain Python model of the graph: random
CREATE, SET, REMOVE, DELETE and DETACH DELETE statements (with MATCH read prefixes, WHERE, WITH,
labels, properties and keys) run one after another; after each one the whole database and every
mutation statistic are compared with the model, also across reopens. A second run adds node and
relationship MERGE (ON CREATE and ON MATCH, keys and triples repeated across rows, MERGE with
CREATE or DETACH DELETE in one statement, RETURN after MERGE) on a database with edge
uniqueness. Statements that must fail (the row and operation caps, validation, values that
cannot be stored, refused MERGE combinations) leave every file of the database as it was. Then a
table of the refusals' texts."""

import hashlib
import random
import re
import threading
import time

import pytest

import quarvelle
from stored_files import stored_files

SEED = 20261219
LABELS = ("A", "B")
STAT_KEYS = ["rows_matched", "mutation_rows", "mutation_ops", "nodes_created", "nodes_updated", "nodes_deleted",
             "edges_created", "edges_updated", "edges_deleted", "labels_added", "labels_removed", "properties_set",
             "properties_removed", "skipped_null_targets", "duplicate_targets", "db_hits", "elapsed_us", "warnings"]


class Model:
    """Nodes by key (labels, props); edges as a list of [from key, to key, label, props]."""

    def __init__(self):
        self.nodes = {}
        self.edges = []
        self.next_key = 0

    def fresh_key(self):
        self.next_key += 1
        return f"k{self.next_key}"

    def with_label(self, label):
        return sorted(k for k, n in self.nodes.items() if label in n["labels"])


def lit(v):
    return f"'{v}'" if isinstance(v, str) else str(v)


def props_text(props):
    return ", ".join(f"{k}: {lit(v)}" for k, v in props.items())


def stats(**counts):
    out = {k: 0 for k in STAT_KEYS[:16]}
    out.update(counts)
    return out


def read_state(db):
    nodes = {}
    for row in db.execute_gql("MATCH (n) RETURN n", allow_full_scan=True)["rows"]:
        n = row["n"]
        nodes[n["key"]] = {"labels": set(n["labels"]), "props": n["props"]}
    edges = db.execute_gql("MATCH (a)-[r]->(b) RETURN a.key AS f, b.key AS t, type(r) AS l, r.w AS w",
                           allow_full_scan=True, compact_rows=True)["rows"]
    return nodes, sorted(tuple(e) for e in edges)


def model_state(m):
    return ({k: {"labels": set(n["labels"]), "props": dict(n["props"])} for k, n in m.nodes.items()},
            sorted((f, t, l, p.get("w")) for f, t, l, p in m.edges))


def dir_digest(path):
    return {name: hashlib.sha256(data).hexdigest() for name, data in stored_files(path).items()}


# --- Statement generators: each returns (text, params, expected stats) and applies itself to the model.

def gen_create_nodes(m, rng):
    count = rng.choice([1, 1, 2])
    parts, created = [], []
    for _ in range(count):
        labels = rng.choice([["A"], ["B"], ["A", "B"]])
        props = {k: v for k, v in (("x", rng.randrange(4)), ("y", rng.choice("pq"))) if rng.random() < 0.7}
        key = m.fresh_key()
        created.append((key, labels, props))
        inner = ", ".join([f"key: '{key}'"] + ([props_text(props)] if props else []))
        parts.append(f"({''.join(':' + lb for lb in labels)} {{{inner}}})")
    edge = count == 2 and rng.random() < 0.5
    w = rng.randrange(4)
    text = "CREATE " + (f"{parts[0]}-[:R {{w: {w}}}]->{parts[1]}" if edge else ", ".join(parts))
    for key, labels, props in created:
        m.nodes[key] = {"labels": set(labels), "props": dict(props)}
    if edge:
        m.edges.append([created[0][0], created[1][0], "R", {"w": w}])
    return text, {}, stats(rows_matched=1, mutation_rows=1, mutation_ops=count + edge, nodes_created=count,
                           edges_created=int(edge), labels_added=sum(len(c[1]) for c in created),
                           properties_set=sum(len(c[2]) for c in created) + edge)


def gen_create_edges(m, rng):
    c1, c2, w = rng.randrange(4), rng.randrange(4), rng.randrange(4)
    pairs = [(a, b) for a in m.with_label("A") for b in m.with_label("B")
             if m.nodes[a]["props"].get("x") == c1 and (m.nodes[b]["props"].get("x") or 0) >= c2]
    for a, b in pairs:
        m.edges.append([a, b, "S", {"w": w}])
    n = len(pairs)
    return (f"MATCH (a:A) WHERE a.x = {c1} MATCH (b:B) WHERE coalesce(b.x, 0) >= $c CREATE (a)-[:S {{w: {w}}}]->(b)", {"c": c2},
            stats(rows_matched=n, mutation_rows=n, mutation_ops=n, edges_created=n, properties_set=n))


def matched(m, rng, label=None):
    label, c = label or rng.choice(LABELS), rng.randrange(4)
    op = rng.choice(["=", ">", "<"])
    keys = [k for k in m.with_label(label) if (x := m.nodes[k]["props"].get("x")) is not None
            and {"=": x == c, ">": x > c, "<": x < c}[op]]
    return f"MATCH (n:{label}) WHERE n.x {op} {c}", keys


def gen_set(m, rng):
    prefix, keys = matched(m, rng)
    form = rng.randrange(4)
    if form == 0:
        v = rng.choice("pqr")
        item, change = f"n.y = '{v}'", lambda n: n["props"].__setitem__("y", v)
    elif form == 1:
        item, change = "n.x = n.x + 1", lambda n: n["props"].__setitem__("x", n["props"]["x"] + 1)
    elif form == 2:
        item, change = "n:B", lambda n: n["labels"].add("B")
    else:
        # Through WITH the read prefix runs as a pipeline.
        prefix = prefix.replace(" WHERE", " WITH n, n.x AS v WHERE v >= 0 AND") if "WHERE" in prefix else prefix
        item, change = "n.z = $z", lambda n: n["props"].__setitem__("z", 7)
    s = stats(rows_matched=len(keys))
    for k in keys:
        before = {"labels": set(m.nodes[k]["labels"]), "props": dict(m.nodes[k]["props"])}
        change(m.nodes[k])
        after = m.nodes[k]
        if before != after:
            s["nodes_updated"] += 1
            s["labels_added"] += len(after["labels"] - before["labels"])
            s["properties_set"] += sum(1 for p, v in after["props"].items() if before["props"].get(p, None) != v
                                       or p not in before["props"])
    s["mutation_rows"] = s["mutation_ops"] = s["nodes_updated"]
    return f"{prefix} SET {item}", {"z": 7}, s


def gen_remove(m, rng):
    if rng.random() < 0.5:
        prefix, keys = matched(m, rng)
        s = stats(rows_matched=len(keys))
        item = "n.y"
        for k in keys:
            if m.nodes[k]["props"].pop("y", None) is not None:
                s["nodes_updated"] += 1
                s["properties_removed"] += 1
    else:
        # Over A nodes only, so that every node that loses B keeps a label.
        prefix, keys = matched(m, rng, "A")
        s = stats(rows_matched=len(keys))
        item = "n:B"
        for k in keys:
            if "B" in m.nodes[k]["labels"]:
                m.nodes[k]["labels"].discard("B")
                s["nodes_updated"] += 1
                s["labels_removed"] += 1
    s["mutation_rows"] = s["mutation_ops"] = s["nodes_updated"]
    return f"{prefix} REMOVE {item}", {}, s


def gen_delete_edges(m, rng):
    label, w = rng.choice("RS"), rng.randrange(4)
    doomed = [e for e in m.edges if e[2] == label and e[3].get("w") == w and "A" in m.nodes[e[0]]["labels"]]
    if rng.random() < 0.5:
        ids = {id(e) for e in doomed}
        m.edges = [e for e in m.edges if id(e) not in ids]
        n = len(doomed)
        return (f"MATCH (a:A)-[r:{label}]->(b) WHERE r.w = {w} DELETE r", {},
                stats(rows_matched=n, mutation_rows=n, mutation_ops=n, edges_deleted=n))
    v = (w + 1) % 4
    for e in doomed:
        e[3]["w"] = v
    n = len(doomed)
    return (f"MATCH (a:A)-[r:{label}]->(b) WHERE r.w = {w} SET r.w = {v}", {},
            stats(rows_matched=n, mutation_rows=n, mutation_ops=n, edges_updated=n, properties_set=n))


def gen_detach_delete(m, rng):
    prefix, keys = matched(m, rng)
    gone = set(keys)
    edges = [e for e in m.edges if e[0] in gone or e[1] in gone]
    m.edges = [e for e in m.edges if not (e[0] in gone or e[1] in gone)]
    for k in keys:
        del m.nodes[k]
    n = len(keys)
    return (f"{prefix} DETACH DELETE n", {},
            stats(rows_matched=n, mutation_rows=n, mutation_ops=n + len(edges), nodes_deleted=n,
                  edges_deleted=len(edges)))


GENERATORS = ([gen_create_nodes] * 3 + [gen_create_edges] * 3 + [gen_set] * 2 + [gen_remove]
              + [gen_delete_edges] * 2 + [gen_detach_delete])


# --- Statements that must fail: (text, params, options, message start), given the model.

def failing_statement(m, rng):
    form = rng.randrange(5)
    a_nodes = m.with_label("A")
    if form == 0 and len(a_nodes) >= 2:
        cap = rng.randrange(1, len(a_nodes))
        return ("MATCH (n:A) SET n.fresh = 1", {}, {"max_mutation_ops": cap},
                "GQL mutation max_mutation_ops exceeded: attempted")
    if form == 1 and len(a_nodes) >= 2:
        cap = len(a_nodes) - 1
        return ("MATCH (n:A) SET n.fresh = 1", {}, {"max_mutation_rows": cap},
                f"GQL mutation max_mutation_rows exceeded: attempted {cap + 1}, cap {cap}")
    if form == 2:
        return ("MATCH (n:A) DELETE n", {}, {}, "GQL semantic error")
    if form == 3 and a_nodes:
        # A node whose only label is removed cannot be stored; earlier rows' changes go too.
        only_a = [k for k in a_nodes if m.nodes[k]["labels"] == {"A"}]
        if only_a:
            return ("MATCH (n:A) SET n.fresh = 2 REMOVE n:A", {}, {}, "invalid operation: cannot remove the last node label")
    if form == 4 and any("x" in m.nodes[k]["props"] for k in a_nodes):
        return ("MATCH (n:A) SET n.fresh = 1 / (n.x - n.x)", {}, {}, "invalid operation: graph row division by zero")
    return ("CREATE (c:B {key: $k, v: 1.0e308 * 10.0})", {"k": m.fresh_key()}, {},
            "invalid operation: graph row arithmetic result must be finite")


def run_against_model(path, rng, m, generators, failing, steps, **open_options):
    def open_db():
        return quarvelle.Quarvelle.open(path, wal_sync_mode="immediate", **open_options)

    db = open_db()
    try:
        for step in range(steps):
            if step % 6 == 5 and m.nodes:
                text, params, options, message = failing(m, rng)
                db.close()  # a closed database has every byte on disk
                before = dir_digest(path)
                db = open_db()
                before_state = read_state(db)
                with pytest.raises(quarvelle.QuarvelleError) as err:
                    db.execute_gql(text, params, **options)
                    pytest.fail(f"no error from {text}")
                assert str(err.value).startswith(message) or message in str(err.value), (text, str(err.value))
                assert read_state(db) == before_state, text
                db.close()
                assert dir_digest(path) == before, text
                db = open_db()
                continue
            generated = None
            while generated is None:
                generated = rng.choice(generators)(m, rng)
            text, params, expected, *returned = generated
            result = db.execute_gql(text, params)
            got = result["mutation_stats"]
            assert list(got) == STAT_KEYS
            assert (got["elapsed_us"], got["warnings"]) == (None, [])
            assert {k: got[k] for k in STAT_KEYS[:16]} == expected, text
            columns, rows = returned[0] if returned else ([], [])
            assert (result["columns"], result["rows"], result["next_cursor"]) == (columns, rows, None), text
            assert result["stats"]["rows_matched"] == expected["rows_matched"]
            assert read_state(db) == model_state(m), text
            if step % 40 == 39:
                db.close()
                db = open_db()
                assert read_state(db) == model_state(m), "after reopen"
    finally:
        db.close()


def test_random_statements_against_model(tmp_path):
    m = Model()
    run_against_model(str(tmp_path / "db"), random.Random(SEED), m, GENERATORS, failing_statement, 240)
    assert len(m.nodes) > 10 and m.edges  # the run reached a graph of some size


# --- MERGE. The database has edge uniqueness (relationship MERGE needs it), so no generator here
# creates a second edge of a triple: CREATE edges only run from fresh nodes, MERGE edges carry
# the label M, which nothing else creates.

def model_snapshot(m):
    return ({k: (set(n["labels"]), dict(n["props"])) for k, n in m.nodes.items()},
            {id(e): (e, dict(e[3])) for e in m.edges})


def diff_stats(before, m):
    """The counters that follow from the model before and after one statement; the ones that
    depend on rows (rows_matched, mutation_rows, duplicate_targets, skipped_null_targets) are the
    caller's."""
    nodes, edges = before
    s = stats()
    for k, n in m.nodes.items():
        if k not in nodes:
            s["nodes_created"] += 1
            s["labels_added"] += len(n["labels"])
            s["properties_set"] += len(n["props"])
            continue
        labels, props = nodes[k]
        if (labels, props) == (n["labels"], n["props"]):
            continue
        s["nodes_updated"] += 1
        s["labels_added"] += len(n["labels"] - labels)
        s["labels_removed"] += len(labels - n["labels"])
        s["properties_set"] += sum(1 for p, v in n["props"].items() if p not in props or props[p] != v)
        s["properties_removed"] += sum(1 for p in props if p not in n["props"])
    s["nodes_deleted"] = sum(1 for k in nodes if k not in m.nodes)
    now = {id(e) for e in m.edges}
    for e in m.edges:
        if id(e) not in edges:
            s["edges_created"] += 1
            s["properties_set"] += len(e[3])
        elif edges[id(e)][1] != e[3]:
            s["edges_updated"] += 1
            old = edges[id(e)][1]
            s["properties_set"] += sum(1 for p, v in e[3].items() if p not in old or old[p] != v)
            s["properties_removed"] += sum(1 for p in old if p not in e[3])
    s["edges_deleted"] = sum(1 for i in edges if i not in now)
    s["mutation_ops"] = sum(s[k] for k in ("nodes_created", "edges_created", "nodes_updated", "edges_updated",
                                           "nodes_deleted", "edges_deleted"))
    return s


def merge_node_into(m, label, key, on_create, on_match):
    """One MERGE row on (label, key): creates the node with the ON CREATE properties or applies the
    ON MATCH properties; returns (created, changed)."""
    node = m.nodes.get(key)
    if node is None:
        m.nodes[key] = {"labels": {label}, "props": dict(on_create)}
        return True, True
    before = dict(node["props"])
    node["props"].update(on_match)
    return False, node["props"] != before


def merge_target_key(m, rng, label):
    """A key that MERGE on `label` either matches (a node that carries the label) or creates."""
    existing = m.with_label(label)
    if existing and rng.random() < 0.6:
        return rng.choice(existing)
    return m.fresh_key()


def gen_merge_node(m, rng):
    label = rng.choice(LABELS)
    key = merge_target_key(m, rng, label)
    c, x = rng.randrange(4), rng.randrange(4)
    before = model_snapshot(m)
    created, changed = merge_node_into(m, label, key, {"c": c}, {"x": x})
    s = diff_stats(before, m)
    s.update(rows_matched=1, mutation_rows=int(changed))
    text = f"MERGE (n:{label} {{key: $k}}) ON CREATE SET n.c = {c} ON MATCH SET n.x = {x}"
    if rng.random() < 0.5:
        # RETURN after MERGE sees the node as committed.
        return (text + " RETURN n.key AS k, n.x AS x, n.c AS c", {"k": key}, s,
                (["k", "x", "c"], [{"k": key, "x": m.nodes[key]["props"].get("x"),
                                    "c": m.nodes[key]["props"].get("c")}]))
    return text, {"k": key}, s


def gen_merge_node_rows(m, rng):
    """One MERGE over many rows whose keys repeat: the first row of a new key creates the node
    (ON CREATE), every later row of that key matches what it created (ON MATCH)."""
    rows = [m.nodes[k]["props"]["y"] for k in m.with_label("A") if m.nodes[k]["props"].get("y") is not None]
    counts = {k: rows.count(k) for k in set(rows)}
    if any(k in m.nodes and "B" not in m.nodes[k]["labels"] for k in counts):
        return None  # the key belongs to a node MERGE on B cannot match
    before = model_snapshot(m)
    effective = duplicates = 0
    for key, n in counts.items():
        created, changed = merge_node_into(m, "B", key, {"c": 1}, {"seen": True} if key in before[0] else {})
        if created:
            if n >= 2:
                m.nodes[key]["props"]["seen"] = True
            effective += 1 + (n >= 2)
        else:
            effective += n if changed else 0
        duplicates += n - 1
    s = diff_stats(before, m)
    s.update(rows_matched=len(rows), mutation_rows=effective, duplicate_targets=duplicates)
    return ("MATCH (s:A) WHERE s.y IS NOT NULL MERGE (n:B {key: s.y}) ON CREATE SET n.c = 1 "
            "ON MATCH SET n.seen = true", {}, s)


def gen_merge_edge(m, rng):
    """Relationship MERGE of one triple, over one row or over every A node with a given x (the
    triple repeated across rows): created once, every later row matches the edge it created."""
    sources, targets = m.with_label("A"), m.with_label("B")
    if not sources or not targets:
        return None
    f, t = rng.choice(sources), rng.choice(targets)
    v1, v2 = rng.randrange(4), rng.randrange(4)
    if rng.random() < 0.5:
        prefix, n, params = "", 1, {"f": f, "t": t}
    else:
        c = rng.randrange(4)
        n = sum(1 for k in sources if m.nodes[k]["props"].get("x") == c)
        prefix, params = "MATCH (s:A) WHERE s.x = $c ", {"f": f, "t": t, "c": c}
    before = model_snapshot(m)
    edge = next((e for e in m.edges if e[:3] == [f, t, "M"]), None)
    effective = 0
    if n:
        if edge is None:
            m.edges.append([f, t, "M", {"w": v1 if n == 1 else v2}])
            effective = 1 + (n >= 2 and v1 != v2)
        else:
            changed = edge[3].get("w") != v2
            edge[3]["w"] = v2
            effective = n if changed else 0
    s = diff_stats(before, m)
    s.update(rows_matched=n, mutation_rows=effective, duplicate_targets=max(n - 1, 0))
    return (f"{prefix}MATCH (a:A {{key: $f}}) MATCH (b:B {{key: $t}}) MERGE (a)-[r:M]->(b) "
            f"ON CREATE SET r.w = {v1} ON MATCH SET r.w = {v2}", params, s)


def gen_merge_with_create(m, rng):
    """MERGE, then a CREATE from the merged node to a new node in the same statement."""
    label = rng.choice(LABELS)
    key, fresh, w = merge_target_key(m, rng, label), m.fresh_key(), rng.randrange(4)
    before = model_snapshot(m)
    merge_node_into(m, label, key, {"c": 1}, {})
    m.nodes[fresh] = {"labels": {"A"}, "props": {}}
    m.edges.append([key, fresh, "S", {"w": w}])
    s = diff_stats(before, m)
    s.update(rows_matched=1, mutation_rows=1)
    return (f"MERGE (n:{label} {{key: $k}}) ON CREATE SET n.c = 1 CREATE (n)-[:S {{w: {w}}}]->(c:A {{key: $f}})",
            {"k": key, "f": fresh}, s)


def gen_merge_with_delete(m, rng):
    """DETACH DELETE of one node and a MERGE of another in one statement, in either order."""
    if len(m.nodes) < 2:
        return None
    doomed = rng.choice(sorted(m.nodes))
    doomed_label = rng.choice(sorted(m.nodes[doomed]["labels"]))
    key = merge_target_key(m, rng, "B")
    if key == doomed:
        return None
    x = rng.randrange(4)
    before = model_snapshot(m)
    m.edges = [e for e in m.edges if doomed not in (e[0], e[1])]
    del m.nodes[doomed]
    merge_node_into(m, "B", key, {"c": 1}, {"x": x})
    s = diff_stats(before, m)
    s.update(rows_matched=1, mutation_rows=1)
    merge = f"MERGE (n:B {{key: $k}}) ON CREATE SET n.c = 1 ON MATCH SET n.x = {x}"
    clauses = f"DETACH DELETE d {merge}" if rng.random() < 0.5 else f"{merge} DETACH DELETE d"
    return f"MATCH (d:{doomed_label} {{key: $d}}) {clauses}", {"d": doomed, "k": key}, s


MERGE_GENERATORS = ([gen_create_nodes] * 2 + [gen_set, gen_remove, gen_detach_delete]
                    + [gen_merge_node] * 3 + [gen_merge_node_rows] * 2 + [gen_merge_edge] * 3
                    + [gen_merge_with_create, gen_merge_with_delete])


def failing_merge_statement(m, rng):
    form = rng.randrange(5)
    a_nodes = m.with_label("A")
    if form == 0:
        k = m.fresh_key()
        # A CREATE and a MERGE of one new key in one statement: refused, not folded together.
        return (f"MERGE (m:B {{key: $k}}) CREATE (n:B {{key: $k}})", {"k": k}, {},
                f"invalid operation: duplicate node CREATE target (B, {k}) in one statement")
    if form == 1:
        edge = next((e for e in m.edges if e[2] == "M"), None)
        if edge:
            return ("MATCH (a:A {key: $f})-[r:M]->(b:B {key: $t}) DELETE r MERGE (a)-[q:M]->(b)",
                    {"f": edge[0], "t": edge[1]}, {}, "was deleted earlier in this statement")
    if form == 2 and a_nodes:
        # Every row brings a new key (the row's own key is taken only by A nodes), one too many.
        rows = len(a_nodes)
        return ("MATCH (s:A) MERGE (n:Fresh {key: s.key}) ON CREATE SET n.c = 1", {}, {"max_mutation_ops": rows - 1},
                f"GQL mutation max_mutation_ops exceeded: attempted {rows}, cap {rows - 1}")
    if form == 3 and a_nodes:
        return ("CREATE (n:A {key: $k})", {"k": rng.choice(a_nodes)}, {}, "already exists")
    return ("MERGE (n:A {key: $k}) ON CREATE SET n.c = 1", {"k": ""}, {},
            "invalid operation: GQL MERGE node key must be a non-empty string")


def test_random_merge_statements_against_model(tmp_path):
    m = Model()
    run_against_model(str(tmp_path / "db"), random.Random(SEED + 1), m, MERGE_GENERATORS, failing_merge_statement,
                      240, edge_uniqueness=True)
    assert len(m.nodes) > 10 and any(e[2] == "M" for e in m.edges)


@pytest.fixture
def db(tmp_path):
    d = quarvelle.Quarvelle.open(str(tmp_path / "db"))
    d.execute_gql("CREATE (a:A {key: 'a', x: 1})-[:R {w: 1}]->(b:A {key: 'b', x: 2})")
    yield d
    d.close()


def test_profile_and_caps_at_their_limits(db):
    r = db.execute_gql("MATCH (n:A) SET n.y = 1", max_mutation_rows=2, max_mutation_ops=2, profile=True)
    s = r["mutation_stats"]
    assert (s["nodes_updated"], s["mutation_ops"]) == (2, 2)
    assert isinstance(s["elapsed_us"], int) and s["elapsed_us"] == r["stats"]["elapsed_us"]
    assert s["db_hits"] > 0
    assert db.execute_gql("CREATE (n:A {key: 'c'})", max_mutation_rows=1)["mutation_stats"]["nodes_created"] == 1
    # OPTIONAL MATCH that finds nothing binds a null target: skipped, nothing written.
    s = db.execute_gql("OPTIONAL MATCH (n:Missing) SET n.x = 1")["mutation_stats"]
    assert (s["rows_matched"], s["skipped_null_targets"], s["mutation_ops"]) == (1, 1, 0)


@pytest.mark.parametrize("statement,params,options,message", [
    ("CREATE (n:A {key: 'z'})", {}, {"max_mutation_rows": 0},
     "invalid operation: GQL mutation max_mutation_rows exceeded: attempted 1, cap 0"),
    ("MATCH (n:A) SET n.y = 1", {}, {"max_mutation_rows": 1},
     "invalid operation: GQL mutation max_mutation_rows exceeded: attempted 2, cap 1"),
    ("MATCH (n:A) WITH n SET n.y = 1", {}, {"max_mutation_rows": 1},
     "invalid operation: GQL mutation max_mutation_rows exceeded: attempted 2, cap 1"),
    ("MATCH (n:A) SET n.y = 1", {}, {"max_mutation_rows": 1, "max_intermediate_bindings": 1},
     "invalid operation: GQL mutation max_intermediate_bindings exceeded: attempted 2, cap 1"),
    ("MATCH (n:A) SET n.y = 1", {}, {"max_mutation_ops": 1},
     "invalid operation: GQL mutation max_mutation_ops exceeded: attempted 2, cap 1"),
    ("CREATE (n:A {key: 'z'})", {}, {"mode": "read_only"},
     "GQL semantic error ReadOnlyViolation at line 1, column 1: GQL mutation statements are not allowed when mode is "
     "ReadOnly"),
    ("CREATE (n:A {key: 'z'})", {}, {"cursor": "x"}, "invalid cursor: GQL mutation statements do not accept cursors"),
    ("CREATE (n:A)", {}, {}, "CREATE node patterns require a property map containing key"),
    # CREATE never replaces a stored node (the upsert would drop the properties it did not set).
    ("CREATE (n:B {key: 'new'}), (m:A {key: 'a', x: 9})", {}, {}, "invalid operation: GQL CREATE node target (A, a) already exists"),
    ("MATCH (n:A) DELETE n", {}, {}, "DELETE of node aliases requires DETACH DELETE"),
    ("MATCH (n:A) REMOVE n:A", {}, {}, "invalid operation: cannot remove the last node label"),
    ("CREATE (n:A {key: 'z', v: [1, 1.0e308 * 10.0]})", {}, {}, "graph row arithmetic result must be finite"),
    ("MATCH (a:A), (b:A) CREATE (a)-[:R]->(b)", {}, {},
     "mutation read-prefix MATCH clauses support exactly one pattern"),
])
def test_refusal_texts(db, statement, params, options, message):
    before = read_state(db)
    with pytest.raises(quarvelle.QuarvelleError) as err:
        db.execute_gql(statement, params, **options)
    assert message in str(err.value)
    assert read_state(db) == before



# A DETACH DELETE of many nodes reads their edges once for all and hands each node its own
# share: an edge between two deleted nodes goes once, a self loop once, an edge to a survivor
# with its deleted end, and edges deleted or added after a flush are seen as the view has them.
@pytest.mark.parametrize("flush", [False, True])
def test_detach_delete_shares_edges_between_deleted_nodes(tmp_path, flush):
    d = quarvelle.Quarvelle.open(str(tmp_path / "db"))
    d.execute_gql("CREATE (a:D {key: 'a', x: 1})-[:R {w: 1}]->(b:D {key: 'b', x: 2})-[:R {w: 2}]->(c:D {key: 'c', x: 9})")
    d.execute_gql("MATCH (a:D {key: 'a'}) MATCH (c:D {key: 'c'}) CREATE (a)-[:S {w: 3}]->(a), (c)-[:S {w: 4}]->(a), "
                  "(c)-[:T {w: 5}]->(c)")
    d.execute_gql("CREATE (e:D {key: 'e', x: 3})")
    if flush:
        d.flush()
    # Changed after the flush: one edge gone, one more between the deleted nodes.
    d.execute_gql("MATCH (:D {key: 'c'})-[r:S]->(:D {key: 'a'}) DELETE r")
    d.execute_gql("MATCH (b:D {key: 'b'}) MATCH (a:D {key: 'a'}) CREATE (b)-[:S {w: 6}]->(a)")
    stats = d.execute_gql("MATCH (n:D) WHERE n.x < 5 DETACH DELETE n")["mutation_stats"]
    assert (stats["nodes_deleted"], stats["edges_deleted"]) == (3, 4), stats
    for _ in range(2):
        nodes, edges = read_state(d)
        assert sorted(nodes) == ["c"]
        assert edges == [("c", "c", "T", 5)]
        d.close()
        d = quarvelle.Quarvelle.open(str(tmp_path / "db"))
    d.close()


# A DETACH DELETE of the nodes its rows bind runs on the rows as the read prefix hands them over.
# Its counts follow from those rows (read first with the same MATCH): a node two rows name is one
# duplicate target, a null target is skipped, an edge between two deleted nodes goes once, and a
# row counts when it names a node to delete. The caps refuse with their texts and write nothing.
@pytest.mark.parametrize("match,targets,options,refusal", [
    ("MATCH (n:A) WHERE n.x < 3", ["n"], {}, None),
    ("MATCH (a:A)-[:R]->(b:A)", ["a"], {}, None),
    ("MATCH (a:A)-[:R]->(b:A)", ["a", "b"], {}, None),
    ("MATCH (a:A) MATCH (b:A {key: 'b'})", ["b"], {}, None),
    ("MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b:A)", ["b"], {}, None),
    # The row of c binds b to null and does not count, though another row deletes c.
    ("MATCH (a:A) OPTIONAL MATCH (a)-[:S]->(b:A)", ["b"], {}, None),
    ("MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b:A)", ["a", "|b"], {}, None),
    ("MATCH (a:A) MATCH (b:B)", ["b"], {}, None),
    ("MATCH (n:A)", ["n"], {"max_mutation_ops": 7}, None),
    ("MATCH (n:A)", ["n"], {"max_mutation_ops": 6}, "GQL mutation max_mutation_ops exceeded: attempted 7, cap 6"),
    ("MATCH (n:A)", ["n"], {"max_mutation_ops": 2}, "GQL mutation max_mutation_ops exceeded: attempted 3, cap 2"),
    ("MATCH (a:A) MATCH (b:A)", ["a"], {"max_mutation_rows": 8},
     "GQL mutation max_mutation_rows exceeded: attempted 9, cap 8"),
])
def test_detach_deletes_of_bound_nodes(tmp_path, match, targets, options, refusal):
    d = quarvelle.Quarvelle.open(str(tmp_path / "db"))
    d.execute_gql("CREATE (a:A {key: 'a', x: 1})-[:R {w: 1}]->(b:A {key: 'b', x: 2})-[:R {w: 2}]->(a)")
    d.execute_gql("CREATE (c:A {key: 'c', x: 3})-[:S {w: 3}]->(e:B {key: 'e', x: 4})-[:S {w: 4}]->(e)")
    d.execute_gql("MATCH (c:A {key: 'c'}) MATCH (b:A {key: 'b'}) CREATE (b)-[:S {w: 5}]->(c)")
    before = read_state(d)
    aliases = sorted({t.lstrip("|") for t in targets} | set(re.findall(r"\((\w+)", match)))
    rows = d.execute_gql(f"{match} RETURN " + ", ".join(f"{a}.key AS {a}" for a in aliases),
                         allow_full_scan=True)["rows"]
    # "|b": b in a clause of its own after the others.
    clauses = [[t for t in targets if not t.startswith("|")], [t[1:] for t in targets if t.startswith("|")]]
    text = match + "".join(f" DETACH DELETE {', '.join(c)}" for c in clauses if c)
    if refusal:
        with pytest.raises(quarvelle.QuarvelleError, match=re.escape(refusal)):
            d.execute_gql(text, allow_full_scan=True, **options)
        assert read_state(d) == before
        return
    named = [row[t] for c in clauses for row in rows for t in c]
    gone = {k for k in named if k is not None}
    nodes, edges = before
    edges_gone = [e for e in edges if e[0] in gone or e[1] in gone]
    got = d.execute_gql(text, allow_full_scan=True, **options)["mutation_stats"]
    counted = sum(any(row[t] is not None for c in clauses for t in c) for row in rows)
    want = stats(rows_matched=len(rows), mutation_rows=counted,
                 mutation_ops=len(gone) + len(edges_gone), nodes_deleted=len(gone), edges_deleted=len(edges_gone),
                 skipped_null_targets=named.count(None), duplicate_targets=len(named) - named.count(None) - len(gone))
    assert {k: got[k] for k in want} == want
    assert read_state(d) == ({k: v for k, v in nodes.items() if k not in gone},
                             [e for e in edges if e not in edges_gone])
    d.close()


# One statement replaces nodes that keep their labels beside one that gains a label whose key
# another node holds: the refusal names the same two nodes whichever kind comes first in the
# statement's replacement order, and nothing is written.
@pytest.mark.parametrize("statement,ids", [
    ("MATCH (m:A) MATCH (n:B {key: 'k'}) SET m.y = 1, n:A", (1, 2)),
    ("MATCH (m:A) MATCH (n:B) SET m.y = 1, n:C", (4, 2)),
    ("MATCH (n) SET n.y = n.x, n:D", (1, 2)),
    ("MATCH (m:C) MATCH (n:B {key: 'j'}) SET n.y = 1, m:A", (1, 4)),
])
def test_key_claims_beside_unchanged_labels(tmp_path, statement, ids):
    d = quarvelle.Quarvelle.open(str(tmp_path / "db"))
    d.execute_gql("CREATE (a:A {key: 'k', x: 1}), (b:B {key: 'k', x: 2}), (c:B {key: 'j', x: 3}), "
                  "(e:C {key: 'k', x: 4})")
    state = lambda: [(n.labels, n.props, n.updated_at) for n in map(d.get_node, range(1, 5))]
    before = state()
    with pytest.raises(quarvelle.QuarvelleError) as err:
        d.execute_gql(statement, allow_full_scan=True)
    assert str(err.value) == ("invalid operation: node key conflict for key 'k': requested label memberships "
                              f"resolve to node IDs {ids[0]} and {ids[1]}")
    assert state() == before
    d.close()

def test_return_after_mutation(db):
    """RETURN reads what the commit wrote: a created node as an element, a changed property."""
    created = db.execute_gql("CREATE (n:A {key: 'ret', x: 1}) RETURN n, n.x + 1 AS y")
    assert created["kind"] == "mutation" and created["columns"] == ["n", "y"]
    [row] = created["rows"]
    assert row["n"]["key"] == "ret" and row["n"]["labels"] == ["A"] and row["n"]["props"] == {"x": 1}
    assert row["y"] == 2 and created["mutation_stats"]["nodes_created"] == 1
    changed = db.execute_gql("MATCH (n:A {key: 'ret'}) SET n.x = 5 RETURN n.x AS x, id(n) = $id AS same",
                             {"id": row["n"]["id"]})
    assert changed["rows"] == [{"x": 5, "same": True}]


def test_concurrent_writes_leave_each_statement_whole(tmp_path):
    """A writer changes one node over and over while statements SET every node: each statement
    either commits all its rows or fails with a conflict and writes none, whatever the timing."""
    db = quarvelle.Quarvelle.open(str(tmp_path / "db"))
    txn = db.begin_write_txn()
    txn.stage([{"op": "upsert_node", "labels": ["Item"], "key": f"i{i}", "props": {"v": -1}} for i in range(2000)])
    txn.commit()
    done = threading.Event()
    writer_errors = []

    def writer():
        i = 0
        while not done.is_set():
            try:
                db.execute_gql("MATCH (n:Item) WHERE n.key = 'i7' SET n.w = $i", {"i": i})
            except quarvelle.QuarvelleError as e:
                if "conflict" not in str(e).lower():
                    writer_errors.append(str(e))
            i += 1
            done.wait(0.001)  # leave gaps, so that some statements commit between the writes

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        for round_ in range(6):
            try:
                s = db.execute_gql("MATCH (n:Item) SET n.v = $r", {"r": round_})["mutation_stats"]
                assert s["nodes_updated"] == 2000
            except quarvelle.QuarvelleError as e:
                assert "conflict" in str(e).lower(), str(e)
            values = {r["v"] for r in db.execute_gql("MATCH (n:Item) RETURN n.v AS v")["rows"]}
            assert len(values) == 1, values
    finally:
        done.set()
        thread.join()
        db.close()
    assert writer_errors == []


# A SET whose values read only properties of the nodes it changes is evaluated by the executor on
# the records it loads (the read prefix then returns ids alone); a RETURN keeps the evaluation in
# the prefix. Both must write, count and refuse alike, rows with a null target included.
@pytest.mark.parametrize("statement,options", [
    ("MATCH (n:A) SET n.v = n.x + 1", {}),
    ("MATCH (n:A) SET n.v = n.missing, n.w = n.x * 2.5", {}),
    ("MATCH (n:A) WHERE n.x > 1 SET n.v = CASE WHEN n.x > 2 THEN 'big' ELSE n.s END", {}),
    ("MATCH (n:A) SET n.v = lower(n.s) + 'z', n.u = size(n.s)", {}),
    ("MATCH (n:A) SET n.v = [n.x, n.x * 2], n.s = upper(n.s) REMOVE n.x", {}),
    ("MATCH (a:A {key: 'a'})-[:R]->(b:A) SET a.v = b.x, b.v = a.x + b.x", {}),
    ("OPTIONAL MATCH (n:A {key: 'nope'}) SET n.v = n.x + 1", {}),
    ("MATCH (n:A) SET n.v = n.x / (n.x - n.x)", {}),
    ("MATCH (n:A) SET n.v = n.x + 9223372036854775807", {}),
    ("MATCH (n:A) SET n.v = n.x < n.s", {}),
    ("MATCH (n:A) SET n.v = n.s + 1", {}),
    # The value's refusal comes before the row cap's, as when the prefix evaluates it.
    ("MATCH (n:A) SET n.v = n.x / (n.x - n.x)", {"max_mutation_rows": 1}),
    ("MATCH (n:A) SET n.v = n.x + 1", {"max_mutation_rows": 2}),
    # Without RETURN a statement that only sets node properties runs in one pass that keeps the
    # values it replaces: a node named by many rows whose last value is its first changes
    # nothing, a key set twice counts once, null removes, and the caps refuse alike.
    ("MATCH (n:A) MATCH (m:A) SET m.x = n.x", {}),
    ("MATCH (n:A) MATCH (m:A) SET m.v = n.x, m.v = m.x", {}),
    ("MATCH (n:A) SET n.s = null, n.x = n.x, n.u = null", {}),
    ("MATCH (a:A)-[:R]->(b:A) SET b.x = 2", {}),
    ("MATCH (a:A)-[:R]->(b:A) SET b.x = a.x", {}),
    # Each row names its own node, and the last row counts through the changed node it binds
    # beside its unchanged target.
    ("MATCH (a:A) MATCH (b:A {key: 'a'}) SET a.x = 3", {}),
    ("MATCH (a:A) MATCH (b:A {key: 'a'}) SET a.v = a.x + b.x, a.v = null, a.s = a.s", {}),
    ("MATCH (n:A) SET n.v = n.x + 1", {"max_mutation_ops": 2}),
    ("MATCH (n:A) SET n.v = n.x + 1, n.x = n.x", {"max_mutation_ops": 3}),
    # Scalar values of every kind a program gives, a string read by several items, a key that
    # an earlier item read.
    ("MATCH (n:A) SET n.v = n.s, n.w = n.s, n.s = -n.x, n.t = n.x / 2.0, n.u = n.x = 1", {}),
    ("MATCH (n:A) SET n.v = {k: n.x, l: [n.s]}", {}),
    ("MATCH (n:A) MATCH (m:A) SET m.x = n.x + 1", {"max_mutation_ops": 2}),
    ("MATCH (n:A) MATCH (m:A) SET m.x = n.x", {"max_mutation_ops": 1}),
    # Values the prefix delivers (an edge property, a literal every row shares), rows that bind
    # a target to null beside one that is not, and the row cap before any value is read.
    ("MATCH (a:A)-[r:R]->(b:A) SET b.v = r.w, a.v = 7", {}),
    ("MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b:A) SET b.v = a.x, a.u = 1", {}),
    ("MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b:A) SET b.x = b.x, a.x = a.x", {}),
    ("MATCH (a:A)-[r:R]->(b:A) SET b.v = r.w / 0", {"max_mutation_rows": 0}),
])
def test_set_values_read_where_loaded(tmp_path, statement, options):
    outcomes = []
    for i, tail in enumerate(["", " RETURN 0 AS done"]):
        d = quarvelle.Quarvelle.open(str(tmp_path / f"db{i}"))
        d.execute_gql("CREATE (a:A {key: 'a', x: 1, s: 'p'})-[:R {w: 1}]->(b:A {key: 'b', x: 2})")
        d.execute_gql("CREATE (c:A {key: 'c', x: 3, s: 'q'})")
        stamps = lambda: [d.get_node(i).updated_at for i in range(1, 4)]
        before = stamps()
        time.sleep(0.002)  # a node written by the statement gets a later updated_at
        try:
            outcome = d.execute_gql(statement + tail, allow_full_scan=True, **options)["mutation_stats"]
            outcome = {k: v for k, v in outcome.items() if k != "elapsed_us"}
        except quarvelle.QuarvelleError as e:
            outcome = str(e)
        # Which nodes were written (an unchanged node keeps its updated_at).
        written = [a != b for a, b in zip(before, stamps())]
        outcomes.append((outcome, read_state(d), written))
        d.close()
    assert outcomes[0] == outcomes[1]


# Values of literals, operators and properties the executor evaluates are taken from the loaded
# records without binding a row; a property holding a list, a map or bytes sends its row the
# general way. Rows of every kind in one statement must give what the prefix's evaluation gives.
@pytest.mark.parametrize("statement", [
    "MATCH (n:K) SET n.v = n.x + 1, n.w = -n.x, n.u = n.x * 2 - n.x / 2",
    "MATCH (n:K) SET n.v = n.x = 2, n.w = n.x IN [1, 2.5, 'a'], n.u = n.x <> n.y",
    "MATCH (n:K) SET n.v = n.s + n.x",
    "MATCH (n:K) SET n.v = n.x + n.y",
    "MATCH (n:K) SET n.v = n.x, n.w = n.x + 1.5",
    "MATCH (n:K) SET n.v = NOT n.b, n.w = n.b = true",
    "MATCH (a:K)-[:R]->(b:K) SET a.v = b.x + a.x, b.w = a.s",
    "MATCH (n:K) WHERE n.key <> 'f' SET n.v = n.x, n.w = n.y, n.u = n.s",
    "MATCH (n:K) WHERE n.key IN ['a', 'b', 'c'] SET n.v = n.x + n.x, n.w = n.s + 'z'",
])
def test_set_values_from_loaded_records_of_every_kind(tmp_path, statement):
    outcomes = []
    for i, tail in enumerate(["", " RETURN 0 AS done"]):
        d = quarvelle.Quarvelle.open(str(tmp_path / f"db{i}"))
        d.execute_gql("CREATE (a:K {key: 'a', x: 1, y: 2, s: 'p', b: true})-[:R]->(b:K {key: 'b', x: [1, 2], s: 'q'})")
        d.execute_gql("CREATE (c:K {key: 'c', x: 2.5, y: {m: 1}, b: false})-[:R]->(e:K {key: 'e', x: 'a', y: 'b'})")
        d.execute_gql("CREATE (f:K {key: 'f', s: 's', x: 9223372036854775807})")
        try:
            outcome = d.execute_gql(statement + tail, allow_full_scan=True)["mutation_stats"]
            outcome = {k: v for k, v in outcome.items() if k != "elapsed_us"}
        except quarvelle.QuarvelleError as e:
            outcome = str(e)
        outcomes.append((outcome, read_state(d)))
        d.close()
    assert outcomes[0] == outcomes[1]


# Arithmetic the executor evaluates on loaded records at the edges of each kind: the i64 bounds,
# floats whose result overflows or is -0.0, integers a float cannot hold exactly, null and
# string operands. Values (kind and bit pattern included) and errors, and the row that fails
# first, must be those the prefix's evaluation gives.
EDGE_NODES = {
    "a": {"x": 2**63 - 1, "y": 1}, "b": {"x": -2**63, "y": -1}, "c": {"x": 1.5, "y": 2.0},
    "d": {"x": 1e308, "y": 10.0}, "e": {"x": 2**53 + 1, "y": 0.5}, "f": {"y": 3},
    "g": {"x": "p", "y": 1}, "z": {"x": -1.5, "y": -0.0},
}


@pytest.mark.parametrize("keys,sets", [
    (["c", "f", "z"], "n.v = n.x + n.y, n.w = n.x * n.y, n.u = n.x - n.y"),
    (["a"], "n.v = n.x - n.y, n.w = n.x * 1, n.u = n.x + 0"),
    (["a"], "n.v = n.x + n.y"),
    (["b"], "n.v = n.x + n.y, n.w = n.y * 2 - n.y"),
    (["b"], "n.v = n.x - 1"),
    (["b"], "n.v = n.x * n.y"),
    (["b"], "n.v = -n.x"),
    (["d"], "n.v = n.x + n.y, n.w = 0.1 + 0.2, n.u = n.x - n.x"),
    (["d"], "n.v = n.x * n.y"),
    (["z"], "n.v = n.x * 0, n.w = n.x + 0.0, n.u = n.x * n.y"),
    (["e"], "n.v = n.x + n.y"),
    (["e"], "n.v = n.x + 1, n.w = n.x * 0.0"),
    (["g"], "n.v = n.x + n.y"),
    (["g"], "n.v = n.y + n.x"),
    (["a", "b"], "n.v = n.x * n.y"),
    (["a", "b", "c"], "n.v = n.y + 1, n.w = n.x + n.y"),
    (["c", "d", "e", "f", "g", "z"], "n.v = n.y * 2 - n.y"),
    (["c", "z"], "n.v = 1 - n.x, n.w = 2 * n.x, n.u = 0.5 - n.x"),
    (["e", "f"], "n.v = 1 - n.x, n.w = 2 * n.x, n.u = n.x - 3"),
    (["c", "z"], "n.v = n.x * 10.0, n.w = -1.5 - n.x, n.u = n.x - 2.5"),
    (["b"], "n.v = 1 - n.x"),
    (["a"], "n.v = 2 * n.x"),
    (["d"], "n.v = n.x * 10.0"),
    (["d"], "n.v = -1e308 - n.x"),
])
def test_set_arithmetic_at_the_edges_of_each_kind(tmp_path, keys, sets):
    statement = f"MATCH (n:N) WHERE n.key IN {keys!r} SET {sets}"
    outcomes = []
    for i, tail in enumerate(["", " RETURN 0 AS done"]):
        d = quarvelle.Quarvelle.open(str(tmp_path / f"db{i}"))
        txn = d.begin_write_txn()
        txn.stage([{"op": "upsert_node", "labels": ["N"], "key": k, "props": props} for k, props in EDGE_NODES.items()])
        txn.commit()
        try:
            outcome = d.execute_gql(statement + tail, allow_full_scan=True)["mutation_stats"]
            outcome = {k: v for k, v in outcome.items() if k != "elapsed_us"}
        except quarvelle.QuarvelleError as e:
            outcome = str(e)
        props = {k: repr(sorted(n["props"].items())) for k, n in read_state(d)[0].items()}
        outcomes.append((outcome, props))
        d.close()
    assert outcomes[0] == outcomes[1]


# Without RETURN, a statement that only creates edges between the nodes its rows bind stages
# them straight from the rows; with one it takes the general way. Both must write, count and
# refuse alike, under either edge_uniqueness, with rows that bind an endpoint to null.
@pytest.mark.parametrize("statement,options", [
    ("MATCH (a:A)-[:R]->(b:A) CREATE (a)-[:P {w: 1}]->(b)", {}),
    ("MATCH (a:A)-[:R]->(b:A) CREATE (b)-[:P {w: a.x, weight: 0.5, l: [a.s, 'z']}]->(a), (a)-[:Q]->(a)", {}),
    ("MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b:A) CREATE (a)-[:P {w: a.x}]->(b)", {}),
    ("MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b:A) CREATE (a)-[:P]->(a), (b)-[:Q]->(a)", {}),
    ("MATCH (a:A) MATCH (b:A {key: 'b'}) CREATE (a)-[:P]->(b) CREATE (a)-[:P]->(b)", {}),
    ("MATCH (a:A) MATCH (b:A) CREATE (a)-[:P]->(b)", {"max_mutation_ops": 8}),
    ("MATCH (a:A) MATCH (b:A) CREATE (a)-[:P]->(b)", {"max_mutation_ops": 9}),
    ("MATCH (a:A) MATCH (b:A) CREATE (a)-[:P]->(b)", {"max_mutation_rows": 8}),
    ("MATCH (a:A)-[:R]->(b:A) CREATE (a)-[:P {valid_from: 7, valid_to: 5}]->(b)", {}),
    ("MATCH (a:A)-[:R]->(b:A) CREATE (a)-[:P {valid_to: 'x'}]->(b)", {}),
    ("MATCH (a:A)-[:R]->(b:A) CREATE (a)-[:P {weight: 'x'}]->(b)", {}),
    ("MATCH (a:A)-[:R]->(b:A) CREATE (a)-[:R]->(b)", {}),
    # Values every row shares (literals, parameters), alone or beside a row's own value.
    ("MATCH (a:A) MATCH (b:A) CREATE (a)-[:P {w: $w, m: {k: [1, $s]}, n: 'lit'}]->(b), (b)-[:Q {w: $s}]->(a)",
     {"params": {"w": 2.5, "s": "x"}}),
    ("MATCH (a:A) MATCH (b:A) CREATE (a)-[:P {w: $w, x: b.x}]->(b)", {"params": {"w": 1}}),
    ("MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b:A) CREATE (a)-[:P {w: [$w]}]->(b), (a)-[:Q {w: [$w]}]->(a)",
     {"params": {"w": -1}}),
    ("MATCH (a:A) WHERE a.x > 5 CREATE (a)-[:P {w: $w}]->(a)", {"params": {"w": 1}}),
])
@pytest.mark.parametrize("unique", [False, True])
def test_edge_creates_between_bound_nodes(tmp_path, statement, options, unique):
    outcomes = []
    for i, tail in enumerate(["", " RETURN 0 AS done"]):
        d = quarvelle.Quarvelle.open(str(tmp_path / f"db{i}"), edge_uniqueness=unique)
        d.execute_gql("CREATE (a:A {key: 'a', x: 1, s: 'p'})-[:R {w: 1}]->(b:A {key: 'b', x: 2})")
        d.execute_gql("CREATE (c:A {key: 'c', x: 3, s: 'q'})")
        try:
            outcome = d.execute_gql(statement + tail, allow_full_scan=True, **options)["mutation_stats"]
            outcome = {k: v for k, v in outcome.items() if k != "elapsed_us"}
        except quarvelle.QuarvelleError as e:
            outcome = str(e)
        edges = d.execute_gql("MATCH (a)-[r]->(b) RETURN a.key AS f, b.key AS t, type(r) AS l, r AS r",
                              allow_full_scan=True)["rows"]
        kept = sorted(repr((e["f"], e["t"], e["l"], e["r"]["weight"], e["r"]["valid_to"], sorted(e["r"]["props"].items())))
                      for e in edges)
        nodes = sorted(repr((r["n"]["key"], r["n"]["props"]))
                       for r in d.execute_gql("MATCH (n) RETURN n", allow_full_scan=True)["rows"])
        outcomes.append((outcome, nodes, kept))
        d.close()
    assert outcomes[0] == outcomes[1]


# The same over hundreds of anchors, so that the read prefix runs them in many chunks and its
# rows (one, two or no edges per anchor, some to a node the pattern refuses) come from many
# joins: the edges are created in the same order (their ids), and a row cap or a value that
# fails part way refuses alike.
@pytest.mark.parametrize("statement,options", [
    ("MATCH (a:A)-[:R]->(b:A) CREATE (a)-[:P {w: 1}]->(b)", {}),
    ("MATCH (a:A)<-[:R]-(b:A) CREATE (b)-[:P]->(a)", {}),
    ("MATCH (a:A)-[:R]->(b:A) CREATE (a)-[:P]->(b)", {"max_mutation_rows": 400}),
    ("MATCH (a:A)-[:R]->(b:A) CREATE (a)-[:P {w: id(a) + id(b)}]->(b)", {}),
    # A value the read prefix fails on part way.
    ("MATCH (a:A)-[:R]->(b:A) CREATE (a)-[:P {w: 1000 / (id(b) - 600)}]->(b)", {}),
])
def test_edge_creates_over_many_anchors(tmp_path, statement, options):
    outcomes = []
    for i, tail in enumerate(["", " RETURN 0 AS done"]):
        d = quarvelle.Quarvelle.open(str(tmp_path / f"db{i}"))
        n = 700
        nodes = [{"op": "upsert_node", "labels": ["A" if k % 9 else "B"], "key": f"n{k}"} for k in range(n)]
        edges = [{"op": "upsert_edge", "from": {"labels": ["A" if k % 9 else "B"], "key": f"n{k}"},
                  "to": {"labels": ["A" if t % 9 else "B"], "key": f"n{t}"}, "label": "R"}
                 for k in range(n) if k % 5 for t in ({(k * 37 + 1) % n, (k * 11 + 3) % n} if k % 3 else {(k * 37 + 1) % n})]
        txn = d.begin_write_txn()
        txn.stage(nodes + edges)
        txn.commit()
        try:
            outcome = d.execute_gql(statement + tail, **options)["mutation_stats"]
            outcome = {k: v for k, v in outcome.items() if k != "elapsed_us"}
        except quarvelle.QuarvelleError as e:
            outcome = str(e)
        made = d.execute_gql("MATCH (a)-[r:P]->(b) RETURN id(r) AS i, a.key AS f, b.key AS t", allow_full_scan=True)
        outcomes.append((outcome, sorted((e["i"], e["f"], e["t"]) for e in made["rows"])))
        d.close()
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][1] or isinstance(outcomes[0][0], str)


# A SET over thousands of stored nodes runs the one-pass executor on a batch whose records' array
# comes from the kept large blocks, and its versions keep labels and keys the next version
# holds too. With and without RETURN (the general executor), for values of every kind, it must
# write and count alike, leave label scans and key lookups answering as before, and read the
# same after a reopen. `mixed`: the nodes are flushed and every third one written again, so that
# the read hands the records over from the memtable and the segment, out of id order.
@pytest.mark.parametrize("mixed", [False, True])
def test_set_over_many_nodes_writes_as_the_general_way(tmp_path, mixed):
    n = 3000
    values = [7, -2**63, 2**64 - 1, -0.0, 1.5e300, "", "s" * 40, True, b"\x00\xff", None, [1, "a", [None]],
              {"m": {"n": [2.5, b"\x01"]}, "a": {}}]
    statements = [
        ("MATCH (n:A) SET n.v = n.x + 1", {}),
        ("MATCH (n:A) SET n.p = $p, n.x = n.x", {"p": values}),
        *[("MATCH (n:A) WHERE n.x >= $lo SET n.p = $p", {"p": v, "lo": 200 * i}) for i, v in enumerate(values)],
        ("MATCH (n:A) SET n.y = null", {}),
        ("MATCH (n:A) WHERE n.x < 1000 SET n.z = n.x * 2.5 REMOVE n.p", {}),
    ]
    states = []
    for i, tail in enumerate(["", " RETURN 0 AS done"]):
        path = str(tmp_path / f"db{i}")
        d = quarvelle.Quarvelle.open(path)
        txn = d.begin_write_txn()
        txn.stage([{"op": "upsert_node", "labels": ["A", "B"] if k % 3 == 0 else ["A"], "key": f"k{k}",
                    "props": {"x": k, "y": values[k % len(values)]}} for k in range(n)])
        txn.commit()
        if mixed:
            d.flush()
            txn = d.begin_write_txn()
            txn.stage([{"op": "upsert_node", "labels": ["A", "B"] if k % 3 == 0 else ["A"], "key": f"k{k}",
                        "props": {"x": k, "y": values[(k + 1) % len(values)]}} for k in range(0, n, 3)])
            txn.commit()
        outcomes = []
        for statement, params in statements:
            stats = d.execute_gql(statement + tail, params, allow_full_scan=True)["mutation_stats"]
            outcomes.append({k: v for k, v in stats.items() if k != "elapsed_us"})
            outcomes.append([d.execute_gql(f"MATCH (n:{label}) RETURN count(n) AS c")["rows"][0]["c"]
                             for label in ("A", "B")])
            outcomes.append(d.execute_gql("MATCH (n:B {key: 'k2997'}) RETURN n.x AS x")["rows"])
        before = read_state(d)
        d.close()
        d = quarvelle.Quarvelle.open(path)
        assert read_state(d) == before
        d.close()
        states.append((outcomes, before))
    assert states[0] == states[1]
    assert states[0][0][0]["nodes_updated"] == n


# Loads from the memtable or from a segment; the one-pass SET or the general executor (RETURN).
@pytest.mark.parametrize("flushed", [False, True])
@pytest.mark.parametrize("tail", ["", " RETURN n.x AS x"])
def test_set_writes_the_bytes_of_its_upserts_staged_one_by_one(tmp_path, flushed, tail):
    """A SET's replacements are logged and flushed exactly as the same upserts staged one at a time
    in one transaction, and so is a second SET over the versions the first wrote: every log and
    segment byte equal, the clock fixed."""
    import shutil

    import quarvelle_testing as testing

    n = 600
    values = [7, -2**63, 2**64 - 1, -0.0, 1.5e300, "", "s" * 40, True, b"\x00\xff", [1, "a", [None]],
              {"m": {"n": [2.5, b"\x01"]}, "a": {}}]
    labels = [["A", "B"] if k % 3 == 0 else ["A"] for k in range(n)]
    props = [{"x": k, "y": values[k % len(values)], **({"z": "q" * (k % 5)} if k % 2 else {})} for k in range(n)]
    statement = "MATCH (n:A) WHERE n.x >= 100 SET n.v = n.x + 1, n.x = n.x, n.y = null" + tail
    # Again over the versions the first wrote: a key added, one removed (where the node has it).
    again = "MATCH (n:A) WHERE n.x >= 100 SET n.w = n.v * 2, n.z = null" + tail
    order_query = "MATCH (n:A) WHERE n.x >= 100 RETURN n.x AS x"
    testing.set_fixed_clock(1_750_000_000_000)
    try:
        seed = str(tmp_path / "seed")
        d = quarvelle.Quarvelle.open(seed)
        txn = d.begin_write_txn()
        txn.stage([{"op": "upsert_node", "labels": labels[k], "key": f"k{k}", "props": props[k]} for k in range(n)])
        txn.commit()
        if flushed:
            d.flush()
        d.close()
        runs = []
        for by_statement in (True, False):
            path = str(tmp_path / f"db_{by_statement}")
            shutil.copytree(seed, path)
            d = quarvelle.Quarvelle.open(path)
            order = [row["x"] for row in d.execute_gql(order_query)["rows"]]
            if by_statement:
                d.execute_gql(statement)
                order_again = [row["x"] for row in d.execute_gql(order_query)["rows"]]
                d.execute_gql(again)
            else:
                txn = d.begin_write_txn()
                for k in order:
                    changed = {key: v for key, v in props[k].items() if key != "y"}
                    changed["v"] = k + 1
                    txn.stage([{"op": "upsert_node", "labels": labels[k], "key": f"k{k}", "props": changed}])
                txn.commit()
                order_again = [row["x"] for row in d.execute_gql(order_query)["rows"]]
                txn = d.begin_write_txn()
                for k in order_again:
                    txn.stage([{"op": "upsert_node", "labels": labels[k], "key": f"k{k}",
                                "props": {"x": k, "v": k + 1, "w": 2 * (k + 1)}}])
                txn.commit()
            d.sync()
            log = stored_files(path, ".wal")
            d.flush()
            d.close()
            runs.append((order + order_again, log, stored_files(path)))
    finally:
        testing.set_fixed_clock(None)
    (order, log, files), (order_b, log_b, files_b) = runs
    assert order == order_b and len(order) == 2 * (n - 100)
    assert log and log == log_b
    assert any(name.startswith("segments") for name in files)
    assert sorted(files) == sorted(files_b)
    for name in files:
        assert files[name] == files_b[name], name


@pytest.mark.parametrize("count", [511, 512, 513, 1100])
def test_node_reads_and_sets_over_many_nodes_cover_each_node_once(tmp_path, count):
    # The rows of a one-node read are made a few hundred at a time: counts on either side of a
    # piece's end, and several pieces.
    d = quarvelle.Quarvelle.open(str(tmp_path / "db"))
    try:
        txn = d.begin_write_txn()
        txn.stage([{"op": "upsert_node", "labels": ["Item"], "key": f"i{i}", "props": {"x": i}} for i in range(count)])
        txn.commit()
        assert [row["x"] for row in d.execute_gql("MATCH (n:Item) RETURN n.x AS x")["rows"]] == list(range(count))
        s = d.execute_gql("MATCH (n:Item) SET n.y = n.x * 2")["mutation_stats"]
        assert (s["rows_matched"], s["nodes_updated"], s["properties_set"]) == (count, count, count)
        rows = d.execute_gql("MATCH (n:Item) RETURN n.x AS x, n.y AS y")["rows"]
        assert [(row["x"], row["y"]) for row in rows] == [(i, 2 * i) for i in range(count)]
    finally:
        d.close()


@pytest.fixture
def layered_db(tmp_path):
    # Nodes in a segment, then changed, relabelled and deleted in the memtable, one added there,
    # and two hidden by a prune policy on A.
    d = quarvelle.Quarvelle.open(str(tmp_path / "db"))
    ids = [d.upsert_node(["A"] if i % 4 else ["A", "B"], f"k{i}", props={"x": i % 3},
                         weight=0.2 if i in (5, 9) else 1.0) for i in range(12)]
    d.flush()
    d.upsert_node(["A"], "k1", props={"x": 7})
    d.delete_node(ids[2])
    d.upsert_node(["B"], "k3", props={"x": 1})
    d.upsert_node(["A"], "k12", props={"x": 2})
    d.set_prune_policy("light", label="A", max_weight=0.5)
    yield d
    d.close()


@pytest.mark.parametrize("pattern", ["(n:A)", "(n:A {x: 2})", "(n:A) WHERE n.x >= 1", "(n:A:B)", "(n:B)",
                                     "(n:Missing)"])
def test_set_over_one_node_pattern_writes_the_nodes_its_match_reads(layered_db, pattern):
    d = layered_db
    read = d.execute_gql(f"MATCH {pattern} RETURN id(n) AS i, n.x AS x")["rows"]
    s = d.execute_gql(f"MATCH {pattern} SET n.y = n.x + 1")["mutation_stats"]
    assert (s["rows_matched"], s["nodes_updated"], s["properties_set"]) == (len(read), len(read), len(read))
    everything = d.execute_gql("MATCH (n) RETURN id(n) AS i, n.y AS y ORDER BY i", allow_full_scan=True)["rows"]
    assert [(r["i"], r["y"]) for r in everything if r["y"] is not None] == [(r["i"], r["x"] + 1) for r in read]
    # Once more: nothing changes, nothing counts.
    assert d.execute_gql(f"MATCH {pattern} SET n.y = n.x + 1")["mutation_stats"]["nodes_updated"] == 0


@pytest.mark.parametrize("statement,options,message", [
    ("MATCH (n:A) SET n.y = n.x + 1", {"max_mutation_rows": 9},
     "invalid operation: GQL mutation max_mutation_rows exceeded: attempted 10, cap 9"),
    ("MATCH (n:A) SET n.y = 1", {"max_mutation_rows": 9, "max_intermediate_bindings": 9},
     "invalid operation: GQL mutation max_intermediate_bindings exceeded: attempted 10, cap 9"),
    ("MATCH (n:A) SET n.y = n.x / (n.x - n.x)", {"max_mutation_rows": 9}, "invalid operation: graph row division by zero"),
    ("MATCH (n) SET n.y = 1", {},
     "GQL semantic error FullScanNotAllowed at line 1, column 1: graph row query requires an anchor or allow_full_scan=true"),
])
def test_set_over_one_node_pattern_refuses_as_its_read_does(layered_db, statement, options, message):
    with pytest.raises(quarvelle.QuarvelleError) as e:
        layered_db.execute_gql(statement, **options)
    assert str(e.value) == message
    assert layered_db.execute_gql("MATCH (n:A) WHERE n.y IS NOT NULL RETURN n")["rows"] == []
