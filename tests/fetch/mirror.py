"""A tile mirror for the fetcher's tests: an HTTP server on 127.0.0.1 only,
serving files from a directory, that can be made to misbehave.

Each path may be given a plan, a list of what to do for its next requests, one
entry a request (then it behaves):
  "ok"       the file, honouring "Range: bytes=N-" with a 206 (416 past its end)
  "norange"  the whole file with a 200, whatever the Range asked
  "404", "403", "500"  that status, with a short body
  "short"    a Content-Length for the whole body, half the body, then close
  "stop"     half the body, then nothing until the server stops (or 20 s)
  "slow"     the body in 50 pieces, 50 ms apart: 2.5 s, steady
  "moved"    a 301 to the same path below /moved, which serves the same files
Every request is logged as (method, path, Range header or None), and the
client's port of each in `ports`. A request for an absolute URL, as a client
sends it to a proxy, is logged under that URL and served by its path. The server
answers at most `max_requests` requests; after that, 503 to everything.
"""

import http.server
import threading
import time
from pathlib import Path


class Mirror:
    def __init__(self, root, max_requests=300, head_size_prefix="/any/"):
        self.root = Path(root)
        self.plans = {}
        self.log = []
        self.ports = []
        self.max_requests = max_requests
        # Any path below this prefix answers HEAD with 200 and a size: a
        # catalogue that has every tile, for the tests of which tiles.
        self.head_size_prefix = head_size_prefix
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        mirror = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                mirror.answer(self, head=True)

            def do_GET(self):
                mirror.answer(self, head=False)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()

    def plan(self, path, *actions):
        with self.lock:
            self.plans[path] = list(actions)

    def requests(self, path=None, method="GET"):
        with self.lock:
            return [e for e in self.log if e[0] == method and (path is None or e[1] == path)]

    def next_action(self, handler, head):
        with self.lock:
            self.log.append(("HEAD" if head else "GET", handler.path, handler.headers.get("Range")))
            self.ports.append(handler.client_address[1])
            if len(self.log) > self.max_requests:
                return "503"
            plan = self.plans.get(handler.path)
            return plan.pop(0) if plan else "ok"

    def answer(self, handler, head):
        action = self.next_action(handler, head)
        if head and handler.path.startswith(self.head_size_prefix):
            self.status(handler, 200, length=123456, head=True)
            return
        if action == "moved":
            handler.send_response(301)
            handler.send_header("Location", "/moved" + handler.path)
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            return
        if action in ("404", "403", "500", "503"):
            self.status(handler, int(action), body=b"no\n", head=head)
            return
        served = handler.path
        if served.startswith("http://"):
            served = "/" + served.split("/", 3)[3]  # through a proxy
        if served.startswith("/moved/"):
            served = served[len("/moved"):]
        path = self.root / served.lstrip("/")
        if ".." in handler.path or not path.is_file():
            self.status(handler, 404, body=b"no\n", head=head)
            return
        data = path.read_bytes()
        start = 0
        wanted = handler.headers.get("Range")
        if wanted and action != "norange":
            assert wanted.startswith("bytes=") and wanted.endswith("-"), wanted
            start = int(wanted[len("bytes="):-1])
            if start >= len(data):
                self.status(handler, 416, body=b"", head=head)
                return
        body = data[start:]
        handler.send_response(206 if start else 200)
        handler.send_header("Content-Length", str(len(body)))
        if start:
            handler.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
        if action in ("short", "stop"):
            handler.send_header("Connection", "close")
            handler.close_connection = True
        handler.end_headers()
        if head:
            return
        if action == "short":
            handler.wfile.write(body[: len(body) // 2])
        elif action == "stop":
            handler.wfile.write(body[: len(body) // 2])
            handler.wfile.flush()
            self.stopping.wait(20)
        elif action == "slow":
            step = len(body) // 50 + 1
            for at in range(0, len(body), step):
                handler.wfile.write(body[at : at + step])
                handler.wfile.flush()
                time.sleep(0.05)
        else:
            handler.wfile.write(body)

    @staticmethod
    def status(handler, code, body=b"", length=None, head=False):
        handler.send_response(code)
        handler.send_header("Content-Length", str(len(body) if length is None else length))
        handler.end_headers()
        if not head:
            handler.wfile.write(body)
