"""The three request shapes, each a table of exact requests and exact answers,
on the command-line tests' fixture (see tests/make_test_tiles.cpp) as
dataset srtm30m and a second dataset "extra" holding a good N10E010 and an
N00E000 of other samples than srtm30m's.

Values used below (pattern tile t: sample (row, col) = (row*3601 + col + t*1009) % 30011):
  0.5,0.5       N00E000 (t=1) row 1800 col 1800: 2233
  -0.5,-0.5     S01W001 (t=2) row 1800 col 1800: 3242
  45.99999,7    N45E007 row 0 col 0, set to -32767
  45.0001,7.9999 N45E007 row 3600 col 3600, a stored -999: no data
  45.5,7.5      N45E007 row 1800 col 1800, a void: no data
  10.75,10.25   broken in srtm30m (one byte short); extra (t=5) row 900 col 900: 5657
  0.5,0.5 in extra (t=7): 8287
"""

import json
import os
import socket
import subprocess

import pytest

from servers import running, wait_until


def result(lat, lng, elevation, dataset="srtm30m"):
    return (
        '{"dataset":"%s","elevation":%s,"location":{"lat":%s,"lng":%s}}'
        % (dataset, elevation, lat, lng)
    )


def ok(*results):
    return '{"results":[' + ",".join(results) + '],"status":"OK"}'


def invalid(message):
    return json.dumps(
        {"status": "INVALID_REQUEST", "error": message}, separators=(",", ":"), ensure_ascii=False
    )


TWO_POINTS = ok(result("0.5", "0.5", "2233.0"), result("-0.5", "-0.5", "3242.0"))
NO_DATA_POINTS = "0.5,0.5|45.99999,7|45.0001,7.9999|45.5,7.5"

JSON = {"Content-Type": "application/json"}
FORM = {"Content-Type": "application/x-www-form-urlencoded"}

