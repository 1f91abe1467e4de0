"""Google's own Node.js client against the server: tests/server/google-client
installed with `npm ci` (from the npm registry, by its committed lock) into a
temporary copy, then its check.js run against a server on 127.0.0.1.
Reported skipped where node or npm is missing."""

import os
import shutil
import subprocess

import pytest

from servers import running

PROJECT = os.path.join(os.path.dirname(__file__), "google-client")


def test_google_client_gets_v1s_answers(tiles, tmp_path):
    node, npm = shutil.which("node"), shutil.which("npm")
    if not node or not npm:
        pytest.skip("node or npm is not installed")
    for name in ("package.json", "package-lock.json", "check.js"):
        shutil.copy(os.path.join(PROJECT, name), tmp_path / name)
    install = subprocess.run([npm, "ci", "--no-audit", "--no-fund", "--loglevel=error"],
                             cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert install.returncode == 0, install.stdout + install.stderr
    with running(["--threads", "2", tiles]) as server:
        check = subprocess.run([node, "check.js", f"http://127.0.0.1:{server.port}"],
                               cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert check.returncode == 0, check.stdout + check.stderr
    assert check.stdout == "ok: 5 checks\n"
