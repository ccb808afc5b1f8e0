"""Crash recovery: a writer process is killed with SIGKILL and the database must come back intact.

A child process writes nodes, node batches (dictionary and packed binary) and edges in a loop.
After each acknowledged write it appends a line describing the write to a side file and fsyncs
that file, so the side file never claims more than the database acknowledged. The parent kills
the child at random moments, reopens the database and checks what the log and the segments
gave back:

- immediate mode: every write in the side file is present and reads back exactly;
- group-commit mode: every write recorded before the child's last completed durability point
  (a line "S" written after the call returned) is present and exact;
- both modes: the recorded writes that survived form a prefix of what the child wrote (the log
  is replayed up to its first damaged record, never past a hole), every node and edge that can
  be read at all is well formed, batches are all-or-nothing, whatever was seen after one
  recovery is still there after the next, and the database accepts new writes.

The child opens with a small flush threshold so that background flushes and compactions are
running when the kill lands.
"""

import json
import os
import random
import signal
import subprocess
import sys
import time

import pytest

from quarvelle import Quarvelle

if not hasattr(os, "fork") or not hasattr(signal, "SIGKILL"):
    pytest.skip("needs fork and SIGKILL", allow_module_level=True)

# Shared between the parent and the child: what a node or an edge written with a given key or
# sequence number must look like when read back.
CONTENT = r'''
BATCH = 5


def node_content(key):
    """Labels, props and weight of the node written under `key` ("r{round}-{kind}{seq}[-{j}]")."""
    round_text, rest = key.split("-", 1)
    seq = int(rest.split("-")[0][1:])
    labels = ["Item", "Extra"] if seq % 3 == 0 else ["Item"]
    props = {
        "round": int(round_text[1:]),
        "seq": seq,
        "tag": "v" + rest,
        "blob": "x" * (seq % 41),
        "half": seq * 0.5,
        "list": [seq, str(seq), None, seq % 2 == 0],
    }
    return labels, props, (seq % 7) / 4


def edge_content(round_no, seq):
    """Props, weight and valid_from of edge number `seq` of a round."""
    return {"round": round_no, "seq": seq, "note": "e" * (seq % 13)}, (seq % 5) / 4, 1000 + seq
'''

CHILD = CONTENT + r'''
import json
import os
import random
import struct
import sys
import time

from quarvelle import Quarvelle

args = json.loads(sys.argv[1])
round_no = args["round"]
rng = random.Random(args["seed"])
deadline = time.monotonic() + args["wall_seconds"]
options = {"memtable_flush_threshold": 64 * 1024, "compact_after_n_flushes": 2}
if args["mode"] == "immediate":
    options["wal_sync_mode"] = "immediate"

side = open(args["side"], "a")


def record(line):
    side.write(line + "\n")
    side.flush()
    os.fsync(side.fileno())


def packed_nodes(keys):
    out = [b"QVNB", struct.pack("<HI", 2, len(keys))]
    for key in keys:
        labels, props, weight = node_content(key)
        out.append(bytes([len(labels)]))
        for label in labels:
            out.append(struct.pack("<H", len(label)) + label.encode())
        raw_key = key.encode()
        raw_props = json.dumps(props).encode()
        out.append(struct.pack("<fH", weight, len(raw_key)) + raw_key)
        out.append(struct.pack("<I", len(raw_props)) + raw_props)
    return b"".join(out)


db = Quarvelle.open(args["db"], **options)
record("OPEN")
node_ids = list(args["anchors"])
seq = 0
edge_seq = 0
writes = 0
while writes < args["max_writes"] and time.monotonic() < deadline:
    choice = rng.random()
    if choice < 0.55 or len(node_ids) < 2:
        key = "r%d-n%d" % (round_no, seq)
        labels, props, weight = node_content(key)
        node_id = db.upsert_node(labels, key, props=props, weight=weight)
        record("N %s %d" % (key, node_id))
        node_ids.append(node_id)
    elif choice < 0.70:
        keys = ["r%d-b%d-%d" % (round_no, seq, j) for j in range(BATCH)]
        items = []
        for key in keys:
            labels, props, weight = node_content(key)
            items.append({"labels": labels, "key": key, "props": props, "weight": weight})
        ids = db.batch_upsert_nodes(items)
        record("B %s %s" % (",".join(keys), ",".join(map(str, ids))))
        node_ids.extend(ids)
    elif choice < 0.80:
        keys = ["r%d-p%d-%d" % (round_no, seq, j) for j in range(BATCH)]
        ids = db.batch_upsert_nodes_binary(packed_nodes(keys))
        record("B %s %s" % (",".join(keys), ",".join(map(str, ids))))
        node_ids.extend(ids)
    else:
        src, dst = rng.choice(node_ids), rng.choice(node_ids)
        props, weight, valid_from = edge_content(round_no, edge_seq)
        edge_id = db.upsert_edge(src, dst, "LINK", props=props, weight=weight, valid_from=valid_from)
        record("E %d %d %d %d" % (edge_seq, edge_id, src, dst))
        edge_seq += 1
    seq += 1
    writes += 1
    if args["mode"] != "immediate" and writes % args["sync_every"] == 0:
        db.sync()
        record("S")
record("DONE")
db.close()
'''

