"""varnquery-fetch end to end, against a mirror on 127.0.0.1 that the tests
start themselves and make misbehave."""

import gzip
import os
import pathlib
import pty
import re
import resource
import signal
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent.parent / "support"))
from hidden_geotiff import without_libgeotiff  # noqa: E402

from conftest import (
    cell_name,
    fetch_environment,
    copernicus_name,
    elevation,
    geotiff,
    hgt_gz,
    served,
    skadi,
)


def listed(result):
    """The tiles a --list run names, without the sizes and the total."""
    assert result.returncode in (0, 1), result.stderr
    lines = result.stdout.splitlines()
    assert lines[-1].startswith("Total: ")
    return [line.split(" ")[0] for line in lines[:-1]]


def skadi_paths(*cells):
    return [f"{cell_name(lat, lon)[:3]}/{cell_name(lat, lon)}.hgt.gz" for lat, lon in cells]


# Which tiles: (name, arguments after DIR, the cells needed, south to north).
WHICH_TILES = [
    ("box in one cell", ["--bbox", "45.2,7.2,45.8,7.8"], [(45, 7)]),
    ("box on whole degrees", ["--bbox", "45,7,46,8"], [(45, 7)]),
    ("box of four cells", ["--bbox", "45.5,7.5,46.5,8.5"], [(45, 7), (45, 8), (46, 7), (46, 8)]),
    ("box across 180, WEST > EAST", ["--bbox", "-0.5,179.5,0.5,-179.5"],
     [(-1, -180), (-1, 179), (0, -180), (0, 179)]),
    ("box ending at 180", ["--bbox", "10,179.5,10.5,180"], [(10, 179)]),
    ("box from -180", ["--bbox", "10,-180,10.5,-179.5"], [(10, -180)]),
    ("box at the north pole", ["--bbox", "89.5,0,90,0.5"], [(89, 0)]),
    ("box at the south pole", ["--bbox", "-90,0,-89.5,0.5"], [(-90, 0)]),
    ("only latitude 90", ["--bbox", "90,0,90,0.5"], []),
    ("only longitude 180", ["--bbox", "10,180,10.5,180"], []),
    ("box in a cell, bilinear", ["--bbox", "45.5,7.5,45.9,7.9", "--interpolation", "bilinear"],
     [(45, 7)]),
    ("box to cell edges, bilinear: shared edges", ["--bbox", "45.5,7.5,46,8",
                                                   "--interpolation", "bilinear"], [(45, 7)]),
    ("box to cell edges, cubic reaches past them", ["--bbox", "45.5,7.5,46,8",
                                                    "--interpolation", "cubic"],
     [(45, 7), (45, 8), (46, 7), (46, 8)]),
    ("box from cell edges, cubic reaches past them", ["--bbox", "45,7,45.5,7.5",
                                                      "--interpolation", "cubic"],
     [(44, 6), (44, 7), (45, 6), (45, 7)]),
    ("box far from edges, cubic", ["--bbox", "45.1,7.1,45.9,7.9", "--interpolation", "cubic"],
     [(45, 7)]),
    ("cubic across 180", ["--bbox", "10.5,179.5,10.6,180", "--interpolation", "cubic"],
     [(10, -180), (10, 179)]),
    ("cubic at the north pole: no cell past it", ["--bbox", "89.5,0.5,90,0.6",
                                                  "--interpolation", "cubic"], [(89, 0)]),
    ("cubic at the south pole: no cell past it", ["--bbox", "-90,0.5,-89.5,0.6",
                                                  "--interpolation", "cubic"], [(-90, 0)]),
    ("two boxes", ["--bbox", "45.2,7.2,45.3,7.3", "--bbox", "-33.5,18.5,-33.4,18.6"],
     [(-34, 18), (45, 7)]),
]


@pytest.mark.parametrize("name,arguments,cells", WHICH_TILES, ids=[c[0] for c in WHICH_TILES])
def test_which_tiles_for_boxes(fetch, mirror, tmp_path, name, arguments, cells):
    result = fetch("--list", tmp_path, *arguments, "--url", f"{mirror.url}/any/{{name}}")
    assert result.returncode == 0, result.stderr
    assert listed(result) == skadi_paths(*cells)
    assert not mirror.requests(method="GET")  # --list only asks for sizes
    assert sorted(os.listdir(tmp_path)) == ["mirror"]  # and writes nothing


