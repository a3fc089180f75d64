"""isapi-host with the test extension: what a client sees over real sockets."""
import os
import re
import resource
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from host_harness import HOST, TEST_EXTENSION, TEST_EXTENSION_DIR, Host, isolated, needs


def echo_fields(body):
    return dict(line.split("=", 1) for line in body.decode().splitlines() if "=" in line)


@needs(HOST, "isapi-host")
class Loading(unittest.TestCase):
    def run_host(self, *args):
        return subprocess.run([HOST, *isolated(args)], capture_output=True, text=True, timeout=20)

    def test_refuses_libraries_that_are_no_extension(self):
        cases = [
            ("test_extension_no_terminate.so", "does not export TerminateExtension"),
            ("test_extension_refuse.so", "GetExtensionVersion returned FALSE"),
            ("no_such_library.so", "cannot load extension"),
        ]
        for name, message in cases:
            with self.subTest(name):
                r = self.run_host("--extension", os.path.join(TEST_EXTENSION_DIR, name), "--listen", "127.0.0.1:0")
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)

    def test_threads_the_system_cannot_give_are_a_message_not_an_abort(self):
        # An address-space limit too small for the threads' stacks, and, where
        # this test may make a cgroup, a pids limit below the thread count.
        def address_space(limit):
            return lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        cases = [("--workers 600 in 4 GiB", ["--workers", "600"], address_space(4 << 30), "--workers"),
                 ("--io-threads 256 in 3 GiB", ["--workers", "8", "--io-threads", "256"], address_space(3 << 30),
                  "--io-threads")]
        pids = "/sys/fs/cgroup/pids"
        group = os.path.join(pids, f"isapi-host-test-{os.getpid()}")
        try:
            os.mkdir(group)
            with open(os.path.join(group, "pids.max"), "w") as f:
                f.write("40\n")
            cases.append(("a pids limit of 40", ["--workers", "64"],
                          lambda: open(os.path.join(group, "cgroup.procs"), "w").write(str(os.getpid())), "--workers"))
        except OSError:
            group = None  # no writable pids controller here: the address-space cases show it
        try:
            for name, args, limit, setting in cases:
                with self.subTest(name):
                    r = subprocess.run([HOST, *isolated(["--extension", TEST_EXTENSION, "--listen", "127.0.0.1:0",
                                                         *args])],
                                       preexec_fn=limit, capture_output=True, text=True, timeout=20)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertRegex(r.stderr, r"isapi-host: cannot start .*thread \d+ of \d+ \(" + setting +
                                     r"\): Resource temporarily unavailable \(a limit on threads")
        finally:
            if group:
                os.rmdir(group)

    def test_help_version_and_usage_errors(self):
        r = self.run_host("--help")
        self.assertEqual(r.returncode, 0)
        for option in ("--extension", "--listen", "--mount", "--workers", "--max-body-bytes", "--idle-timeout",
                       "--header-timeout", "--read-timeout", "--grace", "--max-header-bytes"):
            self.assertIn(option, r.stdout)
        r = self.run_host("--version")
        self.assertEqual((r.returncode, r.stdout), (0, "isapi-host 1.0.0\n"))
        r = self.run_host("--listen", "127.0.0.1:0")
        self.assertEqual(r.returncode, 2)
        self.assertIn("--extension is required", r.stderr)


