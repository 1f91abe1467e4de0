"""A varnquery-serve a test starts itself on 127.0.0.1, on a port the
system picks, and stops at the end; never any other address."""

import contextlib
import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from proc_status import status_mib  # noqa: E402
from tiles import SIDE, TILE_BYTES, pattern_sample, write_tile  # noqa: E402,F401

# The start of /health's answer, which goes on with the version.
HEALTHY = b'{"status":"OK","version":"'


class Server:
    """A running varnquery-serve and what it wrote to standard error."""

    def __init__(self, arguments, stop_timeout=30, **popen):
        self.process = subprocess.Popen(
            [os.environ["VARNQUERY_SERVE"], "--listen", "127.0.0.1:0", *arguments],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            **popen,
        )
        self.stop_timeout = stop_timeout
        line = self.process.stdout.readline()
        found = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not found:
            self.process.kill()
            raise RuntimeError("the server did not start: " + line + self.process.stderr.read())
        self.port = int(found.group(1))
        self._errors = []
        self._reader = threading.Thread(target=self._read_errors, daemon=True)
        self._reader.start()

    def _read_errors(self):
        for line in self.process.stderr:
            self._errors.append(line)

    def errors(self):
        return "".join(self._errors)

    def wait_for_error(self, text, seconds=10):
        """Whether `text` reaches standard error within `seconds`: the thread
        that collects it may lag behind the server."""
        return wait_until(lambda: text in self.errors(), seconds)

    def peak_rss_mib(self):
        """The most memory the server has held (Linux)."""
        return status_mib(self.process.pid, "VmHWM")

    def resident_mib(self):
        """The memory the server holds now (Linux)."""
        return status_mib(self.process.pid, "VmRSS")

    def connection(self, timeout=20):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None):
        """(status, headers, body text) of one request on a connection of its own."""
        connection = self.connection()
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read().decode()
        finally:
            connection.close()

    def stop(self, sig=signal.SIGTERM):
        """Signals the server and returns its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            return self.process.wait(timeout=self.stop_timeout)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self._reader.join(timeout=5)


@contextlib.contextmanager
def running(arguments, **options):
    server = Server(arguments, **options)
    try:
        yield server
    finally:
        server.stop()


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def exchange(port, data, timeout=10):
    """Sends bytes and reads until the server closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        received = b""
        while True:
            try:
                piece = sock.recv(65536)
            except ConnectionResetError:
                return received
            if not piece:
                return received
            received += piece


def status_of(answer):
    return int(answer.split(b" ", 2)[1])
