"""Write transactions: staged writes with reads through the transaction, atomic commit with
conflict checks, rollback, the reference dictionaries and stage() operation lists."""

import json
import os
import random
import subprocess
import sys
import textwrap
import threading

import pytest

from quarvelle import Quarvelle, QuarvelleError, TxnCommitResult, WriteTxn

LABELS = ["A", "B"]
KEYS = ["k0", "k1", "k2", "k3", "k4"]


# ---------------------------------------------------------------------------------------------
# A plain model of "the begin snapshot plus the staged writes"


class Model:
    """Nodes are identities (a stored id, or ("new", n)); node keys (label, key) name an
    identity or are released; edges are identities with endpoint identities."""

    def __init__(self, uniqueness=False):
        self.uniqueness = uniqueness
        self.nodes = {}  # ident -> {"labels": [...], "key": k, "props": {...}, "alive": bool}
        self.owner = {}  # (label, key) -> ident, or "released"
        self.edges = {}  # ident -> {"from": ident, "to": ident, "props": {...}, "alive": bool}
        self.new_nodes = 0
        self.new_edges = 0

    def copy(self):
        m = Model(self.uniqueness)
        m.nodes = {i: dict(n, labels=list(n["labels"]), props=dict(n["props"]))
                   for i, n in self.nodes.items()}
        m.owner = dict(self.owner)
        m.edges = {i: dict(e, props=dict(e["props"])) for i, e in self.edges.items()}
        m.new_nodes, m.new_edges = self.new_nodes, self.new_edges
        return m

    def next_round(self):
        """The model a new transaction starts from: deleted nodes and released keys are simply
        absent from its snapshot."""
        m = self.copy()
        m.owner = {k: i for k, i in m.owner.items()
                   if i != "released" and m.nodes[i]["alive"]}
        for edge in m.edges.values():
            if edge["alive"]:
                edge["stored"] = True  # in the snapshot the next transaction begins on
            else:
                edge["gone"] = True  # deleted in the store: nothing a new transaction reuses
        return m

    def upsert_edge(self, src, dst, props):
        """The identity of the edge an upsert writes: with edge uniqueness the live edge of the
        same endpoints, else one of the begin snapshot deleted in this transaction; otherwise a
        new edge."""
        if self.uniqueness:
            same = [i for i, e in self.edges.items()
                    if (e["from"], e["to"]) == (src, dst) and not e.get("gone")]
            live = [i for i in same if self.edges[i]["alive"]]
            stored = [i for i in same if self.edges[i].get("stored")]
            for ident in live or stored:
                self.edges[ident].update(props=dict(props), alive=True)
                return ident
        self.new_edges += 1
        ident = ("new", self.new_edges)
        self.edges[ident] = {"from": src, "to": dst, "props": dict(props), "alive": True}
        return ident

    def live_owner(self, label, key):
        ident = self.owner.get((label, key))
        if ident is None or ident == "released" or not self.nodes[ident]["alive"]:
            return None
        return ident

    def upsert_node(self, labels, key, props):
        """The identity upserted, or raises ValueError for a refused upsert."""
        target = None
        for label in labels:
            ident = self.owner.get((label, key))
            if ident is None or ident == "released":
                continue
            if target is None:
                target = ident
            elif ident != target:
                raise ValueError("key conflict")
        if target is None:
            self.new_nodes += 1
            target = ("new", self.new_nodes)
        else:
            for label in self.nodes[target]["labels"]:
                if label not in labels:
                    self.owner[(label, key)] = "released"
        self.nodes[target] = {"labels": list(labels), "key": key, "props": dict(props),
                              "alive": True}
        for label in labels:
            self.owner[(label, key)] = target
        return target

    def delete_node(self, ident):
        if ident is None or not self.nodes[ident]["alive"]:
            return
        self.nodes[ident]["alive"] = False
        for edge in self.edges.values():
            if ident in (edge["from"], edge["to"]):
                edge["alive"] = False

    def edge_visible(self, ident):
        edge = self.edges[ident]
        return (edge["alive"] and self.nodes[edge["from"]]["alive"]
                and self.nodes[edge["to"]]["alive"])


def node_seen(node):
    return None if node is None else (sorted(node["labels"]), node["key"], node["props"])


def check_txn_reads(txn, model, edge_refs):
    for label in LABELS:
        for key in KEYS:
            ident = model.live_owner(label, key)
            want = None if ident is None else node_seen(model.nodes[ident])
            got = node_seen(txn.get_node_by_key(label, key))
            assert got == want, (label, key)
    for ident, ref in edge_refs:
        got = txn.get_edge(ref)
        if model.edge_visible(ident):
            assert got is not None and got["props"] == model.edges[ident]["props"], ident
        else:
            assert got is None, ident


def check_db(db, model, edge_ids):
    for label in LABELS:
        for key in KEYS:
            ident = model.live_owner(label, key)
            node = db.get_node_by_key(label, key)
            if ident is None:
                assert node is None, (label, key)
            else:
                want = model.nodes[ident]
                assert (sorted(node.labels), node.key, node.props) == (
                    sorted(want["labels"]), want["key"], want["props"]), (label, key)
    for ident, edge_id in edge_ids.items():
        edge = db.get_edge(edge_id)
        if model.edge_visible(ident):
            assert edge is not None and edge.props == model.edges[ident]["props"], ident
        else:
            assert edge is None, ident


def node_ref(label, key):
    return {"labels": [label], "key": key}


def seed_database(db, rng, uniqueness):
    """Stored nodes and edges the transactions start from, mirrored in a model."""
    model = Model(uniqueness)
    edge_ids = {}
    for key in KEYS[:3]:
        labels = rng.choice([["A"], ["B"], ["A", "B"]])
        if any(model.owner.get((l, key)) for l in labels):
            continue
        node_id = db.upsert_node(labels, key, props={"v": 0})
        model.nodes[node_id] = {"labels": labels, "key": key, "props": {"v": 0}, "alive": True}
        for label in labels:
            model.owner[(label, key)] = node_id
    stored = list(model.nodes)
    for n in range(3):
        a, b = rng.choice(stored), rng.choice(stored)
        edge_id = db.upsert_edge(a, b, "E", props={"w": n})
        ident = ("stored", edge_id)
        model.edges[ident] = {"from": a, "to": b, "props": {"w": n}, "alive": True,
                              "stored": True}
        edge_ids[ident] = edge_id
    return model, edge_ids


