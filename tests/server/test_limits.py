"""What a client can make the server hold is bounded: URL and header size,
body size, connections and time. Every test here runs a bounded number of
requests on loopback, with a timeout on every socket."""

import http.client
import os
import json
import socket
import threading
import time

import pytest

from servers import HEALTHY, exchange, pattern_sample, running, status_of

LOCATION = "0.5,0.5"
ANSWER = (
    '{"results":[{"dataset":"srtm30m","elevation":2233.0,"location":{"lat":0.5,"lng":0.5}}],'
    '"status":"OK"}'
)


def get(path, extra_headers=b""):
    return b"GET " + path + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra_headers + b"\r\n"


HEADER_LIMIT = 256 * 1024  # request line and headers together


@pytest.mark.parametrize(
    "request_bytes,status",
    [
        # A long query that fits is read (and then refused for its locations).
        (get(b"/v1/srtm30m?locations=" + b"|".join([b"0.5,0.5"] * 30000)), 400),
        (get(b"/health?pad=" + b"x" * (HEADER_LIMIT + 10)), 414),
        (get(b"/health", b"X-Pad: " + b"x" * (HEADER_LIMIT + 10) + b"\r\n"), 431),
        (get(b"/health", b"".join(b"X-Pad-%d: xxxxxxxx\r\n" % i for i in range(20000))), 431),
    ],
    ids=["long query within the limit", "long URL", "long header", "many headers"],
)
def test_url_and_header_size(server, request_bytes, status):
    assert len(request_bytes) > 200 * 1024
    answer = exchange(server.port, request_bytes)
    assert status_of(answer) == status
    # The server is still there.
    assert server.request("GET", "/health")[0] == 200


def padded_json(size):
    body = '{"locations":"0.5,0.5"}'
    return body + " " * (size - len(body))


@pytest.mark.parametrize(
    "body,chunked,status",
    [
        (padded_json(1000), False, 200),
        (padded_json(1001), False, 413),
        (padded_json(1000), True, 200),
        (padded_json(1001), True, 413),
        ("0.5,0.5\n" * 125, False, 200),  # 1000 bytes of csv
    ],
    ids=["1000 bytes", "1001 bytes", "1000 bytes chunked", "1001 bytes chunked", "csv at the limit"],
)
def test_body_size(server, body, chunked, status):
    data = body.encode()
    csv = body.startswith("0.5,0.5\n")
    path = b"/v1/srtm30m.csv" if csv else b"/v1/srtm30m"
    head = b"POST " + path + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
    head += b"Content-Type: " + (b"text/csv" if csv else b"application/json") + b"\r\n"
    if chunked:
        message = head + b"Transfer-Encoding: chunked\r\n\r\n"
        for start in range(0, len(data), 300):
            piece = data[start:start + 300]
            message += b"%x\r\n" % len(piece) + piece + b"\r\n"
        message += b"0\r\n\r\n"
    else:
        message = head + b"Content-Length: %d\r\n\r\n" % len(data) + data
    answer = exchange(server.port, message)
    assert status_of(answer) == status
    if status == 413:
        assert answer.endswith(
            b'{"status":"INVALID_REQUEST","error":"The request body is larger than 1000 bytes."}'
        )
    elif not csv:
        assert answer.endswith(ANSWER.encode())


