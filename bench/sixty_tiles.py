"""The 60 synthetic tiles of the many-tile benchmarks: six latitudes by ten
longitudes around the origin, both hemispheres. Tile t holds
(row * 3601 + col + t * 1009) mod 30011, so every tile differs from every
other at every sample, and an answer can be checked against the sample it
must be."""

import os

import numpy as np

SIDE = 3601
CELLS = [(lat, lon) for lat in range(-3, 3) for lon in range(-5, 5)]


def tile_name(lat, lon):
    return "%s%02d%s%03d.hgt" % ("N" if lat >= 0 else "S", abs(lat), "E" if lon >= 0 else "W", abs(lon))


def sample(tile, rows, cols):
    """The sample tile number `tile` holds at (rows, cols)."""
    return (rows * SIDE + cols + tile * 1009) % 30011


def write_tiles(directory):
    os.makedirs(directory, exist_ok=True)
    index = np.arange(SIDE * SIDE, dtype=np.int64)  # row * SIDE + col, in file order
    for t, (lat, lon) in enumerate(CELLS):
        sample(t, 0, index).astype(">i2").tofile(os.path.join(directory, tile_name(lat, lon)))