def test_url_placeholders(fetch, mirror, tmp_path):
    url = f"{mirror.url}/any/{{lat_int}}/{{lon_int}}/{{lat}}/{{lon}}/{{name}}"
    result = fetch("--list", tmp_path, "--bbox", "-33.5,-18.5,-33.4,-18.4", "--bbox",
                   "5.5,7.5,5.6,7.6", "--url", url)
    assert result.returncode == 0, result.stderr
    assert sorted(path for _, path, _ in mirror.requests(method="HEAD")) == [
        "/any/-34/-19/S34/W019/S34W019", "/any/5/7/N05/E007/N05E007"]


def test_a_box_around_the_world(fetch, mirror, tmp_path):
    result = fetch("--list", tmp_path / "not yet", "--bbox", "0,-180,0.5,180", "--url",
                   f"{mirror.url}/any/{{name}}", "--jobs", "16")
    assert listed(result) == skadi_paths(*[(0, lon) for lon in range(-180, 180)])
    assert result.stdout.splitlines()[-1] == f"Total: 360 tiles, {360 * 123456} bytes."
    assert not (tmp_path / "not yet").exists()


# (name, track points as (lat, lon), --interpolation, cells).
TRACK_CASES = [
    ("points on cell edges", [(46, 7.5), (45.5, 8), (-0.0, 0)], "nearest",
     [(0, 0), (45, 8), (46, 7)]),
    ("just below an edge: nearest stays", [(45.99999, 7.5)], "nearest", [(45, 7)]),
    ("just below an edge: cubic reaches over", [(45.99999, 7.5)], "cubic", [(45, 7), (46, 7)]),
    ("on an edge sample: cubic needs only it", [(46, 7.5)], "cubic", [(46, 7)]),
    ("near a corner: cubic takes all four", [(45.99999, 7.99999)], "cubic",
     [(45, 7), (45, 8), (46, 7), (46, 8)]),
    ("near 180: cubic wraps", [(10.5, 179.99999)], "cubic", [(10, -180), (10, 179)]),
    ("the poles and 180 as the readers take them", [(-90, -180), (90, 0), (0, 180)], "nearest",
     [(-90, -180)]),
]


def gpx(points):
    kinds = ["trkpt", "rtept", "wpt"]
    body = "".join(f'<{kinds[i % 3]} lat="{lat}" lon="{lon}"><ele>1</ele></{kinds[i % 3]}>\n'
                   for i, (lat, lon) in enumerate(points))
    return ('<?xml version="1.0"?>\n<gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1">'
            f"<trk><trkseg>\n{body}</trkseg></trk></gpx>\n")


@pytest.mark.parametrize("name,points,interpolation,cells", TRACK_CASES,
                         ids=[c[0] for c in TRACK_CASES])
def test_which_tiles_for_tracks_and_points(fetch, mirror, tmp_path, name, points, interpolation,
                                           cells):
    track = tmp_path / "track.gpx"
    track.write_text(gpx(points))
    listing = tmp_path / "points.txt"
    listing.write_text("".join(f"{lat} {lon}\n" for lat, lon in points))
    url = f"{mirror.url}/any/{{name}}"
    for what in (["--gpx", track], ["--points", listing]):
        result = fetch("--list", tmp_path, *what, "--interpolation", interpolation, "--url", url)
        assert result.returncode == 0, result.stderr
        assert listed(result) == skadi_paths(*cells), what


def test_points_file_with_a_header_and_bad_lines(fetch, mirror, tmp_path):
    points = tmp_path / "points.csv"
    points.write_bytes(b"\xef\xbb\xbflat,lon,name\r\n45.5,7.5,Turin\r\n# a comment\r\n\r\n"
                       b"not a point\r\n-33.9;18,4;Cape Town\r\n91,0,nowhere\r\n")
    result = fetch("--list", tmp_path, "--points", points, "--url", f"{mirror.url}/any/{{name}}")
    assert result.returncode == 1
    assert f"Error: {points} line 5 is not a point." in result.stderr
    assert result.stderr.count("Error:") == 1
    assert listed(result) == skadi_paths((-34, 18), (45, 7))

    # A byte order mark is no part of a first line that is a point.
    points.write_bytes(b"\xef\xbb\xbf10.5,10.5\n")
    result = fetch("--list", tmp_path, "--points", points, "--url", f"{mirror.url}/any/{{name}}")
    assert result.returncode == 0, result.stderr
    assert listed(result) == skadi_paths((10, 10))


