"""The page in a real browser: headless Chromium driven by Selenium, against
a server this test starts on 127.0.0.1. The page holds no rule of its own,
so every figure it shows is checked against the API's own answer."""

import json
import os
import re
import shutil
import signal
import sys

import pytest

from servers import SIDE, pattern_sample, running, wait_until, write_tile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tiff"))

TRACK = "0.25, 0.5\n0.75, 0.5\n1.5, 0.5\n"  # into N01E000, which the fixture lacks
SAMPLES = 60


@pytest.fixture(scope="module")
def browser():
    webdriver = pytest.importorskip("selenium.webdriver")
    driver_path = shutil.which("chromedriver")
    if not driver_path:
        pytest.skip("chromedriver is not installed")
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.add_argument("--headless=new")
    options.add_argument("--window-size=1100,1400")
    options.add_argument("--disable-gpu")
    options.add_argument("--disable-dev-shm-usage")
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(30)
    yield driver
    driver.quit()


@pytest.fixture(scope="module")
def hill(tmp_path_factory):
    """A dataset of one tile, N00E000: a pyramid whose summit, 3000 m, is at
    0.5, 0.5; every sample one arc-second nearer to it is 1 m higher."""
    import numpy as np

    directory = tmp_path_factory.mktemp("hill")
    rows, cols = np.indices((SIDE, SIDE), dtype=np.int64)
    (3000 - abs(rows - 1800) - abs(cols - 1800)).astype(">i2").tofile(directory / "N00E000.hgt")
    return str(directory)


@pytest.fixture(scope="module")
def page_server(tiles, hill):
    with running(["--threads", "2", "--access-log", f"srtm30m={tiles}", f"hill={hill}"]) as server:
        yield server


def wait_for(browser, condition, seconds=20):
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(browser, seconds).until(lambda driver: condition())


def metres(value):
    """As the page shows a figure: at most two decimals."""
    return f"{round(value, 2):g} m"


def test_the_page_uses_nothing_from_elsewhere(page_server):
    for path in ["/", "/app.js", "/style.css"]:
        status, headers, body = page_server.request("GET", path)
        assert status == 200
        assert "default-src 'self'" in headers["Content-Security-Policy"]
        assert not re.search(r"(src|href)=\"(https?:)?//", body)
        assert "url(http" not in body and "@import" not in body


def ask_for_a_point(browser, lat, lon):
    """Types a point into the page's form, replacing what was there, and submits it."""
    for field, value in (("lat", lat), ("lon", lon)):
        browser.find_element("id", field).clear()
        browser.find_element("id", field).send_keys(value)
    browser.find_element("css selector", "#point-form button").click()


def test_one_point(browser, page_server):
    browser.get(f"http://127.0.0.1:{page_server.port}/")
    wait_for(browser, lambda: browser.find_elements("css selector", "#dataset option"))
    ask_for_a_point(browser, "0.5", "0.5")
    result = browser.find_element("id", "point-result")
    wait_for(browser, lambda: result.text != "")
    assert result.text == "Elevation: 2233 m"

    ask_for_a_point(browser, "45.5", "7.5")
    wait_for(browser, lambda: result.text == "No elevation data here.")


def elevations_of(server, body, dataset="srtm30m"):
    status, _, answer = server.request("POST", f"/v1/{dataset}", json.dumps(body),
                                       {"Content-Type": "application/json"})
    assert status == 200
    return json.loads(answer)["results"]


