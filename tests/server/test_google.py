"""Google's elevation shape, GET /maps/api/elevation/json, each case an exact
request and its exact answer, on the fixture of test_api.py (dataset srtm30m,
and "extra" holding a good N10E010), and its answers compared with /v1's for
the same points, to the bit."""

import json
import math
import random

import pytest

from servers import running

PATH = "/maps/api/elevation/json"
# One arc-second of latitude in metres on the mean sphere: the 1" tiles' resolution.
ARC_SECOND = (1.0 / 3600) * (math.pi / 180.0) * 6371008.8


def result(lat, lng, elevation, resolution=repr(ARC_SECOND)):
    return ('{"elevation":%s,"location":{"lat":%s,"lng":%s},"resolution":%s}'
            % (elevation, lat, lng, resolution))


def ok(*results):
    return '{"results":[' + ",".join(results) + '],"status":"OK"}'


def invalid(message):
    return json.dumps({"results": [], "status": "INVALID_REQUEST", "error_message": message},
                      separators=(",", ":"))


# (id, target, status, exact answer body)
CASES = [
    ("one point, key ignored", "?locations=0.5,0.5&key=AIzaAnything", 200,
     ok(result("0.5", "0.5", "2233.0"))),
    ("no data is null, and has no resolution", "?locations=45.5,7.5|30.5,30.5", 200,
     ok(result("45.5", "7.5", "null", "null"), result("30.5", "30.5", "null", "null"))),
    ("nodata_value", "?locations=45.5,7.5&nodata_value=-9999", 200,
     ok(result("45.5", "7.5", "-9999", "null"))),
    ("encoded polyline", "?locations=enc:_t%60B_t%60B~hbE~hbE", 200,
     ok(result("0.5", "0.5", "2233.0"), result("-0.5", "-0.5", "3242.0"))),
    ("path and samples", "?path=0,0.25|0,0.75&samples=3", 200,
     ok(result("0.0", "0.25", "757.0"), result("0.0", "0.5", "1657.0"),
        result("0.0", "0.75", "2557.0"))),
    ("bilinear", "?locations=0.5,0.5001388888888889&interpolation=bilinear", 200,
     ok(result("0.5", "0.5001388888888889", "2233.5"))),
    ("dataset fallback list", "?locations=10.75,10.25|0.5,0.5&dataset=srtm30m,extra", 200,
     ok(result("10.75", "10.25", "5657.0"), result("0.5", "0.5", "2233.0"))),
    ("unknown dataset", "?locations=0.5,0.5&dataset=srtm90m", 400,
     invalid("Unknown dataset 'srtm90m'; this server has srtm30m, extra.")),
    ("bad location", "?locations=0.5,0.5|x,1", 400,
     invalid("Invalid location at position 2: 'x,1'.")),
    ("no locations", "?key=x", 400, invalid("No locations given.")),
    ("a path without samples", "?path=0,0|1,1", 400, invalid("A path needs samples.")),
    ("one sample", "?path=0,0|1,1&samples=1", 400,
     invalid("Invalid samples: '1'; a path takes 2 or more.")),
    ("past --max-locations", "?path=0,0|1,1&samples=6", 400,
     invalid("Too many samples: 6 asked for, the limit is 5.")),
]


@pytest.mark.parametrize("query,status,expected",
                         [pytest.param(*case[1:], id=case[0]) for case in CASES])
def test_request(server, query, status, expected):
    got_status, headers, body = server.request("GET", PATH + query)
    assert (got_status, body) == (status, expected)
    assert headers["Content-Type"] == "application/json"


def test_other_methods_get_405(server):
    status, headers, body = server.request("POST", PATH, "locations=0,0",
                                           {"Content-Type": "application/x-www-form-urlencoded"})
    assert status == 405
    assert headers["Allow"] == "GET, HEAD, OPTIONS"
    assert body == invalid("Method not allowed; use GET, HEAD, OPTIONS.")


@pytest.mark.parametrize("interpolation", ["nearest", "bilinear", "cubic"])
def test_elevations_are_v1s_to_the_bit(tiles, interpolation):
    """Random points over the fixture's tiles, and across their edges."""
    rng = random.Random(27)
    points = [(rng.uniform(-1, 2), rng.uniform(-1, 2)) for _ in range(400)]
    points += [(0.0, rng.uniform(-1, 1)) for _ in range(50)]
    locations = "|".join("%.17g,%.17g" % point for point in points)
    with running([tiles]) as plain:
        _, _, google = plain.request("GET", f"{PATH}?locations={locations}"
                                     f"&interpolation={interpolation}")
        _, _, v1 = plain.request("GET", f"/v1/srtm30m?locations={locations}"
                                 f"&interpolation={interpolation}")
    # Numbers kept as the text the server wrote: equal text, equal bits.
    google_results = json.loads(google, parse_float=str, parse_int=str)["results"]
    v1_results = json.loads(v1, parse_float=str, parse_int=str)["results"]
    assert len(google_results) == len(v1_results) == len(points)
    assert sum(r["elevation"] is None for r in v1_results) not in (0, len(points))
    for ours, theirs in zip(google_results, v1_results):
        assert ours["location"] == theirs["location"]
        assert ours["elevation"] == theirs["elevation"]
        assert (ours["resolution"] is None) == (ours["elevation"] is None)