def test_gpx_entities_are_never_expanded(fetch, mirror, tmp_path):
    track = tmp_path / "laughs.gpx"
    track.write_text('<?xml version="1.0"?>\n<!DOCTYPE gpx [<!ENTITY a "45.5">\n'
                     '<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]>\n'
                     '<gpx><wpt lat="10.5" lon="10.5"/><wpt lat="&a;" lon="7.5"/></gpx>\n')
    result = fetch("--list", tmp_path, "--gpx", track, "--url", f"{mirror.url}/any/{{name}}")
    assert result.returncode == 1
    assert f"Error: {track} line 2: it declares entities, which are not read." in result.stderr
    assert listed(result) == []


def test_gpx_that_is_not_xml_names_its_line(fetch, mirror, tmp_path):
    track = tmp_path / "broken.gpx"
    track.write_text('<gpx>\n<wpt lat="10.5" lon="10.5"/>\n<wpt lat="x" lon="1"/>\n<wpt\n')
    result = fetch("--list", tmp_path, "--gpx", track, "--url", f"{mirror.url}/any/{{name}}")
    assert result.returncode == 1
    assert f"Error: {track} line 3: a wpt without a numeric lat and lon." in result.stderr
    assert f"Error: {track} line 4: unclosed token." in result.stderr
    assert listed(result) == skadi_paths((10, 10))


USAGE_ERRORS = [
    ("no directory", [], "Error: No directory given."),
    ("nothing to fetch", ["DIR"], "Error: Nothing to fetch for: give --bbox, --points or --gpx."),
    ("three numbers", ["DIR", "--bbox", "1,2,3"],
     "Error: --bbox 1,2,3: it needs four numbers, SOUTH,WEST,NORTH,EAST."),
    ("five numbers", ["DIR", "--bbox", "1,2,3,4,5"], "Error: --bbox 1,2,3,4,5: '4,5' is not a number."),
    ("south of north", ["DIR", "--bbox", "46,7,45,8"], "Error: --bbox 46,7,45,8: SOUTH is north of NORTH."),
    ("latitude past 90", ["DIR", "--bbox", "45,7,90.5,8"],
     "Error: --bbox 45,7,90.5,8: latitudes go from -90 to 90."),
    ("bad dataset", ["DIR", "--bbox", "1,2,3,4", "--dataset", "srtm3"],
     "Error: --dataset is srtm1, glo30 or glo90, not 'srtm3'."),
    ("unknown placeholder", ["DIR", "--bbox", "1,2,3,4", "--url", "http://h/{tile}"],
     "Error: --url http://h/{tile}: {tile} is not a placeholder."),
    ("not http", ["DIR", "--bbox", "1,2,3,4", "--url", "file:///etc/{name}"],
     "Error: --url file:///etc/{name}: it must start with http:// or https://."),
    ("jobs 0", ["DIR", "--bbox", "1,2,3,4", "--jobs", "0"],
     "Error: --jobs needs a number from 1 to 64, not '0'."),
    ("unknown option", ["DIR", "--bbox", "1,2,3,4", "--fast"], "Error: Unknown option --fast."),
    ("missing points file", ["DIR", "--points", "/nonexistent/points.csv"],
     "Error: Cannot read /nonexistent/points.csv: No such file or directory."),
    ("directory in a missing one", ["DIR/below", "--bbox", "1,2,3,4"],
     "Error: Cannot make the directory DIR/below: No such file or directory."),
]


@pytest.mark.parametrize("name,arguments,message", USAGE_ERRORS, ids=[c[0] for c in USAGE_ERRORS])
def test_usage_errors(fetch, tmp_path, name, arguments, message):
    directory = str(tmp_path / "d")
    result = fetch(*[a.replace("DIR", directory) for a in arguments])
    assert result.returncode == 2
    assert result.stderr.startswith(message.replace("DIR", directory) + "\nUsage: varnquery-fetch ")
    assert result.stdout == ""
    assert not (tmp_path / "d").exists()