# (id, method, target, headers, body, status, exact answer body)
V1_CASES = [
    ("one point", "GET", "/v1/srtm30m?locations=0.5,0.5", {}, None, 200,
     ok(result("0.5", "0.5", "2233.0"))),
    ("pairs with spaces", "GET", "/v1/srtm30m?locations=0.5,%200.5|-0.5,-0.5", {}, None, 200,
     TWO_POINTS),
    ("no data is null", "GET", "/v1/srtm30m?locations=" + NO_DATA_POINTS, {}, None, 200,
     ok(result("0.5", "0.5", "2233.0"), result("45.99999", "7.0", "-32767.0"),
        result("45.0001", "7.9999", "null"), result("45.5", "7.5", "null"))),
    ("nodata_value integer", "GET",
     "/v1/srtm30m?locations=45.5,7.5|0.5,0.5&nodata_value=-9999", {}, None, 200,
     ok(result("45.5", "7.5", "-9999"), result("0.5", "0.5", "2233.0"))),
    ("nodata_value nan", "GET", "/v1/srtm30m?locations=45.5,7.5&nodata_value=nan", {}, None, 200,
     ok(result("45.5", "7.5", "NaN"))),
    ("nodata_value null", "GET", "/v1/srtm30m?locations=45.5,7.5&nodata_value=null", {}, None, 200,
     ok(result("45.5", "7.5", "null"))),
    ("no tile there", "GET", "/v1/srtm30m?locations=30.5,30.5", {}, None, 200,
     ok(result("30.5", "30.5", "null"))),
    # The first form that exists is the tile, even when broken: an empty
    # N09E009.hgt hides the good N09/N09E009.hgt.gz after it.
    ("a broken form hides the forms after it", "GET", "/v1/srtm30m?locations=9.5,9.5", {}, None,
     200, ok(result("9.5", "9.5", "null"))),
    ("a zip's longer member name", "GET", "/v1/srtm30m?locations=4.5,4.5", {}, None, 200,
     ok(result("4.5", "4.5", "7278.0"))),
    ("polyline", "GET", "/v1/srtm30m?locations=_t%60B_t%60B~hbE~hbE", {}, None, 200, TWO_POINTS),
    ("samples along the equator", "GET", "/v1/srtm30m?locations=0,0.25|0,0.75&samples=3", {}, None,
     200, ok(result("0.0", "0.25", "757.0"), result("0.0", "0.5", "1657.0"),
             result("0.0", "0.75", "2557.0"))),
    ("bilinear between two samples", "GET",
     "/v1/srtm30m?locations=0.5,0.5001388888888889&interpolation=bilinear", {}, None, 200,
     ok(result("0.5", "0.5001388888888889", "2233.5"))),
    ("nearest named, half way", "GET",
     "/v1/srtm30m?locations=0.5,0.5001388888888889&interpolation=nearest", {}, None, 200,
     ok(result("0.5", "0.5001388888888889", "2234.0"))),
    ("first dataset with an elevation answers", "GET",
     "/v1/srtm30m,extra?locations=10.75,10.25|0.5,0.5|45.5,7.5", {}, None, 200,
     ok(result("10.75", "10.25", "5657.0", "extra"), result("0.5", "0.5", "2233.0"),
        result("45.5", "7.5", "null", "extra"))),
    ("both datasets have it: the first answers", "GET",
     "/v1/srtm30m,extra?locations=0.5,0.5|10.75,10.25", {}, None, 200,
     ok(result("0.5", "0.5", "2233.0"), result("10.75", "10.25", "5657.0", "extra"))),
    ("both datasets have it: the first answers, in the other order", "GET",
     "/v1/extra,srtm30m?locations=0.5,0.5|-0.5,-0.5", {}, None, 200,
     ok(result("0.5", "0.5", "8287.0", "extra"), result("-0.5", "-0.5", "3242.0"))),
    ("json body", "POST", "/v1/srtm30m", JSON, '{"locations": "0.5,0.5|-0.5,-0.5"}', 200,
     TWO_POINTS),
    ("json body with options", "POST", "/v1/srtm30m", JSON,
     '{"locations":"45.5,7.5","nodata_value":-1,"interpolation":"cubic"}', 200,
     ok(result("45.5", "7.5", "-1"))),
    ("json samples", "POST", "/v1/srtm30m", JSON, '{"locations":"0,0.25|0,0.75","samples":2}', 200,
     ok(result("0.0", "0.25", "757.0"), result("0.0", "0.75", "2557.0"))),
    ("form body", "POST", "/v1/srtm30m", FORM, "locations=0.5%2C0.5%7C-0.5%2C-0.5", 200,
     TWO_POINTS),
    ("media types of any case", "POST", "/v1/srtm30m", {"Content-Type": "Application/JSON"},
     '{"locations": "0.5,0.5|-0.5,-0.5"}', 200, TWO_POINTS),
    ("samples along more locations than the limit", "GET",
     "/v1/srtm30m?locations=" + "|".join(["0,0.25"] * 6 + ["0,0.75"] * 6) + "&samples=3",
     {}, None, 200, ok(result("0.0", "0.25", "757.0"), result("0.0", "0.5", "1657.0"),
                       result("0.0", "0.75", "2557.0"))),
    ("five locations, the limit", "GET", "/v1/srtm30m?locations=" + "|".join(["0.5,0.5"] * 5), {},
     None, 200, ok(*[result("0.5", "0.5", "2233.0")] * 5)),
    # Errors
    ("bad location", "GET", "/v1/srtm30m?locations=0.5,0.5|0.5,0.5|45.1,abc", {}, None, 400,
     invalid("Invalid location at position 3: '45.1,abc'.")),
    ("one number", "GET", "/v1/srtm30m?locations=45.1", {}, None, 400,
     invalid("Invalid location at position 1: '45.1'.")),
    ("no locations", "GET", "/v1/srtm30m", {}, None, 400, invalid("No locations given.")),
    ("empty locations", "GET", "/v1/srtm30m?locations=", {}, None, 400,
     invalid("No locations given.")),
    ("six locations", "GET", "/v1/srtm30m?locations=" + "|".join(["0.5,0.5"] * 6), {}, None, 400,
     invalid("Too many locations: 6 given, the limit is 5.")),
    ("six locations in a form", "POST", "/v1/srtm30m", FORM, "locations=" + "%7C".join(["0,0"] * 6),
     400, invalid("Too many locations: 6 given, the limit is 5.")),
    ("six samples", "GET", "/v1/srtm30m?locations=0,0|1,1&samples=6", {}, None, 400,
     invalid("Too many samples: 6 asked for, the limit is 5.")),
    ("zero samples", "GET", "/v1/srtm30m?locations=0,0|1,1&samples=0", {}, None, 400,
     invalid("Invalid samples: '0'.")),
    ("unknown interpolation", "GET", "/v1/srtm30m?locations=0,0&interpolation=lanczos", {}, None,
     400, invalid("Invalid interpolation: 'lanczos'; use nearest, bilinear or cubic.")),
    ("bad nodata_value", "GET", "/v1/srtm30m?locations=0,0&nodata_value=none", {}, None, 400,
     invalid("Invalid nodata_value: 'none'; use null, nan or an integer.")),
    ("unknown dataset", "GET", "/v1/srtm90m?locations=0,0", {}, None, 400,
     invalid("Unknown dataset 'srtm90m'; this server has srtm30m, extra.")),
    ("second dataset unknown", "GET", "/v1/srtm30m,nope?locations=0,0", {}, None, 400,
     invalid("Unknown dataset 'nope'; this server has srtm30m, extra.")),
    ("dataset name that is a path", "GET", "/v1/..%2F..%2Fetc?locations=0,0", {}, None, 400,
     invalid("Invalid dataset name '../../etc'.")),
    ("empty dataset name", "GET", "/v1/?locations=0,0", {}, None, 400,
     invalid("Invalid dataset name ''.")),
    ("broken escape", "GET", "/v1/srtm30m?locations=%zz", {}, None, 400,
     invalid("Invalid percent-encoding in the query.")),
    ("json that is no object", "POST", "/v1/srtm30m", JSON, '["0.5,0.5"]', 400,
     invalid("The body is no JSON object.")),
    ("json cut short", "POST", "/v1/srtm30m", JSON, '{"locations": "0.5,0.5', 400,
     invalid("The body is no JSON object.")),
    ("json locations of another type", "POST", "/v1/srtm30m", JSON, '{"locations": [1, 2]}', 400,
     invalid("Invalid locations: '[1,2]'.")),
    ("a byte of no UTF-8", "GET", "/v1/srtm30m?locations=%FF", {}, None, 400,
     invalid("Invalid location at position 1: '\\xFF'.")),
    ("a cut between characters", "GET", "/v1/srtm30m?locations=" + "a" * 63 + "%C3%A9%C3%A9", {},
     None, 400, invalid("Invalid location at position 1: '" + "a" * 63 + "\u00e9...'.")),
    ("a number out of range", "POST", "/v1/srtm30m", JSON, '{"locations":"0,0","samples":1e400}',
     400, invalid("Number out of range in the body: '1e400'.")),
    ("a body of another type", "POST", "/v1/srtm30m", {"Content-Type": "text/plain"},
     "locations=0,0", 400,
     invalid("A POST takes a JSON or form body (Content-Type: application/json or "
             "application/x-www-form-urlencoded).")),
]

