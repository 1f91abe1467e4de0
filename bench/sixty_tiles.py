"""The 60 synthetic tiles of the many-tile benchmarks: six latitudes by ten
longitudes around the origin, both hemispheres. Tile t holds
(row * 3601 + col + t * 1009) mod 30011, so every tile differs from every
other at every sample, and an answer can be checked against the sample it
must be."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from tiles import SIDE, pattern_sample, tile_name, write_tile  # noqa: E402,F401

CELLS = [(lat, lon) for lat in range(-3, 3) for lon in range(-5, 5)]


def sample(tile, rows, cols):
    """The sample tile number `tile` holds at (rows, cols)."""
    return pattern_sample(rows, cols, tile)


def write_tiles(directory):
    os.makedirs(directory, exist_ok=True)
    for t, (lat, lon) in enumerate(CELLS):
        write_tile(os.path.join(directory, tile_name(lat, lon)), t)
