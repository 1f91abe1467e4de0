// The page of varnquery-serve: it calls the server's public API like any
// other client and draws what comes back. No rule of its own: elevations,
// samples along the track and no-data all come from the server.
"use strict";

const $ = (id) => document.getElementById(id);

function dataset() {
  return encodeURIComponent($("dataset").value);
}

function interpolation() {
  return $("interpolation").value;
}

// The GET request for `points` ("lat,lon" texts), or for `samples` along
// them, in the request shape chosen: what another client would send for the
// same answer.
function answerUrl(points, samples) {
  const list = encodeURIComponent(points.join("|"));
  const along = samples >= 2 ? `&samples=${samples}` : "";
  const options = `&interpolation=${interpolation()}`;
  switch ($("shape").value) {
    case "lookup":
      return `/api/v1/lookup?locations=${list}${along}${options}`;
    case "google":
      return `/maps/api/elevation/json?${samples >= 2 ? "path" : "locations"}=${list}${along}` +
        `&dataset=${dataset()}${options}`;
    default:
      return `/v1/${dataset()}?locations=${list}${along}${options}`;
  }
}

// The last answers shown, so that their links follow the choices above.
const asked = { point: null, track: null };

function showLinks() {
  const link = (id, request) => {
    $(`${id}-link`).hidden = request === null;
    if (request !== null) {
      const url = answerUrl(request.points, request.samples);
      const anchor = $(`${id}-json`);
      anchor.href = url;
      anchor.textContent = decodeURIComponent(url);
    }
  };
  link("point", asked.point);
  link("track", asked.track);
  const example = $("example-json");
  example.href = answerUrl(asked.point ? asked.point.points : ["45.07,7.68"], 0);
  example.textContent = decodeURIComponent(example.getAttribute("href"));
  // /api/v1/lookup has no dataset of its own: it answers from the first.
  const first = $("dataset").selectedIndex <= 0;
  for (const anchor of document.querySelectorAll(".json-link a, #example-json")) {
    anchor.title = $("shape").value === "lookup" && !first ? "answers from the first dataset" : "";
  }
}

for (const id of ["shape", "dataset", "interpolation"]) {
  $(id).addEventListener("change", showLinks);
}

