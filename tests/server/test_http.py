"""The HTTP layer on raw sockets: framing that could smuggle a request,
Expect, HTTP/1.0, which status a too-long head gets, the connection limit
under churn, running out of descriptors, and SIGHUP. Bounded in requests and
time; 127.0.0.1 only."""

import os
import re
import resource
import select
import signal
import socket
import threading
import time

import pytest

from servers import exchange, running, status_of, wait_until, write_tile

ANSWER = (
    b'{"results":[{"dataset":"srtm30m","elevation":2233.0,"location":{"lat":0.5,"lng":0.5}}],'
    b'"status":"OK"}'
)
SMUGGLED = b"GET /datasets HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


def answers_in(received):
    """The status lines of the answers in what one connection received (one
    may follow another's body on the same line)."""
    return re.findall(rb"HTTP/1\.[01] \d\d\d ", received)


@pytest.mark.parametrize(
    "fields,status",
    [
        (b"Transfer-Encoding: gzip\r\n", 400),
        (b"Transfer-Encoding: xchunked\r\n", 400),
        (b"Transfer-Encoding: chunked, gzip\r\n", 400),
        (b"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400),
        (b"Transfer-Encoding: gzip, chunked\r\n", 501),
    ],
    ids=["gzip", "xchunked", "chunked then gzip", "two fields", "gzip then chunked"],
)
def test_a_body_of_unknown_length_is_refused_not_run_as_a_request(server, fields, status):
    """The POST's body is a whole request: were it taken as having no body,
    that request would get an answer of its own."""
    body = b"%x\r\n" % len(SMUGGLED) + SMUGGLED + b"\r\n0\r\n\r\n" if b"gzip, chunked" in fields \
        else SMUGGLED
    received = exchange(
        server.port,
        b"POST /v1/srtm30m HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        + fields + b"\r\n" + body,
    )
    assert len(answers_in(received)) == 1, received
    assert status_of(received) == status
    assert b"Connection: close" in received
    assert b'"status":"INVALID_REQUEST"' in received


@pytest.mark.parametrize(
    "host_fields,status",
    [(b"", 400), (b"Host: x\r\nHost: y\r\n", 400), (b"Host: x\r\n", 200)],
    ids=["no Host", "two Hosts", "one Host"],
)
def test_http11_needs_one_host(server, host_fields, status):
    received = exchange(server.port, b"GET /health HTTP/1.1\r\n" + host_fields
                        + b"Connection: close\r\n\r\n")
    assert status_of(received) == status


@pytest.mark.parametrize(
    "target,status",
    [
        (b"/nothere", 404),
        (b"/v1/srtm30m?locations=abc", 400),
        (b"/v1/srtm30m.csv", 405),
        (b"/maps/api/elevation/json?locations=abc", 400),
        (b"/v1/srtm30m?locations=0.5,0.5", 200),
    ],
    ids=["404", "400", "405", "Google's 400", "200"],
)
def test_a_head_answer_has_a_length_and_no_body_whatever_its_status(server, target, status):
    """A body after a HEAD answer would be read as the start of the next."""
    received = exchange(
        server.port,
        b"HEAD " + target + b" HTTP/1.1\r\nHost: x\r\n\r\n"
        b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
    )
    head, _, rest = received.partition(b"\r\n\r\n")
    assert status_of(head) == status
    assert int(re.search(rb"\r\nContent-Length: (\d+)", head).group(1)) > 0
    next_head, _, next_body = rest.partition(b"\r\n\r\n")
    assert next_head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert next_body.startswith(b'{"status":"OK"')
    assert len(next_body) == int(re.search(rb"\r\nContent-Length: (\d+)", next_head).group(1))


def read_until(sock, ending, seconds=10):
    sock.settimeout(seconds)
    received = b""
    while not received.endswith(ending):
        piece = sock.recv(65536)
        if not piece:
            break
        received += piece
    return received


@pytest.mark.parametrize("path", [b"/v1/srtm30m", b"/v1/srtm30m.csv"])
def test_expect_100_continue_is_answered_before_the_body(server, path):
    body = b'{"locations":"0.5,0.5"}' if path == b"/v1/srtm30m" else b"0.5,0.5\n"
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(b"POST " + path + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                     b"Content-Type: application/json\r\nExpect: 100-continue\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(body))
        sock.settimeout(0.5)  # curl waits a second before it sends anyway
        assert sock.recv(25) == b"HTTP/1.1 100 Continue\r\n\r\n"
        sock.sendall(body)
        answer = read_until(sock, b"\r\n\r\n" if path.endswith(b".csv") else ANSWER)
    assert answer.startswith(b"HTTP/1.1 200 OK")


@pytest.mark.parametrize(
    "head,status",
    [
        (b"POST /v1/srtm30m HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n", 413),
        (b"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n", 404),
    ],
    ids=["too large", "no such path"],
)
def test_expect_100_continue_refused_at_once(server, head, status):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(head + b"Expect: 100-continue\r\n\r\n")
        sock.settimeout(2)
        answer = sock.recv(65536)
    assert status_of(answer) == status


def test_an_early_answer_is_read_whole_and_the_rest_of_the_body_dropped_for_two_seconds(server):
    """A 404 before its body: the client, still sending, gets the whole
    answer and its end; what it sends is read and dropped for two seconds,
    then the connection is closed, so a send after that is reset."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(b"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\n")
        sock.settimeout(5)
        answer = b""
        while piece := sock.recv(65536):  # until the server's end of sending
            answer += piece
        answered = time.monotonic()
        assert status_of(answer) == 404 and b"Connection: close" in answer
        reset_after = None
        while time.monotonic() - answered < 8:
            try:
                sock.send(b"x" * 5)  # 100 bytes/s, within the body limit
            except OSError:
                reset_after = time.monotonic() - answered
                break
            time.sleep(0.05)
    assert reset_after is not None and 1.5 < reset_after < 3.5, reset_after


def test_http10_csv_is_not_chunked_and_ends_with_the_connection(server):
    body = b"0.5,0.5\nnonsense\n-0.5,-0.5\n"
    received = exchange(server.port, b"POST /v1/srtm30m.csv HTTP/1.0\r\n"
                        b"Content-Length: %d\r\n\r\n" % len(body) + body)
    head, _, rest = received.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.0 200 OK")
    assert b"chunked" not in head.lower() and b"Trailer" not in head
    assert b"Content-Length" not in head
    assert rest == b"0.5,0.5,2233\nnonsense \n-0.5,-0.5,3242\n"


HEADER_LIMIT = 256 * 1024


@pytest.mark.parametrize(
    "parts,status",
    [
        ([b"GET /health HTTP/1.1\r\n", b"X-Pad: " + b"x" * (HEADER_LIMIT + 10)], 431),
        ([b"GET /health HTTP/1.1\r\nHost: x\r\n", b"X-Pad: " + b"x" * (HEADER_LIMIT + 10)], 431),
        ([b"GET /health HTTP/1.1\r\n", b"X-Pad: " + b"x" * 1000 + b"\r\n",
          b"X-Pad-2: " + b"x" * (HEADER_LIMIT + 10)], 431),
        ([b"GET /health?pad=", b"x" * (HEADER_LIMIT + 10)], 414),
    ],
    ids=["field after the line", "field after a field", "fields in three parts", "long URL"],
)
def test_414_or_431_by_what_was_too_long_not_by_timing(server, parts, status):
    for _ in range(3):
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
            for part in parts:
                try:
                    sock.sendall(part)
                except OSError:
                    break  # the server has answered and closed
                time.sleep(0.1)
            assert status_of(read_until(sock, b"}")) == status


def test_the_connection_limit_holds_under_churn(tiles):
    """48 clients that connect, ask, hold the connection a moment and close:
    never more than --max-connections are served at once. A client counts
    from its answer to its close, within the time the server holds it, so
    more than the limit at once on the clients' clock is more on the
    server's too."""
    with running(["--threads", "4", "--max-connections", "4", tiles]) as server:
        stop = threading.Event()
        spans = []

        def churn(number):
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
                        sock.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                        if not read_until(sock, b'"}', 10).endswith(b'"}'):
                            continue
                        answered = time.monotonic()
                        time.sleep(0.002 * (number % 5))
                        spans.append((answered, time.monotonic()))
                except OSError:
                    pass

        churners = [threading.Thread(target=churn, args=(n,)) for n in range(48)]
        for thread in churners:
            thread.start()
        time.sleep(3)
        stop.set()
        for thread in churners:
            thread.join(timeout=30)
        events = sorted([(start, 1) for start, _ in spans] + [(end, -1) for _, end in spans],
                        key=lambda event: (event[0], event[1]))
        most = now = 0
        for _, change in events:
            now += change
            most = max(most, now)
        assert len(spans) > 200
        assert most <= 4


@pytest.mark.skipif(
    bool(os.environ.get("VARNQUERY_SANITIZED")),
    reason="UBSan's vptr check probes memory through a pipe: out of descriptors, the probe "
    "fails and it reports a false 'invalid vptr'",
)
def test_out_of_descriptors_is_503_never_no_data(tmp_path):
    """Under a limit of 40 descriptors, 60 clients: each gets the elevation
    or 503 with Retry-After, never null; the server warns at start and
    serves again once they are gone."""
    write_tile(tmp_path / "N00E000.hgt", 1)
    write_tile(tmp_path / "S01W001.hgt", 2)

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))

    with running(["--threads", "2", "--memory", "0", str(tmp_path)],
                 preexec_fn=few_descriptors) as server:
        assert server.wait_for_error("Warning: only 40 file descriptors; --max-connections 1024 "
                                     "needs 1058. Past the limit, new connections get 503.\n")
        clients = []
        for _ in range(60):
            clients.append(socket.create_connection(("127.0.0.1", server.port), timeout=10))
        # Those it cannot take get 503 at once, from a descriptor it keeps in
        # reserve, rather than waiting unseen in the queue.
        time.sleep(0.5)
        readable, _, _ = select.select(clients, [], [], 1)
        assert readable
        for sock in readable:
            busy = sock.recv(65536)
            assert busy.startswith(b"HTTP/1.1 503 Service Unavailable\r\n")
            assert busy.count(b"\r\nRetry-After: 1\r\n") == 1, busy
        statuses = []
        for number, sock in enumerate(clients):
            point = b"0.5,0.5" if number % 2 else b"-0.5,-0.5"
            try:
                sock.sendall(b"GET /v1/srtm30m?locations=" + point
                             + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            except OSError:
                pass
        for sock in clients:
            received = b""
            try:
                while True:
                    piece = sock.recv(65536)
                    if not piece:
                        break
                    received += piece
            except OSError:
                pass
            sock.close()
            if received:
                status = status_of(received)
                statuses.append(status)
                assert b'"elevation":null' not in received, received
                if status == 503:
                    assert b"Retry-After: 1\r\n" in received
                    assert b'"status":"UNAVAILABLE"' in received
                else:
                    assert status == 200, received
        assert 503 in statuses and 200 in statuses, statuses
        assert server.process.poll() is None
        status, _, body = server.request("GET", "/v1/srtm30m?locations=0.5,0.5")
        assert (status, body.encode()) == (200, ANSWER)


def test_sighup_drops_kept_tiles_and_does_not_stop_the_server(tmp_path):
    tile = tmp_path / "N00E000.hgt"
    write_tile(tile, 1)
    with running(["--recheck", "3600", str(tmp_path)]) as server:
        assert server.request("GET", "/v1/srtm30m?locations=0.5,0.5")[2].encode() == ANSWER
        # Enough points at once that the tile is loaded whole, not read in place.
        status, _, _ = server.request("POST", "/v1/srtm30m.csv", "0.5,0.5\n" * 40000)
        assert status == 200
        write_tile(tile, 2)
        os.utime(tile, (time.time() + 5, time.time() + 5))
        # Kept, and not looked at again for an hour: the old answer.
        assert server.request("GET", "/v1/srtm30m?locations=0.5,0.5")[2].encode() == ANSWER
        server.process.send_signal(signal.SIGHUP)
        assert wait_until(
            lambda: b'"elevation":3242.0' in server.request(
                "GET", "/v1/srtm30m?locations=0.5,0.5")[2].encode(), 5)
        assert server.process.poll() is None
        assert server.stop() == 0
