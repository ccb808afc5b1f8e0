"""The graph-row WHERE of ten comparisons against Python's eval of a compiled lambda and sqlite3
over an in-memory table, on the same one million rows (splitmix64, seed 46, mirrored from
bench/graph_row_bench.cpp), plus the sort-key and cursor figures of the C++ benchmark.

    /usr/bin/python3 bench/python/graph_row_bench.py [path to graph_row_bench]

Targets: the evaluator at least 20x Python's eval, and at least sqlite3's rate. Run when
`uptime` shows a load under 2; the load before and after is printed beside the figures.
"""

import json
import os
import sqlite3
import subprocess
import sys
import time

ROWS = 1_000_000
MASK = (1 << 64) - 1
WHERE = ("(a > 100 AND a <= 900 AND b < 0.75 AND c <> 0 AND c >= -400) "
         "AND (d >= 's03' OR e < 1000000000000 OR b > 0.5) AND (a <> 500 AND c < 450)")
LAMBDA = ("lambda a, b, c, d, e: (a > 100 and a <= 900 and b < 0.75 and c != 0 and c >= -400) "
          "and (d >= 's03' or e < 1000000000000 or b > 0.5) and (a != 500 and c < 450)")


def splitmix(seed):
    state = seed
    while True:
        state = (state + 0x9E3779B97F4A7C15) & MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        yield z ^ (z >> 31)


def make_rows():
    rng = splitmix(46)
    rows = []
    for _ in range(ROWS):
        a = next(rng) % 1000
        b = (next(rng) >> 11) / 9007199254740992.0
        c = next(rng) % 1000 - 500
        d = "s%02d" % (next(rng) % 16)
        e = next(rng) % (1 << 41)
        rows.append((a, b, c, d, e))
    return rows


def python_eval(rows):
    f = eval(compile(LAMBDA, "<where>", "eval"))
    kept = 0
    for a, b, c, d, e in rows:
        if f(a, b, c, d, e):
            kept += 1
    return kept


def sqlite_db(rows):
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE t (a INTEGER, b REAL, c INTEGER, d TEXT, e INTEGER)")
    db.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)", rows)
    db.commit()
    return db


def best_of(n, call):
    best, result = None, None
    for _ in range(n):
        start = time.perf_counter()
        result = call()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def cpp_figures(binary):
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=2"],
                         check=True, capture_output=True, text=True).stdout
    return {b["name"].split("/")[0]: b for b in json.loads(out)["benchmarks"]}


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "graph_row_bench")
    load_before = os.getloadavg()[0]
    rows = make_rows()
    db = sqlite_db(rows)
    query = "SELECT count(*) FROM t WHERE " + WHERE
    # Interleave the sides so that a change of machine load touches all of them alike.
    py_best = sql_best = None
    ours = None
    for _ in range(3):
        t, py_kept = best_of(1, lambda: python_eval(rows))
        py_best = t if py_best is None else min(py_best, t)
        t, sql_kept = best_of(1, lambda: db.execute(query).fetchone()[0])
        sql_best = t if sql_best is None else min(sql_best, t)
        figures = cpp_figures(binary)
        where = figures["BM_WhereTenComparisonsPacked"]
        if ours is None or where["items_per_second"] > ours["BM_WhereTenComparisonsPacked"]["items_per_second"]:
            ours = figures
    where = ours["BM_WhereTenComparisons"]
    packed = ours["BM_WhereTenComparisonsPacked"]
    assert py_kept == sql_kept == int(where["rows_kept"]) == int(packed["rows_kept"]), (
        py_kept, sql_kept, where["rows_kept"], packed["rows_kept"])
    slot_rate = where["items_per_second"]
    ours_rate = packed["items_per_second"]
    pack_rate = ours["BM_PackScalarColumns"]["items_per_second"]
    py_rate, sql_rate = ROWS / py_best, ROWS / sql_best
    load_after = os.getloadavg()[0]
    print(f"WHERE of ten comparisons over {ROWS} rows ({py_kept} kept)")
    print(f"  graph_row evaluator, packed columns  {ours_rate / 1e6:8.2f} M rows/s")
    print(f"  graph_row evaluator, slot columns    {slot_rate / 1e6:8.2f} M rows/s")
    print(f"  packing the columns (once per batch) {pack_rate / 1e6:8.2f} M rows/s")
    print(f"  python eval(lambda)  {py_rate / 1e6:8.2f} M rows/s   ratio {ours_rate / py_rate:6.1f}x packed, "
          f"{slot_rate / py_rate:6.1f}x slots (target >= 20x)")
    print(f"  sqlite3 in-memory    {sql_rate / 1e6:8.2f} M rows/s   ratio {ours_rate / sql_rate:6.2f}x packed, "
          f"{slot_rate / sql_rate:6.2f}x slots (target >= 1x)")
    sort = ours["BM_SortKeys"]
    cursor = ours["BM_CursorEncodeDecode"]
    atoms = ours["BM_SortKeysAtoms"]
    print(f"sort keys (order + logical) and sort of {ROWS} rows: {sort['items_per_second'] / 1e6:.2f} M rows/s "
          f"(atom lists: {atoms['items_per_second'] / 1e6:.2f} M rows/s, "
          f"ratio {sort['items_per_second'] / atoms['items_per_second']:.1f}x)")
    print(f"cursor encode + decode: {cursor['items_per_second'] / 1e6:.2f} M tokens/s")
    print(f"load average (1 min): {load_before:.2f} before, {load_after:.2f} after")


main()
