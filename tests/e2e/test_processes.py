"""isapi-host --processes: crashes, hung workers, reloads and recycling under
steady SOAP load, counted call by call.

The workers load the fault extension in front of prjTarvel.so: the SOAP echo
is prjTarvel's, /fault/segv, /fault/abort and /fault/hang end or hold the
worker that takes them, /fault/pid says which worker (and which build of the
extension, and which SERVER_PORT) answered.

PROCESS_CRASH_SECONDS sets the length of the crash run (default 5; the
long run is 20).
"""
import os
import re
import shutil
import signal
import socket
import tempfile
import threading
import time
import unittest

from host_harness import HOST, PRJTARVEL, HandedOverSocket, Host, isolated, needs, wait_until
from test_slow_clients import sanitized

FAULT = os.environ.get("FAULT_EXTENSION", "")
FAULT_V2 = os.environ.get("FAULT_EXTENSION_V2", "")
REFUSE = os.path.join(os.environ.get("TEST_EXTENSION_DIR", ""), "test_extension_refuse.so")
CRASH_SECONDS = float(os.environ.get("PROCESS_CRASH_SECONDS", "5"))
# How soon a replacement serves; a sanitizer build starts many times slower.
REPLACEMENT_MS = 1000 if HOST and os.path.exists(HOST) and sanitized(HOST) else 200

ECHO = (b'<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope '
        b'xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
        b'xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
        b'<SOAP-ENV:Body><NS1:fncRetotnaValor xmlns:NS1="urn:wsTarvelIntf-IwsTarvel">'
        b'<pDoubleValue xsi:type="xsd:double">1.5</pDoubleValue></NS1:fncRetotnaValor>'
        b'</SOAP-ENV:Body></SOAP-ENV:Envelope>')
ECHO_HEADERS = {"Content-Type": "text/xml; charset=utf-8",
                "SOAPAction": '"urn:wsTarvelIntf-IwsTarvel#fncRetotnaValor"'}


def pid_of(response):
    m = re.search(rb"pid=(\d+)", response.body)
    return int(m.group(1)) if m else None


class Load:
    """Kept-alive connections each asking for the SOAP echo in a loop. A
    connection first asks /fault/pid, so that a lost call is put down to the
    worker that held it. A reply with Connection: close ends its connection
    and the next call opens another: that is no failure."""

    def __init__(self, host, connections=32):
        self.host = host
        self.stop_flag = threading.Event()
        self.lock = threading.Lock()
        self.ok = 0
        self.lost = []       # (worker pid, error) of calls that got no reply
        self.refused = 0     # connections refused or reset before a request
        self.bad = []        # replies that were not the echo
        self.closes = 0      # replies with Connection: close
        self.threads = [threading.Thread(target=self._run, daemon=True) for _ in range(connections)]

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self.stop_flag.set()
        for t in self.threads:
            t.join(15)

    def lost_count(self):
        with self.lock:
            return len(self.lost)

    def _run(self):
        while not self.stop_flag.is_set():
            try:
                c = self.host.connect(timeout=10)
            except OSError:
                with self.lock:
                    self.refused += 1
                time.sleep(0.01)
                continue
            pid = None
            try:
                c.send_request("GET", self.host.mount + "/fault/pid")
                r = c.read_response()
                pid = pid_of(r)
                while not self.stop_flag.is_set() and (r.header("Connection") or "").lower() != "close":
                    c.send_request("POST", self.host.mount + "/soap/IwsTarvel", ECHO, ECHO_HEADERS)
                    r = c.read_response()
                    with self.lock:
                        if r.status == 200 and b">1.5<" in r.body:
                            self.ok += 1
                        else:
                            self.bad.append((r.status, r.body[:200]))
                if (r.header("Connection") or "").lower() == "close":
                    with self.lock:
                        self.closes += 1
            except (OSError, EOFError) as e:
                with self.lock:
                    if pid is None:
                        self.refused += 1
                    else:
                        self.lost.append((pid, repr(e)))
            finally:
                c.close()