def test_a_body_announced_too_large_is_refused_before_it_is_sent(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(
            b"POST /v1/srtm30m HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: 1000000000\r\n\r\n"
        )
        answer = sock.recv(65536)
    assert status_of(answer) == 413


def test_many_concurrent_clients_get_their_own_answers(tiles):
    """200 clients at once, each asking for other points, on 4 threads."""
    with running(["--threads", "4", tiles]) as server:
        errors = []
        start = threading.Barrier(200, timeout=30)

        def client(number):
            # Rows 1..200 of N00E000, one a client: pattern tile 1 at (row, 1800).
            row = number + 1
            lat = 1 - row / 3600
            expected = float(pattern_sample(row, 1800, 1))
            try:
                start.wait()
                connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
                for _ in range(3):
                    connection.request("GET", f"/v1/srtm30m?locations={lat!r},0.5")
                    response = connection.getresponse()
                    results = json.loads(response.read())["results"]
                    if response.status != 200 or results[0]["elevation"] != expected:
                        errors.append((number, response.status, results))
                connection.close()
            except Exception as failure:  # noqa: BLE001 - every failure is reported
                errors.append((number, repr(failure)))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(200)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
        assert not any(thread.is_alive() for thread in threads)
        assert errors == []


def test_connections_beyond_the_limit_wait_and_the_server_stays_up(tiles):
    with running(["--max-connections", "2", "--threads", "2", tiles]) as server:
        held = [server.connection(), server.connection()]
        for connection in held:
            connection.request("GET", "/health")
            assert connection.getresponse().read().startswith(HEALTHY)
        # Both are open and idle: a third connection waits in the queue.
        answered = []
        third = threading.Thread(
            target=lambda: answered.append(server.request("GET", "/v1/srtm30m?locations=0.5,0.5"))
        )
        third.start()
        time.sleep(0.5)
        assert answered == []
        held[0].close()
        third.join(timeout=10)
        assert answered and answered[0][0] == 200 and answered[0][2] == ANSWER
        held[1].close()


def test_slow_header_clients_do_not_hold_the_threads(tiles):
    """Fifty clients that trickle their headers, two threads: an ordinary
    request is still answered at once."""
    with running(["--threads", "2", tiles]) as server:
        slow = []
        for _ in range(50):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            sock.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")
            slow.append(sock)
        stop = threading.Event()

        def trickle():
            while not stop.is_set():
                for sock in slow:
                    try:
                        sock.sendall(b"X")
                    except OSError:
                        pass
                time.sleep(0.1)

        trickler = threading.Thread(target=trickle)
        trickler.start()
        try:
            for _ in range(5):
                began = time.monotonic()
                status, _, body = server.request("GET", "/v1/srtm30m?locations=0.5,0.5")
                took = time.monotonic() - began
                assert (status, body) == (200, ANSWER)
                assert took < 1.0
        finally:
            stop.set()
            trickler.join(timeout=10)
            for sock in slow:
                sock.close()


def closed_within(sock, seconds):
    """Whether the server closes the connection within `seconds`."""
    sock.settimeout(seconds)
    try:
        while True:
            piece = sock.recv(65536)
            if not piece:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def test_headers_must_arrive_in_time_even_a_byte_at_a_time(tiles):
    with running(["--header-timeout", "1", tiles]) as server:
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
            assert closed_within(sock, 4)  # not a byte sent
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
            sock.sendall(b"GET /health HTTP/1.1\r\n")
            assert closed_within(sock, 4)
        # A byte every 0.3 s keeps no connection open past the deadline.
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
            sock.sendall(b"GET /health HTTP/1.1\r\n")
            began = time.monotonic()
            closed = False
            while time.monotonic() - began < 4:
                try:
                    sock.sendall(b"X")
                except OSError:
                    closed = True
                    break
                sock.settimeout(0.3)
                try:
                    if sock.recv(65536) == b"":
                        closed = True
                        break
                except socket.timeout:
                    pass
                except ConnectionResetError:
                    closed = True
                    break
            assert closed
        assert server.request("GET", "/health")[0] == 200


def test_idle_connections_are_closed(tiles):
    with running(["--idle-timeout", "1", tiles]) as server:
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
            sock.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            assert sock.recv(65536).startswith(b"HTTP/1.1 200 OK")
            assert closed_within(sock, 4)


@pytest.mark.skipif(bool(os.environ.get("VARNQUERY_SANITIZED")),
                    reason="a sanitizer's own memory is no measure of the server's")
def test_idle_connections_after_large_requests_hold_a_few_kib(tiles):
    """Each connection asks for 10,000 points in a 150 KB URL, reads the
    answer and stays open: idle, it must not keep its last request's head."""
    connections = 300
    locations = "|".join("0.%04d,0.%04d" % (i, (i * 7) % 10000) for i in range(10000))
    request = f"GET /v1/srtm30m?locations={locations} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    with running(["--threads", "4", tiles]) as server:
        socks = []
        try:
            for number in range(connections):
                if number == 1:
                    before = server.resident_mib()  # the tile is read by now
                sock = socket.create_connection(("127.0.0.1", server.port), timeout=20)
                socks.append(sock)
                sock.sendall(request)
                received = b""
                while b"\r\n\r\n" not in received:
                    received += sock.recv(65536)
                head, _, body = received.partition(b"\r\n\r\n")
                assert head.startswith(b"HTTP/1.1 200 OK")
                length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
                while len(body) < length:
                    body += sock.recv(1 << 20)
            # Without the head given back: about 100 MiB more.
            assert server.resident_mib() - before < 30
        finally:
            for sock in socks:
                sock.close()


def test_clients_that_go_away_mid_request_or_mid_answer(tiles):
    with running(["--threads", "2", "--access-log", tiles]) as server:
        for partial in [
            b"GET /v1/srtm30m?locations=0.5,0.5 HTTP/1.1\r\nHost:",
            b"POST /v1/srtm30m HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: 500\r\n\r\n{\"locations\":",
        ]:
            for _ in range(20):
                sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
                sock.sendall(partial)
                sock.close()
        # A big csv answer, the client gone after its first bytes.
        body = b"0.5,0.5\n" * 500000
        for _ in range(5):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            sock.sendall(
                b"POST /v1/srtm30m.csv HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                % len(body) + body
            )
            assert sock.recv(100).startswith(b"HTTP/1.1 200 OK")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            sock.close()  # a reset, not a clean close
        status, _, answer = server.request("GET", "/v1/srtm30m?locations=0.5,0.5")
        assert (status, answer) == (200, ANSWER)
        assert server.process.poll() is None


MAX_BODY = 8 << 20
MEMORY_MIB = 64
# What the server may hold beyond --memory, by docs/serving.md's formula
# with the defaults.
OVER_MEMORY_MIB = 256


@pytest.mark.skipif(bool(os.environ.get("VARNQUERY_SANITIZED")),
                    reason="a sanitizer's own memory is no measure of the server's")
def test_csv_bodies_that_are_never_read_back_stay_within_the_memory_bound(tiles):
    """100 clients each POST an 8 MiB csv body and never read the answer:
    each connection holds a few pieces, never its body, and the process
    stays within --memory + 256 MiB while other clients are answered."""
    with running(["--memory", str(MEMORY_MIB), tiles]) as server:
        line = b"0.5,0.5\n"
        body = line * (MAX_BODY // len(line))
        message = (b"POST /v1/srtm30m.csv HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                   % len(body) + body)
        clients = []
        for _ in range(100):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.setblocking(False)
            clients.append([sock, 0])
        try:
            deadline = time.monotonic() + 4
            while time.monotonic() < deadline:
                for client in clients:
                    try:
                        client[1] += client[0].send(message[client[1]:client[1] + (1 << 20)])
                    except OSError:
                        pass  # full, or refused with 503
                time.sleep(0.01)
            began = time.monotonic()
            status, _, answer = server.request("GET", "/v1/srtm30m?locations=0.5,0.5")
            assert (status, answer) == (200, ANSWER)
            assert time.monotonic() - began < 1
            assert sum(sent for _, sent in clients) > 100 * MAX_BODY // 4
            assert server.peak_rss_mib() < MEMORY_MIB + OVER_MEMORY_MIB
        finally:
            for sock, _ in clients:
                sock.close()


@pytest.mark.skipif(bool(os.environ.get("VARNQUERY_SANITIZED")),
                    reason="a sanitizer's own memory is no measure of the server's")
def test_large_json_bodies_at_once_stay_within_the_memory_bound(tiles):
    """8 clients POST 8 MiB JSON bodies at once: past the budget of bodies in
    flight they get 503 with Retry-After, the rest their answer, and the
    process stays within --memory + 256 MiB."""
    with running(["--memory", str(MEMORY_MIB), "--threads", "8", tiles]) as server:
        pairs = b"|".join([b"0.5,0.5"] * ((MAX_BODY - 40) // 8))
        body = b'{"locations":"' + pairs + b'"}'
        body += b" " * (MAX_BODY - len(body))
        message = (b"POST /v1/srtm30m HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                   b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
                   + body)
        answers = []
        start = threading.Barrier(8, timeout=30)

        def client():
            start.wait()
            answers.append(exchange(server.port, message, timeout=60))

        threads = [threading.Thread(target=client) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=90)
        statuses = sorted(status_of(answer) for answer in answers)
        assert 503 in statuses and set(statuses) <= {400, 503}, statuses
        for answer in answers:
            if status_of(answer) == 503:
                assert b"Retry-After: 1\r\n" in answer
            else:
                assert answer.endswith(b'"Too many locations: 1048571 given, the limit is 10000."}')
        assert server.peak_rss_mib() < MEMORY_MIB + OVER_MEMORY_MIB
        assert server.request("GET", "/health")[0] == 200


def test_slow_bodies_are_cut_off_so_that_health_answers_again(tiles):
    """1,100 clients each sending a body at 1 byte/s, more than
    --max-connections: by the least body rate they are cut off, and /health
    answers within a second again before the header timeout has passed."""
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 1300:
        pytest.skip("fewer than 1,300 descriptors allowed here")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 1300), hard))
    try:
        with running([tiles]) as server:
            head = (b"POST /v1/srtm30m HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    b"Content-Length: 1000\r\n\r\n")
            slow = []
            began = time.monotonic()
            for _ in range(1100):
                sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
                sock.setblocking(False)
                sock.send(head)
                slow.append(sock)
            stop = threading.Event()

            def trickle():
                while not stop.wait(1):
                    for sock in slow:
                        try:
                            sock.send(b" ")
                        except OSError:
                            pass

            trickler = threading.Thread(target=trickle)
            trickler.start()
            try:
                answered_at = None
                while time.monotonic() - began < 12:
                    asked = time.monotonic()
                    try:
                        connection = server.connection(timeout=1)
                        connection.request("GET", "/health")
                        if connection.getresponse().status == 200 and \
                                time.monotonic() - asked < 1:
                            answered_at = time.monotonic() - began
                            break
                    except OSError:
                        pass
                    finally:
                        connection.close()
                assert answered_at is not None and answered_at < 10  # the header timeout
            finally:
                stop.set()
                trickler.join(timeout=10)
                for sock in slow:
                    sock.close()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.mark.parametrize("path", ["/v1/srtm30m.csv", "/v1/srtm30m"])
def test_a_body_faster_than_the_least_rate_is_read_past_the_body_timeout(tiles, path):
    """A second more for every --body-rate bytes that arrive, counted as they
    arrive: 2,000 bytes a second for 2.5 s against a 1 s timeout and 500
    bytes a second is well within the time (1 + 5,000 / 500 s)."""
    lines = 556  # 9 bytes a line, about 5,000 bytes
    if path.endswith(".csv"):
        body, content_type = f"{LOCATION}\n".encode() * lines, "text/csv"
    else:
        body = json.dumps({"locations": "|".join([LOCATION] * lines)}).encode()
        content_type = "application/json"
    with running(["--body-timeout", "1", "--body-rate", "500", tiles]) as server:
        with socket.create_connection(("127.0.0.1", server.port), timeout=20) as sock:
            sock.sendall(
                f"POST {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                f"Content-Type: {content_type}\r\nContent-Length: {len(body)}\r\n\r\n".encode()
            )
            for start in range(0, len(body), 200):
                sock.sendall(body[start : start + 200])
                time.sleep(0.1)
            received = b""
            while piece := sock.recv(65536):
                received += piece
    assert received.startswith(b"HTTP/1.1 200 OK")
    if path.endswith(".csv"):
        assert received.count(b"0.5,0.5,2233\r\n") + received.count(b"0.5,0.5,2233\n") == lines
    else:
        assert received.count(b'"elevation":2233.0') == lines