def random_step(txn, model, edge_refs, rng, step):
    """One random call on the transaction, applied to the model as well when it succeeds."""
    kind = rng.choice(["upsert", "upsert", "edge", "edge", "delete_node", "delete_edge",
                       "add_label", "remove_label", "refused", "batch"])
    key = rng.choice(KEYS)
    label = rng.choice(LABELS)
    if kind == "upsert":
        labels = rng.choice([["A"], ["B"], ["A", "B"], ["B", "A"]])
        props = {"v": step}
        trial = model.copy()
        try:
            trial.upsert_node(labels, key, props)
        except ValueError:
            with pytest.raises(QuarvelleError, match="node key conflict"):
                txn.upsert_node(labels, key, props=props)
            return
        txn.upsert_node(labels, key, props=props)
        model.upsert_node(labels, key, props)
    elif kind in ("edge", "batch"):
        live = [(l, k) for l in LABELS for k in KEYS if model.live_owner(l, k) is not None]
        if not live:
            return
        (fl, fk), (tl, tk) = rng.choice(live), rng.choice(live)
        alias = f"e{step}"
        props = {"w": step}
        if kind == "edge":
            txn.upsert_edge_as(alias, node_ref(fl, fk), node_ref(tl, tk), "E", props=props)
        else:
            txn.stage([{"op": "upsert_edge", "alias": alias, "from": node_ref(fl, fk),
                        "to": node_ref(tl, tk), "label": "E", "props": props}])
        ident = model.upsert_edge(model.live_owner(fl, fk), model.live_owner(tl, tk), props)
        edge_refs.append((ident, {"local": alias}))
    elif kind == "delete_node":
        ident = model.live_owner(label, key)
        if ident is None:
            return
        txn.delete_node(node_ref(label, key))
        model.delete_node(ident)
    elif kind == "delete_edge":
        if not edge_refs:
            return
        ident, ref = rng.choice(edge_refs)
        txn.delete_edge(ref)
        model.edges[ident]["alive"] = False
    elif kind in ("add_label", "remove_label"):
        ident = model.live_owner(label, key)
        if ident is None:
            return
        node = model.nodes[ident]
        other = "B" if label == "A" else "A"
        if kind == "add_label":
            if other in node["labels"]:
                assert txn.add_node_label(node_ref(label, key), other) is False
                return
            trial = model.copy()
            try:
                trial.upsert_node(node["labels"] + [other], key, node["props"])
            except ValueError:
                with pytest.raises(QuarvelleError, match="node key conflict"):
                    txn.add_node_label(node_ref(label, key), other)
                return
            assert txn.add_node_label(node_ref(label, key), other) is True
            model.upsert_node(node["labels"] + [other], key, node["props"])
        else:
            if node["labels"] == [label]:
                with pytest.raises(QuarvelleError, match="cannot remove the last node label"):
                    txn.remove_node_label(node_ref(label, key), label)
                return
            assert txn.remove_node_label(node_ref(label, key), label) is True
            model.upsert_node([l for l in node["labels"] if l != label], key, node["props"])
    else:  # refused calls that must leave everything as it was
        choice = rng.randrange(4)
        if choice == 0:
            with pytest.raises(QuarvelleError, match="unknown transaction node local ref"):
                txn.get_node({"local": "nowhere"})
        elif choice == 1:
            with pytest.raises(QuarvelleError, match="node label set"):
                txn.stage([{"op": "upsert_node", "labels": ["A"], "key": "k9"},
                           {"op": "upsert_node", "labels": [], "key": "k8"}])
        elif choice == 2:
            dead = [(l, k) for (l, k), i in model.owner.items()
                    if i != "released" and not model.nodes[i]["alive"]]
            if dead:
                with pytest.raises(QuarvelleError, match="is deleted"):
                    txn.upsert_edge(node_ref(*dead[0]), node_ref(*dead[0]), "E")
        else:
            aliases = [r["local"] for _, r in edge_refs if "local" in r]
            if aliases:
                with pytest.raises(QuarvelleError, match="duplicate transaction edge alias"):
                    txn.stage([{"op": "upsert_edge", "alias": aliases[0],
                                "from": {"id": 1}, "to": {"id": 1}, "label": "E"}])


@pytest.mark.parametrize("uniqueness", [False, True])
@pytest.mark.parametrize("seed", range(8))
def test_random_transactions_match_the_model(tmp_path, seed, uniqueness):
    rng = random.Random(seed)
    path = str(tmp_path / "db")
    db = Quarvelle.open(path, wal_sync_mode="immediate", edge_uniqueness=uniqueness)
    model, edge_ids = seed_database(db, rng, uniqueness)
    for round_no in range(3):
        txn = db.begin_write_txn()
        work = model.next_round()
        edge_refs = [(ident, {"id": edge_id}) for ident, edge_id in edge_ids.items()
                     if not work.edges[ident].get("gone")]
        for step in range(25):
            random_step(txn, work, edge_refs, rng, round_no * 100 + step)
            check_txn_reads(txn, work, edge_refs)
        if round_no == 1:
            txn.rollback()
            check_db(db, model, edge_ids)
            continue
        result = txn.commit()
        for ident, ref in edge_refs:
            if "local" in ref and ref["local"] in result.edge_aliases:
                edge_id = result.edge_aliases[ref["local"]]
                assert edge_ids.setdefault(ident, edge_id) == edge_id, ident
        model = work
        check_db(db, model, edge_ids)
    db.close()
    db = Quarvelle.open(path, edge_uniqueness=uniqueness)
    check_db(db, model, edge_ids)
    db.close()


# ---------------------------------------------------------------------------------------------
# Commit, rollback and conflicts


def test_commit_result_ids_and_aliases(db):
    stored = db.upsert_node("P", "s")
    txn = db.begin_write_txn()
    a = txn.upsert_node_as("a", ["P"], "a")
    b = txn.upsert_node(["P", "Q"], "b")
    assert b == {"labels": ["P"], "key": "b"}
    e = txn.upsert_edge_as("e", a, {"id": stored}, "K", props={"w": 1})
    txn.upsert_edge(b, a, "K")
    staged = txn.get_edge(e)
    assert staged["id"] is None and staged["from"] == {"local": "a"}
    result = txn.commit()
    assert isinstance(result, TxnCommitResult)
    assert repr(result) == "TxnCommitResult(nodes=2, edges=2)"
    assert set(result.node_aliases) == {"a"} and set(result.edge_aliases) == {"e"}
    node_a = result.node_aliases["a"]
    assert result.node_ids[0] == node_a
    edge = db.get_edge(result.edge_aliases["e"])
    assert (edge.from_id, edge.to_id, edge.props) == (node_a, stored, {"w": 1})
    assert db.get_node_by_key("Q", "b").id == result.node_ids[1]
    # Upserts without alias share one slot counter across nodes and edges.
    assert result.node_slots == {0: result.node_ids[1]}
    assert result.edge_slots == {1: result.edge_ids[1]}
    assert result.node_slots is not result.node_slots


