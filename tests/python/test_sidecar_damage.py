"""Damaged index and sidecar files never change an answer.

Every index and sidecar file of a segment is derived data: the finds, degrees, statistics and
vector searches that read one must give the answer the records give, or refuse. A small database
with one file of every kind is written once; then, for each kind, copies are damaged at positions
drawn with a fixed seed (a byte flipped or a short run zeroed, in the identity header and in the
payload) and a fresh process opens each copy and asks the questions that read that file. Each
trial is refused, served correctly, or falls back to the scan (the damage is reported on standard
error) with the right answer; none serves a wrong answer.
"""

import json
import os
import random
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from quarvelle import Quarvelle

SEED = 20261219
TRIALS_PER_KIND = 24
HEADER_SIZE = 192
DIM = 4
WARNING = "warning: damaged segment component "

# File name (a prefix for the index files, which carry their index id) -> what it holds.
KINDS = {
    "node_prop_eq_": "node equality index",
    "node_prop_range_": "node range index",
    "edge_prop_eq_": "edge equality index",
    "edge_prop_range_": "edge range index",
    "planner_stats.dat": "planner statistics",
    "degree_delta.dat": "degree sidecar",
    "dense_hnsw_meta.dat": "dense HNSW metadata",
    "dense_hnsw_graph.dat": "dense HNSW graph",
    "sparse_posting_index.dat": "sparse posting index",
    "sparse_postings.dat": "sparse postings",
}

# Runs in a fresh interpreter for one damaged copy: every question, its answer or its refusal.
READER = r"""
import json, sys
from quarvelle import Quarvelle, QuarvelleError, PropertyRangeBound

path = sys.argv[1]
DIM = 4

def questions(db):
    out = {}
    out["eq"] = [sorted(db.find_nodes("Item", "c", v)) for v in range(6)]
    out["range"] = [sorted(db.find_nodes_range("Item", "r", PropertyRangeBound(lo, domain="int"),
                                               PropertyRangeBound(hi, inclusive=False, domain="int")))
                    for lo, hi in ((0, 60), (7, 19), (30, 31), (55, 99))]
    out["edge_eq"] = [sorted(db.query_edge_ids({"label": "LINK",
                                                "filter": {"property": "c", "eq": v}}).items)
                      for v in range(5)]
    out["edge_range"] = [sorted(db.query_edge_ids({"label": "LINK",
                                                   "filter": {"property": "r", "gte": lo,
                                                              "lt": hi}}).items)
                         for lo, hi in ((0, 90), (10, 25), (80, 200))]
    out["counts"] = [db.count_nodes_by_labels(["Item"]), db.count_edges_by_label("LINK"),
                     sorted(db.query_node_ids({"label_filter": {"labels": ["Item"]},
                                               "filter": {"property": "c", "eq": 2}}).items)]
    nodes = sorted(db.nodes_by_labels(["Item"]))
    out["degrees"] = [[db.degree(n, direction=d) for n in nodes]
                      for d in ("outgoing", "incoming", "both")]
    out["weights"] = [round(db.sum_edge_weights(n, direction="both"), 6) for n in nodes]
    out["dense"] = [[h.node_id for h in db.vector_search(
                        "dense", 5, dense_query=[float((q * 7 + j) % 5) - 2.0 for j in range(DIM)])]
                    for q in range(4)]
    out["sparse"] = [[h.node_id for h in db.vector_search(
                         "sparse", 5, sparse_query=[(q % 6, 1.0), (q % 6 + 1, 0.5)])]
                     for q in range(4)]
    return out

try:
    db = Quarvelle.open(path, dense_vector_dimension=DIM)
except QuarvelleError as e:
    print(json.dumps(["refused", str(e)]))
    sys.exit(0)
try:
    print(json.dumps(["served", questions(db)]))
except QuarvelleError as e:
    print(json.dumps(["refused", str(e)]))
db.close()
"""


def build_database(path):
    """One segment with a file of every kind; the indexes declared before the flush, so that
    the flush writes their sidecars."""
    with Quarvelle.open(path, wal_sync_mode="immediate", dense_vector_dimension=DIM) as db:
        db.ensure_node_property_index("Item", "c", "equality")
        db.ensure_node_property_index("Item", "r", "range")
        db.ensure_edge_property_index("LINK", "c", "equality")
        db.ensure_edge_property_index("LINK", "r", "range")
        ids = [db.upsert_node("Item", f"n{i}", props={"c": i % 5, "r": i},
                              dense_vector=[float((i * 3 + j) % 7) - 3.0 for j in range(DIM)],
                              sparse_vector=[(i % 7, 1.0 + i % 3), (i % 7 + 1, 0.5)])
               for i in range(60)]
        for i in range(90):
            db.upsert_edge(ids[i % 60], ids[(i * 7 + 1) % 60], "LINK",
                           props={"c": i % 4, "r": i}, weight=1.0 + i % 3)
        db.flush()
        deadline = time.monotonic() + 60
        while any(i.state != "ready"
                  for i in db.list_node_property_indexes() + db.list_edge_property_indexes()):
            assert time.monotonic() < deadline
            time.sleep(0.01)


def files_of_kind(path, kind):
    found = []
    for root, _, names in os.walk(os.path.join(path, "segments")):
        for name in names:
            if name == kind or (kind.endswith("_") and name.startswith(kind)):
                found.append(os.path.relpath(os.path.join(root, name), path))
    return sorted(found)


