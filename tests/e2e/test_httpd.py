"""httpd with mod_isapi_host: its configuration check, what it hands the
extension compared with isapi-host, bodies and replies through httpd's
filters, and the library's life across child processes and restarts."""
import os
import pwd
import socket
import tempfile
import threading
import time
import unittest
import urllib.parse

from host_harness import PRJTARVEL, TEST_EXTENSION, TEST_EXTENSION_DIR, Host, needs
from httpd_harness import MOD_ISAPI_HOST, MODULES, ApacheHost, check_config_text, free_port, httpd_available
from test_prjtarvel import double_request, double_response

needs_httpd = unittest.skipUnless(httpd_available(), "mod_isapi_host or Debian's apache2 is missing (or not root)")

MINIMAL_CONFIG = """ServerRoot {{folder}}
PidFile {{folder}}/httpd.pid
ErrorLog {{folder}}/error.log
Listen 127.0.0.1:{port}
ServerName localhost
LoadModule mpm_event_module {modules}/mod_mpm_event.so
LoadModule isapi_host_module {module}
"""

# Every variable isapi-host fills, and a few header variables.
VARIABLES = ["SERVER_PROTOCOL", "REQUEST_METHOD", "URL", "SCRIPT_NAME", "PATH_INFO", "PATH_TRANSLATED",
             "QUERY_STRING", "CONTENT_TYPE", "CONTENT_LENGTH", "REMOTE_ADDR", "REMOTE_HOST", "REMOTE_PORT",
             "LOCAL_ADDR", "SERVER_PORT", "SERVER_PORT_SECURE", "HTTPS", "SERVER_SOFTWARE", "GATEWAY_INTERFACE",
             "SERVER_NAME", "HTTP_HOST", "HTTP_SOAPACTION", "http_soapaction", "HTTP_X_CUSTOM_NAME",
             "HTTP_CONTENT_TYPE", "HTTP_NOT_SENT"]


def echo_fields(body):
    return dict(line.split("=", 1) for line in body.decode().splitlines() if "=" in line)


def library(name):
    return os.path.join(TEST_EXTENSION_DIR, name)


@needs_httpd
@needs(TEST_EXTENSION, "the test extension")
class ConfigCheck(unittest.TestCase):
    def check(self, lines):
        text = MINIMAL_CONFIG.format(port=free_port(), modules=MODULES, module=MOD_ISAPI_HOST) + "\n".join(lines)
        return check_config_text(text)

    def test_apache2_t_refuses_what_cannot_serve(self):
        good = library("test_extension.so")
        # Each row: the IsapiExtension lines, what the refusal says, the file it must name.
        cases = [
            ([f"IsapiExtension /t {library('no_such_library.so')}"], "cannot load extension",
             library("no_such_library.so")),
            ([f"IsapiExtension /t {library('test_extension_no_terminate.so')}"], "does not export TerminateExtension",
             library("test_extension_no_terminate.so")),
            ([f"IsapiExtension /t {library('test_extension_refuse.so')}"], "GetExtensionVersion returned FALSE",
             library("test_extension_refuse.so")),
            (["IsapiExtension t " + good], "is no URL prefix", None),
            (["IsapiExtension /t/ " + good], "is no URL prefix", None),
            (["IsapiExtension /t/../x " + good], "is no URL prefix", None),
            (["IsapiExtension /t " + good + " Bogus=1"], "unknown setting 'Bogus=1'", None),
            (["IsapiExtension /t " + good + " MaxBodyBytes=lots"], "MaxBodyBytes must be", None),
            (["IsapiExtension /t " + good, "IsapiExtension /T " + good], "the prefix /T is given twice", None),
            (["IsapiExtension /t"], "IsapiExtension takes a URL prefix", None),
        ]
        for lines, message, path in cases:
            with self.subTest(lines=lines):
                rc, out = self.check(lines)
                self.assertEqual(rc, 1, out)
                self.assertIn(message, out)
                if path:
                    self.assertIn(path, out)
        rc, out = self.check(["IsapiExtension /t " + good + " MaxBodyBytes=1000 DeliveredBytes=0",
                              "IsapiExtension / " + good,
                              "<VirtualHost 127.0.0.1:80>", "IsapiExtension /v " + good, "</VirtualHost>"])
        self.assertEqual(rc, 0, out)
        self.assertIn("Syntax OK", out)