class Supervised(Host):
    """isapi-host --processes with the fault extension in front of prjTarvel."""

    def __init__(self, *args, extension=None, env=None, program=None):
        full_env = {"FAULT_EXTENSION_INNER": PRJTARVEL}
        full_env.update(env or {})
        super().__init__(extension or FAULT, "--no-access-log", *args, env=full_env, program=program)
        self.admin_port = None
        wait_until(lambda: "admin listening" in self.host_said(), 5)
        m = re.search(r"admin listening on http://127\.0\.0\.1:(\d+)/", self.host_said())
        if m:
            self.admin_port = int(m.group(1))

    def stop(self, *args, **kwargs):
        code = super().stop(*args, **kwargs)
        # Run against a sanitizer build, a report of any of the processes fails the test.
        for marker in ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:"):
            if marker in self.host_said():
                raise AssertionError(self.host_said())
        return code

    def admin(self, path):
        with socket.create_connection(("127.0.0.1", self.admin_port), timeout=5) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        return int(head.split(b" ")[1]), body.decode()

    def metric(self, name):
        """The sum of every series of a family in /metrics."""
        _, text = self.admin("/metrics")
        total = 0.0
        for line in text.splitlines():
            if line.startswith(name + " ") or line.startswith(name + "{"):
                total += float(line.rsplit(" ", 1)[1])
        return total

    def sample(self, series):
        _, text = self.admin("/metrics")
        for line in text.splitlines():
            if line.rsplit(" ", 1)[0] == series:
                return float(line.rsplit(" ", 1)[1])
        return None

    def ask(self, path="/fault/pid", timeout=5):
        return self.request("GET", self.mount + path, timeout=timeout)

    def fault(self, kind="segv"):
        """Sends a fault request; its own connection goes with the worker."""
        try:
            self.request("GET", self.mount + "/fault/" + kind, timeout=5)
            return False
        except (OSError, EOFError):
            return True

    def ended_pids(self):
        return {int(p) for p in re.findall(r"\(pid (\d+)\) of generation \d+ was ended by signal", self.host_said())}

    def replacement_times(self):
        return [int(t) for t in re.findall(r"(\d+) ms after the worker it replaces ended", self.host_said())]

    def said_after(self, mark, pattern, timeout=10):
        return wait_until(lambda: re.search(pattern, self.host_said()[mark:]) is not None, timeout)