def damage_plan(rng, data):
    """(offset, length, how) of each trial: a third in the identity header, the rest over the
    payload; a flipped byte or a zeroed run of up to 16 bytes that changes something."""
    plan, size = [], len(data)
    for t in range(TRIALS_PER_KIND):
        while True:
            if t % 3 == 0 or size <= HEADER_SIZE:
                offset = rng.randrange(min(size, HEADER_SIZE))
            else:
                offset = rng.randrange(HEADER_SIZE, size)
            if t % 4 != 3:
                plan.append((offset, 1, "flip"))
                break
            length = min(size - offset, rng.randint(2, 16))
            if any(data[offset:offset + length]):
                plan.append((offset, length, "zero"))
                break
    return plan


def apply_damage(data, offset, length, how):
    data = bytearray(data)
    if how == "flip":
        data[offset] ^= 0xFF
    else:
        data[offset:offset + length] = bytes(length)
    return bytes(data)


def run_reader(copy):
    done = subprocess.run([sys.executable, "-c", READER, copy], capture_output=True, text=True,
                          env=dict(os.environ), timeout=120)
    if done.returncode != 0 or not done.stdout.strip():
        return ["crash", done.stderr[-2000:]], done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1]), done.stderr


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("sidecars") / "pristine")
    build_database(path)
    (verdict, answers), stderr = run_reader(path)
    assert verdict == "served", answers
    assert stderr == "", stderr
    return path, answers


def test_every_kind_of_derived_file_is_present(pristine):
    path, _ = pristine
    for kind in KINDS:
        assert files_of_kind(path, kind), kind


def test_damaged_index_and_sidecar_files_never_serve_a_wrong_answer(pristine, tmp_path):
    path, reference = pristine
    rng = random.Random(SEED)
    trials = []
    for kind in KINDS:
        for target in files_of_kind(path, kind):
            with open(os.path.join(path, target), "rb") as f:
                data = f.read()
            for offset, length, how in damage_plan(rng, data):
                copy = str(tmp_path / f"t{len(trials)}")
                shutil.copytree(path, copy)
                with open(os.path.join(copy, target), "wb") as f:
                    f.write(apply_damage(data, offset, length, how))
                trials.append((kind, copy, (target, offset, length, how)))

    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda t: run_reader(t[1]), trials))

    table = {kind: {"trials": 0, "refused": 0, "correct": 0, "scan": 0, "wrong": 0, "crash": 0}
             for kind in KINDS}
    wrong = []
    for (kind, _, where), ((verdict, detail), stderr) in zip(trials, results):
        row = table[kind]
        row["trials"] += 1
        if verdict == "served":
            if detail != reference:
                verdict = "wrong"
                wrong.append((kind, where, {k: (v, reference[k]) for k, v in detail.items()
                                            if v != reference[k]}))
            elif WARNING in stderr:
                verdict = "scan"
            else:
                verdict = "correct"
        elif verdict == "crash":
            wrong.append((kind, where, detail))
        row[verdict] += 1
    print()
    print(f"{'file kind':<26}{'trials':>7}{'refused':>8}{'correct':>8}{'scan':>6}{'wrong':>6}")
    for kind, row in table.items():
        print(f"{kind:<26}{row['trials']:>7}{row['refused']:>8}{row['correct']:>8}"
              f"{row['scan']:>6}{row['wrong'] + row['crash']:>6}")
    assert not wrong, wrong[:5]


def test_a_damaged_body_is_reported_and_the_index_is_built_again(pristine, tmp_path, capfd):
    """A sidecar whose header holds but whose body does not: the finds scan, the damage is
    reported, and the index is built again into a new file that the segment then records."""
    path, reference = pristine
    copy = str(tmp_path / "copy")
    shutil.copytree(path, copy)
    (target,) = files_of_kind(copy, "node_prop_eq_")
    full = os.path.join(copy, target)
    with open(full, "rb") as f:
        data = bytearray(f.read())
    data[-3] ^= 0xFF  # a posting: the header still holds
    with open(full, "wb") as f:
        f.write(data)
    capfd.readouterr()
    with Quarvelle.open(copy, dense_vector_dimension=DIM) as db:
        assert capfd.readouterr().err == "", "the open hashes nothing"
        findings = [(f.finding_type, f.detail) for seg in db.scrub().segments for f in seg.findings]
        details = " | ".join(detail for _, detail in findings)
        assert "payload SHA-256 mismatch" in details, findings
        # The semantic check says why it could not read the file, not that there is none.
        assert "sidecar is missing" not in details, findings
        for _ in range(3):
            assert [sorted(db.find_nodes("Item", "c", v)) for v in range(6)] == reference["eq"]
        deadline = time.monotonic() + 60
        while db.scrub().total_components_failed or any(i.state != "ready" for i in db.list_node_property_indexes()):
            assert time.monotonic() < deadline, db.list_node_property_indexes()
            time.sleep(0.01)
        assert [sorted(db.find_nodes("Item", "c", v)) for v in range(6)] == reference["eq"]
        request = {"label_filter": {"labels": ["Item"]}, "filter": {"property": "c", "eq": 2}}
        assert db.explain_node_query(request)["root"]["input"]["kind"] == "property_equality_index"
    # Once by the reads of the database's segment; the scrub's and the build's own looks at the
    # segment say the same.
    lines = capfd.readouterr().err.splitlines()
    assert len(set(lines)) == 1, lines
    assert lines[0].startswith(f"{WARNING}NodePropertyEqualityIndex")
    assert f"in {full}: corrupt record: payload SHA-256 mismatch: expected " in lines[0]
