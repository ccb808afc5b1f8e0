"""Segments of a database with dense vectors carry their HNSW graph: both files are written at
flush and at compaction, and the database reopens and scrubs clean with them."""

import pathlib

from quarvelle import Quarvelle


def hnsw_files(path):
    segments = {}
    for f in pathlib.Path(path).rglob("dense_hnsw_*.dat"):
        segments.setdefault(f.parent.name, set()).add(f.name)
    return segments


def test_flush_and_compaction_write_both_files_and_the_database_reopens(tmp_path):
    path = str(tmp_path / "db")
    db = Quarvelle.open(path, dense_vector_dimension=3, dense_vector_metric="euclidean",
                        wal_sync_mode="immediate", compact_after_n_flushes=0)
    ids = []
    for batch in range(2):
        for i in range(40):
            ids.append(db.upsert_node("A", f"k{batch}-{i}",
                                      dense_vector=[float(i), float(batch), 1.0]))
        db.upsert_node("A", f"plain{batch}")  # no vector: not a graph point
        db.flush()
    both = {"dense_hnsw_meta.dat", "dense_hnsw_graph.dat"}
    flushed = hnsw_files(path)
    assert len(flushed) == 2 and all(files == both for files in flushed.values())

    assert db.compact() is not None
    compacted = hnsw_files(path)
    merged = max(compacted)  # the newest segment directory
    assert merged not in flushed and compacted[merged] == both
    db.close()

    db = Quarvelle.open(path, dense_vector_dimension=3, dense_vector_metric="euclidean")
    assert db.get_node(ids[41]).dense_vector == [1.0, 1.0, 1.0]
    report = db.scrub()
    assert [s.findings for s in report.segments] == [[]]
    db.close()