@needs_httpd
@needs(TEST_EXTENSION, "the test extension")
class ThroughHttpd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = ApacheHost({"/t": TEST_EXTENSION, "/t/deeper": TEST_EXTENSION}, settings="MaxBodyBytes=300000")

    @classmethod
    def tearDownClass(cls):
        assert cls.host.stop() == 0, cls.host.stderr_lines

    def test_server_variables_match_isapi_host(self):
        # The same request to both hosts: the extension sees the same variables,
        # but for what tells the hosts apart (their ports, their names, their
        # document roots).
        isapi_host = Host(TEST_EXTENSION, mount="/t")
        try:
            path = "/t/echo?vars=" + ",".join(VARIABLES) + "&x=%41"
            headers = {"soapaction": '"urn:x#y"', "Content-Type": "text/xml", "x-Custom-name": "v"}
            seen = {}
            for host in (isapi_host, self.host):
                seen[host.kind] = echo_fields(host.request("POST", path, b"abc", headers).body)
        finally:
            self.assertEqual(isapi_host.stop(), 0)
        ours, theirs = seen["isapi-host"], seen["httpd"]
        for f, host in ((ours, isapi_host), (theirs, self.host)):
            self.assertEqual(f["SERVER_PORT"], str(host.port))
            self.assertTrue(f["PATH_TRANSLATED"].endswith("/echo"), f["PATH_TRANSLATED"])
            self.assertEqual(f["path_translated"], f["PATH_TRANSLATED"])
        self.assertEqual((ours["SERVER_SOFTWARE"], theirs["SERVER_SOFTWARE"]), ("isapi-host/1.0.0", "Apache"))
        differ = {"SERVER_PORT", "PATH_TRANSLATED", "path_translated", "SERVER_SOFTWARE", "REMOTE_PORT"}
        self.assertEqual({k: v for k, v in theirs.items() if k not in differ},
                         {k: v for k, v in ours.items() if k not in differ})
        self.assertEqual((theirs["SCRIPT_NAME"], theirs["PATH_INFO"], theirs["URL"], theirs["HTTP_NOT_SENT"]),
                         ("/t", "/echo", "/t/echo", "<none>"))

    def test_prefixes_at_segment_boundaries(self):
        # Each row: path, and the SCRIPT_NAME and PATH_INFO the extension sees
        # for /echo, or who answers 404: the extension (a path it has not) or httpd.
        cases = [("/t/echo", ("/t", "/echo")), ("/T/echo", ("/t", "/echo")), ("/t/%65cho", ("/t", "/echo")),
                 ("/t/x/../echo", ("/t", "/echo")), ("/t/deeper/echo", ("/t/deeper", "/echo")),
                 ("/t", "extension"), ("/t/deeperx/echo", "extension"), ("/tx/echo", "httpd"),
                 ("/elsewhere", "httpd")]
        for path, expected in cases:
            with self.subTest(path):
                r = self.host.request("GET", path + "?vars=SCRIPT_NAME,PATH_INFO")
                if expected == "extension":
                    self.assertEqual((r.status, r.body), (404, b"not found\n"))
                elif expected == "httpd":
                    self.assertEqual(r.status, 404)
                    self.assertNotEqual(r.body, b"not found\n")
                else:
                    f = echo_fields(r.body)
                    self.assertEqual((f["SCRIPT_NAME"], f["PATH_INFO"], f["path_info"]), expected + expected[1:])

    def test_bodies_through_httpd_filters(self):
        body = bytes((i * 7) % 251 for i in range(200000))
        for piece in (1, 1000, 65536):
            with self.subTest(piece=piece):
                r = self.host.request("POST", f"/t/body?piece={piece}", body, timeout=30)
                self.assertEqual((r.status, r.body == body), (200, True))
        with self.host.connect() as c:
            c.send_request("POST", "/t/echo", body)
            f = echo_fields(c.read_response().body)
            self.assertEqual((f["available"], f["total"], f["body_bytes"], f["read_failed"]),
                             (str(48 * 1024), "200000", "200000", "0"))
            # What the extension leaves unread is dropped: the connection goes on.
            c.send_request("POST", "/t/stats", body)
            self.assertEqual(c.read_response().status, 200)
            # A chunked body is de-chunked and read whole first: its length is known.
            c.send(b"POST /t/echo?vars=CONTENT_LENGTH HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                   b"3\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n")
            f = echo_fields(c.read_response().body)
            self.assertEqual((f["CONTENT_LENGTH"], f["total"], f["available"], f["body_bytes"]),
                             ("19", "19", "19", "19"))
            c.send(b"POST /t/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n")
            self.assertEqual(c._line(), b"HTTP/1.1 100 Continue")
            self.assertEqual(c._line(), b"")
            c.send(b"abcd")
            self.assertEqual(echo_fields(c.read_response().body)["body_bytes"], "4")
        # Over MaxBodyBytes, declared or chunked: refused before the extension is called.
        r = self.host.request("POST", "/t/body", b"x" * 300001)
        self.assertEqual((r.status, r.header("Connection")), (413, "close"))
        with self.host.connect() as c:
            c.send(b"POST /t/body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                   b"40000\r\n" + b"x" * 0x40000 + b"\r\n" + b"20000\r\n" + b"y" * 0x20000 + b"\r\n0\r\n\r\n")
            self.assertEqual(c.read_response().status, 413)
        self.assertEqual(self.host.request("POST", "/t/body", b"x" * 300000).status, 200)

    def test_replies_through_httpd_filters(self):
        r = self.host.request("GET", "/t/status?text=201%20Made&block=X-One:%201%0D%0AContent-Length:%202"
                                     "%0D%0AContent-Type:%20text/x-made%0D%0A%0D%0A&body=ok")
        self.assertEqual((r.status_line, r.header("X-One"), r.header("Content-Type"), r.body),
                         (b"HTTP/1.1 201 Made", "1", "text/x-made", b"ok"))
        r = self.host.request("GET", "/t/status?text=500%20x%0D%0AX-Evil:%201&block=%0D%0A")
        self.assertEqual(r.status_line, b"HTTP/1.1 500 x  X-Evil: 1")
        self.assertIsNone(r.header("X-Evil"))
        self.assertEqual(self.host.request("GET", "/t/nothing").status, 500)
        # No length from the extension: httpd delimits the reply itself.
        self.assertEqual(self.host.request("GET", "/t/chunked?parts=3").body, b"part 0\npart 1\npart 2\n")
        with self.host.connect() as c:
            c.send_request("HEAD", "/t/big?size=100000")
            r = c.read_response(head=True)
            self.assertEqual((r.status, r.header("Content-Length")), (200, "100000"))
            c.send_request("GET", "/t/big?size=100000")  # the connection goes on after HEAD
            r = c.read_response()
            self.assertEqual((len(r.body), r.body[:3]), (100000, b"abc"))

    def test_a_chunked_http10_request_ends_the_connection(self):
        # RFC 9112 6.1: chunked framing on HTTP/1.0 is faulty, so the
        # connection closes after its reply; other framings keep it.
        cases = [("HTTP/1.0", b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", True),
                 ("HTTP/1.0", b"Content-Length: 3\r\n\r\nabc", False),
                 ("HTTP/1.1", b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", False)]
        for version, framing, closes in cases:
            with self.subTest(version=version, framing=framing[:20]):
                with self.host.connect() as c:
                    c.send(f"POST /t/echo {version}\r\nHost: x\r\nConnection: keep-alive\r\n".encode() + framing +
                           f"GET /t/echo {version}\r\nHost: x\r\nConnection: keep-alive\r\n\r\n".encode())
                    first = c.read_response()
                    self.assertEqual((first.status, echo_fields(first.body)["body_bytes"]), (200, "3"))
                    if closes:
                        self.assertTrue(c.closed_by_peer())
                        self.assertEqual(c.buf, b"")  # the second request got no answer
                    else:
                        self.assertEqual(c.read_response().status, 200)

    def test_header_order_is_the_extensions_under_every_mpm(self):
        # The extension's block in an order of its own, Content-Type between
        # other lines: through isapi-host and through httpd under each MPM
        # the lines keep that order; httpd adds only its own fields.
        block = ("X-One: 1\r\nContent-Type: text/x-made\r\nSet-Cookie: a=1\r\nContent-Length: 2\r\n"
                 "X-Two: 2\r\nSet-Cookie: b=2\r\n\r\n")
        path = "/t/status?text=200%20OK&block=" + urllib.parse.quote(block) + "&body=ok"
        expected = ["X-One", "Content-Type", "Set-Cookie", "Content-Length", "X-Two", "Set-Cookie"]
        own = {"date", "server", "connection", "keep-alive"}
        hosts = [("isapi-host", lambda: Host(TEST_EXTENSION, mount="/t"))]
        hosts += [(mpm, lambda mpm=mpm: ApacheHost({"/t": TEST_EXTENSION}, mpm=mpm))
                  for mpm in ("event", "worker", "prefork")]
        for name, start in hosts:
            with self.subTest(host=name):
                host = start()
                try:
                    r = host.request("GET", path)
                    self.assertEqual((r.status, r.body), (200, b"ok"))
                    self.assertEqual([n for n in r.header_names() if n.lower() not in own], expected, r.raw)
                finally:
                    self.assertEqual(host.stop(), 0)

    def test_client_that_goes_away(self):
        # Mid-body: ReadClient fails, the reply says so and the connection closes.
        with self.host.connect() as c:
            c.send(b"POST /t/body HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + b"x" * 10)
            c.sock.shutdown(socket.SHUT_WR)
            r = c.read_response()
            self.assertEqual((r.status, r.body, r.header("Connection")), (500, b"read failed", "close"))
        # Mid-reply: WriteClient fails and the extension stops writing.
        before = int(echo_fields(self.host.request("GET", "/t/stats").body)["write_failures"])
        with self.host.connect() as c:
            c.send_request("GET", "/t/big?size=200000000")
            c.read_response(head=True)
        deadline = time.time() + 10
        while time.time() < deadline:
            f = echo_fields(self.host.request("GET", "/t/stats").body)
            if int(f["write_failures"]) > before and f["inside"] == "1":
                break
            time.sleep(0.05)
        self.assertEqual((int(f["write_failures"]), f["inside"]), (before + 1, "1"))
        self.assertEqual(self.host.request("POST", "/t/body", b"still fine").body, b"still fine")


def child_rss_mb(parent):
    """The resident memory of httpd's children, in MB."""
    total = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) != parent:
                    continue
            with open(f"/proc/{entry}/status") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        except (OSError, StopIteration):
            pass
    return total // 1024


@needs_httpd
@needs(PRJTARVEL, "prjTarvel.so")
class LargeBodies(unittest.TestCase):
    SIZE = 15 * 1000 * 1000

    def post(self, port, chunked, replies, i):
        body = double_request("1.5", padding=self.SIZE)
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            head = b"POST /prjTarvel/soap/IwsTarvel HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nConnection: close\r\n"
            if chunked:
                s.sendall(head + b"Transfer-Encoding: chunked\r\n\r\n")
                for at in range(0, len(body), 65536):
                    piece = body[at:at + 65536]
                    s.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
                s.sendall(b"0\r\n\r\n")
            else:
                s.sendall(head + b"Content-Length: %d\r\n\r\n" % len(body) + body)
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        replies[i] = reply

    def test_a_burst_of_large_bodies_leaves_the_child_as_it_was(self):
        # 10 bodies of 15 MB with a length and 10 chunked at once: each costs
        # the extension its copy while it runs, and nothing of it stays (a
        # chunked body goes to a temporary file beyond 64 KiB).
        host = ApacheHost({"/prjTarvel": PRJTARVEL}, threads=25, timeout=60)
        try:
            self.assertEqual(host.request("POST", "/prjTarvel/soap/IwsTarvel", double_request("1"),
                                          {"Content-Type": "text/xml"}).status, 200)
            before = child_rss_mb(host.proc.pid)
            replies = [None] * 20
            threads = [threading.Thread(target=self.post, args=(host.port, i % 2 == 1, replies, i)) for i in range(20)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(90)
            self.assertEqual([r.split(b"\r\n", 1)[0] for r in replies], [b"HTTP/1.1 200 OK"] * 20)
            self.assertTrue(all(r.endswith(double_response("1.5")) for r in replies))
            after = child_rss_mb(host.proc.pid)
            self.assertLess(after - before, 150, (before, after))
        finally:
            self.assertEqual(host.stop(), 0)


@needs_httpd
class Lifecycle(unittest.TestCase):
    @needs(TEST_EXTENSION, "the test extension")
    def test_terminate_extension_when_the_child_ends(self):
        folder = tempfile.mkdtemp()
        os.chmod(folder, 0o777)  # the children write as www-data
        marker = os.path.join(folder, "terminated")
        host = ApacheHost({"/t": TEST_EXTENSION}, env={"TEST_EXTENSION_TERMINATE_FILE": marker})
        try:
            self.assertEqual(host.request("GET", "/t/echo").status, 200)
            # The check while the configuration was read (a process of its own, as root) terminated its copy.
            os.unlink(marker)
        finally:
            self.assertEqual(host.stop(), 0)
        with open(marker) as f:
            self.assertEqual(f.read(), "terminated\n")
        self.assertEqual(os.stat(marker).st_uid, pwd.getpwnam("www-data").pw_uid)  # by the child, not the parent
        os.unlink(marker)
        os.rmdir(folder)

    @needs(TEST_EXTENSION, "the test extension")
    def test_a_child_that_cannot_load_the_library_answers_503(self):
        # Readable by root, who checks the configuration, but not by the
        # children (www-data).
        host = ApacheHost({"/t": TEST_EXTENSION}, library_mode=0o600)
        try:
            self.assertEqual(host.request("GET", "/t/echo").status, 503)
        finally:
            said = host.error_log()
            self.assertEqual(host.stop(), 0)
        self.assertIn("cannot load extension " + os.path.join(host.folder, "test_extension.so"), said)

    @needs(PRJTARVEL, "prjTarvel.so")
    def test_graceful_restart_under_steady_load(self):
        host = ApacheHost({"/prjTarvel": PRJTARVEL}, threads=16, processes=2)
        calls, failures = [], []
        stop = threading.Event()

        def client(n):
            body = double_request(str(n + 0.5))
            while not stop.is_set():
                try:
                    r = host.request("POST", "/prjTarvel/soap/IwsTarvel", body, {"Content-Type": "text/xml"})
                    ok = (r.status, r.body) == (200, double_response(str(n + 0.5)))
                except OSError as e:
                    ok, r = False, e
                (calls if ok else failures).append(r)

        threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
        try:
            for t in threads:
                t.start()
            for _ in range(2):
                time.sleep(0.7)
                before = len(calls)
                rc, out = host.graceful()
                self.assertEqual(rc, 0, out)
                time.sleep(1.5)
                self.assertGreater(len(calls), before)  # served on after the restart
        finally:
            stop.set()
            for t in threads:
                t.join(20)
            said = host.error_log()
            self.assertEqual(host.stop(), 0)
        self.assertEqual((len(failures), failures[:3]), (0, []))
        self.assertEqual(said.count("SIGUSR1 received.  Doing graceful restart"), 2, said)
        self.assertGreater(len(calls), 50)

    @needs(PRJTARVEL, "prjTarvel.so")
    def test_threads_per_child_under_the_pool_admit_a_burst(self):
        # 32 threads in the one child: 64 connections of steady load wait for a
        # thread in httpd instead of meeting the extension's refusal.
        host = ApacheHost({"/prjTarvel": PRJTARVEL}, threads=32)
        results = []
        try:
            def client(n):
                body = double_request(str(n))
                c = host.connect(timeout=30)
                try:
                    for i in range(20):
                        try:
                            c.send_request("POST", "/prjTarvel/soap/IwsTarvel", body, {"Content-Type": "text/xml"})
                            r = c.read_response()
                        except (EOFError, ConnectionError):
                            # httpd closes idle kept-alive connections when its threads
                            # are all busy; a client sends again on a new one.
                            if i == 0 or c.buf:
                                raise
                            c.close()
                            c = host.connect(timeout=30)
                            c.send_request("POST", "/prjTarvel/soap/IwsTarvel", body, {"Content-Type": "text/xml"})
                            r = c.read_response()
                        results.append((r.status, r.body == double_response(str(n))))
                finally:
                    c.close()

            threads = [threading.Thread(target=client, args=(n,)) for n in range(64)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
        finally:
            self.assertEqual(host.stop(), 0)
        self.assertEqual(len(results), 64 * 20)
        self.assertEqual(set(results), {(200, True)})


if __name__ == "__main__":
    unittest.main()
