"""The synthetic tiles of the Python tests and benchmarks, as
tests/support/TileMaker.h writes them for the C++ ones.

Tile number t holds (row * 3601 + col + t * 1009) mod 30011 at (row, col):
neighbouring samples always differ, so a lookup one row or column off
shows; tiles of different numbers differ at every sample, so an answer from
the wrong tile shows too. The values are never negative, so never void and
never -999.

Scripts elsewhere in the tree import it after putting this folder on
sys.path.
"""

import numpy as np

SIDE = 3601
TILE_BYTES = SIDE * SIDE * 2


def tile_name(lat, lon):
    """The plain file name of the cell whose south-west corner is (lat, lon)."""
    return "%s%02d%s%03d.hgt" % ("N" if lat >= 0 else "S", abs(lat), "E" if lon >= 0 else "W", abs(lon))


def pattern_sample(row, col, tile=0):
    """The sample tile number `tile` holds at (row, col); numpy arrays too."""
    return (row * SIDE + col + tile * 1009) % 30011


def pattern_samples(tile=0):
    """Every sample of tile number `tile`, big-endian as HGT files hold them,
    as a SIDE x SIDE array (row 0 is the north edge)."""
    index = np.arange(SIDE * SIDE, dtype=np.int64)  # row * SIDE + col, in file order
    return pattern_sample(0, index, tile).astype(">i2").reshape(SIDE, SIDE)


def write_tile(path, tile=0):
    pattern_samples(tile).tofile(path)
