"use strict";
// Google's own Node.js client (@googlemaps/google-maps-services-js) against a
// varnquery-serve that tests/server/test_google_client.py started: elevation()
// with locations and with path and samples, pointed at the server through the
// request's `url`. Every result must equal what /v1 answers for the same
// points, to the bit, and an error must reach the client as its errors do.
//
//   node check.js http://127.0.0.1:PORT

const assert = require("node:assert/strict");
const { Client } = require("@googlemaps/google-maps-services-js");

const base = process.argv[2];
const url = `${base}/maps/api/elevation/json`;
const client = new Client({});
const key = "not-a-real-key"; // accepted and ignored

// Points over the fixture's tiles and past them, the same on every run.
function points(count) {
  let state = 27;
  const next = () => (state = (state * 1103515245 + 12345) % 2147483648) / 2147483648;
  return Array.from({ length: count }, () => ({ lat: -1 + 3 * next(), lng: -1 + 3 * next() }));
}

async function v1(query) {
  const response = await fetch(`${base}/v1/srtm30m?${query}`);
  assert.equal(response.status, 200);
  return (await response.json()).results;
}

function pipeList(list) {
  return encodeURIComponent(list.map(({ lat, lng }) => `${lat},${lng}`).join("|"));
}

// Equal doubles (or both null), point by point.
function sameAnswers(google, ours, what) {
  assert.equal(google.length, ours.length, what);
  let withData = 0;
  google.forEach((result, i) => {
    assert.deepEqual(result.location, ours[i].location, `${what}: location ${i}`);
    assert.ok(Object.is(result.elevation, ours[i].elevation),
      `${what}: point ${i}: ${result.elevation} against /v1's ${ours[i].elevation}`);
    assert.equal(typeof result.resolution, result.elevation === null ? "object" : "number");
    withData += result.elevation === null ? 0 : 1;
  });
  assert.ok(withData > 0 && withData < google.length, `${what}: points with and without data`);
}

async function main() {
  let checks = 0;
  for (const interpolation of ["nearest", "bilinear", "cubic"]) {
    const locations = points(300);
    const answer = await client.elevation({
      params: { locations, key, interpolation }, url, timeout: 10000,
    });
    assert.equal(answer.status, 200);
    assert.equal(answer.data.status, "OK");
    sameAnswers(answer.data.results,
      await v1(`locations=${pipeList(locations)}&interpolation=${interpolation}`),
      `locations, ${interpolation}`);
    checks++;
  }

  const path = [{ lat: -0.75, lng: -0.5 }, { lat: 0.5, lng: 0.5 }, { lat: 1.5, lng: 0.25 }];
  const along = await client.elevation({ params: { path, samples: 120, key }, url, timeout: 10000 });
  assert.equal(along.data.status, "OK");
  sameAnswers(along.data.results, await v1(`locations=${pipeList(path)}&samples=120`),
    "path and samples");
  checks++;

  // An invalid request: rejected as the client rejects, with our words.
  await assert.rejects(
    client.elevation({ params: { path, samples: 1, key }, url, timeout: 10000 }),
    (error) => {
      assert.equal(error.response.status, 400);
      assert.equal(error.response.data.status, "INVALID_REQUEST");
      assert.equal(error.response.data.error_message,
        "Invalid samples: '1'; a path takes 2 or more.");
      return true;
    });
  checks++;
  console.log(`ok: ${checks} checks`);
}

main().catch((error) => {
  console.error(error.stack || error);
  process.exit(1);
});
