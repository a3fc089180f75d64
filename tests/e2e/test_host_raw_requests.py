"""isapi-host against hostile raw requests: framing, limits and the memory one request may take.

Each row of the table is sent as raw bytes on a fresh connection, followed by
an ordinary GET. The row says which statuses come back, in order (the GET's
200 among them when the connection must go on) and whether the host must then
close the connection. A request hidden in a body carries "smuggled" in its
target; it must never be answered, nor reach the access log.
"""
import socket
import threading
import time
import unittest
from collections import namedtuple

from host_harness import TEST_EXTENSION, Host, needs

K = 1024
SMUGGLED = b"GET /t/echo?smuggled=1 HTTP/1.1\r\nHost: x\r\n\r\n"
FOLLOW = b"GET /t/echo?follow=1 HTTP/1.1\r\nHost: x\r\n\r\n"
CHUNKED = b"POST /t/body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"

# host: "default" (16 KiB of header) or "big" (--max-header-bytes 131072).
Row = namedtuple("Row", "name host raw statuses closed")


def with_te(coding, rest=b"", version=b"1.1"):
    return (b"POST /t/body HTTP/" + version + b"\r\nHost: x\r\nTransfer-Encoding: " + coding + b"\r\n" +
            rest + b"\r\n")


def trailers(count, value_bytes):
    return b"".join(b"X-T%d: " % i + b"t" * value_bytes + b"\r\n" for i in range(count))


def extended_chunks(count, ext_bytes):
    return b"".join(b"1;e=" + b"e" * ext_bytes + b"\r\nx\r\n" for _ in range(count))


OK_OPEN = [200, 200]  # the row's request and the GET after it

