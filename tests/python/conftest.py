"""Fixtures the Python suites share."""

import pytest

from quarvelle import Quarvelle

from layout_graph import LAYOUTS


@pytest.fixture
def db(tmp_path):
    """A fresh database whose writes are synced before each call returns."""
    handle = Quarvelle.open(str(tmp_path / "db"), wal_sync_mode="immediate")
    yield handle
    handle.close()


@pytest.fixture
def closed(tmp_path):
    """A database handle that has been closed."""
    handle = Quarvelle.open(str(tmp_path / "closed"))
    handle.close()
    return handle


@pytest.fixture(params=LAYOUTS)
def layout(request):
    """Each storage layout of a LayoutGraph in turn."""
    return request.param