LOOKUP_CASES = [
    ("get", "GET", "/api/v1/lookup?locations=0.5,0.5|10.75,10.25", {}, None, 200,
     '{"results":[{"latitude":0.5,"longitude":0.5,"elevation":2233.0},'
     '{"latitude":10.75,"longitude":10.25,"elevation":null}]}'),
    ("post", "POST", "/api/v1/lookup", JSON,
     '{"locations":[{"latitude":0.5,"longitude":0.5},{"latitude":-0.5,"longitude":"-0.5"},'
     '{"latitude":45.5,"longitude":7.5}]}', 200,
     '{"results":[{"latitude":0.5,"longitude":0.5,"elevation":2233.0},'
     '{"latitude":-0.5,"longitude":-0.5,"elevation":3242.0},'
     '{"latitude":45.5,"longitude":7.5,"elevation":null}]}'),
    ("post, bilinear in the body", "POST", "/api/v1/lookup", JSON,
     '{"locations":[{"latitude":0.5,"longitude":0.5001388888888889}],"interpolation":"bilinear"}',
     200, '{"results":[{"latitude":0.5,"longitude":0.5001388888888889,"elevation":2233.5}]}'),
    ("post, bilinear in the query", "POST", "/api/v1/lookup?interpolation=bilinear", JSON,
     '{"locations":[{"latitude":0.5,"longitude":0.5001388888888889}]}',
     200, '{"results":[{"latitude":0.5,"longitude":0.5001388888888889,"elevation":2233.5}]}'),
    ("get, bilinear", "GET",
     "/api/v1/lookup?locations=0.5,0.5001388888888889&interpolation=bilinear", {}, None,
     200, '{"results":[{"latitude":0.5,"longitude":0.5001388888888889,"elevation":2233.5}]}'),
    ("post, bogus interpolation", "POST", "/api/v1/lookup", JSON,
     '{"locations":[{"latitude":0.5,"longitude":0.5}],"interpolation":"bogus"}', 400,
     invalid("Invalid interpolation: 'bogus'; use nearest, bilinear or cubic.")),
    ("post, bogus interpolation in the query", "POST", "/api/v1/lookup?interpolation=bogus", JSON,
     '{"locations":[{"latitude":0.5,"longitude":0.5}]}', 400,
     invalid("Invalid interpolation: 'bogus'; use nearest, bilinear or cubic.")),
    ("five locations, the limit", "POST", "/api/v1/lookup", JSON,
     json.dumps({"locations": [{"latitude": 0.5, "longitude": 0.5}] * 5}), 200,
     '{"results":[' + ",".join(['{"latitude":0.5,"longitude":0.5,"elevation":2233.0}'] * 5)
     + "]}"),
    ("bad location", "POST", "/api/v1/lookup", JSON,
     '{"locations":[{"latitude":0.5,"longitude":0.5},{"latitude":1}]}', 400,
     invalid("Invalid location at position 2: '{\"latitude\":1}'.")),
    ("no locations array", "POST", "/api/v1/lookup", JSON, '{"points":[]}', 400,
     invalid('No locations given: the body needs a "locations" array.')),
    ("empty locations array", "POST", "/api/v1/lookup", JSON, '{"locations":[]}', 400,
     invalid("No locations given.")),
    ("six locations", "POST", "/api/v1/lookup", JSON,
     json.dumps({"locations": [{"latitude": 0, "longitude": 0}] * 6}), 400,
     invalid("Too many locations: 6 given, the limit is 5.")),
    ("form body", "POST", "/api/v1/lookup", FORM, "locations=0,0", 400,
     invalid("A POST to /api/v1/lookup takes a JSON body (Content-Type: application/json).")),
    ("bad get", "GET", "/api/v1/lookup?locations=1,x", {}, None, 400,
     invalid("Invalid location at position 1: '1,x'.")),
    ("get, nodata_value", "GET", "/api/v1/lookup?locations=0.5,0.5|45.5,7.5&nodata_value=-9999",
     {}, None, 200,
     '{"results":[{"latitude":0.5,"longitude":0.5,"elevation":2233.0},'
     '{"latitude":45.5,"longitude":7.5,"elevation":-9999}]}'),
    ("post, nodata_value in the body", "POST", "/api/v1/lookup?nodata_value=nan", JSON,
     '{"locations":[{"latitude":45.5,"longitude":7.5}],"nodata_value":-1}', 200,
     '{"results":[{"latitude":45.5,"longitude":7.5,"elevation":-1}]}'),
    ("post, nodata_value in the query", "POST", "/api/v1/lookup?nodata_value=nan", JSON,
     '{"locations":[{"latitude":45.5,"longitude":7.5}]}', 200,
     '{"results":[{"latitude":45.5,"longitude":7.5,"elevation":NaN}]}'),
    ("post, bogus nodata_value", "POST", "/api/v1/lookup", JSON,
     '{"locations":[{"latitude":45.5,"longitude":7.5}],"nodata_value":"zero"}', 400,
     invalid("Invalid nodata_value: 'zero'; use null, nan or an integer.")),
    ("post, nodata_value not a scalar", "POST", "/api/v1/lookup", JSON,
     '{"locations":[{"latitude":45.5,"longitude":7.5}],"nodata_value":[0]}', 400,
     invalid("Invalid nodata_value: '[0]'.")),
]

