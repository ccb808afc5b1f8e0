"""The in-tree build backend: its tool check, and what the wheel and the editable wheel carry.
The C++ build itself is replaced by a small shared object, so these run in a moment."""

import os
import pathlib
import subprocess
import sys
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "build_backend"))
import quarvelle_build  # noqa: E402


def test_a_missing_tool_names_it_and_points_to_install_deps():
    result = subprocess.run(
        [sys.executable, "-c", "import quarvelle_build; quarvelle_build._check_tools()"],
        cwd=ROOT / "build_backend", env={"PATH": "/nonexistent"}, capture_output=True, text=True)
    assert result.returncode == 1
    assert "missing cmake (Debian package cmake), ninja (Debian package ninja-build), " \
           "g++ (Debian package g++)" in result.stderr
    assert "scripts/install-deps" in result.stderr
    assert "Traceback" not in result.stderr


@pytest.fixture
def built_module(tmp_path, monkeypatch):
    """A shared object with debug information where the C++ build would leave the module."""
    module = tmp_path / "build" / "python" / quarvelle_build.MODULE
    module.parent.mkdir(parents=True)
    source = tmp_path / "m.c"
    source.write_text("int answer(void) { return 42; }\n")
    subprocess.run(["cc", "-g", "-shared", "-fPIC", "-o", str(module), str(source)], check=True)
    monkeypatch.setattr(quarvelle_build, "_build_module", lambda: module)
    return module


def test_the_wheel_carries_the_stripped_module_the_stub_and_py_typed(tmp_path, built_module):
    name = quarvelle_build.build_wheel(str(tmp_path))
    assert name.endswith("-cp311-abi3-" + quarvelle_build._platform_tag() + ".whl")
    with zipfile.ZipFile(tmp_path / name) as wheel:
        entries = set(wheel.namelist())
        module = wheel.read(quarvelle_build.MODULE)
        stub = wheel.read("quarvelle.pyi")
        packaged_stub = wheel.read("quarvelle-stubs/__init__.pyi")
        record = wheel.read("quarvelle-0.1.0.dist-info/RECORD").decode()
    assert {"quarvelle.abi3.so", "quarvelle.pyi", "py.typed",
            "quarvelle-stubs/__init__.pyi"} <= entries
    assert b".debug_info" in built_module.read_bytes()
    assert b".debug_info" not in module
    assert stub == packaged_stub == (ROOT / "python" / "quarvelle.pyi").read_bytes()
    assert all(f"{entry}," in record for entry in entries)


def test_the_editable_wheel_points_at_the_build_directory(tmp_path, built_module):
    name = quarvelle_build.build_editable(str(tmp_path))
    with zipfile.ZipFile(tmp_path / name) as wheel:
        assert wheel.namelist()[0] == "quarvelle_editable.pth"
        pth = wheel.read("quarvelle_editable.pth").decode()
    assert pathlib.Path(pth.strip()) == built_module.parent.resolve()
    # The typing files sit beside the module, on the path the .pth file adds, the stubs as
    # links to the source stub.
    for stub in ("quarvelle.pyi", "quarvelle-stubs/__init__.pyi"):
        assert (built_module.parent / stub).resolve() == ROOT / "python" / "quarvelle.pyi"
    assert (built_module.parent / "py.typed").exists()
    assert os.path.samefile(built_module.parent, pth.strip())
