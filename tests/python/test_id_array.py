import gc

import pytest

import quarvelle
import quarvelle_testing

make = quarvelle_testing.id_array
MAX_ID = 18446744073709551615


@pytest.fixture
def ids():
    return make([7, 3, 9])


def test_empty_array():
    a = make([])
    assert type(a) is quarvelle.IdArray
    assert len(a) == 0 and not a
    assert repr(a) == str(a) == "IdArray(len=0)"
    for index in (0, -1):
        with pytest.raises(IndexError, match="^index out of range$"):
            a[index]
    assert list(a) == [] and a.to_list() == []
    assert a == [] and a == ()


def test_indexing(ids):
    assert len(ids) == 3 and ids
    assert repr(ids) == "IdArray(len=3)"
    assert [ids[0], ids[1], ids[2], ids[-1], ids[-3]] == [7, 3, 9, 9, 7]
    for index in (-4, 3, 2**62):
        with pytest.raises(IndexError, match="^index out of range$"):
            ids[index]
    with pytest.raises(OverflowError):
        ids[2**63]


@pytest.mark.parametrize("key", [slice(0, 2), slice(None), 1.0, "1", None])
def test_non_integer_keys_are_refused_naming_the_argument(ids, key):
    with pytest.raises(TypeError, match=r"^argument 'index': "):
        ids[key]


def test_index_protocol_and_sequence_check(ids):
    class Index:
        def __index__(self):
            return -2

    assert ids[Index()] == 3
    # The sequence item slot makes the interpreter's sequence machinery accept it.
    import operator
    assert operator.getitem(ids, 1) == 3
    assert sorted(ids) == [3, 7, 9] and tuple(ids) == (7, 3, 9)


def test_containment(ids):
    assert 3 in ids and 4 not in ids
    with pytest.raises(OverflowError):
        -1 in ids
    with pytest.raises(OverflowError):
        2**64 in ids
    with pytest.raises(TypeError, match=r"^argument 'val': "):
        "3" in ids


@pytest.mark.parametrize("other, equal", [
    ([7, 3, 9], True),
    ((7, 3, 9), True),
    (range(0), False),
    ([7, 9, 3], False),
    ([7, 3], False),
    ("739", False),
    (5, False),
    (None, False),
    ([7, -3, 9], False),
    ([7, 3, 2**64], False),
    ([7, 3, "9"], False),
    ({7, 3, 9}, False),
])
def test_equality_with_other_objects(ids, other, equal):
    assert (ids == other) is equal
    assert (ids != other) is (not equal)
    assert (other == ids) is equal


def test_equality_between_arrays():
    assert make([1, 2, 3]) == make([1, 2, 3])
    assert make([1, 2, 3]) != make([3, 2, 1])
    assert make([]) == make([])


def test_ordering_and_hashing_are_refused(ids):
    with pytest.raises(TypeError):
        ids < ids
    with pytest.raises(TypeError):
        hash(ids)


def test_largest_id_stays_positive():
    a = make([MAX_ID])
    assert a[0] == MAX_ID and list(a) == [MAX_ID] and a.to_list() == [MAX_ID] and MAX_ID in a


def test_to_list_is_independent(ids):
    first = ids.to_list()
    first.append(1)
    assert ids.to_list() == [7, 3, 9]
    assert ids.to_list() is not ids.to_list()


def test_iterator_outlives_the_array_and_stays_exhausted():
    a = make([1, 2, 3])
    it = iter(a)
    assert type(it) is quarvelle.IdArrayIter and iter(it) is it
    assert next(it) == 1
    del a
    gc.collect()
    assert list(it) == [2, 3]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)


def test_iterators_are_independent(ids):
    first, second = iter(ids), iter(ids)
    next(first)
    assert list(second) == [7, 3, 9]
    assert list(first) == [3, 9]
