"""varnquery-batch's memory stays bounded with many threads and more tiles
than its budget holds: the budget, one tile per thread that is reading it
(held past the budget only while it is read), and a fixed amount per thread.
"""

import os
import re
import subprocess

import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from tiles import SIDE as TILE_SIDE, TILE_BYTES, pattern_sample, write_tile, tile_name  # noqa: E402

TILE_MIB = TILE_BYTES / 2**20
CELLS = [(lat, lon) for lat in range(-3, 3) for lon in range(-5, 5)]  # 60 tiles
# What a thread holds besides a tile: its input chunks and answers (a few
# 256 KiB buffers), its lookup tables and stack.
PER_THREAD_MIB = 4
BASE_MIB = 16
GNU_TIME = "/usr/bin/time"


@pytest.fixture(scope="module")
def sixty_tiles(tmp_path_factory):
    """60 tiles, each with samples of its own, and random points over them
    that sit well inside a sample's square, with the sample each gets."""
    directory = tmp_path_factory.mktemp("sixty")
    for t, (lat, lon) in enumerate(CELLS):
        write_tile(directory / tile_name(lat, lon), t)
    rng = np.random.default_rng(8)
    count = 300_000
    t = rng.integers(0, len(CELLS), count)
    rows = rng.integers(1, TILE_SIDE - 1, count)
    cols = rng.integers(1, TILE_SIDE - 1, count)
    offsets = rng.uniform(-0.3, 0.3, (2, count))
    cell = np.array(CELLS)[t]
    lats = cell[:, 0] + 1 - (rows + offsets[0]) / 3600
    lons = cell[:, 1] + (cols + offsets[1]) / 3600
    text = np.char.add(np.char.add(np.char.mod("%.10f", lats), ","), np.char.mod("%.10f", lons))
    points = ("\n".join(text) + "\n").encode()
    values = pattern_sample(rows, cols, t)
    expected = ("\n".join(np.char.add(np.char.add(text, ","), values.astype(str))) + "\n").encode()
    return directory, points, expected


def peak_rss_mib(command, stdin_path, stdout_path):
    """The command's peak resident memory, as GNU time reports it: the
    command's own process, started by time's small one (a process forked from
    this test would count this test's memory from before its exec)."""
    if not os.path.exists(GNU_TIME):
        pytest.skip("needs GNU time (Debian: time)")
    with open(stdin_path, "rb") as stdin, open(stdout_path, "wb") as stdout:
        process = subprocess.run([GNU_TIME, "-f", "peak %M KiB", *command], stdin=stdin, stdout=stdout,
                                 stderr=subprocess.PIPE, timeout=300)
    error = process.stderr.decode()
    assert process.returncode == 0, error
    peak = re.search(r"^peak ([0-9]+) KiB$", error, re.MULTILINE)
    assert peak, error
    return int(peak.group(1)) / 1024, error


@pytest.mark.parametrize("threads, budget_mib", [(8, 1024), (8, 128), (2, 128)])
def test_memory_bound_with_more_tiles_than_the_budget(sixty_tiles, tmp_path, threads, budget_mib):
    if os.environ.get("VARNQUERY_SANITIZED"):
        pytest.skip("the sanitizers' shadow memory is not the tool's")
    directory, points, expected = sixty_tiles
    (tmp_path / "points.csv").write_bytes(points)
    command = [os.environ["VARNQUERY_BATCH"], "--threads", str(threads), "--memory", str(budget_mib),
               "--statistics", str(directory)]
    peak, statistics = peak_rss_mib(command, tmp_path / "points.csv", tmp_path / "answers.csv")
    assert (tmp_path / "answers.csv").read_bytes() == expected
    bound = budget_mib + threads * (TILE_MIB + PER_THREAD_MIB) + BASE_MIB
    assert peak <= bound, f"peak {peak:.0f} MiB, bound {bound:.0f} MiB; {statistics}"
    # All 60 tiles kept would be past the bound: the budget is what bounds it.
    assert len(CELLS) * TILE_MIB > bound
