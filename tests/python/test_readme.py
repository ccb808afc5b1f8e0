"""The README's python snippets run, in order and in one session, as a reader pastes them into the
interactive `python` prompt: line by line, each snippet followed by one blank line. A block that
the prompt cannot take (a statement right after an indented block, a blank line inside one)
fails here as it would there."""

import code
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]


def readme_snippets():
    text = (ROOT / "README.md").read_text()
    return re.findall(r"^```python\n(.*?)^```$", text, flags=re.DOTALL | re.MULTILINE)


class PastedSession(code.InteractiveConsole):
    """An interactive console that keeps the first error instead of printing it."""

    def __init__(self):
        super().__init__({"__name__": "__console__"})
        self.failure = None

    def showsyntaxerror(self, filename=None, **kwargs):
        self.record()

    def showtraceback(self):
        self.record()

    def record(self):
        import sys
        if self.failure is None:
            self.failure = sys.exc_info()[1]


def test_readme_snippets_paste_into_the_interactive_prompt(tmp_path, monkeypatch):
    snippets = readme_snippets()
    assert snippets, "the README has no python snippets"
    monkeypatch.chdir(tmp_path)
    session = PastedSession()
    try:
        for number, source in enumerate(snippets, 1):
            for line_number, line in enumerate(source.splitlines() + [""], 1):
                session.push(line)
                if session.failure is not None:
                    raise AssertionError(
                        f"README snippet {number}, line {line_number}: {line!r}") from session.failure
            assert not session.buffer, f"README snippet {number} leaves a block open"
    finally:
        db = session.locals.get("db")
        if db is not None:
            db.close()
