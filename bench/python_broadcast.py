"""Peak memory of a broadcasting Reader.elevations call: a (N, 1) column of
latitudes against a (1, N) row of longitudes, over the real tile. The result
is N * N float64; the inputs are walked by strides, never broadcast into
copies, so the peak should be the result plus a small constant.

    PYTHONPATH=build/ci-gcc/python /usr/bin/python3 bench/python_broadcast.py ../shared/tiles/srtm1 [N]
"""

import resource
import sys

import numpy as np

import varnquery


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main():
    directory = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000
    reader = varnquery.Reader(directory)
    lats = np.linspace(-45.999, -45.001, n).reshape(n, 1)
    lons = np.linspace(-65.999, -65.001, n).reshape(1, n)
    reader.elevation(-45.5, -65.5)  # the tile loaded before the baseline
    before = peak_mib()
    result = reader.elevations(lats, lons)
    after = peak_mib()
    result_mib = result.nbytes / 2**20
    copies_mib = 2 * result_mib  # what broadcasting both inputs into copies would add
    print(f"{n} x {n}: result {result_mib:.0f} MiB; peak grew by {after - before:.0f} MiB "
          f"(inputs broadcast into copies would add another {copies_mib:.0f} MiB)")


if __name__ == "__main__":
    main()
