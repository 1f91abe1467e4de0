"""Ellipsoidal heights: h = H + N, N from the dataset's geoid grid, in every
request shape; --geoid NAME=FILE per dataset; /datasets gives the datum."""

import json
import os
import subprocess

import pytest

from servers import running

POINTS = [(45.3, 7.2), (45.75, 7.875), (45.125, 7.0625)]


def plane(lat, lng):
    """N of the synthetic plane grid (tests/make_test_tiles.cpp)."""
    return 20 + lat / 4 - lng / 8


@pytest.fixture(scope="module")
def grids(tiles):
    return tiles + "-grids"


@pytest.fixture(scope="module")
def geoid_server(tiles, grids):
    with running(["--geoid", f"srtm30m={grids}/plane.gtx", f"srtm30m={tiles}"]) as started:
        yield started


def elevations(server, method, target, body=None):
    headers = {"Content-Type": "application/json"} if body is not None else {}
    status, _, text = server.request(method, target, body=body, headers=headers)
    assert status == 200, text
    return [result["elevation"] for result in json.loads(text)["results"]]


def v1_get(heights):
    pairs = "|".join(f"{lat},{lng}" for lat, lng in POINTS)
    return "GET", f"/v1/srtm30m?locations={pairs}&interpolation=bilinear&heights={heights}", None


def v1_post(heights):
    pairs = "|".join(f"{lat},{lng}" for lat, lng in POINTS)
    return "POST", "/v1/srtm30m", json.dumps({"locations": pairs, "heights": heights})


def lookup_query(heights):
    locations = [{"latitude": lat, "longitude": lng} for lat, lng in POINTS]
    return "POST", f"/api/v1/lookup?heights={heights}", json.dumps({"locations": locations})


@pytest.mark.parametrize("shape", [v1_get, v1_post, lookup_query])
def test_ellipsoidal_heights_add_n_of_the_grid(geoid_server, shape):
    geoid = elevations(geoid_server, *shape("geoid"))
    ellipsoid = elevations(geoid_server, *shape("ellipsoid"))
    assert len(geoid) == len(ellipsoid) == len(POINTS)
    for (lat, lng), h, big_h in zip(POINTS, ellipsoid, geoid):
        assert big_h is not None
        assert h - big_h == pytest.approx(plane(lat, lng), abs=1e-9)


def test_csv_gives_ellipsoidal_heights(geoid_server):
    body = "".join(f"{lat},{lng}\n" for lat, lng in POINTS)
    answers = {}
    for heights in ["geoid", "ellipsoid"]:
        status, _, text = geoid_server.request(
            "POST", f"/v1/srtm30m.csv?heights={heights}", body=body)
        assert status == 200, text
        answers[heights] = [float(line.split(",")[-1]) for line in text.splitlines()]
    for (lat, lng), h, big_h in zip(POINTS, answers["ellipsoid"], answers["geoid"]):
        assert h - big_h == pytest.approx(plane(lat, lng), abs=0.011)  # two decimals each


def test_an_unknown_heights_value_is_a_400(geoid_server):
    status, _, text = geoid_server.request("GET", "/v1/srtm30m?locations=45.3,7.2&heights=wgs84")
    assert status == 400
    assert json.loads(text) == {
        "status": "INVALID_REQUEST",
        "error": "Invalid heights: 'wgs84'; use geoid or ellipsoid.",
    }


def test_datasets_give_the_vertical_datum(geoid_server):
    status, _, text = geoid_server.request("GET", "/datasets")
    assert status == 200
    assert [d["vertical_datum"] for d in json.loads(text)["results"]] == ["EGM96"]


def run_serve(*arguments):
    return subprocess.run(
        [os.environ["VARNQUERY_SERVE"], "--listen", "127.0.0.1:0", *arguments],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30,
    )


@pytest.mark.parametrize(
    "arguments,message",
    [
        (["--geoid", "d"], "Error: --geoid needs NAME=FILE, a dataset and its geoid grid, "
         "not 'd'.\n"),
        (["--geoid=a=", "a=d"], "Error: --geoid needs NAME=FILE, a dataset and its geoid grid, "
         "not 'a='.\n"),
        (["--geoid", "b=g.gtx", "a=d"], "Error: --geoid names 'b', which is no dataset given.\n"),
        (["--geoid", "a=g.gtx", "--geoid", "a=h.gtx", "a=d"], "Error: --geoid names a twice.\n"),
    ],
)
def test_geoid_option_errors(arguments, message):
    finished = run_serve(*arguments)
    assert (finished.returncode, finished.stdout) == (1, "")
    assert finished.stderr.startswith(message + "Usage: varnquery-serve ")


def test_a_bad_grid_fails_start_up(tiles, grids):
    short = f"{grids}/short.gtx"
    finished = run_serve("--geoid", f"srtm30m={short}", f"srtm30m={tiles}")
    assert (finished.returncode, finished.stdout) == (1, "")
    assert finished.stderr.startswith(f"Error: the geoid grid {short} ")
    assert finished.stderr.count("\n") == 1


@pytest.mark.skipif(os.path.exists("/usr/share/proj/egm96_15.gtx"),
                    reason="the default EGM96 grid is installed")
def test_without_a_grid_ellipsoidal_heights_are_a_400_naming_the_file(tiles):
    with running([f"srtm30m={tiles}"]) as started:
        status, _, text = started.request(
            "GET", "/v1/srtm30m?locations=45.3,7.2&heights=ellipsoid")
    assert status == 400
    assert "/usr/share/proj/egm96_15.gtx" in json.loads(text)["error"]