def test_commit_result_slots_follow_their_element(db):
    txn = db.begin_write_txn()
    txn.stage([{"op": "upsert_node", "labels": ["P"], "key": f"k{i}"} for i in range(12)])
    kept = txn.upsert_node("P", "k3")  # the same node again: its slot stays 3, no new slot
    assert txn.add_node_label(kept, "Q")  # a label edit keeps the node's local
    txn.upsert_edge({"labels": "P", "key": "k0"}, kept, "K")
    txn.delete_node({"labels": "P", "key": "k5"})
    result = txn.commit()
    assert list(result.node_slots) == list(range(13))  # slot 12 went to the repeated upsert
    ids = {key: db.get_node_by_key("P", key).id for key in (f"k{i}" for i in range(12) if i != 5)}
    assert all(result.node_slots[i] == ids[f"k{i}"] for i in range(12) if i != 5)
    assert result.node_slots[12] == ids["k3"] and result.edge_slots == {13: result.edge_ids[0]}
    assert len(result.node_ids) == 14 and result.node_aliases == {} and result.edge_aliases == {}


def test_read_your_writes_and_the_snapshot_underneath(db):
    n1 = db.upsert_node("P", "one", props={"v": 1})
    n2 = db.upsert_node("P", "two")
    edge_id = db.upsert_edge(n1, n2, "K")
    txn = db.begin_write_txn()
    db.upsert_node("P", "three")  # committed after begin: the transaction does not see it
    assert txn.get_node_by_key("P", "three") is None
    snap = txn.get_node({"id": n1})
    assert snap["id"] == n1 and snap["local"] is None and snap["props"] == {"v": 1}
    txn.delete_node({"labels": "P", "key": "one"})
    assert txn.get_node({"id": n1}) is None
    assert txn.get_edge({"id": edge_id}) is None
    assert txn.get_edge_by_triple({"id": n1}, {"id": n2}, "K") is None
    assert db.get_node(n1) is not None  # nothing written before commit
    txn.commit()
    assert db.get_node(n1) is None and db.get_edge(edge_id) is None


def test_rollback_and_drop_write_nothing(db):
    txn = db.begin_write_txn()
    txn.upsert_node("P", "x")
    assert txn.rollback() is None
    del txn
    txn = db.begin_write_txn()
    txn.upsert_node("P", "y")
    del txn
    assert db.get_node_by_key("P", "x") is None and db.get_node_by_key("P", "y") is None


@pytest.mark.parametrize("first,second", [("commit", "commit"), ("commit", "rollback"),
                                          ("rollback", "commit"), ("rollback", "rollback")])
def test_finished_transaction_is_closed(db, first, second):
    txn = db.begin_write_txn()
    getattr(txn, first)()
    with pytest.raises(QuarvelleError, match="^transaction is closed$"):
        getattr(txn, second)()
    with pytest.raises(QuarvelleError, match="^transaction is closed$"):
        txn.upsert_node("P", "k")
    # Argument checks still come first.
    with pytest.raises(TypeError, match="argument 'target'"):
        txn.get_node(5)
    with pytest.raises(ValueError, match="must not be empty"):
        txn.upsert_node([], "k")


@pytest.mark.parametrize("interfere,message", [
    (lambda db, ids: db.upsert_node("P", "a", props={"z": 1}),
     "transaction conflict: node {a} changed after transaction begin"),
    (lambda db, ids: db.delete_node(ids["a"]),
     "transaction conflict: node {a} changed after transaction begin"),
    (lambda db, ids: db.upsert_node("P", "new"),
     "transaction conflict: node key (1, new) appeared after transaction begin"),
    # A label unknown when the transaction began, created meanwhile with the same key.
    (lambda db, ids: db.upsert_node("Q", "new"),
     "transaction conflict: node key (2, new) appeared after transaction begin"),
])
def test_conflicting_commit_is_refused_and_writes_nothing(db, interfere, message):
    ids = {"a": db.upsert_node("P", "a")}
    txn = db.begin_write_txn()
    txn.upsert_node("P", "a", props={"mine": True})
    txn.upsert_node("P", "new", props={"mine": True})
    txn.upsert_node("P", "other")
    txn.upsert_node("Q", "new")
    next_before = db.upsert_node("P", "probe")
    interfere(db, ids)
    with pytest.raises(QuarvelleError) as info:
        txn.commit()
    assert str(info.value) == message.format(**ids)
    assert db.get_node_by_key("P", "other") is None
    # The refused commit moved no id counter.
    assert db.upsert_node("P", "after") > next_before


