"""Kill rounds: a writer is killed at a random moment while flushes, background compactions,
compact() and end_ingest() run, and every reopen must hold every acknowledged write.

Not a test (it runs for minutes): `PYTHONPATH=build/python:build/python_testing python3
bench/stress/kill_rounds.py [rounds per mode] [seed]`.

Each round starts a child process on the same database. The child writes tracked keys (upserts
with a fresh version, and deletions) between filler batches, flushes often, holds some
background compactions for a while so that flushes land beside them, and calls compact() and
end_ingest() now and then. It prints every write before it is made ("W") and once it is
acknowledged ("A"): at return in immediate mode, after the next sync() in group-commit mode. The
parent kills it at a random moment, reopens the database and checks each tracked key against the
writes the child started:
- lost: a write was acknowledged and the key shows nothing written at or after it;
- stale: the key shows an older write than the newest acknowledged one;
- phantom: the key shows a version that was never written to it.
scrub() must find nothing. The table gives rounds, kills inside a compaction (the child had
announced one and not yet seen it installed), writes acknowledged, lost, stale and phantom.
"""

import os
import random
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

from quarvelle import Quarvelle

KEYS = 200

CHILD = textwrap.dedent("""
    import os, random, sys, time
    import quarvelle_testing as testing
    from quarvelle import Quarvelle

    path, mode, seed, base, keys = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    rng = random.Random(seed)
    out = sys.stdout
    db = Quarvelle.open(path, wal_sync_mode=mode, compact_after_n_flushes=2, memtable_flush_threshold=0)
    version = base
    pending = []          # written, not yet acknowledged (group commit)
    compacting = False    # a compaction was announced and not yet seen installed
    last_installed = db.stats().last_compaction_ms

    def say(line):
        out.write(line + "\\n")
        out.flush()

    def ack(entries):
        for e in entries:
            say("A " + e)

    def tracked_write():
        global version
        version += 1
        key = "k%d" % rng.randrange(keys)
        if rng.random() < 0.2:
            entry = "%s %d del" % (key, version)
            say("W " + entry)
            node = db.get_node_by_key("Item", key)
            if node is not None:
                db.delete_node(node.id)
        else:
            entry = "%s %d put" % (key, version)
            say("W " + entry)
            db.upsert_node("Item", key, props={"v": version})
        if mode == "immediate":
            ack([entry])
        else:
            pending.append(entry)

    def sync():
        db.sync()
        ack(pending)
        pending.clear()

    def note_installation():
        global compacting, last_installed
        now = db.stats().last_compaction_ms
        if now != last_installed:
            last_installed = now
            if compacting:
                compacting = False
                say("C-")

    filler = 0
    while True:
        for _ in range(rng.randrange(5, 60)):
            tracked_write()
        filler += 1
        db.batch_upsert_nodes([{"labels": ["Filler"], "key": "f%d_%d" % (filler, i), "props": {"i": i}}
                               for i in range(rng.choice([500, 2000, 8000]))])
        choice = rng.random()
        if choice < 0.55:
            hold = rng.random() < 0.5
            if hold:
                testing.hold_background_compactions(True)
            db.flush()
            sync()
            if db.stats().segment_count >= 2 and not compacting:
                # A flush may have started a background compaction; announce it until installed.
                compacting = True
                say("C+")
            if hold:
                for _ in range(rng.randrange(1, 30)):
                    tracked_write()
                db.flush()
                sync()
                time.sleep(rng.random() * 0.05)
                testing.hold_background_compactions(False)
        elif choice < 0.7:
            say("C+")
            compacting = True
            db.compact()
            sync()
        elif choice < 0.8:
            db.ingest_mode()
            for _ in range(rng.randrange(1, 40)):
                tracked_write()
            db.flush()
            say("C+")
            compacting = True
            db.end_ingest()
            sync()
        else:
            sync()
        note_installation()
""")


def run_round(path, mode, seed, base, rng):
    child = subprocess.Popen([sys.executable, "-c", CHILD, path, mode, str(seed), str(base), str(KEYS)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(rng.uniform(0.2, 2.5))
    child.send_signal(signal.SIGKILL)
    out, err = child.communicate()
    if child.returncode != -signal.SIGKILL:
        raise SystemExit(f"child ended on its own ({child.returncode}):\n{err}")
    return out.splitlines()


def check(path, mode, lines, written):
    """Compares the reopened database with the writes of every round so far."""
    inside = False
    acked = 0
    for line in lines:
        if line == "C+":
            inside = True
        elif line == "C-":
            inside = False
        elif line.startswith(("W ", "A ")):
            kind, key, version, op = line.split()
            entry = written.setdefault(key, {})
            state = entry.setdefault(int(version), [op, False])
            if kind == "A":
                state[1] = True
                acked += 1
    db = Quarvelle.open(path, wal_sync_mode=mode, compact_after_n_flushes=2, memtable_flush_threshold=0)
    lost = stale = phantom = 0
    for key, versions in written.items():
        node = db.get_node_by_key("Item", key)
        seen = None if node is None else node.props.get("v")
        newest_acked = max((v for v, (_, a) in versions.items() if a), default=None)
        if seen is not None and seen not in versions:
            phantom += 1
            continue
        if newest_acked is None:
            continue
        # What the key may show: the newest acknowledged write or any write started after it.
        allowed_puts = {v for v, (op, _) in versions.items() if v >= newest_acked and op == "put"}
        allowed_absent = any(v >= newest_acked and op == "del" for v, (op, _) in versions.items())
        if seen is None:
            if not allowed_absent:
                lost += 1
        elif seen not in allowed_puts:
            stale += 1
    report = db.scrub()
    if report.total_components_failed:
        raise SystemExit(f"scrub found {report.total_components_failed} damaged components")
    # What the database holds now is the history the next round builds on.
    for key, versions in written.items():
        node = db.get_node_by_key("Item", key)
        seen = None if node is None else node.props.get("v")
        versions.clear()
        if seen is not None:
            versions[seen] = ["put", True]
        else:
            versions[0] = ["del", True]
    db.close()
    return inside, acked, lost, stale, phantom


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 42
    rng = random.Random(seed)
    print(f"load {os.getloadavg()[0]:.2f}")
    print(f"{'mode':<13} {'rounds':>6} {'kills in compaction':>20} {'acknowledged':>12} {'lost':>5} "
          f"{'stale':>5} {'phantom':>7}")
    for mode in ("immediate", "group_commit"):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "db")
            written = {}
            totals = [0, 0, 0, 0, 0]
            for r in range(rounds):
                lines = run_round(path, mode, rng.randrange(2**31), (r + 1) * 10**7, rng)
                inside, acked, lost, stale, phantom = check(path, mode, lines, written)
                for i, v in enumerate((int(inside), acked, lost, stale, phantom)):
                    totals[i] += v
            print(f"{mode:<13} {rounds:>6} {totals[0]:>20} {totals[1]:>12} {totals[2]:>5} {totals[3]:>5} "
                  f"{totals[4]:>7}", flush=True)


if __name__ == "__main__":
    main()