def test_profile_of_a_track(browser, page_server, tmp_path):
    locations = "|".join(line.replace(" ", "") for line in TRACK.split("\n") if line)
    samples = elevations_of(page_server, {"locations": locations, "samples": SAMPLES})
    corners = elevations_of(page_server, {"locations": locations})
    # The track runs north along one meridian: its order is the latitude's,
    # a corner before a sample at the same place.
    profile = sorted([(r["location"]["lat"], 0, r["elevation"]) for r in corners] +
                     [(r["location"]["lat"], 1, r["elevation"]) for r in samples])
    elevations = [e for _, _, e in profile]
    assert len(elevations) == SAMPLES + 3 and None in elevations and elevations[0] is not None
    known = [e for e in elevations if e is not None]
    pairs = [(a, b) for a, b in zip(elevations, elevations[1:]) if a is not None and b is not None]
    ascent = sum(max(0, b - a) for a, b in pairs)
    descent = sum(max(0, a - b) for a, b in pairs)
    runs = len([1 for i, e in enumerate(elevations)
                if e is not None and (i == 0 or elevations[i - 1] is None)])

    browser.get(f"http://127.0.0.1:{page_server.port}/")
    wait_for(browser, lambda: browser.find_elements("css selector", "#dataset option"))
    browser.find_element("id", "track").send_keys(TRACK)
    samples = browser.find_element("id", "samples")
    samples.clear()
    samples.send_keys(str(SAMPLES))
    browser.find_element("css selector", "#track-form button").click()
    message = browser.find_element("id", "track-message")
    wait_for(browser, lambda: message.text != "")
    assert message.text == f"{SAMPLES} samples along 3 points."

    plot = browser.find_element("id", "plot")
    assert plot.get_attribute("data-points") == str(SAMPLES + 3)
    lines = plot.find_elements("css selector", "polyline.profile")
    assert len(lines) == runs  # a gap where there is no data
    plotted = sum(len(line.get_attribute("points").split()) for line in lines)
    assert plotted == len(known)

    text = lambda element_id: browser.find_element("id", element_id).text  # noqa: E731
    assert text("minimum") == metres(min(known))
    assert text("maximum") == metres(max(known))
    assert text("ascent") == metres(ascent)
    assert text("descent") == metres(descent)
    assert text("gaps") == f"{elevations.count(None)} of {SAMPLES + 3} points"

    # The value under the pointer is one of the profile's.
    from selenium.webdriver.common.action_chains import ActionChains

    ActionChains(browser).move_to_element_with_offset(plot, -150, 0).perform()
    readout = browser.find_element("id", "readout")
    wait_for(browser, lambda: " km: " in readout.text)
    shown = readout.text.split(" km: ")[1].split(" (")[0]
    assert shown == "no data" or shown in {metres(e) for e in known}

    artifacts = os.environ.get("VARNQUERY_ARTIFACTS")
    target = artifacts if artifacts else str(tmp_path)
    os.makedirs(target, exist_ok=True)
    assert browser.save_screenshot(os.path.join(target, "profile-page.png"))


def test_profile_of_a_gpx_file(browser, page_server, tmp_path):
    gpx = tmp_path / "track.gpx"
    gpx.write_text(
        '<?xml version="1.0"?>\n<gpx version="1.1" creator="test" '
        'xmlns="http://www.topografix.com/GPX/1/1"><trk><trkseg>'
        '<trkpt lat="-0.75" lon="-0.5"></trkpt><trkpt lat="-0.25" lon="-0.5"></trkpt>'
        "</trkseg></trk></gpx>\n"
    )
    browser.get(f"http://127.0.0.1:{page_server.port}/")
    wait_for(browser, lambda: browser.find_elements("css selector", "#dataset option"))
    browser.find_element("id", "gpx").send_keys(str(gpx))
    samples = browser.find_element("id", "samples")
    samples.clear()
    samples.send_keys("2")
    browser.find_element("css selector", "#track-form button").click()
    message = browser.find_element("id", "track-message")
    wait_for(browser, lambda: message.text != "")
    assert message.text == "2 samples along 2 points."
    # S01W001 is pattern tile 2: rows 2700 and 900 at column 1800.
    first = pattern_sample(2700, 1800, 2)
    last = pattern_sample(900, 1800, 2)
    assert browser.find_element("id", "minimum").text == metres(min(first, last))
    assert browser.find_element("id", "maximum").text == metres(max(first, last))
    assert browser.find_element("id", "gaps").text == "0 of 4 points"


def test_an_api_error_is_shown(browser, page_server):
    browser.get(f"http://127.0.0.1:{page_server.port}/")
    wait_for(browser, lambda: browser.find_elements("css selector", "#dataset option"))
    ask_for_a_point(browser, "45.1", "abc")
    result = browser.find_element("id", "point-result")
    wait_for(browser, lambda: result.text != "")
    assert result.text == "Invalid location at position 1: '45.1,abc'."
    assert result.get_attribute("class") == "error"


def open_page(browser, server):
    browser.get(f"http://127.0.0.1:{server.port}/")
    wait_for(browser, lambda: len(browser.find_elements("css selector", "#dataset option")) == 2)