def test_two_threads_commit_conflicting_transactions(db):
    node = db.upsert_node("P", "shared")
    txns = [db.begin_write_txn() for _ in range(2)]
    for i, txn in enumerate(txns):
        txn.upsert_node("P", "shared", props={"by": i})
        txn.upsert_node("P", f"only{i}")
    outcomes = [None, None]
    barrier = threading.Barrier(2)

    def run(i):
        barrier.wait()
        try:
            txns[i].commit()
            outcomes[i] = "ok"
        except QuarvelleError as e:
            outcomes[i] = str(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(o == "ok" for o in outcomes) == [False, True]
    loser = outcomes.index(next(o for o in outcomes if o != "ok"))
    assert outcomes[loser] == f"transaction conflict: node {node} changed after transaction begin"
    assert db.get_node_by_key("P", f"only{loser}") is None
    assert db.get_node_by_key("P", f"only{1 - loser}") is not None
    assert db.get_node(node).props == {"by": 1 - loser}


def test_many_threads_commit_small_transactions_each_once(db):
    # The main thread waits for its answers while it polls for signals, the others without:
    # every commit is answered to its own caller and written exactly once.
    rounds = 150
    results = {}

    def run(name):
        ids = []
        for i in range(rounds):
            txn = db.begin_write_txn()
            ref = txn.upsert_node("P", f"{name}-{i}")
            txn.upsert_edge(ref, ref, "SELF")
            ids.append(txn.commit().node_ids[0])
        results[name] = ids

    threads = [threading.Thread(target=run, args=(f"t{n}",)) for n in range(3)]
    for t in threads:
        t.start()
    run("main")
    for t in threads:
        t.join()
    every = [i for ids in results.values() for i in ids]
    assert len(set(every)) == len(every) == 4 * rounds
    for name, ids in results.items():
        assert ids == sorted(ids)
        for i, node in enumerate(ids):
            assert db.get_node(node).key == f"{name}-{i}"


def test_commit_during_close_and_begin_after_close(tmp_path):
    db = Quarvelle.open(str(tmp_path / "db"))
    txn = db.begin_write_txn()
    txn.upsert_node("P", "x")
    db.close()  # does not wait for the open transaction
    with pytest.raises(QuarvelleError, match="database is closed"):
        txn.commit()
    with pytest.raises(QuarvelleError, match="[Dd]atabase is closed"):
        db.begin_write_txn()


def test_failed_single_delete_leaves_the_transaction_as_before(db):
    txn = db.begin_write_txn()
    a = txn.upsert_node_as("a", "P", "a")
    txn.upsert_edge_as("e", a, a, "K")
    with pytest.raises(QuarvelleError, match="unknown transaction node local ref"):
        txn.delete_node({"local": "missing"})
    assert txn.get_edge({"local": "e"}) is not None
    txn.commit()


def test_deleting_a_new_node_keeps_other_new_nodes_edges(db):
    txn = db.begin_write_txn()
    a = txn.upsert_node_as("a", "P", "a")
    b = txn.upsert_node_as("b", "P", "b")
    txn.upsert_edge_as("ab", a, b, "K")
    txn.upsert_edge_as("bb", b, b, "K")
    txn.delete_node(a)
    assert txn.get_edge({"local": "ab"}) is None
    assert txn.get_edge({"local": "bb"}) is not None
    result = txn.commit()
    assert db.get_edge(result.edge_aliases["bb"]) is not None


# ---------------------------------------------------------------------------------------------
# Reference dictionaries and operation lists


@pytest.mark.parametrize("ref,error,text", [
    ({"id": 7, "comment": "x"}, None, None),
    ({"id": True}, None, None),
    ({"id": 7.0}, TypeError, None),
    ({"id": -1}, OverflowError, None),
    ({"id": None}, TypeError, None),
    ({"labels": ["A", "B"], "key": "k"}, ValueError, "node key ref labels must contain exactly one label"),
    ({"labels": [], "key": "k"}, ValueError, "node key ref labels must contain exactly one label"),
    ({"labels": ["A"]}, ValueError, "node key ref requires key"),
    ({"key": "k"}, ValueError, "node key ref requires labels"),
    ({"key": "k", "local": "a"}, ValueError, "node ref must be exactly one of"),
    ({"id": 1, "local": None}, ValueError, "node ref must be exactly one of"),
    ({}, ValueError, "node ref must be exactly one of"),
    ({"labels": 3, "key": "k"}, TypeError, "node key ref labels must be str or a sequence of str"),
    ({"labels": "A", "key": 3}, TypeError, "'int' object cannot be converted to 'str'"),
    ({"local": None}, TypeError, "'NoneType' object cannot be converted to 'str'"),
])
def test_node_reference_forms(db, ref, error, text):
    txn = db.begin_write_txn()
    if error is None:
        assert txn.get_node(ref) is None
    else:
        with pytest.raises(error) as info:
            txn.get_node(ref)
        if text:
            assert text in str(info.value)


@pytest.mark.parametrize("ref,text", [
    ({"from": {"id": 1}, "to": {"id": 2}}, "edge ref requires label"),
    ({"to": {"id": 2}, "label": "L"}, "edge ref requires from"),
    ({"label": "L"}, "edge ref requires from"),
    ({"id": 3, "label": "L"}, "edge ref must be exactly one of"),
    ({}, "edge ref must be exactly one of"),
    ({"from": {"labels": ["A", "B"], "key": "k"}, "to": {"id": 2}, "label": "L"},
     "node key ref labels must contain exactly one label"),
])
def test_edge_reference_refusals(db, ref, text):
    txn = db.begin_write_txn()
    with pytest.raises(ValueError, match=text.replace("{", r"\{").replace("}", r"\}")):
        txn.get_edge(ref)
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'dict'"):
        txn.get_edge({"from": 1, "to": 2, "label": "L"})


def test_local_reference_texts(db):
    txn = db.begin_write_txn()
    with pytest.raises(QuarvelleError, match=r'unknown transaction node local ref Alias\("a\\"b\\n"\)'):
        txn.get_node({"local": 'a"b\n'})
    with pytest.raises(QuarvelleError, match=r'unknown transaction edge local ref Alias\("x"\)'):
        txn.get_edge({"local": "x"})
    txn.upsert_node_as("same", "P", "k")
    txn.upsert_edge_as("same", {"local": "same"}, {"local": "same"}, "K")  # separate spaces
    with pytest.raises(QuarvelleError, match="duplicate transaction node alias 'same'"):
        txn.upsert_node_as("same", "P", "k2")


@pytest.mark.parametrize("op,error,text", [
    ({"labels": ["A"], "key": "k"}, ValueError, "transaction operation missing 'op'"),
    ({"op": "Upsert_node"}, ValueError, "invalid transaction op 'Upsert_node'"),
    ({"op": None}, TypeError, "cannot be converted to 'str'"),
    ({"op": "upsert_node", "key": "k"}, ValueError, "upsert_node requires labels"),
    ({"op": "upsert_node", "labels": "A", "key": "k"}, TypeError,
     "upsert_node labels must be a sequence of str, not str"),
    ({"op": "upsert_node", "labels": ["A"]}, ValueError, "upsert_node requires key"),
    ({"op": "upsert_node", "labels": ["A"], "key": "k", "weight": None}, TypeError, None),
    ({"op": "upsert_node", "labels": ["A"], "key": "k", "sparse_vector": [[1, 0.5]]}, TypeError,
     "cannot be converted to 'tuple'"),
    ({"op": "upsert_node", "labels": ["A"], "key": "k", "sparse_vector": [(1, 0.5, 2)]},
     ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ({"op": "upsert_edge", "to": {"id": 1}, "label": "L"}, ValueError, "upsert_edge requires from"),
    ({"op": "delete_node", "target": 5}, TypeError, "'int' object cannot be converted to 'dict'"),
    ({"op": "invalidate_edge", "target": {"id": 1}}, ValueError, "invalidate_edge requires valid_to"),
    ({"op": "invalidate_edge", "target": {"id": 1}, "valid_to": None}, TypeError, None),
])
def test_operation_dictionary_refusals(db, op, error, text):
    txn = db.begin_write_txn()
    with pytest.raises(error) as info:
        txn.stage([{"op": "upsert_node", "labels": ["A"], "key": "first"}, op])
    if text:
        assert text in str(info.value)
    assert txn.get_node_by_key("A", "first") is None


KEY_A = {"labels": "A", "key": "first"}


@pytest.mark.parametrize("edge,error,text", [
    ({"from": KEY_A, "to": KEY_A}, ValueError, "upsert_edge requires label"),
    ({"from": KEY_A, "to": KEY_A, "label": 3}, TypeError, "'int' object cannot be converted to 'str'"),
    ({"from": KEY_A, "label": "L"}, ValueError, "upsert_edge requires to"),
    ({"from": KEY_A, "to": 5, "label": "L"}, TypeError, "'int' object cannot be converted to 'dict'"),
    ({"from": 5, "to": KEY_A, "label": "L"}, TypeError, "'int' object cannot be converted to 'dict'"),
    ({"from": KEY_A, "to": {"labels": ["A", "B"], "key": "k"}, "label": "L"}, ValueError,
     "node key ref labels must contain exactly one label"),
    ({"from": KEY_A, "to": {"labels": "A", "key": 3}, "label": "L"}, TypeError,
     "'int' object cannot be converted to 'str'"),
    ({"from": KEY_A, "to": {"labels": "A", "key": "first", "id": 1}, "label": "L"}, ValueError,
     "node ref must be exactly one of {'id'}, {'labels', 'key'}, or {'local'}"),
    ({"from": {"labels": "A"}, "to": KEY_A, "label": "L"}, ValueError, "node key ref requires key"),
    ({"from": {"labels": "\ud800", "key": "k"}, "to": KEY_A, "label": "L"}, UnicodeEncodeError,
     "surrogates not allowed"),
    ({"from": KEY_A, "to": KEY_A, "label": "\ud800"}, UnicodeEncodeError, "surrogates not allowed"),
    ({"from": KEY_A, "to": KEY_A, "label": "L", "props": 3}, TypeError,
     "'int' object cannot be converted to 'dict'"),
    ({"from": KEY_A, "to": KEY_A, "label": "L", "props": {1: 2}}, TypeError,
     "'int' object cannot be converted to 'str'"),
    ({"from": KEY_A, "to": KEY_A, "label": "L", "weight": None}, TypeError,
     "must be real number, not NoneType"),
    ({"from": KEY_A, "to": KEY_A, "label": "L", "valid_from": "x"}, TypeError,
     "'str' object cannot be interpreted as an integer"),
    ({"from": KEY_A, "to": KEY_A, "label": "L", "valid_to": 2**70}, OverflowError,
     "int too big to convert"),
    ({"from": KEY_A, "to": KEY_A, "label": "L", "alias": 3}, TypeError,
     "'int' object cannot be converted to 'str'"),
    # Refused at staging: both ends are the batch's own nodes, one is not, one is stored.
    ({"from": KEY_A, "to": KEY_A, "label": ""}, QuarvelleError,
     "label token name must not be empty"),
    ({"from": KEY_A, "to": {"labels": ("A",), "key": "second"}, "label": "\x7f"}, QuarvelleError,
     "label token name must not contain ASCII control characters or NUL"),
    ({"from": KEY_A, "to": {"labels": "A", "key": "other"}, "label": " L"}, QuarvelleError,
     "label token name must not contain leading or trailing whitespace"),
    ({"from": KEY_A, "to": {"labels": "", "key": "other"}, "label": "L"}, QuarvelleError,
     "label token name must not be empty"),
    ({"from": {"labels": ["A\x01"], "key": "stored"}, "to": KEY_A, "label": "L"}, QuarvelleError,
     "label token name must not contain ASCII control characters or NUL"),
])
def test_edge_operation_between_key_references_refusals(db, edge, error, text):
    """An edge operation between key references is read straight from its dict; its refusals
    are those of every other operation, and the whole list is refused with it."""
    db.upsert_node("A", "stored")
    txn = db.begin_write_txn()
    nodes = [{"op": "upsert_node", "labels": ["A"], "key": key} for key in ("first", "second")]
    with pytest.raises(error) as info:
        txn.stage(nodes + [{"op": "upsert_edge", **edge},
                           {"op": "upsert_edge", "from": KEY_A, "to": KEY_A, "label": "L"}])
    assert text in str(info.value)
    assert txn.get_node_by_key("A", "first") is None
    # Nothing of the refused list stays: its keys are free and its slots handed out again.
    txn.stage(nodes[:1] + [{"op": "upsert_edge", "from": KEY_A, "to": KEY_A, "label": "L"}])
    result = txn.commit()
    assert list(result.node_slots) == [0]
    assert list(result.edge_slots) == [1]
    assert [info.label for info in db.list_edge_labels()] == ["L"]


class Key(str):
    """A key that a dict looks up by its own hash and equality."""

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


def test_operation_dicts_are_read_by_key_text(db):
    def name(text):  # an equal str that is not the interned one
        return "".join(list(text))

    txn = db.begin_write_txn()
    txn.stage([{name("op"): "upsert_node", name("labels"): ["A"], "key": "a", 7: "ignored",
                "comment": None},
               {Key("op"): "upsert_node", "labels": ["A"], Key("key"): "b", Key("weight"): 2.0},
               {"op": "upsert_edge", name("from"): {"labels": "A", "key": "a"},
                "to": {"labels": "A", "key": "b"}, name("label"): "L", "\ud800": 1}])
    with pytest.raises(ValueError, match="upsert_node requires key"):
        txn.stage([{"op": "upsert_node", "labels": ["A"], Key("kez"): "c"}])
    assert txn.get_node_by_key("A", "b")["weight"] == 2.0
    edge = txn.get_edge_by_triple({"labels": "A", "key": "a"}, {"labels": "A", "key": "b"}, "L")
    assert edge is not None


def test_stage_is_all_or_nothing_and_slots_restart(db):
    txn = db.begin_write_txn()
    with pytest.raises(TypeError, match="argument 'operations'.*'list'"):
        txn.stage(({"op": "delete_node", "target": {"id": 1}},))
    with pytest.raises(QuarvelleError, match="duplicate transaction node alias 'a'"):
        txn.stage([{"op": "upsert_node", "labels": ["A"], "key": "x"},
                   {"op": "upsert_node", "alias": "a", "labels": ["A"], "key": "y"},
                   {"op": "upsert_node", "alias": "a", "labels": ["A"], "key": "z"}])
    assert txn.get_node_by_key("A", "x") is None
    txn.stage([{"op": "upsert_node", "alias": "a", "labels": ["A"], "key": "y", "props": None},
               {"op": "upsert_edge", "from": {"local": "a"}, "to": {"local": "a"}, "label": "L",
                "valid_from": None}])
    assert txn.stage([]) is None
    result = txn.commit()
    assert len(result.node_ids) == 1 and len(result.edge_ids) == 1


def test_write_txn_class_and_argument_checks(db):
    with pytest.raises(TypeError, match="No constructor defined for WriteTxn"):
        WriteTxn()
    txn = db.begin_write_txn()
    with pytest.raises(TypeError, match="argument 'key'"):
        txn.upsert_node(3, 4)
    with pytest.raises(TypeError, match="argument 'to_ref'"):
        txn.get_edge_by_triple({"id": 1}, 5, "L")
    with pytest.raises(TypeError, match="argument 'weight'"):
        txn.upsert_node("A", "k", weight=None)
    with pytest.raises(TypeError, match="argument 'valid_to'"):
        txn.invalidate_edge({"id": 1}, None)
    node = txn.upsert_node("A", "k", weight=0.1, sparse_vector=[(3, 0.5)])
    seen = txn.get_node(node)
    assert seen["weight"] == 0.10000000149011612 and seen["sparse_vector"] == [(3, 0.5)]
    assert txn.add_node_label(node, "B") is True and txn.add_node_label(node, "B") is False
    assert txn.remove_node_label(node, "C") is False
    with pytest.raises(QuarvelleError, match="transaction node target does not exist"):
        txn.add_node_label({"labels": "Z", "key": "none"}, "B")


@pytest.mark.parametrize("call", [
    lambda o: o.upsert_node("A", "k", dense_vector=5),
    lambda o: o.upsert_node("A", 3),
    lambda o: o.upsert_node("A", "k", sparse_vector=[[1, 2.0]]),
    lambda o: o.upsert_node("A", "k", props=5),
])
def test_argument_errors_read_as_the_database_methods_read(db, call):
    errors = []
    for target in (db, db.begin_write_txn()):
        with pytest.raises(TypeError) as info:
            call(target)
        errors.append(str(info.value))
    assert errors[0] == errors[1]


class Text(str):
    pass


def test_upsert_answers_hold_plain_str(db):
    txn = db.begin_write_txn()
    node = txn.upsert_node([Text("A")], Text("k"))
    edge = txn.upsert_edge({"labels": Text("A"), "key": Text("k")}, node, "L")
    for ref in (node, edge["from"], edge["to"]):
        assert ref == {"labels": ["A"], "key": "k"}
        assert type(ref["key"]) is str and type(ref["labels"][0]) is str
    same = txn.upsert_node("A", "k2")
    assert txn.upsert_edge(same, same, "L")["from"] == {"labels": ["A"], "key": "k2"}


def test_key_references_follow_node_deletes_and_upserts(db):
    stored = db.upsert_node("A", "old")
    txn = db.begin_write_txn()
    ref = txn.upsert_node("A", "k")
    txn.upsert_edge(ref, {"labels": "A", "key": "old"}, "L")
    txn.delete_node(ref)
    with pytest.raises(QuarvelleError, match=r"transaction node key \(A, k\) is deleted"):
        txn.upsert_edge(ref, ref, "L")
    assert txn.get_edge_by_triple(ref, {"id": stored}, "L") is None
    txn.upsert_node("A", "k", props={"again": True})
    txn.upsert_edge(ref, {"labels": "A", "key": "old"}, "L")
    txn.delete_node({"labels": "A", "key": "old"})
    with pytest.raises(QuarvelleError, match=r"transaction node key \(A, old\) is deleted"):
        txn.upsert_edge(ref, {"labels": "A", "key": "old"}, "L")
    result = txn.commit()
    node = db.get_node_by_key("A", "k")
    assert node.props == {"again": True} and db.get_node(stored) is None
    assert [db.get_edge(e) for e in result.edge_ids] == [None, None]


@pytest.mark.parametrize("uniqueness", [False, True])
def test_key_named_before_its_node_is_staged(tmp_path, uniqueness):
    """A key read and staged while nothing holds it names the node staged for it afterwards,
    under each of the node's labels; the edge staged before names the key as it stood then."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=uniqueness)
    txn = db.begin_write_txn()
    a = txn.upsert_node("A", "o")
    ghost = {"labels": ["B"], "key": "k"}
    assert txn.get_edge_by_triple(a, ghost, "L") is None
    early = txn.upsert_edge(a, ghost, "L", props={"early": 1})
    assert txn.get_edge(early) is None
    txn.upsert_node(["B", "C"], "k")
    assert txn.get_edge_by_triple(a, ghost, "L") is None
    late = txn.upsert_edge(a, {"labels": ["C"], "key": "k"}, "L", props={"late": 1})
    assert txn.get_edge_by_triple(a, ghost, "L")["props"] == {"late": 1}
    assert txn.get_edge(late)["props"] == {"late": 1}
    txn.upsert_node("B", "k2")
    assert txn.get_edge_by_triple(a, ghost, "L")["props"] == {"late": 1}
    with pytest.raises(QuarvelleError, match=r'Key \{ label: "B", key: "k" \} does not resolve'):
        txn.commit()
    db.close()


# ---------------------------------------------------------------------------------------------
# Kill rounds: each commit is whole or absent after the reopen

CHILD = textwrap.dedent("""
    import json, sys
    from quarvelle import Quarvelle
    path, mode = sys.argv[1], sys.argv[2]
    db = Quarvelle.open(path, wal_sync_mode=mode)
    n = 0
    while True:
        txn = db.begin_write_txn()
        for j in range(20):
            a = txn.upsert_node("T", f"c{n}_{j}", props={"n": n})
            txn.upsert_edge(a, a, "S", props={"n": n})
        txn.commit()
        print(n, flush=True)
        n += 1
""")


@pytest.mark.parametrize("mode", ["immediate", "group_commit"])
def test_killed_commits_are_whole_or_absent(tmp_path, mode):
    path = str(tmp_path / "db")
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    rng = random.Random(7)
    for _ in range(3):
        child = subprocess.Popen([sys.executable, str(script), path, mode],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        acknowledged = -1
        target = rng.randrange(2, 8)
        for line in child.stdout:
            acknowledged = int(line)
            if acknowledged >= target:
                break
        child.kill()
        child.wait()
        db = Quarvelle.open(path)
        n = 0
        while True:
            present = [db.get_node_by_key("T", f"c{n}_{j}") is not None for j in range(20)]
            if not any(present):
                break
            assert all(present), f"commit {n} is partly there"
            n += 1
        if mode == "immediate":
            assert n - 1 >= acknowledged
        db.close()
        # The next round starts a fresh directory so that commit numbers start at 0 again.
        path = str(tmp_path / f"db{rng.randrange(10**9)}")


# ---------------------------------------------------------------------------------------------
# Overlay edge cases


def test_released_key_hides_the_snapshot_owner(db):
    node = db.upsert_node(["A", "B"], "k")
    txn = db.begin_write_txn()
    txn.upsert_node(["B"], "k", props={"kept": 1})
    assert txn.get_node_by_key("A", "k") is None
    assert txn.get_node_by_key("B", "k")["id"] == node
    other = txn.upsert_node(["A"], "k")  # the released key now makes a new node
    assert txn.get_node(other)["id"] is None
    result = txn.commit()
    assert result.node_ids[0] == node and result.node_ids[1] != node
    assert db.get_node(node).labels == ["B"]


def test_deleted_node_upserted_again_keeps_its_identity(db):
    node = db.upsert_node("A", "k")
    created = db.get_node(node).created_at
    txn = db.begin_write_txn()
    txn.delete_node({"id": node})
    txn.delete_node({"labels": "A", "key": "k"})  # deleting it again changes nothing
    with pytest.raises(QuarvelleError, match=r"transaction node key \(A, k\) is deleted"):
        txn.upsert_edge({"labels": "A", "key": "k"}, {"id": node}, "E")
    again = txn.upsert_node("A", "k", props={"back": True})
    seen = txn.get_node(again)
    assert (seen["id"], seen["created_at"]) == (node, created)
    assert txn.commit().node_ids == [node]
    assert db.get_node(node).props == {"back": True}


# A node that a prune policy hides reads as absent, yet it still holds its key, as it does for a
# single upsert: staging an upsert of the key changes that node, as the commit does, and edges
# named through the key are its edges; a second node with the same key is never made.
@pytest.mark.parametrize("stage,deleted", [
    (lambda txn, hidden: txn.upsert_node("A", "k", weight=0.9), False),
    (lambda txn, hidden: txn.stage([{"op": "upsert_node", "labels": ["A"], "key": "k",
                                     "weight": 0.9}]), False),
    (lambda txn, hidden: (txn.delete_node({"labels": "A", "key": "k"}),
                          txn.upsert_node("A", "k", weight=0.9)), True),
    (lambda txn, hidden: (txn.delete_node({"id": hidden}),
                          txn.upsert_node("A", "k", weight=0.9)), True),
])
def test_a_pruned_node_keeps_its_key_through_staging_and_commit(tmp_path, stage, deleted):
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=True)
    hidden = db.upsert_node("A", "k", weight=0.1)
    other = db.upsert_node("A", "o")
    stored = db.upsert_edge(hidden, other, "E")
    created = db.get_node(hidden).created_at
    db.set_prune_policy("light", max_weight=0.5)
    txn = db.begin_write_txn()
    assert txn.get_node({"id": hidden}) is None and txn.get_node_by_key("A", "k") is None
    stage(txn, hidden)
    seen = txn.get_node_by_key("A", "k")
    assert (seen["id"], seen["created_at"]) == (hidden, created)
    if deleted:  # the delete took the node's stored edge along
        assert txn.get_edge({"id": stored}) is None
    edge = txn.upsert_edge_as("e", {"labels": "A", "key": "k"}, {"id": other}, "E")
    staged_edge = txn.get_edge(edge)["id"]
    assert staged_edge == stored
    result = txn.commit()
    assert result.node_ids == [hidden] and result.edge_aliases == {"e": staged_edge}
    assert db.get_node_by_key("A", "k").id == hidden
    edge_now = db.get_edge(stored)
    assert (edge_now.from_id, edge_now.to_id) == (hidden, other)
    db.close()


# A label edit names the node as read through the transaction, so a hidden node is no target
# until the transaction stages it (an upsert of its key); the label an edit adds is still a key
# the hidden node holds, so giving it to another node is the key conflict the commit reports.
HIDDEN_KEY_CONFLICT = ("node key conflict for key 'k': requested label memberships resolve to "
                       "different transaction nodes")


@pytest.mark.parametrize("edit,answer,labels", [
    (lambda txn, hidden, shown: txn.add_node_label({"id": hidden}, "C"),
     "transaction node target does not exist", None),
    (lambda txn, hidden, shown: txn.remove_node_label({"labels": "A", "key": "k"}, "A"),
     "transaction node target does not exist", None),
    (lambda txn, hidden, shown: (txn.upsert_node("A", "k", weight=0.9),
                                 txn.add_node_label({"id": hidden}, "C"))[1],
     True, ["A", "C"]),
    (lambda txn, hidden, shown: (txn.upsert_node(["A", "C"], "k", weight=0.9),
                                 txn.remove_node_label({"labels": "C", "key": "k"}, "A"))[1],
     True, ["C"]),
    (lambda txn, hidden, shown: txn.add_node_label({"id": shown}, "A"), HIDDEN_KEY_CONFLICT, None),
    (lambda txn, hidden, shown: txn.upsert_node(["B", "A"], "k"), HIDDEN_KEY_CONFLICT, None),
])
def test_label_edits_of_a_pruned_node(tmp_path, edit, answer, labels):
    db = Quarvelle.open(str(tmp_path / "db"))
    hidden = db.upsert_node("A", "k", weight=0.1)
    shown = db.upsert_node("B", "k", weight=0.9)
    db.set_prune_policy("light", max_weight=0.5)
    txn = db.begin_write_txn()
    if isinstance(answer, str):
        with pytest.raises(QuarvelleError, match=answer.replace("(", r"\(").replace(")", r"\)")):
            edit(txn, hidden, shown)
        assert txn.commit().node_ids == []
        db.remove_prune_policy("light")
        assert db.get_node(hidden).labels == ["A"] and db.get_node(shown).labels == ["B"]
    else:
        assert edit(txn, hidden, shown) is answer
        assert txn.get_node({"id": hidden})["labels"] == labels
        assert txn.commit().node_ids == [hidden, hidden]  # the upsert, then the edit
        db.remove_prune_policy("light")
        assert db.get_node(hidden).labels == labels and db.get_node(shown).labels == ["B"]
    db.close()


def test_invalidate_and_expired_edges_through_the_transaction(db):
    a = db.upsert_node("A", "a")
    old = db.upsert_edge(a, a, "E", valid_from=0, valid_to=10)
    live = db.upsert_edge(a, a, "F")
    txn = db.begin_write_txn()
    assert txn.get_edge({"id": old})["valid_to"] == 10  # validity does not filter reads
    txn.invalidate_edge({"id": live}, 12345)
    seen = txn.get_edge({"id": live})
    assert seen["valid_to"] == 12345 and seen["updated_at"] is None
    txn.invalidate_edge({"id": 999}, 5)  # nothing there: accepted, changes nothing
    txn.delete_edge({"id": 998})
    assert txn.get_edge({"id": 999}) is None
    txn.commit()
    assert db.get_edge(live).valid_to == 12345


# Each operation reads back edges the same commit planned before it; the edges staged before
# and after it, which it must not touch, are there after the commit as staged.
@pytest.mark.parametrize("op,gone,cut", [
    (lambda txn, a, b: txn.delete_edge({"local": "ab"}), ["ab"], None),
    (lambda txn, a, b: txn.delete_edge({"from": a, "to": b, "label": "K"}), ["ab"], None),
    (lambda txn, a, b: txn.invalidate_edge({"local": "ab"}, 777), [], "ab"),
    (lambda txn, a, b: txn.invalidate_edge({"from": a, "to": b, "label": "K"}, 777), [], "ab"),
    (lambda txn, a, b: txn.delete_node(a), ["ab", "aa", "ca"], None),
])
def test_later_operations_find_edges_planned_before_them(db, op, gone, cut):
    txn = db.begin_write_txn()
    a = txn.upsert_node("P", "a")
    b = txn.upsert_node("P", "b")
    c = txn.upsert_node("P", "c")
    txn.upsert_edge_as("ab", a, b, "K")
    txn.upsert_edge_as("aa", a, a, "K")
    txn.upsert_edge_as("bc", b, c, "K")
    txn.upsert_edge_as("ca", c, a, "L")
    op(txn, a, b)
    txn.upsert_edge_as("cb", c, b, "K")
    ids = txn.commit().edge_aliases
    for alias in ["ab", "aa", "bc", "ca", "cb"]:
        edge = db.get_edge(ids[alias])
        assert (edge is None) == (alias in gone), alias
        if edge is not None:
            assert edge.valid_to == (777 if alias == cut else db.get_edge(ids["cb"]).valid_to)


def _relabel(txn, ref):
    txn.add_node_label(ref, "B")
    txn.remove_node_label(ref, "A")  # releases (A, k): the next upsert of it is a new node


@pytest.mark.parametrize("steps", [
    [],
    [lambda txn, ref: txn.upsert_node(["A", "B"], "k")],
    [_relabel, lambda txn, ref: txn.upsert_node("A", "k")],
    [lambda txn, ref: txn.delete_node(ref), lambda txn, ref: txn.upsert_node("A", "k")],
    [lambda txn, ref: txn.upsert_node("A", "other"),
     lambda txn, ref: txn.delete_node({"labels": "A", "key": "other"})],
])
def test_edge_ends_named_by_key_get_the_key_holders_ids(db, steps):
    """An edge whose ends name new nodes by key links the nodes that hold those keys once
    committed, also when labels moved or nodes were deleted between the upserts and the edge."""
    txn = db.begin_write_txn()
    ref = txn.upsert_node("A", "k")
    txn.upsert_node("A", "j")
    txn.upsert_edge(ref, {"labels": "A", "key": "j"}, "E")  # before anything moved
    for step in steps:
        step(txn, ref)
    ends = [("A", "k"), ("A", "j")]
    if txn.get_node_by_key("B", "k") is not None:
        ends.append(("B", "k"))
    staged = [txn.upsert_edge({"labels": a, "key": x}, {"labels": b, "key": y}, "E")
              for a, x in ends for b, y in ends]
    result = txn.commit()
    ids = {end: db.get_node_by_key(*end).id for end in ends}
    pairs = [(a, b) for a in ends for b in ends]
    edges = [db.get_edge(e) for e in result.edge_ids[-len(staged):]]
    assert [(e.from_id, e.to_id) for e in edges] == [(ids[a], ids[b]) for a, b in pairs]


def test_edge_uniqueness_reuses_the_triple(tmp_path):
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=True)
    a = db.upsert_node("A", "a")
    stored = db.upsert_edge(a, a, "E", props={"v": 0})
    created = db.get_edge(stored).created_at
    txn = db.begin_write_txn()
    first = txn.upsert_edge_as("one", {"id": a}, {"id": a}, "E", props={"v": 1})
    txn.upsert_edge_as("two", {"id": a}, {"id": a}, "E", props={"v": 2})
    seen = txn.get_edge(first)
    assert (seen["id"], seen["valid_from"], seen["props"]) == (stored, created, {"v": 2})
    result = txn.commit()
    assert result.edge_ids == [stored, stored]
    assert result.edge_aliases == {"one": stored, "two": stored}
    db.close()


def _stage_linked_nodes(db, read_first):
    """One transaction of new nodes linked by the references upsert_node answers, with a refused
    stage() and a read between its writes; `read_first` makes everything go through the reads'
    bookkeeping from the start. Answers what the transaction showed and the commit result."""
    seen = []
    txn = db.begin_write_txn()
    if read_first:
        assert txn.get_node_by_key("A", "none") is None
    a = txn.upsert_node("A", "a", props={"n": 1})
    b = txn.upsert_node(["A", "B"], "b")
    stored = {"id": db.get_node_by_key("S", "s").id}
    seen.append(txn.upsert_edge(a, b, "E", props={"p": [1, 2]}, weight=0.5))
    seen.append(txn.upsert_edge({"labels": ("B",), "key": "b"}, a, "F", valid_from=5,
                                valid_to=9))
    seen.append(txn.upsert_edge(a, stored, "E"))
    txn.stage([{"op": "upsert_node", "labels": ["A"], "key": "c"},
               {"op": "upsert_edge", "from": {"labels": "A", "key": "c"}, "to": b, "label": "E"}])
    # The refused list starts with an edge under a label nothing else uses: none of it stays,
    # so the commit creates no such label.
    with pytest.raises(QuarvelleError, match="label token name must not be empty"):
        txn.stage([{"op": "upsert_edge", "from": b, "to": a, "label": "UNUSED"},
                   {"op": "upsert_node", "labels": ["A"], "key": "d"},
                   {"op": "upsert_edge", "from": {"labels": "A", "key": "d"}, "to": a,
                    "label": ""}])
    seen.append(txn.get_edge_by_triple(a, b, "E"))
    seen.append(txn.get_edge_by_triple(b, a, "F"))
    seen.append(txn.get_node_by_key("A", "d"))
    seen.append(txn.upsert_edge(b, {"labels": "A", "key": "c"}, "G"))
    result = txn.commit()
    return seen, result


@pytest.mark.parametrize("uniqueness", [False, True])
def test_edges_between_new_nodes_commit_as_the_read_path_stages_them(tmp_path, uniqueness):
    """Edges linking the transaction's own new nodes are held compactly until a read needs
    them: what the transaction shows, the commit result and the stored graph are the same as
    when every write went through the reads' bookkeeping."""
    outcomes = []
    for read_first in (True, False):
        db = Quarvelle.open(str(tmp_path / f"db{read_first}"), edge_uniqueness=uniqueness)
        db.upsert_node("S", "s")
        seen, result = _stage_linked_nodes(db, read_first)
        for view in seen:
            if view is not None and "created_at" in view:
                view.pop("created_at"), view.pop("updated_at")
                if view.get("valid_from") is not None and view["valid_from"] != 5:
                    view["valid_from"] = "created_at"
        edges = []
        for edge_id in result.edge_ids:
            e = db.get_edge(edge_id)
            edges.append((e.id, e.from_id, e.to_id, e.label, e.props, e.weight, e.valid_to,
                          e.valid_from if e.valid_from != e.created_at else "created_at"))
        outcomes.append((seen, result.node_ids, result.edge_ids, result.node_slots,
                         result.edge_slots, edges,
                         [(info.label, info.label_id) for info in db.list_edge_labels()]))
        db.close()
    assert outcomes[0] == outcomes[1]
    assert "UNUSED" not in json.dumps(outcomes[0][-1])
