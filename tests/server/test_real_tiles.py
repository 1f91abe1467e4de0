"""The server on real SRTM files (VARNQUERY_REAL_TILES: srtm1/ and srtm3/),
against the elevations an independent GIS reader gives by nearest sample."""

import json
import os
import subprocess

import pytest

from servers import running


@pytest.fixture(scope="module")
def real_tiles():
    directory = os.environ.get("VARNQUERY_REAL_TILES")
    if not directory or "VARNQUERY_SERVE" not in os.environ:
        pytest.skip("VARNQUERY_REAL_TILES or VARNQUERY_SERVE is not set")
    return directory


def oracle(real_tiles):
    with open(os.path.join(real_tiles, "srtm1", "S46W066.points.tsv")) as table:
        rows = [line.split("\t") for line in table.read().splitlines()[1:] if line]
    return [(row[0], row[1], float(row[2])) for row in rows]


def test_real_tile_every_shape_agrees_with_the_oracle(real_tiles):
    points = oracle(real_tiles)
    assert len(points) >= 40
    locations = "|".join(f"{lat},{lon}" for lat, lon, _ in points)
    with running([
        f"srtm30m={os.path.join(real_tiles, 'srtm1')}",
        f"srtm90m={os.path.join(real_tiles, 'srtm3')}",
    ]) as server:
        status, _, body = server.request("GET", "/v1/srtm30m?locations=" + locations)
        assert status == 200
        assert [r["elevation"] for r in json.loads(body)["results"]] == [e for _, _, e in points]

        lookup = {"locations": [{"latitude": float(a), "longitude": float(b)} for a, b, _ in points]}
        status, _, body = server.request(
            "POST", "/api/v1/lookup", json.dumps(lookup), {"Content-Type": "application/json"}
        )
        assert status == 200
        assert [r["elevation"] for r in json.loads(body)["results"]] == [e for _, _, e in points]

        csv = "".join(f"{lat},{lon}\n" for lat, lon, _ in points)
        status, _, body = server.request("POST", "/v1/srtm30m.csv", csv)
        assert status == 200
        assert body == "".join(f"{lat},{lon},{e:g}\n" for lat, lon, e in points)

        # A 3-arc-second tile is read on its own grid, as GDAL reads it; a
        # point 0.3 of a spacing from a sample, away from halfway cases.
        lat, lon = 58.0 - 300.3 / 1200, 11.0 + 700.2 / 1200
        gdal = subprocess.run(
            ["gdallocationinfo", "-valonly", "-wgs84",
             os.path.join(real_tiles, "srtm3", "N57E011.hgt")],
            input=f"{lon:.12f} {lat:.12f}\n", capture_output=True, text=True, check=True)
        status, _, body = server.request("GET", f"/v1/srtm90m?locations={lat!r},{lon!r}")
        assert status == 200
        assert json.loads(body)["results"][0]["elevation"] == float(gdal.stdout)
