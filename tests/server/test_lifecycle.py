"""The server's command line, its start and stop, and tiles that change
under it while it runs."""

import json
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from servers import HEALTHY, TILE_BYTES, Server, running, wait_until, write_tile

USAGE_START = "Usage: varnquery-serve [options] NAME=DIR [NAME=DIR...]\n"


def run_serve(*arguments):
    return subprocess.run(
        [os.environ["VARNQUERY_SERVE"], *arguments],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30,
    )


@pytest.mark.parametrize(
    "arguments,message",
    [
        ([], "Error: no tile directory given.\n"),
        (["--threads", "0", "d"], "Error: --threads needs a number from 1 to 1024, not '0'.\n"),
        (["--threads"], "Error: --threads needs a number from 1 to 1024.\n"),
        (["--memory=-1", "d"], "Error: --memory needs a number of MiB, not '-1'.\n"),
        # Worded as varnquery-batch words it: one reading of the option.
        (["--memory", "18446744073709551615", "d"],
         "Error: --memory 18446744073709551615 is too large for a 64-bit process; "
         "the largest is 17592186044415.\n"),
        (["--listen", "localhost", "d"], "Error: --listen needs ADDRESS:PORT, not 'localhost'.\n"),
        (["--listen", "127.0.0.1:65536", "d"],
         "Error: --listen needs ADDRESS:PORT, not '127.0.0.1:65536'.\n"),
        (["--listen", "::1:80", "d"], "Error: --listen needs ADDRESS:PORT, not '::1:80'.\n"),
        (["--max-locations", "0", "d"],
         "Error: --max-locations needs a number of at least 1, not '0'.\n"),
        (["--header-timeout", "0", "d"],
         "Error: --header-timeout needs a number of seconds from 1 to 3600, not '0'.\n"),
        (["--idle-timeout=x", "d"],
         "Error: --idle-timeout needs a number of seconds from 1 to 3600, not 'x'.\n"),
        (["--frobnicate", "d"], "Error: unknown option '--frobnicate'.\n"),
        (["a=d", "a=e"], "Error: two datasets are named a.\n"),
        (["a="], "Error: the tile directory of a must not be empty.\n"),
        (["../x=/tmp/t"],
         "Error: '../x' is no dataset name: use 1 to 64 letters, digits, - and _.\n"),
        (["--body-rate", "0", "d"], "Error: --body-rate needs a number of bytes of at least 1, "
         "not '0'.\n"),
        (["--max-body-memory=0", "d"],
         "Error: --max-body-memory needs a number of MiB of at least 1, not '0'.\n"),
        (["--body-timeout", "0", "d"],
         "Error: --body-timeout needs a number of seconds from 1 to 3600, not '0'.\n"),
        (["--recheck", "x", "d"],
         "Error: --recheck needs a number of seconds from 1 to 3600, not 'x'.\n"),
        (["--drain-timeout", "3601", "d"],
         "Error: --drain-timeout needs a number of seconds from 1 to 3600, not '3601'.\n"),
    ],
)
def test_option_errors(tiles, arguments, message):
    finished = run_serve(*arguments)
    assert finished.returncode == 1
    assert finished.stdout == ""
    assert finished.stderr.startswith(message + USAGE_START)


def test_a_tile_directory_that_cannot_be_read_is_an_error_at_start(tiles, tmp_path):
    missing = tmp_path / "missing"
    finished = run_serve(f"srtm30m={tiles}", f"other={missing}")
    assert (finished.returncode, finished.stdout) == (1, "")
    assert finished.stderr == (
        f"Error: cannot read the tile directory {missing} of other: No such file or directory.\n"
    )
    a_file = tmp_path / "N00E000.hgt"
    a_file.write_bytes(b"")
    finished = run_serve(str(a_file))
    assert (finished.returncode, finished.stdout) == (1, "")
    assert finished.stderr == (
        f"Error: cannot read the tile directory {a_file} of srtm30m: Not a directory.\n"
    )


def test_help_and_version(tiles):
    shown = run_serve("--help")
    assert (shown.returncode, shown.stderr) == (0, "")
    assert shown.stdout.startswith(USAGE_START)
    assert "--listen ADDRESS:PORT" in shown.stdout
    version = run_serve("--version")
    assert version.returncode == 0
    assert version.stdout.startswith("varnquery-serve ") and version.stdout.count("\n") == 1


def test_a_port_in_use_is_a_clear_error(tiles):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        finished = run_serve("--listen", f"127.0.0.1:{port}", tiles)
    assert finished.returncode == 1
    assert finished.stdout == ""
    assert finished.stderr == f"Error: cannot listen on 127.0.0.1:{port}: Address already in use.\n"


def test_an_address_not_of_this_machine_is_a_clear_error(tiles):
    # 192.0.2.1 is reserved for documentation: no machine has it, so binding
    # fails without a packet sent.
    finished = run_serve("--listen", "192.0.2.1:5000", tiles)
    assert finished.returncode == 1
    assert finished.stderr == (
        "Error: cannot listen on 192.0.2.1:5000: Cannot assign requested address.\n"
    )


def test_ipv6_loopback(tiles):
    if not socket.has_ipv6:
        pytest.skip("no IPv6 here")
    process = subprocess.Popen(
        [os.environ["VARNQUERY_SERVE"], "--listen", "[::1]:0", tiles],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        line = process.stdout.readline()
        if not line.startswith("Listening on http://[::1]:"):
            pytest.skip("::1 cannot be bound here: " + process.stderr.read())
        port = int(line.split("]:")[1].split("/")[0])
        with socket.create_connection(("::1", port), timeout=10) as sock:
            sock.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            assert HEALTHY in sock.recv(65536)
    finally:
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=30) == 0


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_stops_an_idle_server_with_status_0(tiles, sig):
    server = Server([tiles])
    held = server.connection()
    held.request("GET", "/health")
    held.getresponse().read()  # an idle keep-alive connection does not delay the stop
    assert server.stop(sig) == 0
    held.close()