async function api(path, body) {
  const response = await fetch(path, body === undefined ? {} : {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  const answer = await response.json();
  if (!response.ok || answer.status !== "OK") {
    throw new Error(answer.error || `the server answered ${response.status}`);
  }
  return answer;
}

function show(element, text, isError) {
  element.textContent = text;
  element.className = isError ? "error" : "";
}

function metres(value) {
  return `${Number(value.toFixed(2))} m`;
}

// What /datasets told of each dataset, by name.
const described = new Map();

function count(number, what) {
  return `${number} ${what}${number === 1 ? "" : "s"}`;
}

// The chosen dataset's kind, spacing, datum and tiles, as /datasets gives them.
function showDataset() {
  const facts = described.get($("dataset").value);
  $("dataset-facts").hidden = facts === undefined;
  if (facts === undefined) {
    return;
  }
  $("dataset-kind").textContent = facts.kind_name;
  $("dataset-spacing").textContent = facts.spacing_arcsec === null
    ? "not one told by the files" : count(facts.spacing_arcsec, "arc-second");
  $("dataset-datum").textContent = facts.vertical_datum || "not stated by the files";
  show($("dataset-tiles"), facts.tiles === null ? facts.error : String(facts.tiles),
    facts.tiles === null);
}

// Datasets the server has.
async function loadDatasets() {
  try {
    const answer = await api("/datasets");
    for (const facts of answer.results) {
      const option = document.createElement("option");
      option.value = facts.name;
      option.textContent = facts.tiles === null ? facts.name : `${facts.name} (${count(facts.tiles, "tile")})`;
      $("dataset").append(option);
      described.set(facts.name, facts);
    }
    showDataset();
    showLinks();
  } catch (error) {
    show($("point-result"), `No datasets: ${error.message}`, true);
  }
}

$("dataset").addEventListener("change", showDataset);

$("point-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const location = `${$("lat").value.trim()},${$("lon").value.trim()}`;
  try {
    const answer = await api(`/v1/${dataset()}?interpolation=${interpolation()}&locations=${encodeURIComponent(location)}`);
    const { elevation } = answer.results[0];
    show($("point-result"), elevation === null ? "No elevation data here." : `Elevation: ${metres(elevation)}`);
    asked.point = { points: [location], samples: 0 };
  } catch (error) {
    show($("point-result"), error.message, true);
    asked.point = null;
  }
  showLinks();
});

// "lat, lon" lines, or "lat lon"; blank lines and # comments skipped.
function pointsOfText(text) {
  const points = [];
  for (const line of text.split(/\r\n|\r|\n/)) {
    const trimmed = line.trim();
    if (trimmed === "" || trimmed.startsWith("#")) {
      continue;
    }
    const [lat, lon] = trimmed.split(/[\s,;]+/);
    points.push(`${lat},${lon}`);
  }
  return points;
}

// Track, route or way points of a GPX file, in that order of preference.
function pointsOfGpx(text) {
  const xml = new DOMParser().parseFromString(text, "application/xml");
  for (const tag of ["trkpt", "rtept", "wpt"]) {
    const nodes = [...xml.getElementsByTagName(tag)];
    if (nodes.length > 0) {
      return nodes.map((node) => `${node.getAttribute("lat")},${node.getAttribute("lon")}`);
    }
  }
  return [];
}

// Great-circle distance in km on the sphere the server samples paths on.
function kilometres(a, b) {
  const rad = Math.PI / 180;
  const dlat = (b.lat - a.lat) * rad;
  const dlon = (b.lng - a.lng) * rad;
  const h = Math.sin(dlat / 2) ** 2 + Math.cos(a.lat * rad) * Math.cos(b.lat * rad) * Math.sin(dlon / 2) ** 2;
  return 2 * 6371.0088 * Math.asin(Math.min(1, Math.sqrt(h)));
}

// Figures a person wants of a profile (the samples and the track's own
// points, in order along it): ascent and descent count only between
// neighbours that both have data; the distance is the track's own.
function summarise(profile, distance) {
  const values = profile.filter((p) => p.elevation !== null).map((p) => p.elevation);
  let ascent = 0;
  let descent = 0;
  for (let i = 1; i < profile.length; i++) {
    const [a, b] = [profile[i - 1].elevation, profile[i].elevation];
    if (a !== null && b !== null) {
      ascent += Math.max(0, b - a);
      descent += Math.max(0, a - b);
    }
  }
  return {
    distance,
    minimum: values.length ? Math.min(...values) : null,
    maximum: values.length ? Math.max(...values) : null,
    ascent, descent, gaps: profile.length - values.length,
  };
}

function svg(name, attributes, text) {
  const element = document.createElementNS("http://www.w3.org/2000/svg", name);
  for (const [key, value] of Object.entries(attributes)) {
    element.setAttribute(key, value);
  }
  if (text !== undefined) {
    element.textContent = text;
  }
  return element;
}

function niceStep(span, count) {
  const raw = span / count;
  const power = 10 ** Math.floor(Math.log10(raw || 1));
  return [1, 2, 5, 10].map((f) => f * power).find((s) => s >= raw) || power;
}

// Distance on x, elevation on y; a gap where there is no data.
function draw(profile, summary) {
  const plot = $("plot");
  plot.replaceChildren();
  const [width, height, left, right, top, bottom] = [800, 320, 60, 15, 15, 40];
  const low = summary.minimum ?? 0;
  const high = summary.maximum ?? 1;
  const pad = Math.max(1, (high - low) * 0.05);
  const [yMin, yMax] = [low - pad, high + pad];
  const xMax = summary.distance || 1;
  const x = (d) => left + (d / xMax) * (width - left - right);
  const y = (e) => top + (1 - (e - yMin) / (yMax - yMin)) * (height - top - bottom);

  const yStep = niceStep(yMax - yMin, 5);
  for (let e = Math.ceil(yMin / yStep) * yStep; e <= yMax; e += yStep) {
    plot.append(svg("line", { class: "grid", x1: left, x2: width - right, y1: y(e), y2: y(e) }));
    plot.append(svg("text", { x: left - 6, y: y(e) + 4, "text-anchor": "end" }, `${Number(e.toFixed(1))}`));
  }
  const xStep = niceStep(xMax, 8);
  for (let d = 0; d <= xMax + 1e-9; d += xStep) {
    plot.append(svg("text", { x: x(d), y: height - bottom + 16, "text-anchor": "middle" }, `${Number(d.toFixed(2))}`));
  }
  plot.append(svg("line", { class: "axis", x1: left, x2: left, y1: top, y2: height - bottom }));
  plot.append(svg("line", { class: "axis", x1: left, x2: width - right, y1: height - bottom, y2: height - bottom }));
  plot.append(svg("text", { x: (left + width - right) / 2, y: height - 6, "text-anchor": "middle" }, "distance along the track (km)"));
  plot.append(svg("text", { x: 14, y: (top + height - bottom) / 2, "text-anchor": "middle",
    transform: `rotate(-90 14 ${(top + height - bottom) / 2})` }, "elevation (m)"));

  // One polyline for each run of samples with data.
  let run = [];
  const flush = () => {
    if (run.length > 0) {
      plot.append(svg("polyline", { class: "profile", points: run.join(" ") }));
    }
    run = [];
  };
  for (const point of profile) {
    if (point.elevation === null) {
      flush();
    } else {
      run.push(`${x(point.distance).toFixed(2)},${y(point.elevation).toFixed(2)}`);
    }
  }
  flush();
  plot.dataset.points = String(profile.length);

  const cursor = svg("line", { class: "cursor", x1: 0, x2: 0, y1: top, y2: height - bottom, visibility: "hidden" });
  plot.append(cursor);
  plot.onpointermove = (event) => {
    const box = plot.getBoundingClientRect();
    const at = ((event.clientX - box.left) / box.width) * width;
    const distance = ((at - left) / (width - left - right)) * xMax;
    let nearest = profile[0];
    for (const point of profile) {
      if (Math.abs(point.distance - distance) < Math.abs(nearest.distance - distance)) {
        nearest = point;
      }
    }
    cursor.setAttribute("x1", x(nearest.distance));
    cursor.setAttribute("x2", x(nearest.distance));
    cursor.setAttribute("visibility", "visible");
    $("readout").textContent = `${nearest.distance.toFixed(3)} km: ` +
      (nearest.elevation === null ? "no data" : metres(nearest.elevation)) +
      ` (${nearest.lat.toFixed(5)}, ${nearest.lng.toFixed(5)})`;
  };
}

async function elevationsOf(body) {
  return (await api(`/v1/${dataset()}`, { ...body, interpolation: interpolation() })).results;
}

// The track's own points, each at its distance along the track, and the
// samples spaced evenly along it between them: a summit at a corner is
// among the track's points even where no sample falls on it.
async function profileOf(points, samples) {
  const track = [];
  for (let start = 0; start < points.length; start += 1000) {
    track.push(...await elevationsOf({ locations: points.slice(start, start + 1000).join("|") }));
  }
  let length = 0;
  const profile = track.map((result, i) => {
    if (i > 0) {
      length += kilometres(track[i - 1].location, result.location);
    }
    return { distance: length, elevation: result.elevation, ...result.location };
  });
  if (samples >= 2) {
    const sampled = await elevationsOf({ locations: points.join("|"), samples });
    sampled.forEach((result, i) => {
      profile.push({ distance: (length * i) / (samples - 1), elevation: result.elevation, ...result.location });
    });
    profile.sort((a, b) => a.distance - b.distance); // stable: a corner before a sample on it
  }
  return { profile, length };
}

$("track-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const file = $("gpx").files[0];
  const points = file ? pointsOfGpx(await file.text()) : pointsOfText($("track").value);
  if (points.length === 0) {
    show($("track-message"), "Give some points, or a GPX file with a track.", true);
    return;
  }
  const samples = Number($("samples").value);
  try {
    const { profile, length } = await profileOf(points, samples);
    const summary = summarise(profile, length);
    draw(profile, summary);
    $("distance").textContent = `${summary.distance.toFixed(3)} km`;
    $("minimum").textContent = summary.minimum === null ? "–" : metres(summary.minimum);
    $("maximum").textContent = summary.maximum === null ? "–" : metres(summary.maximum);
    $("ascent").textContent = metres(summary.ascent);
    $("descent").textContent = metres(summary.descent);
    $("gaps").textContent = `${summary.gaps} of ${profile.length} points`;
    show($("track-message"), samples >= 2 ? `${samples} samples along ${points.length} points.`
      : `${points.length} points.`);
    asked.track = { points, samples };
  } catch (error) {
    show($("track-message"), error.message, true);
    asked.track = null;
  }
  showLinks();
});

loadDatasets();