@needs(HOST, "isapi-host")
@needs(FAULT, "the fault extension")
@needs(PRJTARVEL, "prjTarvel.so")
class CrashContainment(unittest.TestCase):
    def test_a_crash_costs_only_the_connections_of_the_worker_that_crashed(self):
        host = Supervised("--processes", "2", "--admin-listen", "127.0.0.1:0", "--restart-limit", "1000")
        try:
            crashes = 0
            with Load(host) as load:
                time.sleep(0.5)
                deadline = time.time() + CRASH_SECONDS
                while time.time() < deadline:
                    crashes += host.fault("segv")
                    time.sleep(1)
                time.sleep(0.5)
            ended = host.ended_pids()
            lost_on_others = [(pid, e) for pid, e in load.lost if pid not in ended]
            times = host.replacement_times()
            print(f"\n{crashes} crashes in {CRASH_SECONDS:g} s: {load.ok} calls answered, {len(load.lost)} lost "
                  f"on the crashed workers' connections, {load.refused} refused; replacements serving "
                  f"{times} ms after the crash")
            self.assertGreaterEqual(crashes, int(CRASH_SECONDS) - 1)
            self.assertEqual(len(ended), crashes)
            self.assertEqual(host.host_said().count(
                'was ended by signal 11 (SIGSEGV) while serving "GET /prjTarvel/fault/segv HTTP/1.1"'), crashes)
            self.assertEqual(lost_on_others, [])
            self.assertEqual(load.refused, 0)
            self.assertEqual(load.bad, [])
            self.assertGreater(load.ok, 100)
            self.assertEqual(len(times), crashes)
            self.assertLess(max(times), REPLACEMENT_MS)
            self.assertEqual(host.sample('isapi_host_worker_restarts_total{reason="crash"}'), crashes)
            self.assertEqual(host.ask().status, 200)
        finally:
            host.stop()

    def test_with_one_worker_a_crash_loses_only_the_connections_open_then(self):
        host = Supervised("--processes", "1", "--admin-listen", "127.0.0.1:0")
        try:
            open_then = [host.connect() for _ in range(3)]
            for c in open_then:
                c.send_request("GET", host.mount + "/fault/pid")
                self.assertEqual(c.read_response().status, 200)
            self.assertTrue(host.fault("abort"))
            # Made while the replacement starts: waits in the queue, then served.
            after = host.connect()
            after.send_request("GET", host.mount + "/fault/pid")
            self.assertEqual(after.read_response().status, 200)
            for c in open_then:
                self.assertTrue(c.closed_by_peer(2))
            self.assertIn('was ended by signal 6 (SIGABRT) while serving "GET /prjTarvel/fault/abort HTTP/1.1"',
                          host.host_said())
        finally:
            host.stop()

    def test_crashes_in_a_row_stop_the_restarts_until_a_reload(self):
        host = Supervised("--processes", "1", "--admin-listen", "127.0.0.1:0", "--restart-limit", "3",
                          "--restart-window", "30")
        try:
            for _ in range(3):
                self.assertTrue(host.fault("segv"))
                wait_until(lambda: host.ask().status in (200, 503), 2)
            self.assertTrue(wait_until(lambda: "no more are started" in host.host_said(), 5))
            r = host.ask()
            self.assertEqual(r.status, 503)
            self.assertEqual(r.header("Retry-After"), "30")
            self.assertEqual(host.admin("/readyz")[0], 503)
            mark = len(host.host_said())
            host.proc.send_signal(signal.SIGHUP)
            self.assertTrue(host.said_after(mark, r"reload: generation 2 serving"))
            self.assertEqual(host.ask().status, 200)
            self.assertEqual(host.admin("/readyz")[0], 200)
        finally:
            host.stop()

    def test_a_worker_that_stops_answering_is_replaced_and_killed(self):
        host = Supervised("--processes", "1", "--admin-listen", "127.0.0.1:0", "--hung-timeout", "1",
                          "--grace", "0.5")
        try:
            stopped = pid_of(host.ask())
            os.kill(stopped, signal.SIGSTOP)

            def answering():
                # A call made before the replacement serves may wait out its
                # timeout on a loaded machine: that is no answer yet, not a fault.
                try:
                    return pid_of(host.ask())
                except (OSError, EOFError):
                    return None
            # Waits on the condition, with room for a loaded machine: the
            # supervisor's own clock (1 s, then a 0.5 s grace) is what is tested.
            self.assertTrue(wait_until(lambda: "has not answered for" in host.host_said(), 15))
            self.assertTrue(wait_until(lambda: answering() not in (None, stopped), 20))
            self.assertTrue(wait_until(lambda: f"(pid {stopped}) did not finish in time: killing it" in host.host_said(), 20))
            self.assertTrue(wait_until(lambda: gone(stopped), 10))
            self.assertEqual(host.sample('isapi_host_worker_restarts_total{reason="hung"}'), 1)
        finally:
            host.stop()

    def test_a_worker_whose_calls_never_end_is_replaced(self):
        host = Supervised("--processes", "1", "--admin-listen", "127.0.0.1:0", "--hung-timeout", "1", "--grace", "1")
        try:
            before = pid_of(host.ask())
            hung = host.connect()
            hung.send_request("GET", host.mount + "/fault/hang")
            self.assertTrue(wait_until(lambda: "has finished no call for" in host.host_said(), 5))
            self.assertTrue(wait_until(lambda: pid_of(host.ask()) not in (None, before), 5))
            self.assertTrue(hung.closed_by_peer(10))
            # It ends by its own grace period, or is killed when it overruns it.
            ended = re.compile(rf"\(pid {before}\) (of generation 1 exited with status 1 while draining|"
                               rf"did not finish in time: killing it)")
            self.assertTrue(wait_until(lambda: ended.search(host.host_said()), 15), host.host_said())
            self.assertEqual(host.sample('isapi_host_worker_restarts_total{reason="hung"}'), 1)
        finally:
            host.stop()


