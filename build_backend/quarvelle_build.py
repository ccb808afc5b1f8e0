"""Build backend for `pip install .`: runs the CMake build of the extension module and packs
quarvelle.abi3.so into a wheel tagged for every CPython from 3.11 on (stable ABI).

Environment: QUARVELLE_BUILD_DIR (default "build", shared with `make build`) and
QUARVELLE_JOBS (default: the number of processors).
"""

import base64
import hashlib
import os
import pathlib
import subprocess
import sysconfig
import tomllib
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULE = "quarvelle.abi3.so"


def _project():
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]


def _build_module():
    build_dir = pathlib.Path(os.environ.get("QUARVELLE_BUILD_DIR", ROOT / "build"))
    if not build_dir.is_absolute():
        build_dir = ROOT / build_dir
    configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir)]
    if not (build_dir / "CMakeCache.txt").exists():
        configure.append("-DCMAKE_BUILD_TYPE=RelWithDebInfo")
    jobs = os.environ.get("QUARVELLE_JOBS", str(os.cpu_count() or 1))
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "-j", jobs, "--target", "quarvelle_py"],
                   check=True)
    module = build_dir / "python" / MODULE
    if not module.exists():
        raise RuntimeError(f"the build did not produce {module}")
    return module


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


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    name, version = project["name"], project["version"]
    tag = f"cp311-abi3-{_platform_tag()}"
    info = f"{name}-{version}.dist-info"
    wheel_name = f"{name}-{version}-{tag}.whl"
    module = _build_module().read_bytes()
    files = [
        (MODULE, module),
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