def test_fetched_tiles_answer_in_varnquery_batch(fetch, mirror, tmp_path):
    for cell in [(45, 7), (45, 8)]:
        served(mirror.root, f"skadi/{cell_name(*cell)[:3]}/{cell_name(*cell)}.hgt.gz", hgt_gz(*cell))
    tiles = tmp_path / "tiles"
    result = fetch(tiles, "--bbox", "45.5,7.5,45.6,8.5", "--url", skadi(mirror))
    assert result.returncode == 0, result.stderr
    assert "Fetched N45/N45E007.hgt.gz (" in result.stderr
    assert result.stderr.splitlines()[-1].startswith("Fetched 2 tiles (")
    assert result.stderr.splitlines()[-1].endswith(
        "0 already present, 0 not in the dataset, 0 failed.")
    assert sorted(p.name for p in (tiles / "N45").iterdir()) == ["N45E007.hgt.gz",
                                                                 "N45E008.hgt.gz"]
    points = [(45.5, 7.25), (45.75, 7.5), (45.25, 8.75), (45.0 + 1 / 3600, 8.0 + 2 / 3600)]
    batch = subprocess.run([os.environ["VARNQUERY_BATCH"], tiles], capture_output=True, text=True,
                           input="".join(f"{lat!r},{lon!r}\n" for lat, lon in points), timeout=60)
    assert batch.returncode == 0, batch.stderr
    assert [line.split(",")[-1] for line in batch.stdout.splitlines()] == [
        str(elevation(lat, lon)) for lat, lon in points]

    # A second run fetches nothing.
    gets = len(mirror.requests())
    again = fetch(tiles, "--bbox", "45.5,7.5,45.6,8.5", "--url", skadi(mirror))
    assert again.returncode == 0, again.stderr
    assert len(mirror.requests()) == gets
    assert again.stderr == ("Fetched 0 tiles (0.0 MB), 2 already present, 0 not in the dataset, "
                            "0 failed.\n")


def test_one_connection_is_kept_alive_for_every_tile(fetch, mirror, tmp_path):
    for lon in (7, 8, 9):
        served(mirror.root, f"skadi/N45/N45E00{lon}.hgt.gz", hgt_gz(45, lon))
    result = fetch(tmp_path / "tiles", "--bbox", "45.5,7.5,45.6,9.5", "--url", skadi(mirror),
                   "--jobs", "1")
    assert result.returncode == 0, result.stderr
    assert len(mirror.requests()) == 3
    assert len(set(mirror.ports)) == 1


def test_the_proxy_of_the_environment_is_used(fetch, mirror, tmp_path):
    served(mirror.root, "skadi/N45/N45E007.hgt.gz", hgt_gz(45, 7))
    # The host is never looked up: only the proxy, on 127.0.0.1, is asked.
    url = "http://tiles.invalid/skadi/{lat}/{name}.hgt.gz"
    result = fetch(tmp_path / "tiles", "--bbox", "45.5,7.5,45.6,7.6", "--url", url,
                   env={**fetch_environment(), "http_proxy": mirror.url})
    assert result.returncode == 0, result.stderr
    assert [path for _, path, _ in mirror.requests()] == [
        "http://tiles.invalid/skadi/N45/N45E007.hgt.gz"]
    assert (tmp_path / "tiles" / "N45" / "N45E007.hgt.gz").read_bytes() == hgt_gz(45, 7)


def test_a_tile_in_any_form_the_readers_take_is_left_alone(fetch, mirror, tmp_path):
    tiles = tmp_path / "tiles"
    tiles.mkdir()
    url = f"{mirror.url}/any/{{name}}"
    for form in ["N45E007.hgt", "N45E007.hgt.gz", "N45/N45E007.hgt.gz", "N45E007.hgt.zip",
                 "N45E007.SRTMGL1.hgt.zip"]:
        path = tiles / form
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(b"")
        result = fetch("--list", tiles, "--bbox", "45.5,7.5,45.6,7.6", "--url", url)
        assert listed(result) == [], form
        path.unlink()
    result = fetch("--list", tiles, "--bbox", "45.5,7.5,45.6,7.6", "--url", url)
    assert listed(result) == ["N45/N45E007.hgt.gz"]


