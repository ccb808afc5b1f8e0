"""scrub(): every listed segment re-read against its component manifest, identity headers and
digests, and the meaning of its node records and indexes; a report per segment and component.

The randomised test flips single bytes of the segment files of a small database: every flip must
be refused by the open or reported by scrub() against the right segment, component and finding
kind, or the data served must be exactly the original.
"""

import json
import os
import random
import shutil
import subprocess
import sys

import pytest

from quarvelle import ComponentScrubFinding, Quarvelle, ScrubReport, SegmentScrubResult

HEADER_SIZE = 192


def segment_dirs(path):
    root = os.path.join(path, "segments")
    return sorted(os.path.join(root, d) for d in os.listdir(root) if d.startswith("seg_"))


def segment_id_of(seg_dir):
    return int(os.path.basename(seg_dir)[len("seg_"):])


def summary(report):
    return [(s.segment_id, [(f.component_kind, f.finding_type) for f in s.findings])
            for s in report.segments]


def build(path, segments=1):
    """Nodes with two labels and edges between them, flushed into `segments` segments."""
    db = Quarvelle.open(path, wal_sync_mode="immediate")
    ids = []
    for s in range(segments):
        for i in range(12):
            labels = ["Item", "Extra"] if i % 3 == 0 else ["Item"]
            ids.append(db.upsert_node(labels, f"s{s}n{i}", props={"i": i, "s": "v" * i},
                                      weight=i / 4))
        for i in range(10):
            db.upsert_edge(ids[-1 - i % 12], ids[-1 - (i * 5) % 12], "LINK", props={"i": i})
        db.flush()
    return db


def test_a_database_without_segments_gives_an_empty_report(tmp_path):
    with Quarvelle.open(str(tmp_path / "db")) as db:
        db.upsert_node("P", "in the memtable only")
        report = db.scrub()
    assert isinstance(report, ScrubReport)
    assert report.segments == []
    assert (report.total_components_checked, report.total_components_ok,
            report.total_components_failed, report.total_bytes_digested) == (0, 0, 0, 0)
    assert repr(report) == (f"ScrubReport(segments=0, checked=0, ok=0, failed=0, "
                            f"duration_ms={report.duration_ms})")


def test_clean_segments_report_every_component_ok_in_manifest_order(tmp_path):
    path = str(tmp_path / "db")
    db = build(path, segments=3)
    report = db.scrub()
    ids = [segment_id_of(d) for d in segment_dirs(path)]
    assert sorted(s.segment_id for s in report.segments) == ids
    for s in report.segments:
        assert isinstance(s, SegmentScrubResult)
        assert s.findings == []
        assert s.components_ok > 2 and s.bytes_digested > 0
        assert repr(s) == f"SegmentScrubResult(segment_id={s.segment_id}, ok={s.components_ok}, findings=0)"
    assert report.total_components_ok == sum(s.components_ok for s in report.segments)
    assert report.total_components_checked == report.total_components_ok
    assert report.total_components_failed == 0
    assert report.total_bytes_digested == sum(s.bytes_digested for s in report.segments)
    # the lists are new on every access
    assert report.segments is not report.segments
    db.close()


def test_damage_behind_an_open_database_is_reported_per_segment(tmp_path):
    path = str(tmp_path / "db")
    db = build(path, segments=3)
    first, second, third = segment_dirs(path)
    shutil.rmtree(first)
    with open(os.path.join(second, "segment_manifest.dat"), "r+b") as f:
        f.seek(40)
        byte = f.read(1)
        f.seek(40)
        f.write(bytes([byte[0] ^ 0x10]))
    core = os.path.join(third, "segment.core")
    size = os.path.getsize(core)
    with open(core, "r+b") as f:
        f.seek(size - 1)
        byte = f.read(1)
        f.seek(size - 1)
        f.write(bytes([byte[0] ^ 0x01]))
    report = db.scrub()
    by_id = {s.segment_id: s for s in report.segments}

    gone = by_id[segment_id_of(first)]
    assert [(f.component_kind, f.finding_type) for f in gone.findings] == [("segment", "FileMissing")]
    assert gone.findings[0].detail == f"segment directory does not exist: {first}"
    assert (gone.components_ok, gone.bytes_digested) == (0, 0)

    undecodable = by_id[segment_id_of(second)]
    (finding,) = undecodable.findings
    assert isinstance(finding, ComponentScrubFinding)
    assert (finding.component_kind, finding.finding_type) == ("segment_manifest", "IoError")
    assert finding.detail.startswith("cannot decode segment manifest: ")
    assert repr(finding) == (f"ScrubFinding(kind='segment_manifest', type='IoError', "
                             f"detail='{finding.detail}')")

    flipped = by_id[segment_id_of(third)]
    kinds = [(f.component_kind, f.finding_type) for f in flipped.findings]
    assert ("PackedSegmentContainer", "PayloadDigestMismatch") in kinds, kinds
    assert flipped.findings[0].detail.startswith("payload SHA-256 mismatch: expected ")
    failed = len({f.component_kind for f in flipped.findings})
    assert report.total_components_failed == 1 + 1 + failed
    assert report.total_components_checked == report.total_components_ok + report.total_components_failed
    db.close()


# --- randomised damage --------------------------------------------------------------------------

