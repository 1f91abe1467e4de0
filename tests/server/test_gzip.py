"""Compressed answers: gzip where the client allows it and the body is over
1 KiB, inflated here by Python's own gzip and zlib and compared with the
plain answer; plain bodies, exactly as before, for everyone else."""

import gzip
import socket
import zlib

import pytest

from servers import running

MANY = "|".join("0.%03d,0.5" % i for i in range(1, 200))  # an answer of about 15 KB


@pytest.fixture(scope="module")
def plain_server(tiles):
    with running(["--threads", "2", tiles]) as started:
        yield started


def get(server, target, accept=None):
    headers = {} if accept is None else {"Accept-Encoding": accept}
    connection = server.connection()
    try:
        connection.request("GET", target, headers=headers)
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


@pytest.mark.parametrize("accept", ["gzip", "deflate, gzip;q=0.5", "*", "x-gzip"])
def test_large_answers_are_compressed_when_allowed(plain_server, accept):
    status, headers, plain = get(plain_server, "/v1/srtm30m?locations=" + MANY)
    assert status == 200 and len(plain) > 10000
    status, headers, body = get(plain_server, "/v1/srtm30m?locations=" + MANY, accept)
    assert status == 200
    assert headers["Content-Encoding"] == "gzip"
    assert headers["Vary"] == "Accept-Encoding"
    assert int(headers["Content-Length"]) == len(body) < len(plain) / 4
    assert gzip.decompress(body) == plain


@pytest.mark.parametrize("accept", [None, "identity", "gzip;q=0", "br", "*;q=0", "gzip;q=2"])
def test_no_gzip_unless_allowed(plain_server, accept):
    _, _, plain = get(plain_server, "/v1/srtm30m?locations=" + MANY)
    status, headers, body = get(plain_server, "/v1/srtm30m?locations=" + MANY, accept)
    assert status == 200 and body == plain
    assert "Content-Encoding" not in headers
    assert headers["Vary"] == "Accept-Encoding"  # a cache must not hand it to a gzip client


def test_small_answers_stay_plain(plain_server):
    without = get(plain_server, "/v1/srtm30m?locations=0.5,0.5")
    with_gzip = get(plain_server, "/v1/srtm30m?locations=0.5,0.5", "gzip")
    assert with_gzip == without
    assert "Content-Encoding" not in with_gzip[1] and "Vary" not in with_gzip[1]


def test_head_gives_the_compressed_length(plain_server):
    _, get_headers, body = get(plain_server, "/app.js", "gzip")
    connection = plain_server.connection()
    connection.request("HEAD", "/app.js", headers={"Accept-Encoding": "gzip"})
    response = connection.getresponse()
    assert response.read() == b""
    assert dict(response.getheaders()) == get_headers
    assert int(get_headers["Content-Length"]) == len(body)
    connection.close()


def chunks_of(answer):
    """The head, the data chunks and the trailer of a chunked answer."""
    head, _, rest = answer.partition(b"\r\n\r\n")
    chunks = []
    while True:
        size_line, _, rest = rest.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            return head.decode(), chunks, rest.decode()
        chunks.append(rest[:size])
        assert rest[size:size + 2] == b"\r\n"
        rest = rest[size + 2:]


def post_csv(port, body, accept):
    request = (b"POST /v1/srtm30m.csv HTTP/1.1\r\nHost: x\r\nContent-Type: text/csv\r\n"
               b"Connection: close\r\n" + (b"Accept-Encoding: %s\r\n" % accept if accept else b"")
               + b"Content-Length: %d\r\n\r\n" % len(body) + body)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(request)
        received = b""
        while piece := sock.recv(1 << 20):
            received += piece
    return received


def test_csv_is_compressed_as_it_streams(plain_server):
    body = b"lat,lon\n" + b"0.5,0.5\n-0.5,-0.5\nfoo\n" * 40000  # about 800 KB: several pieces
    head, chunks, _ = chunks_of(post_csv(plain_server.port, body, None))
    plain = b"".join(chunks)
    assert "Content-Encoding" not in head
    assert plain.startswith(b"lat,lon,elevation\n0.5,0.5,2233\n-0.5,-0.5,3242\n")

    head, chunks, trailer = chunks_of(post_csv(plain_server.port, body, b"gzip"))
    assert "\r\nContent-Encoding: gzip" in head and "\r\nVary: Accept-Encoding" in head
    assert "Varnquery-Line-Errors: 40000" in trailer
    assert len(chunks) >= 3
    # Each chunk inflates as it comes: the client has lines before the end.
    inflater = zlib.decompressobj(16 + zlib.MAX_WBITS)
    first = inflater.decompress(chunks[0])
    assert len(first) > 0 and first.endswith(b"\n") and plain.startswith(first)
    assert gzip.decompress(b"".join(chunks)) == plain


def test_small_csv_stays_plain(plain_server):
    head, chunks, _ = chunks_of(post_csv(plain_server.port, b"0.5,0.5\n", b"gzip"))
    assert "Content-Encoding" not in head and "Vary" not in head
    assert chunks == [b"0.5,0.5,2233\n"]