def test_missing_cells_are_remembered_until_refresh(fetch, mirror, tmp_path):
    tiles = tmp_path / "tiles"
    served(mirror.root, "skadi/N45/N45E007.hgt.gz", hgt_gz(45, 7))
    mirror.plan("/skadi/N45/N45E008.hgt.gz", "403")  # as S3 answers for a missing object
    # N45E009 is simply not on the mirror: 404.
    box = ["--bbox", "45.5,7.5,45.6,9.5"]
    result = fetch(tiles, *box, "--url", skadi(mirror))
    assert result.returncode == 0, result.stderr
    assert "Not in the dataset: N45E008." in result.stderr
    assert result.stderr.splitlines()[-1] == (
        f"Fetched 1 tile ({os.path.getsize(tiles / 'N45/N45E007.hgt.gz') / 1e6:.1f} MB), "
        "0 already present, 2 not in the dataset (N45E008, N45E009), 0 failed.")
    assert (tiles / ".varnquery-fetch-absent").read_text().splitlines()[1:] == [
        "srtm1 N45E008", "srtm1 N45E009"]
    assert not (tiles / "N45" / "N45E008.hgt.gz.part").exists()

    asked = len(mirror.requests())
    again = fetch(tiles, *box, "--url", skadi(mirror))
    assert again.returncode == 0
    assert len(mirror.requests()) == asked
    assert again.stderr.splitlines()[-1].endswith(
        "1 already present, 2 not in the dataset (N45E008, N45E009), 0 failed.")

    served(mirror.root, "skadi/N45/N45E008.hgt.gz", hgt_gz(45, 8))
    refreshed = fetch(tiles, *box, "--url", skadi(mirror), "--refresh")
    assert refreshed.returncode == 0, refreshed.stderr
    assert len(mirror.requests("/skadi/N45/N45E007.hgt.gz")) == 2
    assert len(mirror.requests("/skadi/N45/N45E009.hgt.gz")) == 2
    assert (tiles / "N45" / "N45E008.hgt.gz").read_bytes() == hgt_gz(45, 8)
    assert (tiles / ".varnquery-fetch-absent").read_text().splitlines()[1:] == ["srtm1 N45E009"]


def test_many_missing_cells_make_one_short_summary(fetch, mirror, tmp_path):
    result = fetch(tmp_path / "tiles", "--bbox", "0,-150,0.5,-138", "--url", skadi(mirror))
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines()[-1] == (
        "Fetched 0 tiles (0.0 MB), 0 already present, 12 not in the dataset (N00W139, N00W140, "
        "N00W141, N00W142, N00W143, N00W144, N00W145, N00W146, N00W147, N00W148 and 2 more), "
        "0 failed.")
    assert len((tmp_path / "tiles" / ".varnquery-fetch-absent").read_text().splitlines()) == 13
    assert sorted(os.listdir(tmp_path / "tiles")) == [".varnquery-fetch-absent"]


def test_an_index_that_cannot_be_written_is_an_error(fetch, mirror, tmp_path):
    tiles = tmp_path / "tiles"
    (tiles / ".varnquery-fetch-absent").mkdir(parents=True)  # in the way of the rename
    result = fetch(tiles, "--bbox", "0.5,-140.5,0.6,-140.4", "--url", skadi(mirror))
    assert result.returncode == 1
    assert (f"Error: Cannot write the index of absent cells {tiles}/.varnquery-fetch-absent: "
            "Is a directory.") in result.stderr
    assert sorted(os.listdir(tiles)) == [".varnquery-fetch-absent"]


def not_gzip():
    return b"<html>Service Unavailable</html>\n" * 100


def small_gzip():
    return gzip.compress(b"\0" * 1000)


def oversize_gzip():
    return gzip.compress(b"\0" * (3601 * 3601 * 2 + 2))


def two_members():
    return hgt_gz(45, 7) + gzip.compress(b"\0")


