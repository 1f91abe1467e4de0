"""The page in a real browser: headless Chromium driven by Selenium, against
a server this test starts on 127.0.0.1. The page holds no rule of its own,
so every figure it shows is checked against the API's own answer."""

import json
import os
import re
import shutil

import pytest

from servers import pattern_sample, running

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
def page_server(tiles):
    with running(["--threads", "2", tiles]) as server:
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


def test_profile_of_a_track(browser, page_server, tmp_path):
    status, _, body = page_server.request(
        "POST", "/v1/srtm30m",
        json.dumps({"locations": "|".join(line.replace(" ", "") for line in TRACK.split("\n")
                                          if line), "samples": SAMPLES}),
        {"Content-Type": "application/json"},
    )
    assert status == 200
    elevations = [result["elevation"] for result in json.loads(body)["results"]]
    assert len(elevations) == SAMPLES and None in elevations and elevations[0] is not None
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
    assert plot.get_attribute("data-points") == str(SAMPLES)
    lines = plot.find_elements("css selector", "polyline.profile")
    assert len(lines) == runs  # a gap where there is no data
    plotted = sum(len(line.get_attribute("points").split()) for line in lines)
    assert plotted == len(known)

    text = lambda element_id: browser.find_element("id", element_id).text  # noqa: E731
    assert text("minimum") == metres(min(known))
    assert text("maximum") == metres(max(known))
    assert text("ascent") == metres(ascent)
    assert text("descent") == metres(descent)
    assert text("gaps") == f"{elevations.count(None)} of {SAMPLES} samples"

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
    assert browser.find_element("id", "gaps").text == "0 of 2 samples"


def test_an_api_error_is_shown(browser, page_server):
    browser.get(f"http://127.0.0.1:{page_server.port}/")
    wait_for(browser, lambda: browser.find_elements("css selector", "#dataset option"))
    ask_for_a_point(browser, "45.1", "abc")
    result = browser.find_element("id", "point-result")
    wait_for(browser, lambda: result.text != "")
    assert result.text == "Invalid location at position 1: '45.1,abc'."
    assert result.get_attribute("class") == "error"
