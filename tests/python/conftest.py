"""Synthetic tiles for the Python tests, written by the test run itself."""

import gzip
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from tiles import TILE_BYTES, pattern_sample, pattern_samples  # noqa: E402,F401


def tile_bytes(tile=0, planted=()):
    """A tile of the pattern as HGT bytes, with (row, col, value) samples planted in it."""
    samples = pattern_samples(tile)
    for row, col, value in planted:
        samples[row, col] = value
    return samples.tobytes()


def write_tile(path, tile=0, planted=()):
    with open(path, "wb") as out:
        out.write(tile_bytes(tile, planted))


def write_gzip_tile(path, tile=0):
    with gzip.open(path, "wb", compresslevel=1) as out:
        out.write(tile_bytes(tile))


@pytest.fixture(scope="session")
def tiles(tmp_path_factory):
    """N00E000 to N00E003 (tiles 0 to 3), N45E007 with planted values
    (void at 1800,1800; -999 at 1800,1801; -32767 at 1800,1802), and
    N10E010 one byte short."""
    directory = tmp_path_factory.mktemp("tiles")
    for lon in range(4):
        write_tile(directory / f"N00E00{lon}.hgt", lon)
    write_tile(
        directory / "N45E007.hgt", 7, [(1800, 1800, -32768), (1800, 1801, -999), (1800, 1802, -32767)]
    )
    with open(directory / "N10E010.hgt", "wb") as short:
        short.truncate(TILE_BYTES - 1)
    return str(directory)


@pytest.fixture(scope="session")
def gzip_tiles(tmp_path_factory):
    """N00E000 to N00E002 as .hgt.gz (tiles 0 to 2): slow to load, each."""
    directory = tmp_path_factory.mktemp("gzip-tiles")
    for lon in range(3):
        write_gzip_tile(directory / f"N00E00{lon}.hgt.gz", lon)
    return str(directory)


@pytest.fixture(scope="session")
def real_tiles():
    directory = os.environ.get("VARNQUERY_REAL_TILES")
    if not directory:
        pytest.skip("VARNQUERY_REAL_TILES is not set")
    return directory
