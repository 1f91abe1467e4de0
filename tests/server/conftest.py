"""Fixtures of the server tests: the tile directories and one shared server."""

import os
import subprocess

import pytest

from servers import running, write_tile


@pytest.fixture(scope="session")
def tiles():
    """The command-line tests' fixture directory (see tests/make_test_tiles.cpp)."""
    directory = os.environ.get("VARNQUERY_TILES")
    if not directory or "VARNQUERY_SERVE" not in os.environ:
        pytest.skip("VARNQUERY_TILES or VARNQUERY_SERVE is not set")
    return directory


@pytest.fixture(scope="session")
def extra_tiles(tmp_path_factory):
    """A second dataset: a good N10E010 (pattern tile 5), which the first
    lacks, and an N00E000 of other samples (pattern tile 7) than the first's.
    Beside them, files that /datasets must not count as tiles: names of no
    cell, an empty archive, a folder of another latitude."""
    directory = tmp_path_factory.mktemp("extra")
    write_tile(directory / "N10E010.hgt", 5)
    write_tile(directory / "N00E000.hgt", 7)
    for name in ["N99E999.hgt", "S00E000.hgt.gz", "N90E000.hgt", "N46/N45E007.hgt.gz"]:
        (directory / name).parent.mkdir(exist_ok=True)
        (directory / name).write_bytes(b"x")
    (directory / "N20E020.hgt.gz").write_bytes(b"")
    return str(directory)


@pytest.fixture(scope="module")
def server(tiles, extra_tiles):
    """One server for the table of cases: two datasets, small limits."""
    with running(
        [
            "--max-locations", "5", "--max-body", "1000", "--threads", "4",
            "--cors-origin", "https://maps.example", "--access-log",
            f"srtm30m={tiles}", f"extra={extra_tiles}",
        ]
    ) as started:
        yield started


@pytest.fixture(scope="session")
def version(tiles):
    """The version the server's --version gives, as /health and Server carry it."""
    shown = subprocess.run([os.environ["VARNQUERY_SERVE"], "--version"], capture_output=True,
                           text=True, check=True).stdout
    name, number = shown.split()
    assert name == "varnquery-serve"
    return number
