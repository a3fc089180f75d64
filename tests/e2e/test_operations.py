"""isapi-host run as a service: metrics scraped with the Prometheus client's
own parser, readiness during a drain, the JSON access log and its reopening,
forged proxy fields from an untrusted peer, and the service manager's
notification and socket activation.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from host_harness import HOST, PRJTARVEL, HandedOverSocket, Host, isolated, needs, wait_until
from proxy_harness import DOCS, ECHO_REQUEST, ECHO_RESPONSE, SOAP_ACTION, free_port, get

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # pragma: no cover - reported as a skip
    text_string_to_metric_families = None

SOAP_HEADERS = {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": SOAP_ACTION}


def soap_call(host, headers=None):
    with host.connect() as c:
        c.send_request("POST", "/prjTarvel/soap/IwsTarvel", ECHO_REQUEST, {**SOAP_HEADERS, **(headers or {})},
                       close=True)
        return c.read_response()


def scrape(admin_port):
    status, body = get(admin_port, "/metrics")
    assert status == 200, status
    samples = {}
    for family in text_string_to_metric_families(body.decode()):
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return samples


def line_count(path):
    with open(path) as f:
        return f.read().count("\n")


@needs(PRJTARVEL, "prjTarvel.so")
@unittest.skipIf(text_string_to_metric_families is None, "python3-prometheus-client is not installed")
class Metrics(unittest.TestCase):
    def test_counts_exactly_the_calls_made(self):
        admin = free_port()
        host = Host(PRJTARVEL, "--admin-listen", f"127.0.0.1:{admin}", "--no-access-log")
        try:
            for _ in range(7):
                r = soap_call(host)
                self.assertEqual((r.status, r.body), (200, ECHO_RESPONSE))
            for _ in range(3):
                self.assertEqual(host.request("GET", "/prjTarvel/wsdl/IwsTarvel").status, 200)
            self.assertEqual(host.request("GET", "/elsewhere").status, 404)
            self.assertEqual(host.request("BREW", "/prjTarvel/").status, 200)
            # A connection that is still open shows as such.
            idle = host.connect()
            self.assertTrue(wait_until(lambda: scrape(admin)[("isapi_host_open_connections", ())] == 1))
            idle.close()
            self.assertTrue(wait_until(lambda: scrape(admin)[("isapi_host_open_connections", ())] == 0))
            m = scrape(admin)
            requests = {labels: v for (name, labels), v in m.items()
                        if name == "isapi_host_http_requests_total" and v != 0}
            self.assertEqual(requests, {
                (("code", "200"), ("method", "POST")): 7,
                (("code", "200"), ("method", "GET")): 3,
                (("code", "404"), ("method", "GET")): 1,
                (("code", "200"), ("method", "other")): 1,
            })
            self.assertEqual(m[("isapi_host_http_request_duration_seconds_count", ())], 12)
            self.assertEqual(m[("isapi_host_http_request_duration_seconds_bucket", (("le", "+Inf"),))], 12)
            self.assertGreater(m[("isapi_host_http_request_duration_seconds_sum", ())], 0)
            self.assertEqual(m[("isapi_host_extension_calls_in_flight", ())], 0)
            self.assertEqual(m[("isapi_host_build_info", (("version", "1.0.0"),))], 1)
            self.assertEqual(m[("isapi_host_connections_refused_total", (("reason", "max_connections"),))], 0)
            self.assertGreater(m[("process_resident_memory_bytes", ())], 1 << 20)
            self.assertGreater(m[("process_open_fds", ())], 3)
            self.assertAlmostEqual(m[("process_start_time_seconds", ())], time.time(), delta=60)
            self.assertIn(("process_cpu_seconds_total", ()), m)
        finally:
            self.assertEqual(host.stop(), 0)

    def test_a_dashboards_series_are_at_zero_before_the_first_request(self):
        admin = free_port()
        host = Host(PRJTARVEL, "--admin-listen", f"127.0.0.1:{admin}", "--no-access-log")
        try:
            m = scrape(admin)
            methods = ("GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "other")
            codes = ("200", "400", "401", "403", "404", "405", "408", "413", "429", "431", "500", "501", "503")
            expected = [("isapi_host_http_requests_total", (("code", c), ("method", meth)))
                        for meth in methods for c in codes]
            expected += [("isapi_host_connections_refused_total", (("reason", r),))
                         for r in ("max_connections", "handshake_timeout")]
            expected += [("isapi_host_requests_refused_total", (("reason", r),))
                         for r in ("header_too_large", "body_too_large", "header_timeout", "body_timeout",
                                   "queue_full", "queue_timeout", "send_timeout")]
            expected += [("isapi_host_http_request_duration_seconds_bucket", (("le", le),))
                         for le in ("0.00001", "0.000025", "0.00005", "0.0001", "10", "+Inf")]
            for series in expected:
                self.assertEqual(m.get(series), 0, series)
            self.assertEqual(m[("isapi_host_http_request_duration_seconds_count", ())], 0)
            # Nothing else of the requests counter exists yet.
            self.assertEqual(sum(1 for name, _ in m if name == "isapi_host_http_requests_total"),
                             len(methods) * len(codes))
        finally:
            self.assertEqual(host.stop(), 0)

    def test_refusals_by_the_host_are_counted(self):
        admin = free_port()
        host = Host(PRJTARVEL, "--admin-listen", f"127.0.0.1:{admin}", "--no-access-log", "--max-connections", "1",
                    "--max-header-bytes", "1024", "--max-body-bytes", "10")
        try:
            with host.connect() as held:  # the one connection allowed, in the middle of a request's body
                held.send(b"POST /prjTarvel/soap/IwsTarvel HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab")
                self.assertTrue(wait_until(lambda: scrape(admin)[("isapi_host_open_connections", ())] == 1))
                with host.connect() as extra:
                    # At the limit a newcomer waits in the listen backlog, its
                    # request neither answered nor dropped...
                    extra.send_request("GET", "/prjTarvel/", close=True)
                    self.assertFalse(extra.closed_by_peer(0.5))
                    held.send(b"cde")
                    held.read_response()
                    # ...until the connection ahead of it is idle and makes room.
                    self.assertEqual(extra.read_response().status, 200)
            self.assertTrue(wait_until(lambda: scrape(admin)[("isapi_host_open_connections", ())] == 0))
            with host.connect() as c:
                c.send(b"GET /prjTarvel/ HTTP/1.1\r\nHost: x\r\nX-Long: " + b"a" * 2000 + b"\r\n\r\n")
                self.assertEqual(c.read_response().status, 431)
            self.assertTrue(wait_until(lambda: scrape(admin)[("isapi_host_open_connections", ())] == 0))
            self.assertEqual(host.request("POST", "/prjTarvel/soap/IwsTarvel", b"x" * 11).status, 413)
            # The refusal is counted once its reply is on its way, which the
            # client may see first.
            refused = ("isapi_host_requests_refused_total", (("reason", "body_too_large"),))
            self.assertTrue(wait_until(lambda: scrape(admin)[refused] == 1))
            m = scrape(admin)
            for name, reason, count in (("isapi_host_connections_refused_total", "max_connections", 1),
                                        ("isapi_host_requests_refused_total", "header_too_large", 1),
                                        ("isapi_host_requests_refused_total", "body_too_large", 1)):
                self.assertEqual(m[(name, (("reason", reason),))], count, reason)
        finally:
            self.assertEqual(host.stop(), 0)


@needs(PRJTARVEL, "prjTarvel.so")
class Drain(unittest.TestCase):
    def test_readyz_turns_503_while_calls_still_get_200(self):
        admin = free_port()
        drain_delay = 3
        host = Host(PRJTARVEL, "--admin-listen", f"127.0.0.1:{admin}", "--drain-delay", str(drain_delay),
                    "--no-access-log")
        self.assertEqual(get(admin, "/readyz")[0], 200)
        self.assertEqual(get(admin, "/healthz")[0], 200)
        with host.connect() as kept:
            # A keep-alive connection from before the signal.
            kept.send_request("GET", "/prjTarvel/wsdl/IwsTarvel")
            r = kept.read_response()
            self.assertEqual(r.status, 200)
            self.assertIsNone(r.header("Connection"))
            started = time.time()
            host.proc.send_signal(signal.SIGTERM)
            # At once, long before the drain delay is over (half of it: a margin for a loaded machine).
            self.assertTrue(wait_until(lambda: get(admin, "/readyz")[0] == 503, timeout=drain_delay / 2))
            self.assertLess(time.time() - started, drain_delay / 2)
            self.assertEqual(get(admin, "/healthz")[0], 200)
            kept.send_request("POST", "/prjTarvel/soap/IwsTarvel", ECHO_REQUEST, SOAP_HEADERS)
            r = kept.read_response()
            self.assertEqual((r.status, r.body, r.header("Connection")), (200, ECHO_RESPONSE, "close"))
            self.assertTrue(kept.closed_by_peer())
        for _ in range(3):
            r = soap_call(host, {"Connection": "keep-alive"})
            self.assertEqual((r.status, r.header("Connection")), (200, "close"))
        self.assertEqual(host.proc.wait(15), 0)
        self.assertGreaterEqual(time.time() - started, 3)
        self.assertEqual(host.stop(), 0)
        self.assertIn("draining for 3 s", "".join(host.stderr_lines))

    def test_a_second_signal_ends_the_drain(self):
        host = Host(PRJTARVEL, "--drain-delay", "30", "--no-access-log")
        started = time.time()
        host.proc.send_signal(signal.SIGTERM)
        self.assertTrue(wait_until(lambda: "draining for 30 s" in "".join(host.stderr_lines)))
        host.proc.send_signal(signal.SIGINT)
        self.assertEqual(host.proc.wait(15), 0)
        self.assertLess(time.time() - started, 15)
        host.stop()
        self.assertIn("a second signal ends the drain", "".join(host.stderr_lines))


@needs(PRJTARVEL, "prjTarvel.so")
class TrustedProxies(unittest.TestCase):
    FORGED = {"Forwarded": "for=10.1.1.1;proto=https;host=evil.example",
              "X-Forwarded-Proto": "https", "X-Forwarded-Host": "evil.example", "X-Forwarded-Port": "444",
              "X-Forwarded-For": "10.1.1.1"}

    def wsdl_address(self, host, headers):
        r = host.request("GET", "/prjTarvel/wsdl/IwsTarvel", headers=headers)
        self.assertEqual(r.status, 200)
        start = r.body.index(b'<soap:address location="') + 24
        return r.body[start:r.body.index(b'"', start)].decode()

    def test_forged_fields_from_an_untrusted_peer_change_nothing(self):
        log = tempfile.NamedTemporaryFile(suffix=".log", delete=False).name
        host = Host(PRJTARVEL, "--trusted-proxy", "10.0.0.0/8", "--trusted-proxy", "fd00::/8",
                    "--access-log", log, "--access-log-format", "json")
        try:
            own = f"http://localhost:{host.port}/prjTarvel/soap/IwsTarvel"
            self.assertEqual(self.wsdl_address(host, {}), own)
            self.assertEqual(self.wsdl_address(host, self.FORGED), own)
        finally:
            self.assertEqual(host.stop(), 0)
        with open(log) as f:
            entries = [json.loads(line) for line in f]
        os.unlink(log)
        self.assertEqual([(e["remote_addr"], e["forwarded_for"]) for e in entries], [("127.0.0.1", None)] * 2)

    def test_the_same_fields_from_a_trusted_peer_decide_the_address(self):
        host = Host(PRJTARVEL, "--trusted-proxy", "127.0.0.1", "--no-access-log")
        try:
            self.assertEqual(self.wsdl_address(host, {"Forwarded": "for=203.0.113.9;proto=https;host=soap.example.com"}),
                             "https://soap.example.com/prjTarvel/soap/IwsTarvel")
            self.assertEqual(self.wsdl_address(host, {"X-Forwarded-Proto": "https",
                                                      "X-Forwarded-Host": "soap.example.com",
                                                      "X-Forwarded-For": "203.0.113.9"}),
                             "https://soap.example.com/prjTarvel/soap/IwsTarvel")
        finally:
            self.assertEqual(host.stop(), 0)

    def test_https_on_another_port_is_published_and_the_port_file_still_decides(self):
        fields = {"X-Forwarded-Proto": "https", "X-Forwarded-Host": "soap.example.com:8443"}
        host = Host(PRJTARVEL, "--trusted-proxy", "127.0.0.1", "--no-access-log")
        try:
            # https from the proxy's proto, the port from its host.
            self.assertEqual(self.wsdl_address(host, fields), "https://soap.example.com:8443/prjTarvel/soap/IwsTarvel")
            self.assertEqual(self.wsdl_address(host, {"X-Forwarded-Proto": "http",
                                                      "X-Forwarded-Host": "soap.example.com:8443"}),
                             "http://soap.example.com:8443/prjTarvel/soap/IwsTarvel")
        finally:
            self.assertEqual(host.stop(), 0)
        # The port file of docs/operations beside a copy of the library.
        folder = tempfile.mkdtemp(prefix="e2e-ini-")
        library = os.path.join(folder, "prjTarvel.so")
        shutil.copy(PRJTARVEL, library)
        shutil.copy(os.path.join(DOCS, "operations", "prjTarvel_WSDLADMIN.INI"), folder)
        host = Host(library, "--trusted-proxy", "127.0.0.1", "--no-access-log")
        try:
            self.assertEqual(self.wsdl_address(host, fields), "https://soap.example.com:8443/prjTarvel/soap/IwsTarvel")
        finally:
            self.assertEqual(host.stop(), 0)
            shutil.rmtree(folder)


@needs(PRJTARVEL, "prjTarvel.so")
class AccessLog(unittest.TestCase):
    def test_json_lines_and_reopen_after_sighup(self):
        folder = tempfile.mkdtemp(prefix="e2e-log-")
        path = os.path.join(folder, "access.log")
        host = Host(PRJTARVEL, "--access-log", path, "--access-log-format", "json", "--trusted-proxy", "127.0.0.1")
        try:
            r = soap_call(host, {"User-Agent": "e2e \"quoted\" caf\xe9", "X-Forwarded-For": "198.51.100.4"})
            self.assertEqual(r.status, 200)
            self.assertEqual(host.request("GET", "/prjTarvel/wsdl/IwsTarvel?x=\"1\"").status, 200)
            self.assertTrue(wait_until(lambda: line_count(path) == 2))
            # logrotate: move the file away, then SIGHUP.
            os.rename(path, path + ".1")
            host.proc.send_signal(signal.SIGHUP)
            self.assertTrue(wait_until(lambda: os.path.exists(path)))
            self.assertEqual(host.request("GET", "/prjTarvel/").status, 200)
            self.assertTrue(wait_until(lambda: os.path.getsize(path) > 0))
        finally:
            self.assertEqual(host.stop(), 0)
        with open(path + ".1") as f:
            old = [json.loads(line) for line in f]
        with open(path) as f:
            new = [json.loads(line) for line in f]
        # Each line is written once its reply has gone, so two calls in a row
        # may be logged in either order.
        old.sort(key=lambda e: e["method"], reverse=True)
        self.assertEqual([e["path"] for e in old], ["/prjTarvel/soap/IwsTarvel", '/prjTarvel/wsdl/IwsTarvel?x="1"'])
        self.assertEqual([e["path"] for e in new], ["/prjTarvel/"])
        soap = old[0]
        self.assertEqual(set(soap), {"time", "remote_addr", "forwarded_for", "method", "path", "protocol", "status",
                                     "bytes_sent", "duration", "soap_action", "user_agent", "user",
                                     "request_id"})
        self.assertRegex(soap["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual((soap["remote_addr"], soap["forwarded_for"]), ("127.0.0.1", "198.51.100.4"))
        self.assertEqual((soap["method"], soap["protocol"], soap["status"]), ("POST", "HTTP/1.1", 200))
        self.assertEqual(soap["bytes_sent"], len(ECHO_RESPONSE))
        self.assertEqual(soap["soap_action"], SOAP_ACTION)
        self.assertEqual(soap["user_agent"], "e2e \"quoted\" caf\ufffd")  # a Latin-1 byte is no UTF-8
        self.assertGreater(soap["duration"], 0)
        self.assertLess(soap["duration"], 5)
        self.assertIsNone(old[1]["soap_action"])
        ids = [e["request_id"] for e in old + new]
        self.assertEqual(len(set(ids)), 3)
        for name in (path, path + ".1"):
            os.unlink(name)
        os.rmdir(folder)

    def test_a_trusted_proxys_request_id_joins_the_logs_and_can_be_echoed(self):
        folder = tempfile.mkdtemp(prefix="e2e-log-")
        path = os.path.join(folder, "access.log")
        trace = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"
        cases = [({"X-Request-ID": "f81d4fae-7dec-11d0"}, "f81d4fae-7dec-11d0"),
                 ({"traceparent": trace}, "4bf92f3577b34da6a3ce929d0e0e4736"),
                 ({"X-Request-ID": "not one", "traceparent": trace}, "4bf92f3577b34da6a3ce929d0e0e4736"),
                 ({}, None)]
        for trusted in (True, False):
            with self.subTest(trusted=trusted):
                args = ["--access-log", path, "--access-log-format", "json", "--echo-request-id"]
                host = Host(PRJTARVEL, *args, *(["--trusted-proxy", "127.0.0.1"] if trusted else []))
                try:
                    echoed = [host.request("GET", "/prjTarvel/", headers=h).header("X-Request-ID") for h, _ in cases]
                    self.assertTrue(wait_until(lambda: line_count(path) == len(cases)))
                finally:
                    self.assertEqual(host.stop(), 0)
                with open(path) as f:
                    logged = [json.loads(line)["request_id"] for line in f]
                os.unlink(path)
                # The reply says what the log says.
                self.assertEqual(sorted(echoed), sorted(logged))
                for (_, expected), got in zip(cases, echoed):
                    if trusted and expected:
                        self.assertEqual(got, expected)
                    else:
                        self.assertRegex(got, r"^[0-9a-f]{8}-[0-9a-f]+$")  # the host's own
        os.rmdir(folder)

    def test_the_combined_format_adds_referer_and_user_agent(self):
        host = Host(PRJTARVEL, "--access-log-format", "combined")
        try:
            host.request("GET", "/prjTarvel/", headers={"Referer": "http://example.com/\"x\"", "User-Agent": "e2e/1"})
            line = host.access_log(wait_for=1)[0]
        finally:
            host.stop()
        self.assertRegex(line, r'^127\.0\.0\.1 - - \[[^]]+\] "GET /prjTarvel/ HTTP/1\.1" 200 \d+ '
                               r'"http://example\.com/\\x22x\\x22" "e2e/1"\n$')

    def test_a_log_nobody_reads_holds_no_request(self):
        # Standard output is a pipe that is never read: once it is full, lines
        # are dropped and counted, and every request is still answered at once.
        reader, writer = os.pipe()
        admin = free_port()
        host = Host(PRJTARVEL, "--admin-listen", f"127.0.0.1:{admin}", stdout=writer)
        os.close(writer)
        slowest = 0.0
        try:
            target = "/prjTarvel/?" + "q" * 1000
            with host.connect(timeout=5) as c:
                for _ in range(3000):  # about 3 MB of lines: more than the pipe and the log's queue take
                    started = time.monotonic()
                    c.send_request("GET", target)
                    self.assertEqual(c.read_response().status, 200)
                    slowest = max(slowest, time.monotonic() - started)
            print(f"\n  slowest of 3000 requests with the log's pipe full: {slowest * 1000:.1f} ms")
            self.assertLess(slowest, 2.0)  # a loaded machine's margin; a request held by the log waits for ever
            self.assertTrue(wait_until(
                lambda: scrape(admin)[("isapi_host_access_log_lines_dropped_total", ())] > 0, timeout=5))
        finally:
            started = time.monotonic()
            self.assertEqual(host.stop(), 0)
            os.close(reader)
        # The lines still queued are given up after a bounded wait.
        self.assertLess(time.monotonic() - started, 10)

    def test_a_fifo_nobody_reads_is_refused_at_start(self):
        folder = tempfile.mkdtemp(prefix="e2e-log-")
        fifo = os.path.join(folder, "log.fifo")
        os.mkfifo(fifo)
        try:
            proc = subprocess.run([HOST, *isolated(["--extension", PRJTARVEL, "--listen", "127.0.0.1:0",
                                                    "--access-log", fifo])],
                                  capture_output=True, text=True, timeout=10)
            self.assertEqual(proc.returncode, 1)
            self.assertEqual(proc.stderr, f"isapi-host: --access-log: cannot open '{fifo}': no process reads it\n")
        finally:
            os.unlink(fifo)
            os.rmdir(folder)


@needs(PRJTARVEL, "prjTarvel.so")
class ServiceManager(unittest.TestCase):
    def test_notifies_ready_and_stopping(self):
        folder = tempfile.mkdtemp(prefix="e2e-notify-")
        path = os.path.join(folder, "notify")
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.bind(path)
            s.settimeout(10)
            host = Host(PRJTARVEL, "--no-access-log", env={"NOTIFY_SOCKET": path})
            ready = s.recv(4096).decode()
            self.assertEqual(ready, f"READY=1\nSTATUS=serving http://127.0.0.1:{host.port}/prjTarvel")
            self.assertEqual(host.stop(), 0)
            self.assertEqual(s.recv(4096).decode(), "STOPPING=1\nSTATUS=stopping")
        os.unlink(path)
        os.rmdir(folder)

    def test_reuse_port_lets_two_processes_share_a_port(self):
        port = free_port()
        first = Host(PRJTARVEL, "--no-access-log", "--reuse-port", listen=f"127.0.0.1:{port}")
        try:
            refused = subprocess.run([HOST, *isolated(["--extension", PRJTARVEL, "--listen", f"127.0.0.1:{port}"])],
                                     capture_output=True, text=True, timeout=20)
            self.assertEqual(refused.returncode, 1)
            self.assertIn("cannot listen on", refused.stderr)
            second = Host(PRJTARVEL, "--no-access-log", "--reuse-port", listen=f"127.0.0.1:{port}")
            # The first one stops; the port goes on answering.
            self.assertEqual(first.stop(), 0)
            self.assertEqual(get(port, "/prjTarvel/wsdl/IwsTarvel")[0], 200)
            self.assertEqual(second.stop(), 0)
        finally:
            first.stop()

    def test_socket_activation_serves_the_handed_over_socket(self):
        listener = HandedOverSocket()
        port = listener.port

        # LISTEN_PID must name the process itself: the shell's pid is the
        # host's after exec.
        proc = subprocess.Popen(
            ["/bin/sh", "-c", 'LISTEN_PID=$$ LISTEN_FDS=1 exec "$0" "$@"', HOST, "--extension", PRJTARVEL,
             "--no-access-log", "--listen", "127.0.0.1:1"],
            # Descriptors not named in pass_fds are closed after preexec_fn.
            pass_fds=listener.pass_fds, preexec_fn=listener.preexec_fn, stderr=subprocess.PIPE, text=True)
        listener.close()
        try:
            line = proc.stderr.readline()
            self.assertEqual(line, f"isapi-host: listening on http://127.0.0.1:{port}/prjTarvel/\n")
            status, body = get(port, "/prjTarvel/wsdl/IwsTarvel")
            self.assertEqual(status, 200)
            self.assertIn(f"http://127.0.0.1:{port}/prjTarvel/soap/IwsTarvel".encode(), body)
        finally:
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(20), 0)
            proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