# (name, the plan for the tile's path, what is served there, the exit status,
#  a line of standard error, the Range headers of its GETs).
MISBEHAVIOURS = [
    ("500 then 200", ["500"], None, 0, "Warning: N45E007: HTTP 500; trying again in 0.5 s.",
     [None, None]),
    ("short body then Range answered", ["short"], None, 0,
     "Warning: N45E007: transfer closed with ", [None, "bytes=HALF-"]),
    ("short body then Range refused", ["short", "norange"], None, 0,
     "Warning: N45E007: transfer closed with ", [None, "bytes=HALF-"]),
    ("slow body", ["slow"], None, 0, "Fetched N45/N45E007.hgt.gz", [None]),
    ("body that stops", ["stop"], None, 0, "Warning: N45E007: Operation too slow.",
     [None, "bytes=HALF-"]),
    ("404", ["404"], None, 0, "Not in the dataset: N45E007.", [None]),
    ("redirect", ["moved"], None, 0, "Fetched N45/N45E007.hgt.gz", [None]),
    ("500 four times", ["500"] * 4, None, 1,
     "Error: N45E007 failed: HTTP 500, after 4 tries.", [None] * 4),
    ("not gzip", [], not_gzip, 1,
     "Error: N45E007 failed: the file came, but it is not a whole gzip file.", [None]),
    ("gzip of the wrong size", [], small_gzip, 1,
     "Error: N45E007 failed: the file came, but it inflates to 1000 bytes, not 25934402 or 2884802.",
     [None]),
    ("gzip past the tile's size", [], oversize_gzip, 1,
     "Error: N45E007 failed: the file came, but it inflates to more than 25934402 bytes.", [None]),
    ("two gzip members", [], two_members, 1,
     "Error: N45E007 failed: the file came, but it holds more than one gzip member.", [None]),
]


@pytest.mark.parametrize("name,plan,content,status,message,ranges", MISBEHAVIOURS,
                         ids=[c[0] for c in MISBEHAVIOURS])
def test_a_mirror_that_misbehaves(fetch, mirror, tmp_path, name, plan, content, status, message,
                                  ranges):
    data = content() if content else hgt_gz(45, 7)
    path = "/skadi/N45/N45E007.hgt.gz"
    if plan != ["404"]:
        served(mirror.root, path, data)
    mirror.plan(path, *plan)
    tiles = tmp_path / "tiles"
    result = fetch(tiles, "--bbox", "45.5,7.5,45.6,7.6", "--url", skadi(mirror),
                   "--stall-timeout", "1")
    assert result.returncode == status, result.stderr
    assert message in result.stderr
    half = len(data) // 2
    assert [r for _, _, r in mirror.requests(path)] == [
        r and r.replace("HALF", str(half)) for r in ranges]
    tile = tiles / "N45" / "N45E007.hgt.gz"
    if status == 0 and plan != ["404"]:
        assert tile.read_bytes() == data
    else:
        assert not tile.exists()
    # Nothing is left half-written, and no empty folder either.
    assert list(tiles.rglob("*.part")) == []
    assert (tiles / "N45").exists() == tile.exists()


# (name, what an earlier run left in the temporary file, the Range headers asked).
LEFT_BEHIND = [
    ("the start of the same file", lambda data: data[:1000], ["bytes=1000-"]),
    ("more than the whole file: 416, then from the start", lambda data: data + b"x" * 10,
     [f"bytes={len(hgt_gz(45, 7)) + 10}-", None]),
    ("the start of another file: fails its check, then from the start",
     lambda data: hgt_gz(45, 8)[:1000], ["bytes=1000-", None]),
]


@pytest.mark.parametrize("name,left,ranges", LEFT_BEHIND, ids=[c[0] for c in LEFT_BEHIND])
def test_a_temporary_file_left_by_an_earlier_run(fetch, mirror, tmp_path, name, left, ranges):
    data = hgt_gz(45, 7)
    served(mirror.root, "skadi/N45/N45E007.hgt.gz", data)
    part = tmp_path / "tiles" / "N45" / "N45E007.hgt.gz.part"
    part.parent.mkdir(parents=True)
    part.write_bytes(left(data))
    result = fetch(tmp_path / "tiles", "--bbox", "45.5,7.5,45.6,7.6", "--url", skadi(mirror))
    assert result.returncode == 0, result.stderr
    assert [r for _, _, r in mirror.requests("/skadi/N45/N45E007.hgt.gz")] == ranges
    assert (tmp_path / "tiles" / "N45" / "N45E007.hgt.gz").read_bytes() == data
    assert not part.exists()