@needs(TEST_EXTENSION, "the test extension")
class Requests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.terminate_file = tempfile.mktemp()
        cls.host = Host(TEST_EXTENSION, "--workers", "48", "--max-body-bytes", "300000",
                        "--max-header-bytes", "4096", env={"TEST_EXTENSION_TERMINATE_FILE": cls.terminate_file},
                        mount="/t")

    @classmethod
    def tearDownClass(cls):
        rc = cls.host.stop()
        assert rc == 0, (rc, cls.host.stderr_lines)
        with open(cls.terminate_file) as f:  # TerminateExtension ran at shutdown
            assert f.read() == "terminated\n"
        os.unlink(cls.terminate_file)

    def test_control_block_and_server_variables(self):
        names = ["SERVER_PROTOCOL", "URL", "SCRIPT_NAME", "PATH_INFO", "QUERY_STRING", "CONTENT_TYPE",
                 "CONTENT_LENGTH", "REMOTE_ADDR", "REMOTE_HOST", "SERVER_PORT", "REQUEST_METHOD", "HTTP_HOST",
                 "HTTP_SOAPACTION", "http_soapaction", "HTTP_X_CUSTOM_NAME", "HTTP_COOKIE", "HTTP_NOT_SENT"]
        r = self.host.request("POST", "/t/echo?vars=" + ",".join(names) + "&x=%41", b"abc",
                              {"soapaction": '"urn:x#y"', "Content-Type": "text/xml", "x-Custom-name": "v",
                               "Cookie": "a=1"})
        self.assertEqual(r.status, 200)
        f = echo_fields(r.body)
        expected = {
            "method": "POST", "path_info": "/echo", "content_type": "text/xml", "total": "3", "available": "3",
            "body_bytes": "3", "SERVER_PROTOCOL": "HTTP/1.1", "URL": "/t/echo", "SCRIPT_NAME": "/t",
            "PATH_INFO": "/echo", "CONTENT_TYPE": "text/xml", "CONTENT_LENGTH": "3", "REMOTE_ADDR": "127.0.0.1",
            "REMOTE_HOST": "127.0.0.1", "SERVER_PORT": str(self.host.port), "REQUEST_METHOD": "POST",
            "HTTP_HOST": "localhost", "HTTP_SOAPACTION": '"urn:x#y"', "http_soapaction": '"urn:x#y"',
            "HTTP_X_CUSTOM_NAME": "v", "HTTP_COOKIE": "a=1", "HTTP_NOT_SENT": "<none>",
        }
        for k, v in expected.items():
            self.assertEqual(f[k], v, k)
        self.assertTrue(f["query"].endswith("&x=%41"))  # the query stays as sent
        self.assertTrue(f["path_translated"].endswith("/echo"))

    def test_large_body_is_delivered_then_read(self):
        # 200000 bytes: at most 48 KiB come with the call, the rest through ReadClient.
        body = bytes((i * 7) % 251 for i in range(200000))
        for piece in (1, 1000, 65536):
            with self.subTest(piece=piece):
                r = self.host.request("POST", f"/t/body?piece={piece}", body, timeout=30)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, body)
        with self.host.connect() as c:
            c.send_request("POST", "/t/echo", body)
            f = echo_fields(c.read_response().body)
            self.assertLessEqual(int(f["available"]), 48 * 1024)
            self.assertEqual((f["total"], f["body_bytes"], f["read_failed"]), ("200000", "200000", "0"))

    def test_keep_alive_and_pipelining(self):
        with self.host.connect() as c:
            for i in range(3):
                c.send_request("GET", f"/t/echo?vars=REMOTE_PORT&i={i}")
                r = c.read_response()
                self.assertEqual(r.status, 200)
                self.assertIsNone(r.header("Connection"))
            # Three requests in one write, the middle one with a body: answered in order.
            c.send(b"GET /t/echo?n=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                   b"POST /t/body HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                   b"GET /t/echo?n=3 HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertIn(b"query=n=1", c.read_response().body)
            self.assertEqual(c.read_response().body, b"hello")
            self.assertIn(b"query=n=3", c.read_response().body)
        # HTTP/1.0 keeps the connection only when asked to.
        with self.host.connect() as c:
            c.send(b"GET /t/echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            r = c.read_response()
            self.assertEqual(r.header("Connection"), "keep-alive")
            c.send(b"GET /t/echo HTTP/1.0\r\n\r\n")
            self.assertEqual(c.read_response().header("Connection"), "close")
            self.assertTrue(c.closed_by_peer())

    def test_expect_continue_and_chunked_request_body(self):
        with self.host.connect() as c:
            c.send(b"POST /t/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n")
            self.assertEqual(c._line(), b"HTTP/1.1 100 Continue")
            self.assertEqual(c._line(), b"")
            c.send(b"abcd")
            self.assertEqual(echo_fields(c.read_response().body)["body_bytes"], "4")
            # A chunked body is de-chunked; CONTENT_LENGTH and cbTotalBytes give its length.
            c.send(b"POST /t/echo?vars=CONTENT_LENGTH HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                   b"3\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n")
            f = echo_fields(c.read_response().body)
            self.assertEqual((f["CONTENT_LENGTH"], f["total"], f["body_bytes"]), ("19", "19", "19"))
            c.send(b"POST /t/body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                   b"5\r\nhello\r\n0\r\n\r\n")
            self.assertEqual(c.read_response().body, b"hello")

    def test_reply_framing(self):
        r = self.host.request("GET", "/t/chunked?parts=3")
        self.assertEqual(r.header("Transfer-Encoding"), "chunked")
        self.assertEqual(r.body, b"part 0\npart 1\npart 2\n")
        # HTTP/1.0 gets the same reply delimited by the end of the connection.
        with self.host.connect() as c:
            c.send(b"GET /t/chunked?parts=2 HTTP/1.0\r\n\r\n")
            r = c.read_response()
            self.assertIsNone(r.header("Transfer-Encoding"))
            self.assertEqual(r.body, b"part 0\npart 1\n")
        # HEAD: the headers of the GET, no body, and the connection goes on.
        with self.host.connect() as c:
            c.send_request("HEAD", "/t/big?size=100000")
            r = c.read_response(head=True)
            self.assertEqual(r.header("Content-Length"), "100000")
            c.send_request("GET", "/t/big?size=100000")
            r = c.read_response()
            self.assertEqual(len(r.body), 100000)
            self.assertEqual(r.body[:3], b"abc")
        # The extension's status text and header lines come through exactly.
        r = self.host.request("GET", "/t/status?text=201%20Made&block=X-One:%201%0D%0AContent-Length:%202"
                                     "%0D%0A%0D%0A&body=ok")
        self.assertTrue(r.raw.startswith(b"HTTP/1.1 201 Made\r\nX-One: 1\r\nContent-Length: 2\r\nDate: "), r.raw)
        self.assertTrue(r.raw.endswith(b" GMT\r\nConnection: close\r\n\r\nok"), r.raw)
        # A line break in the status text cannot add a header.
        r = self.host.request("GET", "/t/status?text=500%20x%0D%0AX-Evil:%201&block=%0D%0A")
        self.assertEqual(r.status_line, b"HTTP/1.1 500 x  X-Evil: 1")
        self.assertIsNone(r.header("X-Evil"))
        # An extension that writes nothing at all: the host answers 500 itself.
        self.assertEqual(self.host.request("GET", "/t/nothing").status, 500)

    def test_more_than_32_requests_inside_the_extension(self):
        results = []

        def hold():
            r = self.host.request("GET", "/t/hold?n=40", timeout=20)
            results.append(r.body)

        threads = [threading.Thread(target=hold) for _ in range(40)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(results, [b"reached\n"] * 40)

    def test_limits(self):
        r = self.host.request("GET", "/t/echo", headers={"X-Big": "a" * 5000})
        self.assertEqual(r.status, 431)
        # Over the body limit: the host may answer and close before all of it is sent.
        with self.host.connect() as c:
            c.send_until_answered(b"POST /t/body HTTP/1.1\r\nHost: x\r\nContent-Length: 300001\r\n\r\n" +
                                  b"x" * 300001)
            r = c.read_response()
            self.assertEqual((r.status, r.status_line), (413, b"HTTP/1.1 413 Content Too Large"))
            self.assertEqual(r.header("Connection"), "close")
        with self.host.connect() as c:
            c.send_until_answered(b"POST /t/body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                  b"10000\r\n" + b"x" * 0x10000 + b"\r\n" + b"80000\r\n" + b"y" * 0x80000 +
                                  b"\r\n0\r\n\r\n")
            self.assertEqual(c.read_response().status, 413)
        for bad in (b"GARBAGE\r\n\r\n", b"GET /t/%zz HTTP/1.1\r\nHost: x\r\n\r\n"):
            with self.host.connect() as c:
                c.send(bad)
                self.assertEqual(c.read_response().status, 400)
        self.assertEqual(self.host.request("GET", "/elsewhere").status, 404)
        self.assertEqual(self.host.request("GET", "/t/../etc/passwd").status, 404)

    def test_client_that_stops_mid_body(self):
        # The extension's ReadClient fails once the client has gone; the host stays healthy.
        for _ in range(5):
            with self.host.connect() as c:
                c.send(b"POST /t/body HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + b"x" * 30000)
                time.sleep(0.05)
            with self.host.connect() as c:
                c.send(b"POST /t/body HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + b"x" * 10)
                c.sock.shutdown(socket.SHUT_WR)
                r = c.read_response()
                self.assertEqual((r.status, r.body), (500, b"read failed"))
                self.assertEqual(r.header("Connection"), "close")
        self.assertEqual(self.host.request("POST", "/t/body", b"still fine").body, b"still fine")

    def test_access_log_is_common_log_format(self):
        before = len(self.host.stdout_lines)
        self.host.request("POST", "/t/body?log=1", b"12345")
        self.host.request("HEAD", "/t/big?size=10&log=2")
        lines = self.host.access_log(before + 2)[before:]
        clf = r'127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\] '
        self.assertTrue(any(re.fullmatch(clf + r'"POST /t/body\?log=1 HTTP/1\.1" 200 5\n', l) for l in lines), lines)
        self.assertTrue(any(re.fullmatch(clf + r'"HEAD /t/big\?size=10&log=2 HTTP/1\.1" 200 -\n', l)
                            for l in lines), lines)


@needs(TEST_EXTENSION, "the test extension")
class Lifecycle(unittest.TestCase):
    def test_timeouts_close_silent_clients(self):
        # Each timeout on its own: a short one closes, the long other one does not. A close comes
        # well before a quarter of the long one, whatever the load; an open one outlasts the short
        # one three times.
        short, long = 0.4, 30
        idle = Host(TEST_EXTENSION, "--idle-timeout", str(short), "--header-timeout", str(long), mount="/t")
        slow = Host(TEST_EXTENSION, "--idle-timeout", str(long), "--header-timeout", str(short), "--read-timeout",
                    "0.5", mount="/t")
        try:
            with idle.connect() as c:  # idle after a request
                c.send_request("GET", "/t/echo")
                c.read_response()
                started = time.time()
                self.assertTrue(c.closed_by_peer(long / 4))
                self.assertLess(time.time() - started, long / 4)
            with idle.connect() as c:  # slow headers are not idle
                c.send(b"GET /t/echo HTTP/1.1\r\nHost: x\r\n")
                self.assertFalse(c.closed_by_peer(short * 3))
                c.send(b"\r\n")
                self.assertEqual(c.read_response().status, 200)
            with slow.connect() as c:  # a kept-alive connection waits for the idle timeout
                c.send_request("GET", "/t/echo")
                c.read_response()
                self.assertFalse(c.closed_by_peer(short * 3))
                c.send_request("GET", "/t/echo")
                self.assertEqual(c.read_response().status, 200)
            with slow.connect() as c:  # headers that never end
                c.send(b"GET /t/echo HTTP/1.1\r\nHost: x\r\n")
                started = time.time()
                self.assertTrue(c.closed_by_peer(long / 4))
                self.assertLess(time.time() - started, long / 4)
            with slow.connect() as c:  # a body that never comes: ReadClient gives up
                c.send(b"POST /t/body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc")
                self.assertEqual(c.read_response().body, b"read failed")
            self.assertEqual(slow.request("GET", "/t/echo").status, 200)
        finally:
            self.assertEqual(idle.stop(), 0)
            self.assertEqual(slow.stop(), 0)

    def test_listen_addresses(self):
        cases = [("0.0.0.0:0", "127.0.0.1"), ("[::1]:0", "::1"), ("[::]:0", "::1")]
        for listen, remote in cases:
            with self.subTest(listen):
                if ":" in remote and not socket.has_ipv6:
                    self.skipTest("no IPv6")
                try:
                    host = Host(TEST_EXTENSION, listen=listen, mount="/t")
                except RuntimeError as e:
                    if ":" in remote:
                        self.skipTest(f"no IPv6 loopback here: {e}")
                    raise
                try:
                    f = echo_fields(host.request("GET", "/t/echo?vars=REMOTE_ADDR,SERVER_PORT").body)
                    self.assertEqual((f["REMOTE_ADDR"], f["SERVER_PORT"]), (remote, str(host.port)))
                finally:
                    self.assertEqual(host.stop(), 0)

    def test_shutdown_finishes_requests_in_flight(self):
        host = Host(TEST_EXTENSION, "--grace", "5", mount="/t")
        with host.connect() as busy, host.connect() as idle:
            idle.send_request("GET", "/t/echo")
            idle.read_response()
            # More than the part delivered with the call, its last bytes still to come: the request is
            # in flight once the host has read its head (and said 100 Continue).
            first = b"a" * 49152
            busy.send(b"POST /t/body HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n"
                      % (len(first) + 10) + first + b"12345")
            self.assertEqual(busy.read_response().status, 100)
            host.proc.send_signal(signal.SIGTERM)
            self.assertTrue(idle.closed_by_peer(3))  # idle connections go at once
            time.sleep(0.2)
            busy.send(b"67890")
            r = busy.read_response()
            self.assertEqual((r.status, r.body), (200, first + b"1234567890"))
            self.assertEqual(r.header("Connection"), "close")
        self.assertEqual(host.proc.wait(10), 0)
        host.stop()
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", host.port), timeout=1)

    def test_shutdown_with_a_call_that_never_returns_takes_the_grace_and_a_second(self):
        host = Host(TEST_EXTENSION, "--grace", "1", mount="/t")
        with host.connect() as stuck:
            stuck.send_request("GET", "/t/sleep?ms=60000")
            deadline = time.time() + 10
            while b"inside=2\n" not in host.request("GET", "/t/stats").body and time.time() < deadline:
                time.sleep(0.01)
            started = time.monotonic()
            host.proc.send_signal(signal.SIGTERM)
            self.assertEqual(host.proc.wait(10), 1)
            took = time.monotonic() - started
        host.stop()
        print(f"\n  shutdown with --grace 1 and a call that never returns: {took:.2f} s")
        self.assertGreaterEqual(took, 1.0)
        self.assertLess(took, 2.0 + 1.5)  # the grace, the further second, and a margin for a loaded machine
        self.assertIn("requests still running after the grace period", host.host_said())


if __name__ == "__main__":
    unittest.main()