@needs(HOST, "isapi-host")
@needs(FAULT_V2, "the fault extension")
@needs(PRJTARVEL, "prjTarvel.so")
class Reload(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="isapi-host-reload-")
        self.extension = os.path.join(self.dir, "extension.so")
        self.config = os.path.join(self.dir, "isapi-host.conf")
        self.install(FAULT)
        self.write_config(8001)
        self.host = Supervised("--config", self.config, "--processes", "2", "--admin-listen", "127.0.0.1:0",
                               extension=self.extension)

    def tearDown(self):
        self.host.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def install(self, library):
        shutil.copy(library, self.extension + ".new")
        os.replace(self.extension + ".new", self.extension)

    def write_config(self, port, extra=""):
        with open(self.config + ".new", "w") as f:
            f.write(f"server-port = {port}\n{extra}")
        os.replace(self.config + ".new", self.config)

    def reload(self, expect):
        mark = len(self.host.host_said())
        self.host.proc.send_signal(signal.SIGHUP)
        self.assertTrue(self.host.said_after(mark, expect), self.host.host_said()[mark:])
        return self.host.host_said()[mark:]

    def serves(self, variant, port):
        body = self.host.ask().body.decode()
        return f"variant={variant}\n" in body and f"server_port={port}\n" in body

    def test_reloads_under_load_lose_no_call(self):
        with Load(self.host) as load:
            time.sleep(0.3)
            for i in range(10):
                self.write_config(8002 + i)
                self.reload(r"reload: generation \d+ serving")
                self.assertTrue(wait_until(lambda: self.serves(1, 8002 + i), 5))
            for i in range(10):
                self.install(FAULT_V2 if i % 2 == 0 else FAULT)
                self.reload(r"reload: generation \d+ serving")
                self.assertTrue(wait_until(lambda: self.serves(2 if i % 2 == 0 else 1, 8011), 5))
            time.sleep(0.3)
        print(f"\n20 reloads: {load.ok} calls answered, {len(load.lost)} lost, {load.refused} refused, "
              f"{load.closes} connections ended by Connection: close")
        self.assertEqual(load.lost, [])
        self.assertEqual(load.refused, 0)
        self.assertEqual(load.bad, [])
        self.assertGreater(load.closes, 0)
        self.assertEqual(self.host.sample('isapi_host_worker_restarts_total{reason="reload"}'), 40)
        self.assertEqual(self.host.sample("isapi_host_generation"), 21)

    def test_a_reload_that_cannot_load_keeps_the_old_workers(self):
        broken = os.path.join(self.dir, "broken.so")
        with open(broken, "wb") as f:
            f.write(b"not a library\n")
        # Each row: a line added to the settings, the extension file, what the log must say.
        cases = [
            ("no-such-setting = 1\n", FAULT, r"reload failed: settings: .*:2: unknown setting 'no-such-setting'"),
            ("", broken, r"reload failed: .*extension\.so"),
            ("", REFUSE, r"reload failed: .*GetExtensionVersion"),
            ("", os.path.join(self.dir, "missing.so"), r"reload failed: .*extension\.so"),
        ]
        with Load(self.host) as load:
            time.sleep(0.3)
            for extra, library, expect in cases:
                self.write_config(8001, extra)
                if os.path.exists(library):
                    self.install(library)
                else:
                    os.remove(self.extension)
                said = self.reload(expect)
                self.assertTrue(self.serves(1, 8001), said)
                self.assertEqual(self.host.admin("/readyz")[0], 200)
                self.install(FAULT)
            time.sleep(0.3)
        self.assertEqual((load.lost, load.refused, load.bad), ([], 0, []))
        self.assertEqual(self.host.sample("isapi_host_generation"), 1)
        self.assertEqual(self.host.sample("isapi_host_workers"), 2)


