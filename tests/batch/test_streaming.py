"""varnquery-batch as a process: the threads it starts by default, and its
memory while the reader of its output is slow."""

import os
import pathlib
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent.parent / "support"))
from proc_status import status_mib  # noqa: E402

BATCH = os.environ.get("VARNQUERY_BATCH", "")


def tasks(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


@pytest.mark.parametrize("cpus, threads", [(1, 1), (2, 3)])
def test_default_threads_follow_the_cpus_the_process_may_use(tmp_path, cpus, threads):
    """One answering thread per CPU of the affinity mask, beside the main
    thread; on one CPU the main thread answers alone."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < cpus:
        pytest.skip(f"needs {cpus} CPUs to run on")
    chosen = set(allowed[:cpus])
    process = subprocess.Popen([BATCH, str(tmp_path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, preexec_fn=lambda: os.sched_setaffinity(0, chosen))
    try:
        process.stdin.write(b"91,0\n")
        process.stdin.flush()
        # The answer is out: the workers, if any, were started before it.
        assert process.stdout.readline() == b"91,0,\n"
        assert tasks(process.pid) == threads
    finally:
        process.stdin.close()
        process.stdout.read()
        assert process.wait(timeout=60) == 0


def test_answers_do_not_pile_up_while_output_is_blocked(tmp_path):
    """While nothing reads its output, the tool stops reading input: what it
    holds stays a few pieces per thread, not the input."""
    if os.environ.get("VARNQUERY_SANITIZED"):
        pytest.skip("the sanitizers' shadow memory is not the tool's")
    # Long lines are cheap to answer: the workers keep up with the reading.
    line = b"45.07,7.68," + b"x" * 4000 + b"\n"
    count = 96 * 2**20 // len(line)
    points = tmp_path / "points.csv"
    points.write_bytes(line * count)
    with open(points, "rb") as stdin:
        process = subprocess.Popen([BATCH, "--threads", "8", str(tmp_path / "tiles")], stdin=stdin,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        time.sleep(2)  # long enough to read all the input, had it not stopped
        peak = status_mib(process.pid, "VmHWM")
        output, errors = process.communicate(timeout=120)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0, errors
    assert output == (line[:-1] + b",\n") * count
    assert peak < 48, f"peak {peak:.0f} MiB while the output was blocked"