# Applies each flip named on standard input to the one copy, opens it, reads everything, scrubs,
# and puts the byte back; prints one JSON line per flip. A crash ends the process: the parent
# counts it, restores the copy and starts again after that flip.
READER = r"""
import json, sys
from quarvelle import Quarvelle
for line in sys.stdin:
    trial, path, target, offset, mask, node_ids, edge_ids = json.loads(line)
    with open(target, "r+b") as f:
        f.seek(offset)
        original = f.read(1)[0]
        f.seek(offset)
        f.write(bytes([original ^ mask]))
    try:
        try:
            db = Quarvelle.open(path, wal_sync_mode="immediate", create_if_missing=False)
        except Exception as e:
            print(json.dumps([trial, "refused", None, None]), flush=True)
            continue
        try:
            nodes = [None if n is None else [n.key, sorted(n.labels), n.props, n.weight]
                     for n in db.get_nodes(node_ids)]
            edges = [None if e is None else [e.from_id, e.to_id, e.label, e.props, e.weight]
                     for e in db.get_edges(edge_ids)]
            served = [nodes, edges]
        except Exception as e:
            served = "error"
        report = db.scrub()
        findings = [[s.segment_id, f.component_kind, f.finding_type]
                    for s in report.segments for f in s.findings]
        db.close(force=True)
        print(json.dumps([trial, "opened", served, findings]), flush=True)
    finally:
        with open(target, "r+b") as f:
            f.seek(offset)
            f.write(bytes([original]))
"""

FLIPS_PER_FILE_KIND = 300


def component_labels(path, seg_dir, files):
    """The component label scrub() gives each file of a segment, learned by removing the file
    from a copy: the report then names the component whose file cannot be opened."""
    labels = {}
    for name in files:
        copy = path + "-probe"
        shutil.copytree(path, copy)
        os.remove(os.path.join(copy, os.path.relpath(seg_dir, path), name))
        with Quarvelle.open(copy, wal_sync_mode="immediate") as db:
            (segment,) = db.scrub().segments
            missing = [f for f in segment.findings if f.finding_type == "FileMissing"]
        assert len(missing) == 1, (name, [(f.component_kind, f.detail) for f in segment.findings])
        labels[name] = missing[0].component_kind
        shutil.rmtree(copy)
    return labels


def expected_finding(kind, name, offset, labels):
    """The (component, finding kind) a flip at `offset` of the file must be reported with."""
    if kind == "segment_manifest.dat":
        return ("segment_manifest", "IoError")
    component = "PackedSegmentContainer" if kind == "segment.core" else labels[name]
    # Every component file holds its identity header in front of the payload.
    return (component, "IdentityHeaderMismatch" if offset < HEADER_SIZE else "PayloadDigestMismatch")


def test_randomised_single_byte_flips_are_refused_reported_or_harmless(tmp_path):
    rng = random.Random(20261217)
    pristine = str(tmp_path / "pristine")
    db = build(pristine, segments=1)
    (seg_dir,) = segment_dirs(pristine)
    node_ids = list(range(1, 13))
    edge_ids = list(range(1, 11))
    reference = [[[n.key, sorted(n.labels), n.props, n.weight] for n in db.get_nodes(node_ids)],
                 [[e.from_id, e.to_id, e.label, e.props, e.weight] for e in db.get_edges(edge_ids)]]
    db.close()
    seg_id = segment_id_of(seg_dir)
    names = sorted(os.listdir(seg_dir))
    sidecars = [n for n in names if n not in ("segment.core", "segment_manifest.dat")]
    assert sidecars, names
    labels = component_labels(pristine, seg_dir, sidecars)
    kinds = {"segment.core": ["segment.core"], "segment_manifest.dat": ["segment_manifest.dat"],
             "sidecars": sidecars}

    copy = str(tmp_path / "copy")
    copy_seg = os.path.join(copy, os.path.relpath(seg_dir, pristine))
    trials = []
    for kind, files in kinds.items():
        spots = [(name, offset) for name in files
                 for offset in range(os.path.getsize(os.path.join(seg_dir, name)))]
        for name, offset in rng.sample(spots, min(FLIPS_PER_FILE_KIND, len(spots))):
            trials.append((kind, name, offset, rng.randrange(1, 256)))

    outcomes = {}
    pending = list(range(len(trials)))
    while pending:
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(pristine, copy)
        lines = "".join(json.dumps([i, copy, os.path.join(copy_seg, trials[i][1]), trials[i][2],
                                    trials[i][3], node_ids, edge_ids]) + "\n" for i in pending)
        reader = subprocess.run([sys.executable, "-c", READER], input=lines, capture_output=True,
                                text=True, env=dict(os.environ), timeout=600)
        for trial, verdict, served, findings in map(json.loads, reader.stdout.splitlines()):
            if verdict == "opened":
                kind, name, offset, _ = trials[trial]
                want = expected_finding(kind, name, offset, labels)
                if [seg_id, *want] in [list(f) for f in findings]:
                    verdict = "reported"
                elif findings:
                    verdict = f"misreported {findings}"
                elif served == reference:
                    verdict = "harmless"
                else:
                    verdict = "served wrong, unreported"
            outcomes[trial] = verdict
        pending = [i for i in pending if i not in outcomes]
        if pending:  # the reader died on the first flip it did not answer
            assert reader.returncode != 0, reader.stderr
            outcomes[pending.pop(0)] = "crash"

    table = {kind: {} for kind in kinds}
    for i, (kind, name, offset, mask) in enumerate(trials):
        verdict = outcomes[i]
        table[kind][verdict] = table[kind].get(verdict, 0) + 1
    print("\n".join(f"{kind}: {counts}" for kind, counts in table.items()))
    bad = {i: (trials[i], outcomes[i]) for i in outcomes
           if outcomes[i] not in ("refused", "reported", "harmless")}
    assert not bad, list(bad.values())[:10]