ROWS = [
    # Fields, trailers and chunk extensions all count against --max-header-bytes.
    Row("header field of 64 KiB under a 128 KiB limit", "big",
        b"GET /t/echo HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 65536 + b"\r\n\r\n", OK_OPEN, False),
    Row("header field of 64 KiB at the default limit", "default",
        b"GET /t/echo HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 65536 + b"\r\n\r\n", [431], True),
    Row("header field larger than a 128 KiB limit", "big",
        b"GET /t/echo HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 140000 + b"\r\n\r\n", [431], True),
    Row("trailer field of 64 KiB under a 128 KiB limit", "big",
        CHUNKED + b"5\r\nhello\r\n0\r\nX-T: " + b"t" * 65534 + b"\r\n\r\n", OK_OPEN, False),
    Row("trailer field of 64 KiB at the default limit", "default",
        CHUNKED + b"5\r\nhello\r\n0\r\nX-T: " + b"t" * 65534 + b"\r\n\r\n" + SMUGGLED, [431], True),
    Row("many trailers summing over the default limit", "default",
        CHUNKED + b"5\r\nhello\r\n0\r\n" + trailers(40, 500) + b"\r\n" + SMUGGLED, [431], True),
    Row("many trailers summing over a 128 KiB limit", "big",
        CHUNKED + b"5\r\nhello\r\n0\r\n" + trailers(300, 500) + b"\r\n" + SMUGGLED, [431], True),
    Row("header and trailer each within, together over the limit", "default",
        b"POST /t/body HTTP/1.1\r\nHost: x\r\nX-A: " + b"a" * 10000 + b"\r\nTransfer-Encoding: chunked\r\n\r\n" +
        b"5\r\nhello\r\n0\r\nX-T: " + b"t" * 10000 + b"\r\n\r\n" + SMUGGLED, [431], True),
    Row("chunk extensions within the limit", "default",
        CHUNKED + b"5;a=b;c=\"d e\"\r\nhello\r\n0;last\r\nX-T: 1\r\n\r\n", OK_OPEN, False),
    Row("one huge chunk extension", "default",
        CHUNKED + b"5;e=" + b"e" * 100000 + b"\r\nhello\r\n0\r\n\r\n" + SMUGGLED, [431], True),
    Row("many chunk extensions", "default",
        CHUNKED + extended_chunks(400, 60) + b"0\r\n\r\n" + SMUGGLED, [431], True),
    Row("huge extension on the last chunk", "default",
        CHUNKED + b"0;e=" + b"e" * 100000 + b"\r\n\r\n" + SMUGGLED, [431], True),
    Row("chunk size line of 100000 zeros", "default",
        CHUNKED + b"0" * 100000 + b"5\r\nhello\r\n0\r\n\r\n" + SMUGGLED, [431], True),
    # Transfer-Encoding must end in chunked (RFC 9112 6.3); on HTTP/1.0 the connection ends after the reply.
    Row("Transfer-Encoding gzip", "default", with_te(b"gzip") + SMUGGLED, [400], True),
    Row("Transfer-Encoding xchunked with Content-Length", "default",
        with_te(b"xchunked", b"Content-Length: %d\r\n" % len(SMUGGLED)) + SMUGGLED, [400], True),
    Row("Transfer-Encoding chunked, gzip", "default",
        with_te(b"chunked, gzip") + b"5\r\nhello\r\n0\r\n\r\n" + SMUGGLED, [400], True),
    Row("Transfer-Encoding chunked, chunked", "default",
        with_te(b"chunked, chunked") + b"5\r\nhello\r\n0\r\n\r\n" + SMUGGLED, [400], True),
    Row("Transfer-Encoding gzip then chunked in two fields", "default",
        b"POST /t/body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"5\r\nhello\r\n0\r\n\r\n", OK_OPEN, False),
    Row("Transfer-Encoding on HTTP/1.0", "default",
        with_te(b"chunked", b"Connection: keep-alive\r\n", version=b"1.0") + b"5\r\nhello\r\n0\r\n\r\n" + SMUGGLED,
        [200], True),
    # Malformed chunked bodies are answered, then the connection ends.
    *[Row(f"chunk size {name}", "default", CHUNKED + body + SMUGGLED, [400], True) for name, body in [
        ("zz", b"zz\r\nhello\r\n0\r\n\r\n"),
        ("-5", b"-5\r\nhello\r\n0\r\n\r\n"),
        ("0x10", b"0x10\r\n0123456789abcdef\r\n0\r\n\r\n"),
        ("2^64", b"10000000000000000\r\nhello\r\n0\r\n\r\n"),
        ("data longer than its size", b"3\r\nabcdef\r\n0\r\n\r\n"),
        ("no CR LF after the data", b"3\r\nabcXY0\r\n\r\n"),
        ("LF alone ending the size line", b"3\nabc\r\n0\r\n\r\n"),
    ]],
    Row("chunk size above the body limit", "default",
        CHUNKED + b"ffffffffffffffff\r\nhello\r\n0\r\n\r\n" + SMUGGLED, [413], True),
    # Host (RFC 9112 3.2): exactly one on HTTP/1.1, never two, and a valid value.
    Row("HTTP/1.1 without Host", "default", b"GET /t/echo HTTP/1.1\r\n\r\n", [400], True),
    Row("two Host fields", "default", b"GET /t/echo HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n",
        [400], True),
    Row("two Host fields on HTTP/1.0", "default", b"GET /t/echo HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
        [400], True),
    Row("Host with a list of names", "default", b"GET /t/echo HTTP/1.1\r\nHost: a.example, b.example\r\n\r\n",
        [400], True),
    Row("Host with a port that is no number", "default", b"GET /t/echo HTTP/1.1\r\nHost: a.example:8x\r\n\r\n",
        [400], True),
    Row("HTTP/1.0 without Host", "default",
        b"GET /t/echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", OK_OPEN, False),
    Row("Host as IPv6 literal with port", "default", b"GET /t/echo HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n",
        OK_OPEN, False),
    # An absolute-form target names the host in place of Host (RFC 9112 3.2.2): it must be one.
    Row("absolute form without a host", "default",
        b"GET http:///t/echo HTTP/1.1\r\nHost: x\r\n\r\n", [400, 200], False),
    Row("absolute form with userinfo", "default",
        b"GET http://u@a.example/t/echo HTTP/1.1\r\nHost: x\r\n\r\n", [400, 200], False),
    # Empty lines before a request line (RFC 9112 2.2): one or two are ignored, more are refused.
    Row("an empty line before the request line", "default",
        b"\r\nGET /t/echo HTTP/1.1\r\nHost: x\r\n\r\n", OK_OPEN, False),
    Row("a CR LF after a body, before the next request", "default",
        b"POST /t/body HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello\r\n", OK_OPEN, False),
    Row("three empty lines before the request line", "default",
        b"\r\n\n\r\nGET /t/echo HTTP/1.1\r\nHost: x\r\n\r\n", [400], True),
    # What already held: conflicting lengths.
    Row("two different Content-Lengths", "default",
        b"POST /t/body HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 46\r\n\r\nhello" + SMUGGLED,
        [400], True),
    Row("Content-Length then Transfer-Encoding", "default",
        b"POST /t/body HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"5\r\nhello\r\n0\r\n\r\n" + SMUGGLED, [400], True),
    Row("Transfer-Encoding then Content-Length", "default",
        with_te(b"chunked", b"Content-Length: 5\r\n") + b"5\r\nhello\r\n0\r\n\r\n" + SMUGGLED, [400], True),
    Row("a request inside a body framed by Content-Length", "default",
        b"POST /t/body HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(SMUGGLED) + SMUGGLED,
        OK_OPEN, False),
]


def send_quietly(conn, data):
    """Sends what the host takes; a host that has answered and closed may refuse the rest."""
    try:
        conn.send(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


@needs(TEST_EXTENSION, "the test extension")
class RawRequests(unittest.TestCase):
    ARGS = {"default": [], "big": ["--max-header-bytes", "131072"]}

    @classmethod
    def setUpClass(cls):
        cls.hosts = {name: Host(TEST_EXTENSION, "--workers", "8", *args, mount="/t") for name, args in cls.ARGS.items()}
        cls.log = []

    @classmethod
    def tearDownClass(cls):
        for host in cls.hosts.values():
            rc = host.stop()
            assert rc == 0, (rc, host.stderr_lines)

    def host_for(self, name):
        """The host of that name; one that a row has ended is started again, so later rows still count."""
        host = self.hosts[name]
        if host.proc.poll() is not None:
            self.log += host.access_log(timeout=0)
            host.stop()
            host = self.hosts[name] = Host(TEST_EXTENSION, "--workers", "8", *self.ARGS[name], mount="/t")
        return host

    def test_table_of_raw_requests(self):
        for row in ROWS:
            with self.subTest(row.name):
                host = self.host_for(row.host)
                with host.connect(timeout=10) as c:
                    send_quietly(c, row.raw + FOLLOW)
                    got = []
                    try:
                        for _ in row.statuses:
                            got.append(c.read_response().status)
                    except (EOFError, ConnectionResetError, socket.timeout):
                        pass
                    self.assertEqual(got, row.statuses)
                    if row.closed:
                        self.assertTrue(c.closed_by_peer(5), "the connection stays open")
                    else:
                        self.assertFalse(c.closed_by_peer(0.3), "the connection was closed")
                    self.assertEqual(c.buf, b"", "more than the expected replies came")
                time.sleep(0.05)
                self.assertEqual(host.proc.poll(), None, "the host ended: " + "".join(host.stderr_lines[-2:]))
        lines = self.log + [l for host in self.hosts.values() for l in host.access_log(timeout=0.5)]
        self.assertFalse([l for l in lines if "smuggled" in l], "a hidden request was answered")

    def test_replies_of_refused_requests_say_close(self):
        host = self.host_for("default")
        with host.connect() as c:
            c.send(with_te(b"gzip") + SMUGGLED)
            r = c.read_response()
            self.assertEqual((r.status_line, r.header("Connection")), (b"HTTP/1.1 400 Bad Request", "close"))
        with host.connect() as c:
            c.send(CHUNKED + b"1;e=" + b"e" * 20000 + b"\r\nx\r\n0\r\n\r\n")
            r = c.read_response()
            self.assertEqual((r.status, r.header("Connection")), (431, "close"))
        # The host of an absolute-form target is the one the extension sees.
        with host.connect() as c:
            c.send(b"GET http://abs.example:81/t/echo?vars=HTTP_HOST,SERVER_NAME HTTP/1.1\r\nHost: x\r\n\r\n")
            body = c.read_response().body
            self.assertIn(b"HTTP_HOST=abs.example:81\n", body)
            self.assertIn(b"SERVER_NAME=abs.example\n", body)
        # What an accepted request's trailer held does not reach the extension.
        with host.connect() as c:
            c.send(CHUNKED.replace(b"/t/body", b"/t/echo?vars=HTTP_X_TRAILER,HTTP_HOST") +
                   b"5\r\nhello\r\n0\r\nX-Trailer: 1\r\nHost: evil\r\n\r\n")
            body = c.read_response().body
            self.assertIn(b"HTTP_X_TRAILER=<none>\n", body)
            self.assertIn(b"HTTP_HOST=x\n", body)
            self.assertIn(b"body_bytes=5\n", body)


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


@needs(TEST_EXTENSION, "the test extension")
class MemoryBound(unittest.TestCase):
    STREAM_BYTES = 800 * K * K
    GROWTH_LIMIT_KIB = 8 * K  # a few MiB over what the host held before

    def stream(self, host, head, filler):
        """Sends head, then filler over and over up to STREAM_BYTES (or until the host stops taking it,
        or its memory grows past the limit); returns the bytes sent and what came back."""
        replies = bytearray()
        with host.connect(timeout=20) as c:
            def read():
                try:
                    while True:
                        data = c.sock.recv(65536)
                        if not data:
                            return
                        replies.extend(data)
                except OSError:
                    return
            reader = threading.Thread(target=read, daemon=True)
            reader.start()
            sent = 0
            started = time.time()
            rss0 = rss_kib(host.proc.pid)
            try:
                c.sock.sendall(head)
                while sent < self.STREAM_BYTES and time.time() - started < 20:
                    c.sock.sendall(filler)
                    sent += len(filler)
                    if sent % (16 * len(filler)) == 0 and rss_kib(host.proc.pid) - rss0 > 4 * self.GROWTH_LIMIT_KIB:
                        break  # already far past the bound: no need to take the machine's memory
            except OSError:
                pass
            reader.join(10)
        return sent, bytes(replies)

    def test_peak_memory_of_one_request_stays_within_its_limits(self):
        cases = [
            ("chunk extension", CHUNKED + b"5;e=", b"e" * (K * K)),
            ("trailer fields", CHUNKED + b"5\r\nhello\r\n0\r\n", (b"X-T: " + b"t" * 1000 + b"\r\n") * 1000),
            ("chunk size line", CHUNKED, b"0" * (K * K)),
        ]
        for name, head, filler in cases:
            with self.subTest(name):
                host = Host(TEST_EXTENSION, "--workers", "4", mount="/t")
                try:
                    for _ in range(3):
                        self.assertEqual(host.request("POST", "/t/body", b"x" * 1000).status, 200)
                    before = peak_kib(host.proc.pid)
                    sent, replies = self.stream(host, head, filler)
                    after = peak_kib(host.proc.pid)
                    print(f"\n{name}: {sent // (K * K)} MiB sent, peak {before} KiB before, {after} KiB after",
                          flush=True)
                    self.assertTrue(replies.startswith(b"HTTP/1.1 431 "), replies[:100])
                    self.assertLess(after - before, self.GROWTH_LIMIT_KIB)
                    self.assertEqual(host.request("GET", "/t/echo").status, 200)
                finally:
                    self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main()