CSV = {"Content-Type": "text/csv"}
CSV_CASES = [
    ("header and points", "POST", "/v1/srtm30m.csv", CSV, "lat,lon\n0.5,0.5\n45.5,7.5\n", 200,
     "lat,lon,elevation\n0.5,0.5,2233\n45.5,7.5,\n"),
    ("no header, tabs, CRLF", "POST", "/v1/srtm30m.csv", CSV, "0.5\t0.5\r\n-0.5\t-0.5\r\n", 200,
     "0.5\t0.5\t2233\n-0.5\t-0.5\t3242\n"),
    ("bilinear", "POST", "/v1/srtm30m.csv?interpolation=bilinear", CSV,
     "0.5,0.5001388888888889\n", 200, "0.5,0.5001388888888889,2233.5\n"),
    ("another dataset", "POST", "/v1/extra.csv", CSV, "10.75,10.25\n", 200, "10.75,10.25,5657\n"),
    ("more lines than the location limit", "POST", "/v1/srtm30m.csv", CSV, "0.5,0.5\n" * 7, 200,
     "0.5,0.5,2233\n" * 7),
    ("empty body", "POST", "/v1/srtm30m.csv", CSV, "", 200, ""),
    ("two datasets", "POST", "/v1/srtm30m,extra.csv", CSV, "0.5,0.5\n", 400,
     invalid("A .csv request takes one dataset.")),
    ("unknown dataset", "POST", "/v1/srtm90m.csv", CSV, "0.5,0.5\n", 400,
     invalid("Unknown dataset 'srtm90m'; this server has srtm30m, extra.")),
    ("bad interpolation", "POST", "/v1/srtm30m.csv?interpolation=linear", CSV, "0.5,0.5\n", 400,
     invalid("Invalid interpolation: 'linear'; use nearest, bilinear or cubic.")),
]

