"""Build backend for `pip install .` and `pip install -e .`: runs the CMake build of the
extension module and packs quarvelle.abi3.so, its type stub and py.typed into a wheel tagged for
every CPython from 3.11 on (stable ABI).

The wheel gets a Release build of its own, stripped of debug information, so that `make test`
keeps its RelWithDebInfo build in build/. An editable install builds the same way and installs a
.pth file that points at the build directory, so rebuilding there updates the installed module.

Environment: QUARVELLE_BUILD_DIR (default "build-release") and QUARVELLE_JOBS (default: the
number of processors).
"""

import base64
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import tomllib
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULE = "quarvelle.abi3.so"
STUB = "quarvelle.pyi"
MARKER = "py.typed"
# What the build needs on PATH, with the Debian package that brings it.
TOOLS = (("cmake", "cmake"), ("ninja", "ninja-build"), ("g++", "g++"))


def _project():
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]


def _say(line):
    # pip captures a backend's output and shows it only on failure or with -v; the controlling
    # terminal, when there is one, still shows the user why the install takes minutes.
    try:
        with open("/dev/tty", "w") as tty:
            tty.write(line + "\n")
            return
    except OSError:
        pass
    print(line, file=sys.stderr, flush=True)


def _check_tools():
    missing = [f"{tool} (Debian package {package})" for tool, package in TOOLS
               if shutil.which(tool) is None]
    if missing:
        message = ("quarvelle: cannot build the C++ core: missing " + ", ".join(missing) +
                   f"; run {ROOT / 'scripts' / 'install-deps'} to install every build dependency")
        print(message, file=sys.stderr, flush=True)
        # A plain exit: pip reports the message above instead of a traceback of this file.
        raise SystemExit(1)


def _build_dir():
    build_dir = pathlib.Path(os.environ.get("QUARVELLE_BUILD_DIR", ROOT / "build-release"))
    return build_dir if build_dir.is_absolute() else ROOT / build_dir


def _build_module():
    _check_tools()
    build_dir = _build_dir()
    configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release"]
    if not (build_dir / "CMakeCache.txt").exists():
        configure += ["-G", "Ninja"]
    jobs = os.environ.get("QUARVELLE_JOBS", str(os.cpu_count() or 1))
    _say("building the C++ core, a few minutes the first time")
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "-j", jobs, "--target", "quarvelle_py"],
                   check=True)
    module = build_dir / "python" / MODULE
    if not module.exists():
        raise RuntimeError(f"the build did not produce {module}")
    return module


def _stripped(module):
    # A Release build has no debug information of its own, but the static libraries it links
    # may; the wheel carries none of it.
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / MODULE
        strip = shutil.which("strip")
        if strip is None:
            return module.read_bytes()
        subprocess.run([strip, "--strip-debug", "-o", str(out), str(module)], check=True)
        return out.read_bytes()


def _typing_files():
    # The stub beside the module is what editors read; mypy looks only into packages for a
    # py.typed marker, so the same stub also goes in as the stub-only package quarvelle-stubs.
    stub = (ROOT / "python" / STUB).read_bytes()
    return [(STUB, stub), (MARKER, b""), ("quarvelle-stubs/__init__.pyi", stub)]


def _platform_tag():
    return sysconfig.get_platform().replace("-", "_").replace(".", "_")


def _metadata(project):
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project.get('description', '')}",
        f"Requires-Python: {project.get('requires-python', '>=3.11')}",
    ]
    return "\n".join(lines) + "\n"


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _project()
    info = f"{project['name']}-{project['version']}.dist-info"
    target = pathlib.Path(metadata_directory) / info
    target.mkdir(parents=True, exist_ok=True)
    (target / "METADATA").write_text(_metadata(project))
    return info


def _write_wheel(wheel_directory, files):
    project = _project()
    name, version = project["name"], project["version"]
    tag = f"cp311-abi3-{_platform_tag()}"
    info = f"{name}-{version}.dist-info"
    wheel_name = f"{name}-{version}-{tag}.whl"
    files = files + [
        (f"{info}/METADATA", _metadata(project).encode()),
        (f"{info}/WHEEL", (
            "Wheel-Version: 1.0\n"
            "Generator: quarvelle_build\n"
            "Root-Is-Purelib: false\n"
            f"Tag: {tag}\n").encode()),
    ]
    record = [_record_line(n, d) for n, d in files] + [f"{info}/RECORD,,"]
    files.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode()))
    path = pathlib.Path(wheel_directory) / wheel_name
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as wheel:
        for entry, data in files:
            info_entry = zipfile.ZipInfo(entry, date_time=(1980, 1, 1, 0, 0, 0))
            info_entry.external_attr = (0o755 if entry == MODULE else 0o644) << 16
            info_entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info_entry, data)
    return wheel_name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    module = _build_module()
    return _write_wheel(wheel_directory, [(MODULE, _stripped(module))] + _typing_files())


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    module = _build_module()
    # The typing files sit beside the built module, where the .pth file points; the stubs are
    # links to the source stub, so that an edit of it is seen as an edit of the code is.
    for entry, data in _typing_files():
        target = module.parent / entry
        target.parent.mkdir(parents=True, exist_ok=True)
        target.unlink(missing_ok=True)
        if entry == MARKER:
            target.write_bytes(data)
        else:
            target.symlink_to(ROOT / "python" / STUB)
    pth = f"{module.parent.resolve()}\n".encode()
    return _write_wheel(wheel_directory, [("quarvelle_editable.pth", pth)])


def build_sdist(sdist_directory, config_settings=None):
    import tarfile

    project = _project()
    base = f"{project['name']}-{project['version']}"
    path = pathlib.Path(sdist_directory) / f"{base}.tar.gz"
    tracked = subprocess.run(["git", "-C", str(ROOT), "ls-files"], check=True,
                             capture_output=True, text=True).stdout.split()
    with tarfile.open(path, "w:gz") as tar:
        for rel in tracked:
            if (ROOT / rel).is_file():
                tar.add(ROOT / rel, arcname=f"{base}/{rel}")
    return path.name