def test_a_three_arc_second_tile_passes_its_check(fetch, mirror, tmp_path):
    data = gzip.compress(b"\x00\x07" * (1201 * 1201))
    served(mirror.root, "skadi/N45/N45E007.hgt.gz", data)
    result = fetch(tmp_path / "tiles", "--bbox", "45.5,7.5,45.6,7.6", "--url", skadi(mirror))
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "tiles" / "N45" / "N45E007.hgt.gz").read_bytes() == data


def wait_for(condition, seconds=20):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


def test_killed_mid_transfer_leaves_no_tile_and_resumes(fetch, mirror, tmp_path):
    data = hgt_gz(45, 7)
    path = "/skadi/N45/N45E007.hgt.gz"
    served(mirror.root, path, data)
    mirror.plan(path, "stop")
    tiles = tmp_path / "tiles"
    part = tiles / "N45" / "N45E007.hgt.gz.part"
    process = subprocess.Popen([fetch.program, tiles, "--bbox", "45.5,7.5,45.6,7.6", "--url",
                                skadi(mirror)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: part.exists() and part.stat().st_size == len(data) // 2)
    finally:
        process.send_signal(signal.SIGKILL)
        process.wait(timeout=20)
    assert not (tiles / "N45" / "N45E007.hgt.gz").exists()

    result = fetch(tiles, "--bbox", "45.5,7.5,45.6,7.6", "--url", skadi(mirror))
    assert result.returncode == 0, result.stderr
    assert mirror.requests(path)[-1][2] == f"bytes={len(data) // 2}-"
    assert (tiles / "N45" / "N45E007.hgt.gz").read_bytes() == data
    assert not part.exists()


def test_a_file_size_limit_mid_write_leaves_no_tile(fetch, mirror, tmp_path):
    data = hgt_gz(45, 7)
    assert len(data) > 200_000
    served(mirror.root, "/skadi/N45/N45E007.hgt.gz", data)
    tiles = tmp_path / "tiles"
    tiles.mkdir()

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))

    result = fetch(tiles, "--bbox", "45.5,7.5,45.6,7.6", "--url", skadi(mirror), preexec_fn=limit)
    assert result.returncode == 1
    assert "Error: N45E007 failed: cannot write: File too large." in result.stderr
    assert list(tiles.rglob("*.gz*")) == []


def test_progress_line_only_on_a_terminal(fetch, mirror, tmp_path):
    for cell in [(45, 7), (45, 8)]:
        served(mirror.root, f"skadi/N45/{cell_name(*cell)}.hgt.gz", hgt_gz(*cell))
    arguments = ["--bbox", "45.5,7.5,45.6,8.5", "--url", skadi(mirror)]
    plain = fetch(tmp_path / "plain", *arguments)
    assert "\r" not in plain.stderr
    assert "Fetched N45/N45E008.hgt.gz" in plain.stderr

    mirror.plan("/skadi/N45/N45E007.hgt.gz", "slow")  # 2.5 s of drawing
    leader, follower = pty.openpty()
    started = time.monotonic()
    process = subprocess.Popen([fetch.program, tmp_path / "terminal", *arguments],
                               stdout=subprocess.DEVNULL, stderr=follower)
    os.close(follower)
    written = b""
    while True:
        try:
            piece = os.read(leader, 4096)
        except OSError:  # the terminal closed with the process
            break
        if not piece:
            break
        written += piece
    assert process.wait(timeout=60) == 0
    seconds = time.monotonic() - started
    os.close(leader)
    text = written.decode()
    # Drawn again at most five times a second.
    assert 2 <= text.count("\r\033[K") <= 5 * seconds + 2
    assert "\r\033[K2/2 tiles, " in text
    assert " MB/s, " in text
    assert "Fetched N45/N45E008.hgt.gz" not in text
    assert "Fetched 2 tiles (" in text


def test_quiet_says_only_what_failed(fetch, mirror, tmp_path):
    served(mirror.root, "skadi/N45/N45E007.hgt.gz", not_gzip())
    result = fetch(tmp_path / "tiles", "--bbox", "45.5,7.5,45.6,8.5", "--url", skadi(mirror),
                   "--quiet")
    assert result.returncode == 1
    assert result.stderr == ("Error: N45E007 failed: the file came, but it is not a whole gzip "
                             "file.\n")


