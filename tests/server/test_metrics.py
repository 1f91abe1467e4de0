"""GET /metrics: Prometheus's text format checked by promtool (Debian's
prometheus package), and the figures true of the requests this test made."""

import os
import shutil
import subprocess

import pytest

from servers import running, wait_until


def values(text):
    """{"name{labels}": value} of every sample line."""
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            found[name] = float(value)
    return found


EXPECTED = {
    'varnquery_http_requests_total{shape="v1",status="2xx"}': 1,
    'varnquery_http_requests_total{shape="google",status="2xx"}': 1,
    'varnquery_http_requests_total{shape="google",status="4xx"}': 1,
    'varnquery_http_requests_total{shape="other",status="4xx"}': 1,
    'varnquery_http_requests_total{shape="health",status="2xx"}': 1,
    'varnquery_http_requests_total{shape="csv",status="2xx"}': 1,
    "varnquery_points_answered_total": 2 + 3 + 2,  # v1, google and csv
    "varnquery_http_open_connections": 2,  # the held one and the scrape's own
    # A few points on a plain tile are read in place; a compressed tile
    # (N01E001.hgt.gz) is only ever loaded whole.
    "varnquery_tile_loads_total": 1,
    "varnquery_tile_resident_bytes": 3601 * 3601 * 2,
    # N00E000 and N45E007 (v1), N00E000 twice (google), N00E000 and S01W001 (csv).
    "varnquery_tile_reads_in_place_total": 6,
    "varnquery_tile_evictions_total": 0,
}


def test_metrics_pass_promtool_and_count_the_requests(tiles, version):
    promtool = shutil.which("promtool")
    assert promtool, "promtool is missing: install Debian's prometheus (tools/install-deps --all)"
    with running(["--threads", "2", tiles]) as server:
        assert server.request("GET", "/v1/srtm30m?locations=0.5,0.5|45.5,7.5")[0] == 200
        assert server.request("GET", "/maps/api/elevation/json?path=0,0|1,1&samples=3")[0] == 200
        assert server.request("GET", "/maps/api/elevation/json?locations=x")[0] == 400
        assert server.request("GET", "/nowhere")[0] == 404
        assert server.request("POST", "/v1/srtm30m.csv", "lat,lon\n0.5,0.5\nfoo\n\n-0.5,-0.5\n",
                              {"Content-Type": "text/csv"})[0] == 200
        held = server.connection()  # one connection open while /metrics is read
        held.request("GET", "/health")
        held.getresponse().read()
        # A request is counted once its answer is written, and a connection
        # once the server has seen it close: scrape until both have happened.
        scrapes = []

        def settled():
            scrapes.append(server.request("GET", "/metrics"))
            got = values(scrapes[-1][2])
            return all(got.get(name) == value for name, value in EXPECTED.items())

        wait_until(settled, 10)
        held.close()

    status, headers, text = scrapes[-1]
    assert status == 200
    assert headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    check = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True,
                           text=True, timeout=60)
    assert check.returncode == 0, check.stdout + check.stderr
    assert check.stdout + check.stderr == ""  # no lint complaints either

    got = values(text)
    assert {name: got.get(name) for name in EXPECTED} == EXPECTED
    assert got[f'varnquery_build_info{{version="{version}"}}'] == 1
    # Every request so far; the scrapes before this one, once written.
    assert 6 <= got["varnquery_http_request_duration_seconds_count"] <= 6 + len(scrapes) - 1
    assert got['varnquery_http_request_duration_seconds_bucket{le="+Inf"}'] == \
        got["varnquery_http_request_duration_seconds_count"]


def test_metrics_off(tiles):
    with running(["--metrics", "off", tiles]) as server:
        status, _, body = server.request("GET", "/metrics")
    assert status == 404
    assert body == '{"status":"NOT_FOUND","error":"No such path: \'/metrics\'."}'


@pytest.mark.parametrize("value", ["", "yes", "OFF"])
def test_metrics_option_takes_on_or_off(tiles, value):
    run = subprocess.run([os.environ["VARNQUERY_SERVE"], "--metrics=" + value, tiles],
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 1
    assert run.stderr.startswith(f"Error: --metrics needs on or off, not '{value}'.\n")
