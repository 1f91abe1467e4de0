"""/datasets: each dataset's kind, spacing, vertical datum and tile count, as
the library describes its directory, over synthetic 1" and 3" HGT datasets
and Copernicus-named GeoTIFF ones; told again after SIGHUP and after the
recheck interval, so that tiles added while the server runs are counted."""

import gzip
import json
import os
import signal
import sys

import numpy as np
import pytest

from servers import running, wait_until, write_tile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tiff"))

THREE_SIDE = 1201


def three_arc_second_samples(tile):
    index = np.arange(THREE_SIDE * THREE_SIDE, dtype=np.int64)
    return ((index + tile * 1009) % 30011).astype(">i2")


def write_three_arc_second_tile(path, tile=0):
    three_arc_second_samples(tile).tofile(path)


def dataset_list(server):
    status, _, body = server.request("GET", "/datasets")
    assert status == 200, body
    answer = json.loads(body)
    assert answer["status"] == "OK"
    return answer["results"]


def described(name, kind, kind_name, spacing, datum, tiles):
    return {"name": name, "kind": kind, "kind_name": kind_name, "spacing_arcsec": spacing,
            "vertical_datum": datum, "tiles": tiles}


def srtm(name, spacing, tiles):
    return described(name, "hgt", "SRTM HGT", spacing, "EGM96", tiles)


def test_hgt_datasets_of_each_spacing(tmp_path, tiles):
    one, three, mixed, gzipped, empty = (tmp_path / n for n in ("one", "three", "mixed", "gz", "e"))
    for directory in (one, three, mixed, gzipped, empty):
        directory.mkdir()
    write_tile(one / "N00E000.hgt", 1)
    write_tile(one / "N01E000.hgt", 2)
    write_three_arc_second_tile(three / "N00E000.hgt", 3)
    # Either tile first in the listing: the spacing is every tile's, not the first's.
    write_three_arc_second_tile(mixed / "N00E000.hgt", 4)
    write_tile(mixed / "N01E000.hgt", 5)
    # Told by the gzip trailer, without inflating; the broken archive beside it tells none.
    packed = gzip.compress(three_arc_second_samples(6).tobytes(), compresslevel=1)
    (gzipped / "N00E000.hgt.gz").write_bytes(packed)
    (gzipped / "N01E000.hgt.gz").write_bytes(b"\x1f\x8b not a tile")
    datasets = [("one", one), ("three", three), ("mixed", mixed), ("gz", gzipped), ("e", empty)]
    with running([f"{name}={directory}" for name, directory in datasets]) as server:
        assert dataset_list(server) == [
            srtm("one", 1.0, 2), srtm("three", 3.0, 1), srtm("mixed", None, 2),
            srtm("gz", 3.0, 2), srtm("e", None, 0),
        ]
        # The 3" tile answers on its own grid: the description is of what is read.
        status, _, body = server.request("GET", "/v1/three?locations=0.5,0")
        assert status == 200
        assert json.loads(body)["results"][0]["elevation"] == (600 * 1201 + 3 * 1009) % 30011
        status, _, body = server.request("GET", "/v1/gz?locations=0.5,0")
        assert status == 200
        assert json.loads(body)["results"][0]["elevation"] == (600 * 1201 + 6 * 1009) % 30011


@pytest.fixture(scope="module")
def geotiffs(tiles):
    """gdal to write the files, and a server that reads them (not the build without libtiff)."""
    pytest.importorskip("osgeo.gdal")
    import geotiffs as made

    return made


def server_reads_geotiff(directory):
    try:
        with running([f"probe={directory}"]):
            return True
    except RuntimeError as failure:
        if "which this build does not read" in str(failure):
            return False
        raise