# GeoTIFF tiles, in the Copernicus buckets' layout.
def copernicus(mirror, dataset="glo30"):
    name = "Copernicus_DSM_COG_" + ("10" if dataset == "glo30" else "30") + "_{lat}_00_{lon}_00_DEM"
    return f"{mirror.url}/{dataset}/{name}/{name}.tif"


def test_copernicus_tiles_in_their_layout(fetch, mirror, tmp_path):
    for dataset in ["glo30", "glo90"]:
        name = copernicus_name(45, 7, dataset)
        source = mirror.root / dataset / name / f"{name}.tif"
        source.parent.mkdir(parents=True)
        geotiff(source, 7.0, 46.0)
        tiles = tmp_path / dataset
        result = fetch(tiles, "--dataset", dataset, "--bbox", "45.5,7.5,45.6,7.6", "--url",
                       copernicus(mirror, dataset))
        assert result.returncode == 0, result.stderr
        assert (tiles / name / f"{name}.tif").read_bytes() == source.read_bytes()
        again = fetch("--list", tiles, "--dataset", dataset, "--bbox", "45.5,7.5,45.6,7.6",
                      "--url", copernicus(mirror, dataset))
        assert listed(again) == []


# (name, how the served file is made from the path it goes to, the reason given):
# the store's own GeoTIFF reader's reasons.
BAD_GEOTIFFS = [
    ("another cell", lambda path: geotiff(path, 8.0, 46.0),
     "it is not a usable tile: its grid covers latitudes 45.001389 to 46.001389 and longitudes "
     "7.998611 to 8.998611, not the cell N45E007 of its name"),
    ("three bands", lambda path: geotiff(path, 7.0, 46.0, bands=3),
     "it is not a usable tile: 3 bands; a DEM tile has one"),
    ("truncated", lambda path: (geotiff(path, 7.0, 46.0),
                                path.write_bytes(path.read_bytes()[: path.stat().st_size - 5000])),
     "it is not a usable tile: block 0 lies past the end of the file"),
    ("not a TIFF", lambda path: path.write_bytes(b"<html>no</html>\n"),
     "it is not a usable tile: not a TIFF file"),
]


@pytest.mark.parametrize("name,make,reason", BAD_GEOTIFFS, ids=[c[0] for c in BAD_GEOTIFFS])
def test_a_geotiff_that_fails_its_check(fetch, mirror, tmp_path, name, make, reason):
    cell = copernicus_name(45, 7)
    source = mirror.root / "glo30" / cell / f"{cell}.tif"
    source.parent.mkdir(parents=True)
    make(source)
    tiles = tmp_path / "tiles"
    result = fetch(tiles, "--dataset", "glo30", "--bbox", "45.5,7.5,45.6,7.6", "--url",
                   copernicus(mirror))
    assert result.returncode == 1
    assert f"Error: N45E007 failed: the file came, but {reason}" in result.stderr
    assert list(tiles.rglob("*.tif*")) == []


def test_no_geotiff_is_fetched_where_none_can_be_checked(fetch, mirror, tmp_path):
    # libgeotiff is opened for the first check: where it cannot be, every
    # tile would come only to be thrown away as unusable.
    cell = copernicus_name(45, 7)
    source = mirror.root / "glo30" / cell / f"{cell}.tif"
    source.parent.mkdir(parents=True)
    geotiff(source, 7.0, 46.0)
    tiles = tmp_path / "tiles"
    result = subprocess.run(
        without_libgeotiff([fetch.program, tiles, "--dataset", "glo30", "--bbox",
                            "45.5,7.5,45.6,7.6", "--url", copernicus(mirror)]),
        capture_output=True, text=True, timeout=60, env=fetch_environment())
    assert result.returncode == 1, result.stderr
    assert re.fullmatch(r"Error: glo30 tiles cannot be checked, so none is fetched: libgeotiff "
                        r"cannot be loaded \(\S*libgeotiff\S*: [^\n]+\)\.\n", result.stderr)
    assert mirror.requests() == []
    assert list(tiles.rglob("*.tif*")) == []
