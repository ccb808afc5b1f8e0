"""The type stub against the module it describes, the documentation every method and attribute
carries, and a type check of examples/ against the stub."""

import ast
import inspect
import pathlib
import subprocess

import pytest

import quarvelle
from quarvelle import Quarvelle

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "python" / "quarvelle.pyi"
# Protocol methods the module implements through slots; the stub must declare them too.
PROTOCOL = {"__enter__", "__exit__", "__len__", "__getitem__", "__iter__", "__contains__",
            "__next__"}
# The descriptors of read-only attributes, which the stub declares as properties: computed ones
# and stored fields read through a getter, and fields kept as Python objects in the instance.
ATTRIBUTE_DESCRIPTORS = {"getset_descriptor", "member_descriptor"}


def stub_tree():
    return ast.parse(STUB.read_text())


def stub_classes():
    return {node.name: node for node in stub_tree().body if isinstance(node, ast.ClassDef)}


def stub_all():
    for node in stub_tree().body:
        if isinstance(node, ast.Assign) and node.targets[0].id == "__all__":
            return ast.literal_eval(node.value)
    return None


def module_members(cls):
    return {name: value for name, value in vars(cls).items()
            if not name.startswith("_") or name in PROTOCOL}


def stub_members(node):
    return {item.name: item for item in node.body
            if isinstance(item, ast.FunctionDef) and item.name != "__new__"}


def stub_parameters(function):
    """(name, kind, default text) of a stub function, without self or cls."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    out = []
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        kind = "POSITIONAL_ONLY" if i < len(args.posonlyargs) else "POSITIONAL_OR_KEYWORD"
        out.append((arg.arg, kind, None if default is None else ast.unparse(default)))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        out.append((arg.arg, "KEYWORD_ONLY", None if default is None else ast.unparse(default)))
    if args.kwarg is not None:
        out.append((args.kwarg.arg, "VAR_KEYWORD", None))
    is_static = any(isinstance(d, ast.Name) and d.id == "staticmethod"
                    for d in function.decorator_list)
    return out if is_static else out[1:]


def signature_parameters(callable_):
    """(name, kind, default text) from the published text signature, without $self."""
    out = []
    params = list(inspect.signature(callable_).parameters.values())
    if callable_.__text_signature__.startswith("($self"):
        params = params[1:]
    for param in params:
        default = None if param.default is inspect.Parameter.empty else repr(param.default)
        out.append((param.name, param.kind.name, default))
    return out


def test_stub_names_every_public_name_of_the_module():
    assert stub_all() == quarvelle.__all__
    assert sorted(stub_classes()) == sorted(quarvelle.__all__)


@pytest.mark.parametrize("name", [n for n in quarvelle.__all__ if n != "QuarvelleError"])
def test_stub_class_matches_the_module_class(name):
    cls = getattr(quarvelle, name)
    node = stub_classes()[name]
    members = module_members(cls)
    stubbed = stub_members(node)
    assert sorted(stubbed) == sorted(members)
    for member, value in members.items():
        function = stubbed[member]
        is_property = any(isinstance(d, ast.Name) and d.id == "property"
                          for d in function.decorator_list)
        assert is_property == (type(value).__name__ in ATTRIBUTE_DESCRIPTORS), member
        signature = getattr(getattr(cls, member), "__text_signature__", None)
        if signature is None or member in PROTOCOL - {"__enter__", "__exit__"}:
            continue
        if cls is Quarvelle and member == "open":
            continue  # its options are checked against the module's own list below
        assert stub_parameters(function) == signature_parameters(getattr(cls, member)), member
    constructor = next((item for item in node.body
                        if isinstance(item, ast.FunctionDef) and item.name == "__new__"), None)
    assert (constructor is not None) == (cls.__text_signature__ is not None)
    if constructor is not None:
        assert stub_parameters(constructor) == signature_parameters(cls)


def test_stub_open_takes_exactly_the_options_the_module_accepts(tmp_path):
    with pytest.raises(ValueError) as info:
        Quarvelle.open(str(tmp_path / "db"), no_such_option=1)
    accepted = str(info.value).split("Valid options: ")[1].split(", ")
    function = stub_members(stub_classes()["Quarvelle"])["open"]
    parameters = stub_parameters(function)
    assert parameters[0] == ("path", "POSITIONAL_OR_KEYWORD", None)
    assert [p[0] for p in parameters[1:]] == accepted
    assert all(kind == "KEYWORD_ONLY" for _, kind, _ in parameters[1:])


def documented_members():
    for name in quarvelle.__all__:
        cls = getattr(quarvelle, name)
        for member, value in vars(cls).items():
            kind = type(value).__name__
            if member.startswith("_") and member not in {"__enter__", "__exit__"}:
                continue
            if kind in ("method_descriptor", "staticmethod") or kind in ATTRIBUTE_DESCRIPTORS:
                yield name, member, kind


@pytest.mark.parametrize("name, member, kind", list(documented_members()))
def test_every_method_and_attribute_is_documented(name, member, kind):
    value = getattr(getattr(quarvelle, name), member)
    doc = value.__doc__ or ""
    assert doc.strip(), f"{name}.{member} has no documentation"
    if kind not in ATTRIBUTE_DESCRIPTORS:
        # The signature stays published beside the text.
        assert value.__text_signature__ is not None
    if kind not in ATTRIBUTE_DESCRIPTORS and name == "Quarvelle" and member not in (
            "__enter__", "__exit__"):
        assert "Returns:" in doc, f"{name}.{member} does not say what it returns"


def test_help_shows_signature_and_documentation():
    text = pydoc_text(Quarvelle.get_node)
    assert "get_node(self, /, id)" in text
    assert "The node with this id" in text


def pydoc_text(obj):
    import pydoc
    return pydoc.plain(pydoc.render_doc(obj))


def test_examples_type_check_against_the_stub(tmp_path):
    result = subprocess.run(
        ["/usr/bin/python3", "-m", "mypy",
         "--check-untyped-defs", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         str(ROOT / "examples")],
        env={"MYPYPATH": str(ROOT / "python"), "PATH": "/usr/bin:/bin"},
        capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def test_enumerated_string_arguments_refuse_other_words(tmp_path):
    """A misspelt direction or metric is a type error, not a run-time surprise."""
    sample = tmp_path / "sample.py"
    sample.write_text(
        "from quarvelle import Quarvelle\n"
        "db = Quarvelle.open('db')\n"
        "db.traverse(1, 2, direction='out')\n"
        "db.is_connected(1, 2, direction='out')\n"
        "db.traverse(1, 2, direction='incoming')\n"
        "Quarvelle.open('db', dense_vector_dimension=2, dense_vector_metric='l2')\n")
    result = subprocess.run(
        ["/usr/bin/python3", "-m", "mypy", "--no-incremental", "--cache-dir",
         str(tmp_path / "cache"), str(sample)],
        env={"MYPYPATH": str(ROOT / "python"), "PATH": "/usr/bin:/bin"},
        capture_output=True, text=True)
    flagged = sorted({int(line.split(":")[1]) for line in result.stdout.splitlines()
                      if ": error:" in line})
    assert flagged == [3, 4, 6], result.stdout