def choose(browser, select_id, value):
    from selenium.webdriver.support.ui import Select

    Select(browser.find_element("id", select_id)).select_by_value(value)


def draw_profile(browser, track, samples):
    browser.find_element("id", "track").clear()
    browser.find_element("id", "track").send_keys(track)
    field = browser.find_element("id", "samples")
    field.clear()
    field.send_keys(str(samples))
    message = browser.find_element("id", "track-message")
    browser.execute_script("arguments[0].textContent = ''", message)
    browser.find_element("css selector", "#track-form button").click()
    wait_for(browser, lambda: message.text != "")
    return message.text


def kilometres(a, b):
    """Great-circle distance on the sphere of mean radius."""
    import math

    rad = math.pi / 180
    h = (math.sin((b[0] - a[0]) * rad / 2) ** 2 +
         math.cos(a[0] * rad) * math.cos(b[0] * rad) * math.sin((b[1] - a[1]) * rad / 2) ** 2)
    return 2 * 6371.0088 * math.asin(min(1, math.sqrt(h)))


def test_summary_is_true_of_the_track(browser, page_server):
    """Up the hill to its summit, a corner of the track, and down again: four
    samples miss the summit and cut the corner; the summary must not."""
    corners = [(0.2, 0.2), (0.5, 0.5), (0.2, 0.8)]
    locations = "|".join("%s,%s" % corner for corner in corners)
    samples = elevations_of(page_server, {"locations": locations, "samples": 4}, "hill")
    assert max(r["elevation"] for r in samples) < 3000  # the fixture shows the fault
    length = sum(kilometres(a, b) for a, b in zip(corners, corners[1:]))
    chords = sum(kilometres((a["location"]["lat"], a["location"]["lng"]),
                            (b["location"]["lat"], b["location"]["lng"]))
                 for a, b in zip(samples, samples[1:]))
    assert f"{chords:.3f}" != f"{length:.3f}"

    open_page(browser, page_server)
    choose(browser, "dataset", "hill")
    track = "".join("%s, %s\n" % corner for corner in corners)
    assert draw_profile(browser, track, 4) == "4 samples along 3 points."
    text = lambda element_id: browser.find_element("id", element_id).text  # noqa: E731
    assert text("distance") == f"{length:.3f} km"
    # Rows and columns 1080 from the summit's at both ends: 3000 - 2 * 1080.
    assert (text("minimum"), text("maximum")) == ("840 m", "3000 m")
    assert (text("ascent"), text("descent")) == ("2160 m", "2160 m")
    assert text("gaps") == "0 of 7 points"


def test_a_dataset_of_one_tile(browser, page_server):
    open_page(browser, page_server)
    counts = json.loads(page_server.request("GET", "/datasets")[2])["results"]
    assert [c["tiles"] for c in counts] == [counts[0]["tiles"], 1] and counts[0]["tiles"] > 1
    names = [o.text for o in browser.find_elements("css selector", "#dataset option")]
    assert names == [f"srtm30m ({counts[0]['tiles']} tiles)", "hill (1 tile)"]


@pytest.fixture(scope="module")
def kinds_server(tmp_path_factory, hill):
    """Datasets the page describes differently: 1" and 3" HGT, GLO-90 where
    gdal writes it and the build reads it, and one whose directory became
    mixed while the server ran."""
    import numpy as np

    coarse = tmp_path_factory.mktemp("coarse")
    (np.arange(1201 * 1201) % 3000).astype(">i2").tofile(coarse / "N00E000.hgt")
    changed = tmp_path_factory.mktemp("changed")
    write_tile(changed / "N00E000.hgt", 3)
    arguments = ["--recheck", "3600", f"hill={hill}", f"coarse={coarse}", f"changed={changed}"]
    try:
        import geotiffs
    except ImportError:
        geotiffs = None
    if geotiffs is not None:
        glo90 = tmp_path_factory.mktemp("glo90")
        geotiffs.write_copernicus(glo90, 85, 7, arcsec=3)
        try:
            with running([f"glo90={glo90}"]):
                arguments.append(f"glo90={glo90}")
        except RuntimeError:
            pass  # a build that does not read GeoTIFF tiles
    with running(arguments) as server:
        (changed / "Copernicus_DSM_COG_10_N00_00_E000_00_DEM.tif").write_bytes(b"II*\0")
        server.process.send_signal(signal.SIGHUP)
        assert wait_until(lambda: None in [d["tiles"] for d in dataset_list(server)], 10)
        yield server


