"""The 1,000-point POST of the server benchmarks, as a wrk script on
standard output: random points (seeded, the same every run) in the cell of
LAT, LON, as {"locations": "lat,lon|..."}. With BODY_FILE, the JSON body
is also written there, for clients other than wrk.

    /usr/bin/python3 bench/post_body.py LAT LON [BODY_FILE] > post.lua
"""

import json
import sys

import numpy as np

lat, lon = float(sys.argv[1]), float(sys.argv[2])
rng = np.random.default_rng(1000)
south, west = np.floor(lat), np.floor(lon)
points = "|".join("%.6f,%.6f" % (south + a, west + b) for a, b in rng.uniform(0.001, 0.999, (1000, 2)))
body = json.dumps({"locations": points})
print('wrk.method = "POST"')
print('wrk.headers["Content-Type"] = "application/json"')
print("wrk.body = %s" % json.dumps(body))
if len(sys.argv) > 3:
    with open(sys.argv[3], "w") as out:
        out.write(body)