def test_copernicus_and_geotiff_datasets(tmp_path, geotiffs):
    glo30, glo90, plain, uneven = (tmp_path / n for n in ("glo30", "glo90", "plain", "uneven"))
    for directory in (glo30, glo90, plain, uneven):
        directory.mkdir()
    # Near the pole Copernicus tiles are narrow, so these stay small.
    geotiffs.write_copernicus(glo30, 85, 7, tile=1)
    geotiffs.write_copernicus(glo30, 86, 7, tile=2, folder=True)
    geotiffs.write_copernicus(glo90, 85, 7, arcsec=3, tile=3)
    if not server_reads_geotiff(glo30):
        pytest.skip("this build does not read GeoTIFF tiles")
    # Plain GeoTIFF tiles of 5" (720 x 720 pixel areas over the cell), and a
    # dataset whose second tile is of 6".
    for directory, second in ((plain, 720), (uneven, 600)):
        for lat, side in ((45, 720), (46, second)):
            geotiffs.write_geotiff(directory / ("N%02dE007.tif" % lat),
                                   geotiffs.pattern(side, side, lat), 7.0, lat + 1.0,
                                   1.0 / side, 1.0 / side)
    arguments = [f"glo30={glo30}", f"glo90={glo90}", f"plain={plain}", f"uneven={uneven}"]
    with running(arguments) as server:
        assert dataset_list(server) == [
            described("glo30", "copernicus_glo30", "Copernicus GLO-30", 1.0, "EGM2008", 2),
            described("glo90", "copernicus_glo90", "Copernicus GLO-90", 3.0, "EGM2008", 1),
            described("plain", "geotiff", "GeoTIFF", 5.0, "", 2),
            described("uneven", "geotiff", "GeoTIFF", None, "", 2),
        ]


def add_tile(directory, name, tile=0):
    """A tile as varnquery-fetch leaves one: written aside, renamed in."""
    aside = directory / (name + ".part")
    write_tile(aside, tile)
    os.replace(aside, directory / name)


def test_tiles_added_while_running_are_counted_after_sighup(tmp_path, tiles):
    directory = tmp_path / "filling"
    directory.mkdir()
    write_tile(directory / "N00E000.hgt", 1)
    with running(["--recheck", "3600", f"d={directory}"]) as server:
        assert dataset_list(server)[0]["tiles"] == 1
        add_tile(directory, "N01E000.hgt", 2)
        server.process.send_signal(signal.SIGHUP)
        assert wait_until(lambda: dataset_list(server)[0]["tiles"] == 2, 10)


def test_tiles_added_while_running_are_counted_after_the_recheck_interval(tmp_path, tiles):
    directory = tmp_path / "filling"
    directory.mkdir()
    with running(["--recheck", "1", f"d={directory}"]) as server:
        assert dataset_list(server) == [srtm("d", None, 0)]
        add_tile(directory, "N00E000.hgt", 1)
        assert wait_until(lambda: dataset_list(server) == [srtm("d", 1.0, 1)], 10)


GLO30_NAME = "Copernicus_DSM_COG_10_N45_00_E007_00_DEM.tif"


@pytest.mark.parametrize("start,added,error", [
    # The names alone make the directory mixed, whether or not the build reads GeoTIFF.
    (["N00E000.hgt"], [GLO30_NAME], "{d} mixes tiles of two kinds: "),
    ([], [GLO30_NAME, "N00E000.hgt"], "{d} mixes tiles of two kinds: "),
    # Read as SRTM from start, when it held no tile.
    ([], [GLO30_NAME], "{d} holds Copernicus GLO-30 tiles, which "),
])
def test_a_directory_that_is_no_longer_the_dataset_read(tmp_path, tiles, start, added, error):
    directory = tmp_path / "d"
    directory.mkdir()
    for name in start:
        write_tile(directory / name, 1)
    with running(["--recheck", "3600", f"d={directory}"]) as server:
        assert dataset_list(server)[0]["tiles"] == len(start)
        for name in added:
            (directory / name).write_bytes(b"II*\0")
        server.process.send_signal(signal.SIGHUP)
        assert wait_until(lambda: dataset_list(server)[0]["tiles"] is None, 10)
        [listed] = dataset_list(server)
        message = listed.pop("error")
        # What the server reads the directory as, and nothing it cannot tell.
        assert listed == srtm("d", None, None)
        if "this build does not read" not in message:
            assert message.startswith(error.format(d=directory)), message
        # The tiles of the kind read still answer.
        status, _, body = server.request("GET", "/v1/d?locations=0.5,0.5")
        assert status == 200
        assert (json.loads(body)["results"][0]["elevation"] is None) == (not start)


def test_a_directory_gone_while_running(tmp_path, tiles):
    directory = tmp_path / "d"
    directory.mkdir()
    write_tile(directory / "N00E000.hgt", 1)
    with running(["--recheck", "3600", f"d={directory}"]) as server:
        assert dataset_list(server) == [srtm("d", 1.0, 1)]
        directory.rename(tmp_path / "elsewhere")
        server.process.send_signal(signal.SIGHUP)
        assert wait_until(lambda: dataset_list(server)[0]["tiles"] is None, 10)
        [listed] = dataset_list(server)
        assert listed.pop("error").startswith(f"cannot list {directory}: ")
        assert listed == srtm("d", None, None)
