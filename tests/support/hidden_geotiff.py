"""Runs a program as on a machine without libgeotiff: in a mount namespace
of its own, where the library's file is /dev/null, so that the store cannot
open it. Needs root (unshare -m); elsewhere the tests that use it skip."""

import os
import re
import shutil
import subprocess

import pytest


def _library_file():
    listing = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True).stdout
    found = re.search(r"\blibgeotiff\.so\.\d+ \(.*\) => (\S+)", listing)
    return os.path.realpath(found.group(1)) if found else None


def _links_libgeotiff(binary):
    dynamic = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True).stdout
    return "libgeotiff" in dynamic


def without_libgeotiff(command, binary=None):
    """`command` run where libgeotiff cannot be opened; skips the test where
    that cannot be arranged, or where `binary` (the program itself, or the
    extension it loads) links libgeotiff instead of opening it."""
    library = _library_file()
    if library is None or os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("hiding libgeotiff needs root, unshare and libgeotiff itself")
    if _links_libgeotiff(binary or command[0]):
        pytest.skip("libgeotiff is linked with the program")
    hide = ["unshare", "-m", "sh", "-c", 'mount --bind /dev/null "$0" && exec "$@"', library]
    if subprocess.run(hide + ["true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespace of its own here, or no bind mount in it")
    return hide + list(command)
