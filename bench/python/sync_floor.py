"""What one fdatasync costs on this machine's disk, the floor of an immediate commit.

  grow        each record is appended past the end of the file, so every sync also writes
              the new file size (a journal commit of the file system's metadata)
  overwrite   each record lands in blocks the file already holds within its size, as the
              log's appends do inside the zeros it writes ahead of its end

Records are the size of one small transaction's log record (one node and two edges). The two
cases run interleaved in rounds on fresh files in the given directory (default: the system's
temporary directory, where txn_bench.py keeps its databases), with the load average beside them.

Run: /usr/bin/python3 bench/python/sync_floor.py [--dir DIR] [--syncs 2000] [--rounds 3]
"""

import argparse
import os
import statistics
import tempfile
import time

RECORD_BYTES = 291
AHEAD_BYTES = 256 << 10


def run(directory, grow, syncs):
    path = os.path.join(directory, "grow" if grow else "overwrite")
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        record = b"\x07" * RECORD_BYTES
        if not grow:
            total = syncs * RECORD_BYTES + AHEAD_BYTES
            os.pwrite(fd, b"\0" * total, 0)
            os.fsync(fd)
        times = []
        at = 0
        for _ in range(syncs):
            os.pwrite(fd, record, at)
            at += RECORD_BYTES
            start = time.perf_counter()
            os.fdatasync(fd)
            times.append(time.perf_counter() - start)
        return times
    finally:
        os.close(fd)
        os.unlink(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--syncs", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix="sync_floor_", dir=args.dir)
    try:
        print(f"{'case':10} {'median':>10} {'p10':>10} {'p90':>10} {'load':>6}")
        for _ in range(args.rounds):
            for grow in (True, False):
                times = sorted(run(directory, grow, args.syncs))
                n = len(times)
                print(f"{'grow' if grow else 'overwrite':10} {statistics.median(times) * 1e6:8.0f}us"
                      f" {times[n // 10] * 1e6:8.0f}us {times[n * 9 // 10] * 1e6:8.0f}us"
                      f" {os.getloadavg()[0]:6.2f}")
    finally:
        os.rmdir(directory)


if __name__ == "__main__":
    main()