KILLS = 6
CHILD_WALL_SECONDS = 4.0
CHILD_MAX_WRITES = 20000

content = {}
exec(CONTENT, content)
node_content = content["node_content"]
edge_content = content["edge_content"]


def read_side(path):
    """The complete lines of the side file; a line cut by the kill is dropped."""
    with open(path) as f:
        text = f.read()
    lines = text.split("\n")
    return lines[:-1]


def parse_round(lines):
    """Turns the side-file lines of one round into (writes, count of writes before the last "S")."""
    writes = []
    durable = 0
    for line in lines:
        parts = line.split()
        if parts[0] == "N":
            writes.append(("nodes", [(parts[1], int(parts[2]))]))
        elif parts[0] == "B":
            keys, ids = parts[1].split(","), [int(i) for i in parts[2].split(",")]
            writes.append(("nodes", list(zip(keys, ids))))
        elif parts[0] == "E":
            writes.append(("edge", tuple(int(p) for p in parts[1:])))
        elif parts[0] == "S":
            durable = len(writes)
    return writes, durable


def check_node(node, key, node_id):
    labels, props, weight = node_content(key)
    assert (node.id, node.key, node.labels, node.props, node.weight) == (
        node_id, key, labels, props, weight)


def write_present(db, round_no, write):
    """True when the write reads back exactly, False when none of it is there."""
    kind, payload = write
    if kind == "nodes":
        found = [db.get_node_by_key("Item", key) for key, _ in payload]
        if all(node is None for node in found):
            return False
        assert all(node is not None for node in found), f"batch recovered in part: {payload}"
        for node, (key, node_id) in zip(found, payload):
            check_node(node, key, node_id)
            check_node(db.get_node(node_id), key, node_id)
        return True
    edge_seq, edge_id, src, dst = payload
    edge = db.get_edge(edge_id)
    if edge is None:
        return False
    props, weight, valid_from = edge_content(round_no, edge_seq)
    assert (edge.from_id, edge.to_id, edge.label, edge.props, edge.weight, edge.valid_from) == (
        src, dst, "LINK", props, weight, valid_from)
    return True


def check_everything_readable(db, node_limit, edge_limit):
    """Every node and edge below the new ids is either absent or well formed; batches are whole."""
    nodes = [n for n in db.get_nodes(list(range(1, node_limit))) if n is not None]
    batches = {}
    for node in nodes:
        if node.key.startswith("parent-"):
            assert node.labels == ["Check"]
            continue
        labels, props, weight = node_content(node.key)
        assert (node.labels, node.props, node.weight) == (labels, props, weight), node.key
        assert db.get_node_by_key("Item", node.key).id == node.id
        if node.key.count("-") == 2:
            batches.setdefault(node.key.rsplit("-", 1)[0], []).append(node.key)
    for prefix, keys in batches.items():
        assert len(keys) == content["BATCH"], f"batch {prefix} recovered in part: {sorted(keys)}"
    node_ids = {n.id for n in nodes}
    for edge in db.get_edges(list(range(1, edge_limit))):
        if edge is None:
            continue
        if edge.label == "ANCHOR":
            continue
        assert edge.label == "LINK"
        props, weight, valid_from = edge_content(edge.props["round"], edge.props["seq"])
        assert (edge.props, edge.weight, edge.valid_from) == (props, weight, valid_from)
        assert edge.from_id in node_ids and edge.to_id in node_ids
    return len(nodes)


