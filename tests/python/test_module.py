import importlib
import sys
import weakref

import pytest

import quarvelle
import quarvelle_testing

EXPECTED_ALL = [
    "Quarvelle", "WriteTxn", "DbStats", "NodeView", "EdgeView", "PatchResult",
    "TxnCommitResult", "NeighborEntry", "TraversalHit", "VectorHit", "NodeLabelInfo",
    "EdgeLabelInfo", "NodePropertyIndexInfo", "EdgePropertyIndexInfo", "PropertyRangeBound",
    "PropertyRangeCursor", "TraversalCursor", "ShortestPath", "Subgraph", "PruneResult",
    "NamedPrunePolicy", "SegmentInfo", "CompactionStats", "CompactionProgress", "IdPageResult",
    "NodePageResult", "EdgePageResult", "NeighborPageResult", "PropertyRangePageResult",
    "TraversalPageResult", "PprApproxMeta", "PprResult", "ExportEdge", "AdjacencyExport",
    "IdArray", "IdArrayIter", "ScrubReport", "SegmentScrubResult", "ComponentScrubFinding",
    "QuarvelleError",
]
CLASS_NAMES = EXPECTED_ALL[:-1]
CONSTRUCTIBLE = {
    "PropertyRangeBound": "(value, *, inclusive=True, domain)",
    "PropertyRangeCursor": "(value, node_id, *, domain)",
    "TraversalCursor": "(depth, last_node_id)",
}
hooks = quarvelle_testing


def test_all_lists_the_registered_names_in_order():
    assert quarvelle.__all__ == EXPECTED_ALL
    assert "Quarvelle.open(path" in quarvelle.__doc__    # says where to start
    public = [n for n in dir(quarvelle) if not n.startswith("_")]
    assert sorted(public) == sorted(EXPECTED_ALL)
    assert not any(callable(getattr(quarvelle, n)) and type(getattr(quarvelle, n)).__name__
                   == "builtin_function_or_method" for n in dir(quarvelle))


def test_reimport_gives_the_same_module_and_classes():
    classes = {n: getattr(quarvelle, n) for n in EXPECTED_ALL}
    assert importlib.import_module("quarvelle") is quarvelle
    del sys.modules["quarvelle"]
    try:
        again = importlib.import_module("quarvelle")
        assert again is quarvelle
        assert all(getattr(again, n) is c for n, c in classes.items())
    finally:
        sys.modules["quarvelle"] = quarvelle


def test_quarvelle_error_type():
    err = quarvelle.QuarvelleError
    assert err.__mro__ == (err, Exception, BaseException, object)
    assert err.__module__ == "quarvelle"
    assert err.__name__ == "QuarvelleError"
    assert err.__doc__.startswith("An error of the database engine")


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_properties(name):
    cls = getattr(quarvelle, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == name
    assert repr(cls) == f"<class 'builtins.{name}'>"
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", [n for n in CLASS_NAMES if n not in CONSTRUCTIBLE])
def test_classes_without_constructor_refuse_construction(name):
    cls = getattr(quarvelle, name)
    with pytest.raises(TypeError) as info:
        cls(1, key=2)
    assert str(info.value) == f"No constructor defined for {name}"


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_help_on_every_class_shows_what_it_is(name):
    import pydoc
    cls = getattr(quarvelle, name)
    assert cls.__doc__.strip()
    assert cls.__doc__.splitlines()[0] in pydoc.render_doc(cls, renderer=pydoc.plaintext)


def test_documented_classes():
    doc = quarvelle.IdArray.__doc__
    assert len(doc.splitlines()) == 3
    assert doc.splitlines()[2] == "One Python object regardless of result set size."
    for name, signature in CONSTRUCTIBLE.items():
        assert getattr(quarvelle, name).__text_signature__ == signature
        assert getattr(quarvelle, name).__doc__.startswith(("One end", "Where a page"))
    assert quarvelle.IdArray.to_list.__text_signature__ == "($self)"
    assert quarvelle.IdArray.to_list.__doc__ == "Materialize as a plain Python list."


def instances():
    ids = hooks.id_array([1, 2])
    return [
        ids,
        iter(ids),
        quarvelle.TraversalCursor(1, 2),
        quarvelle.PropertyRangeBound(1, domain="int"),
        quarvelle.PropertyRangeCursor(1.5, 2, domain="float"),
        hooks.node_view({"labels": ["a"], "key": "k"}, 1, 0, 0),
        hooks.edge_view({"from_id": 1, "to_id": 2, "label": "e"}, 1, 0, 0),
    ]


@pytest.mark.parametrize("obj", instances(), ids=lambda o: type(o).__name__)
def test_instances_take_no_new_attributes_and_no_weak_references(obj):
    with pytest.raises(AttributeError):
        obj.something_new = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)