def dataset_list(server):
    status, _, body = server.request("GET", "/datasets")
    assert status == 200
    return json.loads(body)["results"]


def page_facts(facts):
    """What the page shows of a dataset that /datasets gives so."""
    spacing = facts["spacing_arcsec"]
    return (
        facts["kind_name"],
        "not one told by the files" if spacing is None
        else f"{spacing:g} arc-second{'' if spacing == 1 else 's'}",
        facts["vertical_datum"] or "not stated by the files",
        facts["error"] if facts["tiles"] is None else str(facts["tiles"]),
    )


def test_the_chosen_dataset_is_described(browser, kinds_server, tmp_path):
    listed = dataset_list(kinds_server)
    browser.get(f"http://127.0.0.1:{kinds_server.port}/")
    wait_for(browser, lambda: len(browser.find_elements("css selector", "#dataset option")) ==
             len(listed))
    text = lambda element_id: browser.find_element("id", element_id).text  # noqa: E731
    shown = []
    for facts in listed:
        choose(browser, "dataset", facts["name"])
        shown.append(tuple(text(f"dataset-{fact}") for fact in ("kind", "spacing", "datum", "tiles")))
        assert shown[-1] == page_facts(facts)
        failed = browser.find_element("id", "dataset-tiles").get_attribute("class") == "error"
        assert failed == (facts["tiles"] is None)
    assert len(set(shown)) == len(shown)  # each dataset's own, not the first one's
    assert "mixes tiles of two kinds" in shown[2][3]
    artifacts = os.environ.get("VARNQUERY_ARTIFACTS")
    target = artifacts if artifacts else str(tmp_path)
    os.makedirs(target, exist_ok=True)
    assert browser.save_screenshot(os.path.join(target, "datasets-page.png"))


def json_of(server, href):
    from urllib.parse import urlsplit

    target = urlsplit(href)
    status, _, body = server.request("GET", target.path + "?" + target.query)
    assert status == 200, body
    return target.path, json.loads(body)


@pytest.mark.parametrize("shape,path", [
    ("v1", "/v1/srtm30m"), ("lookup", "/api/v1/lookup"), ("google", "/maps/api/elevation/json"),
])
def test_answers_link_their_json_in_the_shape_chosen(browser, page_server, shape, path):
    open_page(browser, page_server)
    choose(browser, "shape", shape)
    example = browser.find_element("id", "example-json").get_attribute("href")
    assert json_of(page_server, example)[0] == path

    ask_for_a_point(browser, "0.5", "0.5")
    wait_for(browser, lambda: browser.find_element("id", "point-result").text != "")
    link = browser.find_element("id", "point-json")
    got_path, answer = json_of(page_server, link.get_attribute("href"))
    assert got_path == path
    assert [r["elevation"] for r in answer["results"]] == [2233.0]
    example = browser.find_element("id", "example-json").get_attribute("href")
    assert json_of(page_server, example)[1] == answer  # the example follows the point asked

    assert draw_profile(browser, TRACK, SAMPLES) == f"{SAMPLES} samples along 3 points."
    _, answer = json_of(page_server, browser.find_element("id", "track-json").get_attribute("href"))
    locations = "|".join(line.replace(" ", "") for line in TRACK.split("\n") if line)
    expected = elevations_of(page_server, {"locations": locations, "samples": SAMPLES})
    assert [r["elevation"] for r in answer["results"]] == [r["elevation"] for r in expected]

    # Another choice, and the links follow it.
    choose(browser, "shape", "v1" if shape != "v1" else "google")
    assert json_of(page_server, link.get_attribute("href"))[0] != path


def test_the_browser_meets_no_missing_file(browser, page_server):
    status, headers, body = page_server.request("GET", "/favicon.svg")
    assert status == 200 and headers["Content-Type"].startswith("image/svg+xml")
    assert body.startswith("<svg")
    open_page(browser, page_server)
    ask_for_a_point(browser, "0.5", "0.5")
    wait_for(browser, lambda: browser.find_element("id", "point-result").text != "")
    # The access log: the browser asked for the icon, and for nothing that is not there.
    assert wait_until(lambda: '"GET /favicon.svg" 200 ' in page_server.errors(), 10)
    assert '" 404 ' not in page_server.errors()