OTHER_CASES = [
    # Not N09E009: its empty N09E009.hgt, which the store reads, hides N09/N09E009.hgt.gz.
    ("datasets", "GET", "/datasets", {}, None, 200,
     '{"results":[{"name":"srtm30m","kind":"hgt","kind_name":"SRTM HGT","spacing_arcsec":1.0,'
     '"vertical_datum":"EGM96","tiles":12},'
     '{"name":"extra","kind":"hgt","kind_name":"SRTM HGT","spacing_arcsec":1.0,'
     '"vertical_datum":"EGM96","tiles":2}],"status":"OK"}'),
    ("no such path", "GET", "/v2/srtm30m?locations=0,0", {}, None, 404,
     '{"status":"NOT_FOUND","error":"No such path: \'/v2/srtm30m\'."}'),
    ("no file below the page", "GET", "/../../etc/passwd", {}, None, 404,
     '{"status":"NOT_FOUND","error":"No such path: \'/../../etc/passwd\'."}'),
    ("a tile's name as a path", "GET", "/N45E007.hgt", {}, None, 404,
     '{"status":"NOT_FOUND","error":"No such path: \'/N45E007.hgt\'."}'),
]


def cases(table):
    return [pytest.param(*case[1:], id=case[0]) for case in table]


@pytest.mark.parametrize(
    "method,target,headers,body,status,expected",
    cases(V1_CASES) + cases(LOOKUP_CASES) + cases(CSV_CASES) + cases(OTHER_CASES),
)
def test_request(server, method, target, headers, body, status, expected):
    got_status, got_headers, got_body = server.request(method, target, body, headers)
    assert (got_status, got_body) == (status, expected)
    want_type = "text/csv; charset=utf-8" if ".csv" in target and status == 200 else "application/json"
    assert got_headers["Content-Type"] == want_type


@pytest.mark.parametrize(
    "method,target,allow",
    [
        ("DELETE", "/v1/srtm30m?locations=0,0", "GET, HEAD, POST, OPTIONS"),
        ("PUT", "/api/v1/lookup", "GET, HEAD, POST, OPTIONS"),
        ("GET", "/v1/srtm30m.csv", "POST, OPTIONS"),
        ("POST", "/health", "GET, HEAD, OPTIONS"),
        ("PATCH", "/", "GET, HEAD, OPTIONS"),
    ],
)
def test_other_methods_get_405_with_allow(server, method, target, allow):
    status, headers, body = server.request(method, target)
    assert status == 405
    assert headers["Allow"] == allow
    assert body == invalid("Method not allowed; use " + allow + ".")


