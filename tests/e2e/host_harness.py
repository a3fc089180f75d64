"""Starts isapi-host on a free loopback port and talks raw HTTP/1.1 to it.

The paths of the built programs come from the environment that CTest sets:
ISAPI_HOST, TEST_EXTENSION, TEST_EXTENSION_DIR, PRJTARVEL, E2E_ARTIFACTS.
"""
import atexit
import os
import re
import select
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

HOST = os.environ.get("ISAPI_HOST", "")
TEST_EXTENSION = os.environ.get("TEST_EXTENSION", "")
TEST_EXTENSION_DIR = os.environ.get("TEST_EXTENSION_DIR", "")
PRJTARVEL = os.environ.get("PRJTARVEL", "")
ARTIFACTS = os.environ.get("E2E_ARTIFACTS", "")

# Without --config the host reads the settings file of an installed package
# when there is one; the hosts of the tests read this empty one instead, so
# that what a machine has installed does not change what they test.
_empty_config = tempfile.NamedTemporaryFile(prefix="e2e-empty-", suffix=".conf", delete=False)
_empty_config.close()
EMPTY_CONFIG = _empty_config.name
atexit.register(lambda: os.path.exists(EMPTY_CONFIG) and os.unlink(EMPTY_CONFIG))



class HandedOverSocket:
    """A listening socket on a free loopback port, handed to a child as the
    service manager does: at descriptor 3 (with LISTEN_FDS=1). Give the child
    pass_fds and preexec_fn, then close it here."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(16)
        self.port = self.socket.getsockname()[1]
        self.pass_fds = (3, self.socket.fileno())

    def preexec_fn(self):
        os.dup2(self.socket.fileno(), 3)

    def close(self):
        self.socket.close()

def isolated(args):
    """args with the empty settings file unless they name one."""
    args = list(args)
    named = "--config" in args or any(a.startswith("--config=") for a in args)
    return args if named else ["--config", EMPTY_CONFIG] + args


class Host:
    """One isapi-host process; its stdout (the access log) and stderr are collected."""

    kind = "isapi-host"

    def __init__(self, extension, *args, mount="/prjTarvel", env=None, listen="127.0.0.1:0", stdout=None, program=None):
        self.mount = mount
        cmd = [program or HOST, *isolated(["--extension", extension, "--listen", listen, "--mount", mount, *args])]
        full_env = dict(os.environ)
        full_env.update(env or {})
        # stdout: a descriptor of the caller's for the access log, which is then not collected.
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE if stdout is None else stdout,
                                     stderr=subprocess.PIPE, env=full_env)
        self.stdout_lines = []
        self.stderr_lines = []
        self._listening = threading.Event()
        self.address = None
        self._readers = [
            threading.Thread(target=self._collect, args=(self.proc.stderr, self.stderr_lines, True), daemon=True)]
        if self.proc.stdout is not None:
            self._readers.append(
                threading.Thread(target=self._collect, args=(self.proc.stdout, self.stdout_lines), daemon=True))
        for t in self._readers:
            t.start()
        if not self._listening.wait(10):
            self.proc.kill()
            raise RuntimeError("isapi-host did not start: " + "".join(self.stderr_lines))
        self.port = int(self.address.rsplit(":", 1)[1])
        self.host = self.address.rsplit(":", 1)[0].strip("[]")
        # Listening on every address: talk to it over loopback.
        self.host = {"0.0.0.0": "127.0.0.1", "::": "::1"}.get(self.host, self.host)

    def _collect(self, stream, lines, watch=False):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace")
            lines.append(line)
            m = re.search(r"listening on http://(\S+?)/", line) if watch else None
            if m and self.address is None:
                self.address = m.group(1)
                self._listening.set()
        self._listening.set()

    @property
    def base(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}{self.mount}"

    def connect(self, timeout=10):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect((self.host, self.port))
        return Connection(s)

    def request(self, method, path, body=b"", headers=None, timeout=10):
        with self.connect(timeout) as c:
            c.send_request(method, path, body, headers, close=True)
            return c.read_response(head=(method == "HEAD"))

    def stop(self, sig=signal.SIGTERM, timeout=20):
        end_process(self.proc, sig, timeout)
        for t in self._readers:
            t.join(5)
        if self.proc.stdout is not None:
            self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode

    def host_said(self):
        return "".join(self.stderr_lines)

    def access_log(self, wait_for=0, timeout=3):
        deadline = time.time() + timeout
        while len(self.stdout_lines) < wait_for and time.time() < deadline:
            time.sleep(0.05)
        return list(self.stdout_lines)


class Response:
    def __init__(self, status_line, headers, body, raw):
        self.status_line = status_line
        self.headers = headers  # list of (name, value) in order
        self.body = body
        self.raw = raw
        self.status = int(status_line.split(b" ")[1])

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def header_names(self):
        return [n for n, _ in self.headers]


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, data):
        self.sock.sendall(data)

    def send_until_answered(self, data, piece=16384):
        """Sends data in pieces until the peer answers or closes: a host may
        answer a request over a limit, and close, before the client has sent
        it all. The answer is left for read_response."""
        for i in range(0, len(data), piece):
            if select.select([self.sock], [], [], 0)[0]:
                return
            try:
                self.sock.sendall(data[i:i + piece])
            except (BrokenPipeError, ConnectionResetError):
                return

    def send_request(self, method, path, body=b"", headers=None, close=False, host="localhost"):
        lines = [f"{method} {path} HTTP/1.1", f"Host: {host}"]
        hdrs = dict(headers or {})
        if body or method in ("POST", "PUT"):
            hdrs.setdefault("Content-Length", str(len(body)))
        if close:
            hdrs.setdefault("Connection", "close")
        lines += [f"{k}: {v}" for k, v in hdrs.items()]
        self.send(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _exact(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def closed_by_peer(self, timeout=5):
        """True when the server closes the connection (after any bytes still coming)."""
        self.sock.settimeout(timeout)
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
                self.buf += data
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True

    def read_response(self, head=False):
        start = len(self.buf)
        status_line = self._line()
        raw = [status_line + b"\r\n"]
        headers = []
        while True:
            line = self._line()
            raw.append(line + b"\r\n")
            if not line:
                break
            name, value = line.split(b":", 1)
            headers.append((name.decode(), value.strip().decode("latin-1")))
        resp = Response(status_line, headers, b"", b"")
        body = b""
        code = resp.status
        if head or code in (204, 304) or 100 <= code < 200:
            pass
        elif resp.header("Transfer-Encoding") == "chunked":
            while True:
                size_line = self._line()
                raw.append(size_line + b"\r\n")
                size = int(size_line.split(b";")[0], 16)
                chunk = self._exact(size + 2)
                raw.append(chunk)
                if size == 0:
                    break
                body += chunk[:-2]
        elif resp.header("Content-Length") is not None:
            body = self._exact(int(resp.header("Content-Length")))
            raw.append(body)
        else:
            try:
                while True:
                    self._fill()
            except EOFError:
                pass
            body, self.buf = self.buf, b""
            raw.append(body)
        del start
        resp.body = body
        resp.raw = b"".join(raw)
        return resp



def end_process(proc, sig=signal.SIGTERM, timeout=20, group=False):
    """Sends sig and waits; past the timeout the process (or its whole group) is killed."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            if group:
                os.killpg(proc.pid, signal.SIGKILL)
            else:
                proc.kill()
            proc.wait()


def wait_until(predicate, timeout=5):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()

def needs(path, what):
    return unittest.skipUnless(path and os.path.exists(path), f"{what} is not built")
