"""The README's python snippets run, in order and in one namespace, as a reader would paste them."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]


def readme_snippets():
    text = (ROOT / "README.md").read_text()
    return re.findall(r"^```python\n(.*?)^```$", text, flags=re.DOTALL | re.MULTILINE)


def test_readme_snippets_run(tmp_path, monkeypatch):
    snippets = readme_snippets()
    assert snippets, "the README has no python snippets"
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__readme__"}
    for number, source in enumerate(snippets, 1):
        exec(compile(source, f"README.md snippet {number}", "exec"), namespace)
    db = namespace.get("db")
    if db is not None:
        db.close()