@needs(HOST, "isapi-host")
@needs(FAULT, "the fault extension")
@needs(PRJTARVEL, "prjTarvel.so")
class RecyclingAndMetrics(unittest.TestCase):
    def test_recycling_by_request_count_loses_no_call(self):
        host = Supervised("--processes", "2", "--admin-listen", "127.0.0.1:0", "--recycle-requests", "300")
        try:
            with Load(host) as load:
                self.assertTrue(wait_until(
                    lambda: (host.sample('isapi_host_worker_restarts_total{reason="recycled"}') or 0) >= 20, 60))
            recycled = host.sample('isapi_host_worker_restarts_total{reason="recycled"}')
            print(f"\n{recycled:g} recycles: {load.ok} calls answered, {len(load.lost)} lost, {load.refused} refused")
            self.assertEqual((load.lost, load.refused, load.bad), ([], 0, []))
        finally:
            host.stop()

    def test_recycling_by_age_and_by_memory_loses_no_call(self):
        # Each row: the bound; every worker passes it soon after its start.
        for bound in (["--recycle-age", "0.5"], ["--recycle-memory", "1"]):
            host = Supervised("--processes", "2", "--admin-listen", "127.0.0.1:0", *bound)
            try:
                with Load(host, connections=8) as load:
                    self.assertTrue(wait_until(
                        lambda: (host.sample('isapi_host_worker_restarts_total{reason="recycled"}') or 0) >= 4, 20),
                        bound)
                self.assertEqual((load.lost, load.refused, load.bad), ([], 0, []), bound)
                self.assertGreater(load.ok, 0)
                self.assertRegex(host.host_said(), r"has served for [\d.]+ s: replacing it" if bound[0] == "--recycle-age"
                                 else r"holds \d+ MiB: replacing it")
            finally:
                host.stop()

    def test_counts_are_summed_over_workers_and_kept_across_a_reload(self):
        host = Supervised("--processes", "3", "--admin-listen", "127.0.0.1:0")
        try:
            # Connections open at once, until more than one worker has answered
            # (which one accepts a connection is the kernel's choice).
            served, asked = set(), 0
            while len(served) < 2 and asked < 600:
                connections = [host.connect() for _ in range(6)]
                for c in connections:
                    c.send_request("GET", host.mount + "/fault/pid", close=True)
                for c in connections:
                    served.add(pid_of(c.read_response()))
                    c.close()
                asked += len(connections)
            self.assertGreater(len(served), 1)
            self.assertEqual(host.metric("isapi_host_http_requests_total"), asked)
            self.assertEqual(host.metric("isapi_host_http_request_duration_seconds_count"), asked)
            mark = len(host.host_said())
            host.proc.send_signal(signal.SIGHUP)
            self.assertTrue(host.said_after(mark, r"reload: generation 2 serving"))
            self.assertTrue(wait_until(lambda: host.host_said()[mark:].count("finished") == 3, 10))
            for _ in range(40):
                host.ask()
            self.assertEqual(host.metric("isapi_host_http_requests_total"), asked + 40)
            self.assertEqual(host.sample('isapi_host_http_requests_total{method="GET",code="200"}'), asked + 40)
            self.assertEqual(host.sample("isapi_host_workers"), 3)
            self.assertEqual(host.metric("isapi_host_build_info"), 1)
        finally:
            host.stop()


if __name__ == "__main__":
    unittest.main()


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


