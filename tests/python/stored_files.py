"""The files a database directory holds, for tests that compare what was stored byte for byte."""

import os


def stored_files(path, suffix=""):
    """Every file under `path` whose name ends with `suffix`, by its path relative to `path`,
    with its bytes."""
    out = {}
    for root, _, files in os.walk(path):
        for name in files:
            if name.endswith(suffix):
                full = os.path.join(root, name)
                with open(full, "rb") as f:
                    out[os.path.relpath(full, path)] = f.read()
    return out