@pytest.mark.parametrize(
    "target", ["/health", "/v1/srtm30m?locations=0.5,0.5", "/api/v1/lookup?locations=0,0", "/"]
)
def test_head_is_get_without_body(server, target):
    """A HEAD and then a GET on one connection: the HEAD's answer is the
    GET's head alone, so the GET's answer follows straight after it."""
    get_status, get_headers, get_body = server.request("GET", target)
    assert get_status == 200
    answer = raw_exchange(
        server.port,
        f"HEAD {target} HTTP/1.1\r\nHost: x\r\n\r\n"
        f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode(),
    )
    head_answer, _, rest = answer.partition(b"\r\n\r\n")
    assert rest.startswith(b"HTTP/1.1 200 OK\r\n")  # no body in between
    assert rest.endswith(get_body.encode())
    lines = head_answer.decode().split("\r\n")
    assert lines[0] == "HTTP/1.1 200 OK"
    assert dict(line.split(": ", 1) for line in lines[1:]) == get_headers


def test_cors_preflight_and_headers(server):
    status, headers, body = server.request(
        "OPTIONS", "/v1/srtm30m",
        headers={"Origin": "https://maps.example", "Access-Control-Request-Method": "POST"},
    )
    assert (status, body) == (204, "")
    assert headers["Access-Control-Allow-Origin"] == "https://maps.example"
    assert headers["Access-Control-Allow-Methods"] == "GET, HEAD, POST, OPTIONS"
    assert headers["Access-Control-Allow-Headers"] == "Content-Type"
    status, headers, _ = server.request("GET", "/v1/srtm30m?locations=0,0")
    assert headers["Access-Control-Allow-Origin"] == "https://maps.example"
    assert headers["Vary"] == "Origin"


def test_no_cors_headers_unless_asked(tiles):
    with running([tiles]) as plain:
        status, headers, _ = plain.request("OPTIONS", "/v1/srtm30m")
        assert status == 204
        assert "Access-Control-Allow-Origin" not in headers
        _, headers, body = plain.request("GET", "/v1/srtm30m?locations=0.5,0.5")
        assert "Access-Control-Allow-Origin" not in headers
        # A bare directory is the dataset srtm30m.
        assert body == ok(result("0.5", "0.5", "2233.0"))


def test_every_point_agrees_with_varnquery(server, tiles):
    """The server's default answers are varnquery's, point for point (on plain
    .hgt tiles: varnquery reads no compressed ones)."""
    tool = os.environ.get("VARNQUERY_TOOL")
    if not tool:
        pytest.skip("VARNQUERY_TOOL is not set")
    points = [
        (0, 0), (0.99999, 0.99999), (0.000138, 0.000139), (0.5, 0.5), (-0.5, -0.5),
        (-1, -1), (-0.0001, -0.99999), (45.99999, 7), (45.0001, 7.9999), (45.5, 7.5),
        (45.07, 7.68), (45.25, 7.75), (10.75, 10.25), (20.5, 20.5), (89.5, 179.5), (90, 180),
    ]
    for start in range(0, len(points), 5):
        chunk = points[start:start + 5]
        query = "|".join(f"{lat!r},{lon!r}" for lat, lon in chunk)
        status, _, body = server.request("GET", "/v1/srtm30m?locations=" + query)
        assert status == 200
        for (lat, lon), answer in zip(chunk, json.loads(body)["results"]):
            printed = subprocess.run(
                [tool, tiles, repr(lat), repr(lon)], capture_output=True, text=True, timeout=30
            ).stdout
            if "Elevation is " in printed:
                expected = float(printed.split("Elevation is ")[1].split()[0])
            else:
                expected = None
            assert answer["elevation"] == expected, (lat, lon, printed)