def test_sigterm_under_load_answers_every_accepted_request(tiles):
    """Requests in flight when SIGTERM comes are answered in full; clients
    that come after it are refused at the door, never cut off mid-answer."""
    server = Server(["--threads", "4", tiles])
    body = b'{"locations":"0.5,0.5|-0.5,-0.5"}'
    expected = (
        b'{"results":[{"dataset":"srtm30m","elevation":2233.0,"location":{"lat":0.5,"lng":0.5}},'
        b'{"dataset":"srtm30m","elevation":3242.0,"location":{"lat":-0.5,"lng":-0.5}}],'
        b'"status":"OK"}'
    )
    request_head = (
        b"POST /v1/srtm30m HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        b"Content-Length: %d\r\n\r\n" % len(body)
    )
    # In flight: the head sent, the body still to come.
    in_flight = []
    for _ in range(8):
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=20)
        sock.sendall(request_head + body[:10])
        in_flight.append(sock)

    # Load: new connections one after the other until the server is gone.
    stop_load = threading.Event()
    answered, refused, broken = [], [], []

    def load():
        while not stop_load.is_set():
            try:
                sock = socket.create_connection(("127.0.0.1", server.port), timeout=20)
            except OSError:
                refused.append(1)
                time.sleep(0.01)
                continue
            with sock:
                try:
                    sock.sendall(request_head.replace(b"Host: x", b"Host: x\r\nConnection: close")
                                 + body)
                    received = b""
                    while True:
                        piece = sock.recv(65536)
                        if not piece:
                            break
                        received += piece
                except OSError:
                    received = b""
                if received == b"":
                    refused.append(1)  # closed before a byte of answer: never served
                elif received.startswith(b"HTTP/1.1 200 OK") and received.endswith(expected):
                    answered.append(1)
                else:
                    broken.append(received)

    loaders = [threading.Thread(target=load, daemon=True) for _ in range(8)]
    for thread in loaders:
        thread.start()
    try:
        assert wait_until(lambda: len(answered) >= 200, 20)
        server.process.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        # The requests in flight finish after the signal.
        for sock in in_flight:
            sock.sendall(body[10:])
        for sock in in_flight:
            received = b""
            while not received.endswith(expected):
                piece = sock.recv(65536)
                assert piece, received
                received += piece
            assert received.startswith(b"HTTP/1.1 200 OK")
            assert b"Connection: close" in received  # and no further request is taken
        assert server.process.wait(timeout=30) == 0
    finally:
        stop_load.set()
        for thread in loaders:
            thread.join(timeout=30)
        for sock in in_flight:
            sock.close()
        server.stop()
    assert broken == []
    assert len(answered) >= 200


def test_sigterm_ends_a_request_that_never_finishes_within_the_drain_timeout(tiles):
    """A client sends half its body and stalls: after SIGTERM the server
    still exits, within the drain timeout and a second."""
    server = Server(["--drain-timeout", "2", "--body-timeout", "60", tiles])
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(b"POST /v1/srtm30m HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     b"Content-Length: 100\r\n\r\n{\"locations\":")
        time.sleep(0.3)
        began = time.monotonic()
        assert server.stop() == 0
        assert time.monotonic() - began < 3


@pytest.fixture
def two_tiles(tmp_path):
    """A directory of its own: N00E000 (pattern tile 1) and S01W001 (pattern tile 2)."""
    write_tile(tmp_path / "N00E000.hgt", 1)
    write_tile(tmp_path / "S01W001.hgt", 2)
    return tmp_path


def elevation(server, location):
    status, _, body = server.request("GET", "/v1/srtm30m?locations=" + location)
    assert status == 200
    return json.loads(body)["results"][0]["elevation"]


def test_a_tile_truncated_or_swapped_for_a_fifo_while_serving(two_tiles):
    """The least memory keeps one tile, N00E000 here; S01W001 is then read
    in place, its file opened anew for each request. When it goes bad it gets
    the usual warning and null, and a FIFO in its place does not hang."""
    tile = two_tiles / "S01W001.hgt"
    with running(["--memory", "0", "--threads", "2", str(two_tiles)]) as server:
        assert elevation(server, "0.5,0.5") == 2233.0
        assert elevation(server, "-0.5,-0.5") == 3242.0

        os.truncate(tile, TILE_BYTES - 2)
        assert elevation(server, "-0.5,-0.5") is None
        assert wait_until(
            lambda: f"Warning: Invalid file size for {tile}. Expected 25934402 bytes, but got "
            "25934400 bytes.\nWarning: Tile file for S01W001.hgt not found or is invalid.\n"
            in server.errors(), 5)

        tile.unlink()
        os.mkfifo(tile)
        time.sleep(0.1)  # a file changed within the same tick of its clock looks the same
        assert elevation(server, "-0.5,-0.5") is None
        assert elevation(server, "0.5,0.5") == 2233.0
        # A failed tile is looked at again every few seconds; then the FIFO,
        # another problem than before, gets the warning again.
        assert wait_until(lambda: elevation(server, "-0.5,-0.5") is None and server.errors().count(
            "Warning: Tile file for S01W001.hgt not found or is invalid.\n") == 2, 15)

        # A good tile again is read again, once the store looks at the file anew.
        tile.unlink()
        write_tile(tile, 2)
        assert wait_until(lambda: elevation(server, "-0.5,-0.5") == 3242.0, 15)