def run_child(tmp_path, mode, round_no, anchors, rng):
    side = tmp_path / f"side-{round_no}.txt"
    side.touch()
    args = {
        "db": str(tmp_path / "db"), "side": str(side), "mode": mode, "round": round_no,
        "seed": rng.randrange(1 << 30), "anchors": anchors, "sync_every": rng.choice([7, 19, 40]),
        "max_writes": CHILD_MAX_WRITES, "wall_seconds": CHILD_WALL_SECONDS,
    }
    script = tmp_path / "writer.py"
    if not script.exists():
        script.write_text(CHILD)
    child = subprocess.Popen([sys.executable, str(script), json.dumps(args)],
                             env=dict(os.environ), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # Wait for the first acknowledged write, then let the child run a random while. Every
        # third round the kill comes right after the open instead, often while the child is
        # still replaying or finishing a background flush.
        limit = time.monotonic() + 20
        want = 1 if round_no % 3 == 0 else 2
        while len(read_side(side)) < want:
            if child.poll() is not None:
                out, err = child.communicate()
                pytest.fail(f"writer exited early with {child.returncode}:\n{err.decode()}")
            assert time.monotonic() < limit, "writer did not start"
            time.sleep(0.002)
        time.sleep(rng.uniform(0.0, 0.02) if round_no % 3 == 0 else rng.uniform(0.05, 0.5))
        child.send_signal(signal.SIGKILL)
    finally:
        if child.poll() is None:
            child.kill()
        out, err = child.communicate()
    lines = read_side(side)
    assert "DONE" not in lines, "the writer finished before it was killed"
    assert child.returncode == -signal.SIGKILL, err.decode()
    return lines[1:]


@pytest.mark.parametrize("mode", ["immediate", "group_commit"])
def test_sigkill_loses_no_acknowledged_write(tmp_path, mode):
    rng = random.Random(20240611 if mode == "immediate" else 7781)
    open_options = {"wal_sync_mode": mode}
    seen = []  # (round, write) of every write observed after a recovery; must stay forever
    anchors = []
    recorded_total = 0
    for round_no in range(KILLS):
        lines = run_child(tmp_path, mode, round_no, anchors, rng)
        writes, durable = parse_round(lines)
        must_have = len(writes) if mode == "immediate" else durable
        recorded_total += len(writes)

        with Quarvelle.open(str(tmp_path / "db"), **open_options) as db:
            present = [write_present(db, round_no, w) for w in writes]
            survived = present.count(True)
            assert present == [True] * survived + [False] * (len(writes) - survived), (
                f"round {round_no}: recovered writes are not a prefix of the acknowledged ones")
            assert survived >= must_have, (
                f"round {round_no}: {must_have - survived} acknowledged durable writes lost "
                f"(first lost: {writes[survived]})")
            for old_round, write in seen:
                assert write_present(db, old_round, write), f"write of round {old_round} vanished"
            seen.extend((round_no, w) for w in writes[:survived])

            # Still writable: a node and an edge written now get ids above everything replayed.
            anchor = db.upsert_node("Check", f"parent-{round_no}", props={"round": round_no})
            link = db.upsert_edge(anchor, anchor, "ANCHOR")
            assert db.get_node(anchor).props == {"round": round_no}
            check_everything_readable(db, anchor, link)
            anchors.append(anchor)

    # The parent's own writes went through graceful closes, so all of them are still there.
    with Quarvelle.open(str(tmp_path / "db"), **open_options) as db:
        for round_no, anchor in enumerate(anchors):
            assert db.get_node_by_key("Check", f"parent-{round_no}").id == anchor
        for old_round, write in seen:
            assert write_present(db, old_round, write)
    assert recorded_total > KILLS, "the writer was killed before it acknowledged anything"