def raw_exchange(port, data, timeout=10):
    """Sends bytes and reads until the server closes: the exact bytes back."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        received = b""
        while True:
            piece = sock.recv(65536)
            if not piece:
                return received
            received += piece


def test_csv_is_chunked_with_line_errors_in_the_trailer(server):
    body = b"lat,lon\n0.5,0.5\nfoo\n45.5,7.5\nbar,baz\n"
    answer = raw_exchange(
        server.port,
        b"POST /v1/srtm30m.csv HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        b"Content-Length: %d\r\n\r\n" % len(body) + body,
    )
    head, _, chunked = answer.partition(b"\r\n\r\n")
    assert b"Transfer-Encoding: chunked" in head
    assert b"Trailer: Varnquery-Line-Errors, Varnquery-First-Line-Error" in head
    payload = b""
    rest = chunked
    while True:
        size_line, _, rest = rest.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            break
        payload += rest[:size]
        rest = rest[size + 2:]
    assert payload == b"lat,lon,elevation\n0.5,0.5,2233\nfoo \n45.5,7.5,\nbar,baz,\n"
    assert rest == (
        b"Varnquery-Line-Errors: 2\r\n"
        b"Varnquery-First-Line-Error: Line 3 does not start with a latitude and a longitude.\r\n"
        b"\r\n"
    )


def test_csv_through_curl(server):
    curl = subprocess.run(
        ["curl", "-sS", "--max-time", "20", "--data-binary", "@-", "-H", "Content-Type: text/csv",
         f"http://127.0.0.1:{server.port}/v1/srtm30m.csv"],
        input="0.5;0,5\n-0.5,-0.5\n", capture_output=True, text=True, timeout=30,
    )
    assert curl.returncode == 0, curl.stderr
    assert curl.stdout == "0.5;0,5;2233\n-0.5,-0.5,3242\n"


def test_get_through_curl(server):
    curl = subprocess.run(
        ["curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}",
         f"http://127.0.0.1:{server.port}/v1/srtm30m?locations=0.5,0.5"],
        capture_output=True, text=True, timeout=30,
    )
    assert curl.stdout == ok(result("0.5", "0.5", "2233.0")) + "\n200"


def test_malformed_http_gets_400(server):
    answer = raw_exchange(server.port, b"NOT HTTP AT ALL\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 400 Bad Request\r\n")
    assert answer.endswith(invalid("The request is no HTTP/1.1 request.").encode())


def test_health_and_server_carry_the_version(server, version):
    status, headers, body = server.request("GET", "/health")
    assert (status, body) == (200, '{"status":"OK","version":"%s"}' % version)
    assert headers["Server"] == "varnquery-serve/" + version


def test_access_log_has_a_line_per_request(server, version):
    marker = "/health?marker=access-log-test"
    server.request("GET", marker)
    size = len('{"status":"OK","version":""}') + len(version)
    assert wait_until(lambda: f'127.0.0.1 "GET {marker}" 200 {size} ' in server.errors(), 5)


@pytest.mark.parametrize("target", ["/v1/srtm30m", "/api/v1/lookup"])
def test_deep_json_is_refused_and_the_server_lives(tiles, target):
    """60,000 nested arrays (120 KB, within the default body limit): a 400
    that says so, and the server answers on."""
    body = '{"locations":' + "[" * 60000 + "]" * 60000 + "}"
    with running([tiles]) as own:
        status, _, answer = own.request("POST", target, body, JSON)
        assert (status, answer) == (400, invalid("The body nests deeper than 3 levels."))
        assert own.request("GET", "/health")[0] == 200
        assert own.process.poll() is None


def test_csv_trailer_counts_line_errors_only(server):
    """Points on a missing tile and on a broken one are no line errors: the
    trailer says 0, and each tile's warning is still logged."""
    body = b"33.5,33.5\n10.75,10.25\n"
    answer = raw_exchange(
        server.port,
        b"POST /v1/srtm30m.csv HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        b"Content-Length: %d\r\n\r\n" % len(body) + body,
    )
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"33.5,33.5,\n10.75,10.25,\n" in answer
    assert answer.endswith(b"\r\n0\r\nVarnquery-Line-Errors: 0\r\n\r\n")
    assert wait_until(
        lambda: "Warning: Tile file for N33E033.hgt not found or is invalid." in server.errors()
        and "Warning: Tile file for N10E010.hgt not found or is invalid." in server.errors(),
        5,
    )