def test_receiver_of_another_type_is_refused():
    with pytest.raises(TypeError):
        quarvelle.IdArray.to_list(5)
    with pytest.raises(TypeError):
        quarvelle.NodeView.id.__get__(5)


class TestEngineFailures:
    def test_engine_error_becomes_quarvelle_error_with_its_display_text(self):
        with pytest.raises(quarvelle.QuarvelleError) as info:
            hooks.raise_cpp("engine")
        assert info.value.args == ("invalid operation: refused by the engine",)
        with pytest.raises(quarvelle.QuarvelleError) as info:
            hooks.raise_cpp("closed")
        assert str(info.value) == "database is closed"
        assert info.value.__traceback__.tb_next is None

    def test_bad_alloc_becomes_memory_error(self):
        with pytest.raises(MemoryError):
            hooks.raise_cpp("bad_alloc")

    @pytest.mark.parametrize("kind, text", [("logic", "broken invariant"), ("other", "unknown C++ exception")])
    def test_other_failures_are_the_internal_failure_exception(self, kind, text):
        with pytest.raises(BaseException) as info:
            try:
                hooks.raise_cpp(kind)
            except Exception:  # an ordinary handler must not catch it
                pytest.fail("internal failure caught as Exception")
        assert not isinstance(info.value, Exception)
        assert info.value.args == (text,)
        assert type(info.value).__module__ == "quarvelle"
        assert type(info.value).__name__ not in quarvelle.__all__


class TestArgumentBinding:
    def test_missing_arguments(self):
        with pytest.raises(TypeError) as info:
            quarvelle.TraversalCursor(1)
        assert str(info.value) == (
            "TraversalCursor.__new__() missing 1 required positional argument: 'last_node_id'")
        with pytest.raises(TypeError) as info:
            quarvelle.TraversalCursor()
        assert str(info.value) == ("TraversalCursor.__new__() missing 2 required positional "
                                   "arguments: 'depth' and 'last_node_id'")
        with pytest.raises(TypeError) as info:
            hooks.bind_probe()
        assert str(info.value) == (
            "bind_probe() missing 3 required positional arguments: 'a', 'b', and 'c'")
        with pytest.raises(TypeError) as info:
            hooks.bind_probe(1, 2, 3)
        assert str(info.value) == "bind_probe() missing 1 required keyword argument: 'e'"

    @pytest.mark.parametrize("call, message", [
        (lambda: quarvelle.TraversalCursor(1, 2, 3),
         "TraversalCursor.__new__() takes 2 positional arguments but 3 were given"),
        (lambda: hooks.bind_probe(1, 2, 3, 4, 5, e=1),
         "bind_probe() takes from 3 to 4 positional arguments but 5 were given"),
        (lambda: quarvelle.TraversalCursor(1, 2, depthh=3),
         "TraversalCursor.__new__() got an unexpected keyword argument 'depthh'"),
        (lambda: quarvelle.TraversalCursor(1, 2, depth=3),
         "TraversalCursor.__new__() got multiple values for argument 'depth'"),
        (lambda: hooks.bind_probe(a=1, b=2, c=3, e=4),
         "bind_probe() got some positional-only arguments passed as keyword arguments: 'a'"),
    ])
    def test_binding_messages(self, call, message):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message

    def test_keywords_and_defaults_bind_to_their_parameters(self):
        assert hooks.bind_probe(1, 2, c=3, e=5) == (1, 2, 3, None, 5, None)
        assert hooks.bind_probe(1, 2, 3, 4, f=6, e=5) == (1, 2, 3, 4, 5, 6)
        cursor = quarvelle.TraversalCursor(depth=1, last_node_id=9)
        assert (cursor.depth, cursor.last_node_id) == (1, 9)

    def test_conversion_type_error_takes_the_argument_form(self):
        with pytest.raises(TypeError) as info:
            quarvelle.TraversalCursor("2", 42)
        assert str(info.value) == "argument 'depth': 'str' object cannot be interpreted as an integer"
        with pytest.raises(TypeError, match=r"^argument 'last_node_id': "):
            quarvelle.TraversalCursor(2, 4.5)

    def test_other_conversion_errors_pass_unchanged(self):
        with pytest.raises(OverflowError) as info:
            quarvelle.TraversalCursor(4294967296, 1)
        assert str(info.value) == "out of range integral type conversion attempted"
        with pytest.raises(OverflowError, match="negative"):
            quarvelle.TraversalCursor(1, -1)


def test_traversal_cursor_value_and_text():
    cursor = quarvelle.TraversalCursor(2, 18446744073709551615)
    assert repr(cursor) == str(cursor) == "TraversalCursor(depth=2, last_node_id=18446744073709551615)"
    with pytest.raises(AttributeError):
        cursor.depth = 3
