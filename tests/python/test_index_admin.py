"""Declaring, dropping and listing secondary property indexes: signatures, the kind check (before
the closed check), ids of repeated declarations, label registration, drop results and the listing
order, for nodes and edges alike."""

import pytest

from quarvelle import EdgePropertyIndexInfo, NodePropertyIndexInfo, Quarvelle, QuarvelleError

SPACES = [
    ("node", NodePropertyIndexInfo),
    ("edge", EdgePropertyIndexInfo),
]


def admin(db, space):
    return (getattr(db, f"ensure_{space}_property_index"),
            getattr(db, f"drop_{space}_property_index"),
            getattr(db, f"list_{space}_property_indexes"))


@pytest.mark.parametrize("space, _", SPACES)
def test_text_signatures(space, _):
    for verb in ("ensure", "drop"):
        method = getattr(Quarvelle, f"{verb}_{space}_property_index")
        assert method.__text_signature__ == "($self, label, prop_key, kind)"
    assert getattr(Quarvelle, f"list_{space}_property_indexes").__text_signature__ == "($self)"


@pytest.mark.parametrize("space, info_type", SPACES)
def test_ensure_drop_and_list(db, space, info_type):
    ensure, drop, listing = admin(db, space)
    assert listing() == []
    first = ensure("Person", "age", "range")
    assert isinstance(first, info_type)
    assert (first.label, first.prop_key, first.kind, first.state, first.last_error) == \
        ("Person", "age", "range", "building", None)
    assert ensure(label="Person", prop_key="age", kind="range").index_id == first.index_id
    other_kind = ensure("Person", "age", "equality")
    assert other_kind.index_id != first.index_id

    # A label never used before is registered in the index's own space.
    ensure("Robot", "serial", "equality")
    if space == "node":
        assert db.get_node_label_id("Robot") is not None
    else:
        assert db.get_edge_label_id("Robot") is not None

    assert drop("Person", "age", "range") is True
    assert drop("Person", "age", "range") is False
    assert drop("Unknown", "age", "range") is False
    assert drop("Person", "height", "equality") is False
    assert [(i.label, i.prop_key, i.kind) for i in listing()] == \
        [("Person", "age", "equality"), ("Robot", "serial", "equality")]


def test_listing_orders_by_label_id_then_key_then_kind(db):
    # "Zed" is registered first, so its entries come first whatever their index ids.
    db.ensure_node_property_index("Zed", "kk", "equality")
    db.ensure_node_property_index("Abe", "k", "range")
    db.ensure_node_property_index("Zed", "k", "range")
    db.ensure_node_property_index("Zed", "k", "equality")
    assert [(i.label, i.prop_key, i.kind) for i in db.list_node_property_indexes()] == [
        ("Zed", "k", "equality"), ("Zed", "k", "range"), ("Zed", "kk", "equality"),
        ("Abe", "k", "range")]
    assert db.list_edge_property_indexes() == []


@pytest.mark.parametrize("space, _", SPACES)
def test_argument_errors(db, closed, space, _):
    ensure, drop, _listing = admin(db, space)
    for method in (ensure, drop):
        with pytest.raises(ValueError, match=r"^Invalid index kind 'Range'\. Must be 'equality' "
                                             r"or 'range'\.$"):
            method("Person", "age", "Range")
        with pytest.raises(TypeError):
            method("Person", 3, "range")
    with pytest.raises(QuarvelleError, match="label token name must not be empty"):
        ensure("", "age", "range")
    # The kind is checked before the closed database is.
    closed_ensure, closed_drop, closed_listing = admin(closed, space)
    with pytest.raises(ValueError):
        closed_ensure("Person", "age", "Range")
    for call in (lambda: closed_ensure("Person", "age", "range"),
                 lambda: closed_drop("Person", "age", "range"), closed_listing):
        with pytest.raises(QuarvelleError, match="^Database is closed$"):
            call()


def test_declarations_survive_a_reopen(tmp_path):
    path = str(tmp_path / "db")
    with Quarvelle.open(path) as db:
        made = db.ensure_edge_property_index("KNOWS", "since", "range")
    with Quarvelle.open(path) as db:
        [kept] = db.list_edge_property_indexes()
        assert (kept.index_id, kept.label, kept.prop_key, kept.kind) == \
            (made.index_id, "KNOWS", "since", "range")