@needs(HOST, "isapi-host")
@needs(FAULT, "the fault extension")
@needs(PRJTARVEL, "prjTarvel.so")
class BinaryUpgrade(unittest.TestCase):
    """SIGUSR2 starts the program file anew with the sockets handed over; the
    program runs from a copy that the test replaces."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="isapi-host-upgrade-")
        self.program = os.path.join(self.dir, "isapi-host")
        shutil.copy(HOST, self.program)
        self.host = Supervised("--processes", "2", "--admin-listen", "127.0.0.1:0", program=self.program)
        self.supervisor = self.host.proc.pid

    def tearDown(self):
        if self.supervisor != self.host.proc.pid and not gone(self.supervisor):
            os.kill(self.supervisor, signal.SIGTERM)
            wait_until(lambda: gone(self.supervisor), 20)
        self.host.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def upgrade(self, expect):
        mark = len(self.host.host_said())
        os.kill(self.supervisor, signal.SIGUSR2)
        self.assertTrue(self.host.said_after(mark, expect, 15), self.host.host_said()[mark:])
        return re.search(expect, self.host.host_said()[mark:])

    def test_upgrades_under_load_lose_no_call(self):
        with Load(self.host) as load:
            time.sleep(0.3)
            for _ in range(10):
                old = self.supervisor
                m = self.upgrade(r"the new program \(pid (\d+)\) serves")
                self.supervisor = int(m.group(1))
                self.assertTrue(wait_until(lambda: gone(old), 15), f"supervisor {old} still there")
            time.sleep(0.3)
        print(f"\n10 upgrades: {load.ok} calls answered, {len(load.lost)} lost, {load.refused} refused, "
              f"{load.closes} connections ended by Connection: close")
        self.assertEqual(self.host.proc.wait(5), 0)
        self.assertEqual((load.lost, load.refused, load.bad), ([], 0, []))
        self.assertEqual(self.host.admin("/readyz")[0], 200)
        self.assertEqual(self.host.sample("isapi_host_generation"), 11)

    def test_a_program_that_does_not_start_leaves_the_old_one_serving(self):
        with open(self.program + ".new", "w") as f:
            f.write("#!/bin/sh\necho 'no such library' >&2\nexit 3\n")
        os.chmod(self.program + ".new", 0o755)
        os.replace(self.program + ".new", self.program)
        with Load(self.host) as load:
            time.sleep(0.3)
            self.upgrade(r"upgrade failed: the new program \(pid \d+\) exited with status 3 before it served; "
                         r"this one keeps serving")
            time.sleep(0.3)
        self.assertEqual((load.lost, load.refused, load.bad), ([], 0, []))
        self.assertIsNone(self.host.proc.poll())
        self.assertEqual(self.host.admin("/readyz")[0], 200)
        self.assertEqual(self.host.ask().status, 200)


@needs(HOST, "isapi-host")
@needs(FAULT, "the fault extension")
@needs(PRJTARVEL, "prjTarvel.so")
class ServiceManager(unittest.TestCase):
    def test_the_supervisor_tells_readiness_reloads_and_the_stop(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "notify")
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            sock.bind(path)
            sock.settimeout(10)
            try:
                host = Supervised("--processes", "2", "--admin-listen", "127.0.0.1:0", env={"NOTIFY_SOCKET": path})
                try:
                    while not (ready := sock.recv(4096).decode()).startswith("READY=1"):
                        self.assertTrue(ready.startswith("STATUS="), ready)
                    self.assertTrue(ready.startswith(f"READY=1\nMAINPID={host.proc.pid}\nSTATUS=serving with 2 workers"),
                                    ready)
                    host.proc.send_signal(signal.SIGHUP)
                    said = []
                    while not any(m.startswith("READY=1") for m in said):
                        said.append(sock.recv(4096).decode())
                    self.assertRegex(said[0], r"^RELOADING=1\nMONOTONIC_USEC=\d+\nSTATUS=reloading$")
                finally:
                    host.stop()
                while not (m := sock.recv(4096).decode()).startswith("STOPPING=1"):
                    pass
            finally:
                sock.close()


@needs(HOST, "isapi-host")
@needs(FAULT, "the fault extension")
@needs(PRJTARVEL, "prjTarvel.so")
class Stopping(unittest.TestCase):
    def test_the_drain_delay_closes_each_connection_after_its_reply_then_the_workers_finish(self):
        host = Supervised("--processes", "2", "--admin-listen", "127.0.0.1:0", "--drain-delay", "1")
        try:
            c = host.connect()
            c.send_request("GET", host.mount + "/fault/pid")
            self.assertIsNone(c.read_response().header("Connection"))
            host.proc.send_signal(signal.SIGTERM)
            self.assertTrue(wait_until(lambda: host.admin("/readyz")[0] == 503, 2))
            # The workers hear of the stop a moment after the supervisor: the
            # kept-alive connection is served until a reply closes it.
            deadline = time.time() + 0.8
            while True:
                c.send_request("GET", host.mount + "/fault/pid")
                r = c.read_response()
                self.assertEqual(r.status, 200)
                if r.header("Connection") == "close" or time.time() > deadline:
                    break
            self.assertEqual(r.header("Connection"), "close")
            self.assertEqual(host.ask().status, 200)  # a new connection is still served
            self.assertEqual(host.proc.wait(10), 0)
            self.assertEqual(host.host_said().count("of generation 1 finished"), 2)
        finally:
            host.stop()

    def test_sockets_handed_over_by_the_service_manager_are_the_workers(self):
        listener = HandedOverSocket()
        port = listener.port

        import subprocess
        env = dict(os.environ, FAULT_EXTENSION_INNER=PRJTARVEL)
        proc = subprocess.Popen(
            ["/bin/sh", "-c", 'LISTEN_PID=$$ LISTEN_FDS=1 exec "$0" "$@"', HOST,
             *isolated(["--extension", FAULT, "--no-access-log", "--listen", "127.0.0.1:1", "--processes", "2"])],
            pass_fds=listener.pass_fds, preexec_fn=listener.preexec_fn, stderr=subprocess.PIPE, text=True, env=env)
        listener.close()
        try:
            while "listening on" not in (line := proc.stderr.readline()):
                self.assertTrue(line, "the host ended")
            self.assertEqual(line, f"isapi-host: listening on http://127.0.0.1:{port}/prjTarvel/\n")
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(b"GET /prjTarvel/fault/pid HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                data = b""
                while chunk := s.recv(65536):
                    data += chunk
            self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n"), data)
            self.assertNotIn(f"pid={proc.pid}\n".encode(), data)  # a worker answered
        finally:
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(20), 0)
            proc.stderr.close()


@needs(HOST, "isapi-host")
@needs(FAULT, "the fault extension")
class CheckConfig(unittest.TestCase):
    def run_check(self, *args):
        import subprocess
        p = subprocess.run([HOST, *isolated(list(args))], capture_output=True, timeout=20, text=True)
        return p.returncode, p.stdout, p.stderr

    def test_a_good_configuration_is_described_and_a_bad_one_refused_with_the_reason(self):
        with tempfile.TemporaryDirectory() as d:
            config = os.path.join(d, "isapi-host.conf")
            with open(config, "w") as f:
                f.write(f"extension = {FAULT}\nlisten = 127.0.0.1:8123\nprocesses = 2\nadmin-listen = 127.0.0.1:9123\n")
            code, out, err = self.run_check("--config", config, "-t")
            self.assertEqual(code, 0, err)
            self.assertEqual(out, f"settings read from {config}\n"
                                  f"extension {FAULT}: \"fault extension 1\", version 2.0\n"
                                  "listening on http://127.0.0.1:8123/prjTarvel/\n"
                                  "admin listening on http://127.0.0.1:9123/metrics\n"
                                  "2 worker processes under a supervisor, each with its own pool of the extension\n"
                                  "the configuration is good\n")
            with open(config, "a") as f:
                f.write("processes = many\n")
            # Each row: the arguments, what standard error must say.
            cases = [
                (["--config", config, "-t"], "isapi-host.conf:5: processes: 'many' is not a number"),
                (["--check-config", "--extension", FAULT, "--listen", "1.2.3:4"], "--listen: '1.2.3' is not an IP address"),
                (["-t", "--extension", REFUSE], "GetExtensionVersion returned FALSE"),
                (["-t", "--extension", os.path.join(d, "missing.so")], "cannot load extension"),
                (["-t", "--extension", FAULT, "--listen-tls", "127.0.0.1:0", "--tls-cert", config, "--tls-key", config],
                 "certificate"),
                (["-t", "--extension", FAULT, "--access-log", os.path.join(d, "no", "access.log")], "does not exist"),
                (["-t", "--extension", FAULT, "--listen-tls", "127.0.0.1:0"], "needs --tls-cert and --tls-key"),
            ]
            for args, expect in cases:
                code, out, err = self.run_check(*args)
                self.assertEqual(code, 1, args)
                self.assertIn(expect, err, args)
                self.assertNotIn("the configuration is good", out, args)
