"""GET /metrics: Prometheus's text format checked by promtool (Debian's
prometheus package), and the figures true of the requests this test made."""

import os
import shutil
import subprocess

import pytest

from servers import running


def values(text):
    """{"name{labels}": value} of every sample line."""
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            found[name] = float(value)
    return found


def test_metrics_pass_promtool_and_count_the_requests(tiles, version):
    promtool = shutil.which("promtool")
    assert promtool, "promtool is missing: install Debian's prometheus (tools/install-deps --all)"
    with running(["--threads", "2", tiles]) as server:
        assert server.request("GET", "/v1/srtm30m?locations=0.5,0.5|45.5,7.5")[0] == 200
        assert server.request("GET", "/maps/api/elevation/json?path=0,0|1,1&samples=3")[0] == 200
        assert server.request("GET", "/maps/api/elevation/json?locations=x")[0] == 400
        assert server.request("GET", "/nowhere")[0] == 404
        held = server.connection()  # one connection open while /metrics is read
        held.request("GET", "/health")
        held.getresponse().read()
        status, headers, text = server.request("GET", "/metrics")
        held.close()

    assert status == 200
    assert headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    check = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True,
                           text=True, timeout=60)
    assert check.returncode == 0, check.stdout + check.stderr
    assert check.stdout + check.stderr == ""  # no lint complaints either

    got = values(text)
    assert got[f'varnquery_build_info{{version="{version}"}}'] == 1
    assert got['varnquery_http_requests_total{shape="v1",status="2xx"}'] == 1
    assert got['varnquery_http_requests_total{shape="google",status="2xx"}'] == 1
    assert got['varnquery_http_requests_total{shape="google",status="4xx"}'] == 1
    assert got['varnquery_http_requests_total{shape="other",status="4xx"}'] == 1
    assert got['varnquery_http_requests_total{shape="health",status="2xx"}'] == 1
    assert got["varnquery_points_answered_total"] == 2 + 3
    assert got["varnquery_http_request_duration_seconds_count"] == 5
    assert got['varnquery_http_request_duration_seconds_bucket{le="+Inf"}'] == 5
    assert got["varnquery_http_open_connections"] == 2  # the held one and this one
    assert got["varnquery_tile_loads_total"] == 3  # N00E000, N45E007 and N01E001
    assert got["varnquery_tile_resident_bytes"] == 3 * 3601 * 3601 * 2
    assert got["varnquery_tile_evictions_total"] == 0
    assert "varnquery_tile_reads_in_place_total" in got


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
