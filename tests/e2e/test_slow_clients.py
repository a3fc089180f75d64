"""Clients that hold what others need: bodies that trickle in, replies that
are not read, idle keep-alive connections and slow heads at the connection
limit, descriptors running out.
Each case bounds its own time and prints the figures it measured."""
import os
import resource
import select
import socket
import statistics
import threading
import time
import unittest

from host_harness import HOST, PRJTARVEL, TEST_EXTENSION, Connection, Host, needs
from test_prjtarvel import double_request, double_response

SOAP_PATH = "/prjTarvel/soap/IwsTarvel"
SOAP_HEAD = (f"POST {SOAP_PATH} HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml; charset=utf-8\r\n"
             "Content-Length: 1000\r\n\r\n").encode()


class Tricklers:
    """n connections that send the head of a SOAP call, then one body byte every `every` seconds."""

    def __init__(self, host, n, every=5.0):
        self.socks = []
        for _ in range(n):
            s = socket.create_connection((host.host, host.port), timeout=5)
            s.sendall(SOAP_HEAD + b"<")
            self.socks.append(s)
        self.every = every
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop_event.wait(self.every):
            for s in self.socks:
                try:
                    s.sendall(b" ")
                except OSError:
                    pass

    def close(self):
        self.stop_event.set()
        self.thread.join(10)
        for s in self.socks:
            s.close()


def probe(host, calls=60, pause=0.03, budget=8.0):
    """SOAP calls one after another on a kept-alive connection (a new one when
    the host closes it): each call's time, None for a call not answered with
    the right envelope. Calls not made within the budget count as unanswered."""
    body, expected = double_request("2.5"), double_response("2.5")
    times = []
    conn = None
    deadline = time.monotonic() + budget
    for _ in range(calls):
        if time.monotonic() > deadline:
            times.append(None)
            continue
        started = time.monotonic()
        try:
            if conn is None:
                conn = host.connect(timeout=1.0)
            conn.send_request("POST", SOAP_PATH, body, {"Content-Type": "text/xml; charset=utf-8"})
            r = conn.read_response()
            ok = r.status == 200 and r.body == expected
            if r.header("Connection") == "close":
                conn.close()
                conn = None
        except (OSError, EOFError):
            ok = False
            if conn is not None:
                conn.close()
            conn = None
        times.append(time.monotonic() - started if ok else None)
        time.sleep(pause)
    if conn is not None:
        conn.close()
    return times


def summary(times):
    answered = sorted(t for t in times if t is not None)
    within = sum(1 for t in answered if t <= 0.1)
    share = 100.0 * within / len(times)
    p = (lambda q: answered[min(len(answered) - 1, int(q * len(answered)))] * 1000) if answered else (lambda q: -1)
    return share, p(0.5), p(0.99)


@needs(PRJTARVEL, "prjTarvel.so")
class SlowBodies(unittest.TestCase):
    def test_trickling_bodies_hold_no_module_set_nor_worker(self):
        # 32 such bodies would hold every module set of the extension, 64 every worker thread.
        host = Host(PRJTARVEL)
        try:
            for senders in (32, 64):
                with self.subTest(senders=senders):
                    tricklers = Tricklers(host, senders)
                    try:
                        time.sleep(0.5)
                        share, p50, p99 = summary(probe(host))
                    finally:
                        tricklers.close()
                    print(f"\nprobe under {senders} trickling bodies: {share:.0f} % within 100 ms, "
                          f"p50 {p50:.1f} ms, p99 {p99:.1f} ms", flush=True)
                    self.assertGreaterEqual(share, 90.0)
        finally:
            self.assertEqual(host.stop(), 0)

    def test_a_body_that_trickles_is_ended(self):
        # A body below the minimum rate gets 408 once its time is up, and the connection is closed.
        host = Host(PRJTARVEL, "--body-timeout", "1", "--min-body-rate", "100")
        try:
            with host.connect(timeout=5) as c:
                c.send(SOAP_HEAD + b"<")
                started = time.monotonic()
                r = c.read_response()
                self.assertEqual(r.status, 408)
                self.assertEqual(r.header("Connection"), "close")
                self.assertTrue(c.closed_by_peer(3))
                self.assertLess(time.monotonic() - started, 3.5)
            # A body that keeps up with the rate is served, though it takes longer than the timeout.
            with host.connect(timeout=5) as c:
                body = double_request("7.25", padding=300)
                c.send(SOAP_HEAD.replace(b"1000", str(len(body)).encode()))
                started = time.monotonic()
                for i in range(0, len(body), 50):
                    c.send(body[i:i + 50])
                    time.sleep(0.2)
                r = c.read_response()
                self.assertGreater(time.monotonic() - started, 1.2)
                self.assertEqual((r.status, r.body), (200, double_response("7.25")))
        finally:
            self.assertEqual(host.stop(), 0)


@needs(TEST_EXTENSION, "the test extension")
class SlowRestOfBody(unittest.TestCase):
    def test_read_client_gives_up_when_the_body_falls_behind(self):
        # The first 48 KiB come at once, the rest trickles: ReadClient fails once the body's time is
        # up, long before the read timeout.
        host = Host(TEST_EXTENSION, "--body-timeout", "1", "--min-body-rate", "100000", "--read-timeout", "30",
                    mount="/t")
        try:
            with host.connect(timeout=10) as c:
                first = b"a" * 49152
                c.send(b"POST /t/body HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (len(first) + 100) +
                       first)
                started = time.monotonic()
                while not select.select([c.sock], [], [], 0.5)[0] and time.monotonic() - started < 8:
                    c.send(b"b")
                answered = time.monotonic() - started
                r = c.read_response()
                self.assertEqual((r.status, r.body), (500, b"read failed"))
                self.assertGreater(answered, 1.0)
                self.assertLess(answered, 3.0)
        finally:
            self.assertEqual(host.stop(), 0)


def fresh_probe(host, seconds, every=0.5):
    """A SOAP call on a fresh connection every `every` seconds for `seconds`:
    each call's time, None for a call not answered with the right envelope
    within 2 s."""
    body, expected = double_request("2.5"), double_response("2.5")
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        started = time.monotonic()
        try:
            with host.connect(timeout=2.0) as c:
                c.send_request("POST", SOAP_PATH, body, {"Content-Type": "text/xml; charset=utf-8"})
                r = c.read_response()
                ok = r.status == 200 and r.body == expected
        except (OSError, EOFError):
            ok = False
        times.append(time.monotonic() - started if ok else None)
        time.sleep(max(0.0, every - (time.monotonic() - started)))
    return times


def memory_kib(pid):
    """(VmRSS, VmHWM) of a process in KiB."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.split()[0] if value.split() else "0"
    return int(fields["VmRSS"]), int(fields["VmHWM"])


class LongBodySenders:
    """n connections that each declare a body of `length` bytes, send `first`
    bytes of it at once, then `step` bytes every `every` seconds: just above
    the default minimum body rate of 500 bytes a second."""

    def __init__(self, host, n, length=1 << 20, first=49252, step=60, every=0.1):
        head = (b"POST " + SOAP_PATH.encode() + b" HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
                b"Content-Length: %d\r\n\r\n" % length)
        self.socks = []
        for _ in range(n):
            s = socket.create_connection((host.host, host.port), timeout=5)
            s.sendall(head + b" " * first)
            self.socks.append(s)
        self.step, self.every = step, every
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop_event.wait(self.every):
            for s in self.socks:
                try:
                    s.sendall(b" " * self.step)
                except OSError:
                    pass

    def close(self):
        self.stop_event.set()
        self.thread.join(10)
        for s in self.socks:
            s.close()


@needs(PRJTARVEL, "prjTarvel.so")
class LongBodies(unittest.TestCase):
    def test_bodies_longer_than_the_delivered_part_hold_no_module_set(self):
        # 40 bodies of 1 MB sent just above the minimum rate: more than the
        # extension's 32 module sets if each were called at 48 KiB and waited
        # in ReadClient. With the defaults and with the packaged limit of calls.
        for args in ((), ("--max-extension-calls", "32")):
            with self.subTest(args=args):
                host = Host(PRJTARVEL, "--no-access-log", *args)
                try:
                    base_rss, _ = memory_kib(host.proc.pid)
                    senders = LongBodySenders(host, 40)
                    try:
                        time.sleep(1.0)  # every body past its first 48 KiB
                        share, p50, p99 = summary(fresh_probe(host, 6.0))
                        rss, peak = memory_kib(host.proc.pid)
                    finally:
                        senders.close()
                    time.sleep(0.5)
                    after, _ = memory_kib(host.proc.pid)
                    print(f"\nprobe under 40 long bodies {args}: {share:.0f} % within 100 ms, p50 {p50:.1f} ms, "
                          f"p99 {p99:.1f} ms; host memory {base_rss} KiB before, {rss} KiB during "
                          f"({(rss - base_rss) / 40:.0f} KiB a request), peak {peak} KiB, {after} KiB after",
                          flush=True)
                    self.assertGreaterEqual(share, 90.0)
                finally:
                    self.assertEqual(host.stop(), 0, host.host_said())


@needs(TEST_EXTENSION, "the test extension")
class LargeBodiesInMemory(unittest.TestCase):
    def test_memory_per_request_is_bounded_whatever_the_body(self):
        # 16 bodies of 4 MiB, chunked and not, all but their last bytes sent:
        # each is kept in a bounded memory part and an unnamed file, then
        # read back whole by the extension when it completes.
        host = Host(TEST_EXTENSION, "--no-access-log", mount="/t")
        size, n = 4 << 20, 16
        data = bytes(i % 251 for i in range(size))
        expected = None
        try:
            r = host.request("POST", "/t/echo", data)
            expected = dict(line.split("=", 1) for line in r.body.decode().splitlines())
            base_rss, _ = memory_kib(host.proc.pid)
            conns = []
            for i in range(n):
                c = host.connect(timeout=20)
                if i % 2:
                    c.send(b"POST /t/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
                    for k in range(0, size, 1 << 16):
                        piece = data[k:k + (1 << 16)]
                        c.send(b"%x\r\n" % len(piece) + piece + b"\r\n")
                    rest = b"0\r\n\r\n"
                else:
                    c.send(b"POST /t/echo HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size + data[:-10])
                    rest = data[-10:]
                conns.append((c, rest))
            time.sleep(0.5)
            rss, peak = memory_kib(host.proc.pid)
            for c, rest in conns:
                c.send(rest)
            for c, _ in conns:
                f = dict(line.split("=", 1) for line in c.read_response().body.decode().splitlines())
                self.assertEqual((f["total"], f["body_bytes"], f["body_sum"], f["read_failed"]),
                                 (str(size), str(size), expected["body_sum"], "0"))
                c.close()
            after, _ = memory_kib(host.proc.pid)
            per_request = (rss - base_rss) / n
            print(f"\n{n} held 4 MiB bodies: host memory {base_rss} KiB before, {rss} KiB held "
                  f"({per_request:.0f} KiB a request), peak {peak} KiB, {after} KiB after", flush=True)
            self.assertLess(per_request, 512)
        finally:
            self.assertEqual(host.stop(), 0, host.host_said())


def non_reader(host, request, window=4096):
    """A connection with a small receive window that sends request and does not read."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
    s.settimeout(10)
    s.connect((host.host, host.port))
    s.sendall(request)
    return Connection(s)


def non_readers(host, request, n):
    """n non-readers that send their requests at the same time."""
    readers = [None] * n

    def start(i):
        readers[i] = non_reader(host, request)

    threads = [threading.Thread(target=start, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    return [c for c in readers if c is not None]


def served_again(host, path, body=b"", headers=None, expected=None, budget=8.0, after=5):
    """Calls on fresh connections until one is answered as expected: the time
    that took, or None; then `after` more calls that must all be answered."""
    started = time.monotonic()
    first = None
    while time.monotonic() - started < budget:
        try:
            with host.connect(timeout=1.0) as c:
                c.send_request("POST" if body else "GET", path, body, headers, close=True)
                r = c.read_response()
            if r.status == 200 and (expected is None or r.body == expected):
                first = time.monotonic() - started
                break
        except (OSError, EOFError):
            pass
        time.sleep(0.05)
    answered = 0
    for _ in range(after if first is not None else 0):
        r = host.request("POST" if body else "GET", path, body, headers, timeout=2)
        answered += r.status == 200 and (expected is None or r.body == expected)
    return first, answered


@needs(TEST_EXTENSION, "the test extension")
class RepliesNotRead(unittest.TestCase):
    def test_clients_that_do_not_read_large_replies_are_let_go(self):
        # 40 calls with 16 MiB replies (more than the socket buffers take), never read, would hold
        # their calls (and with a limit of calls, the queue behind them) for as long as they like.
        size = 16 * 1024 * 1024
        request = b"GET /t/big?size=%d HTTP/1.1\r\nHost: x\r\n\r\n" % size
        for limit in ([], ["--max-extension-calls", "32"]):
            with self.subTest(limit=limit):
                host = Host(TEST_EXTENSION, "--send-timeout", "1", "--min-send-rate", "1000000", *limit,
                            mount="/t")
                readers = []
                try:
                    readers = non_readers(host, request, 40)
                    first, answered = served_again(host, "/t/echo")
                    print(f"\nprobe beside 40 clients not reading 16 MiB replies ({limit or 'no limit'}): "
                          f"served after {first if first is None else round(first, 2)} s", flush=True)
                    self.assertIsNotNone(first)
                    self.assertLess(first, 4.0)
                    self.assertEqual(answered, 5)
                    # Their connections were closed with the reply cut short. Reading now
                    # would let a reply still within its send time go on: first wait past it.
                    time.sleep(3)
                    for c in readers[:3]:
                        self.assertTrue(c.closed_by_peer(5))
                        self.assertLess(len(c.buf), size)
                finally:
                    for c in readers:
                        c.close()
                    self.assertEqual(host.stop(), 0)


@needs(TEST_EXTENSION, "the test extension")
class PipelinedRepliesNotRead(unittest.TestCase):
    def test_pipelining_clients_that_do_not_read_are_let_go(self):
        # 70 clients pipelining requests for long replies, never read, would hold every worker.
        host = Host(TEST_EXTENSION, "--send-timeout", "1", "--min-send-rate", "1000000", mount="/t")
        readers = []
        try:
            request = b"GET /t/big?size=262144 HTTP/1.1\r\nHost: x\r\n\r\n" * 16
            readers = non_readers(host, request, 70)
            first, answered = served_again(host, "/t/echo")
            print(f"\nprobe beside 70 pipelining clients that do not read: served after "
                  f"{first if first is None else round(first, 2)} s", flush=True)
            self.assertIsNotNone(first)
            self.assertLess(first, 4.0)
            self.assertEqual(answered, 5)
            # Their connections are closed once their replies fall behind the send time (1 s). Reading
            # sooner would let a reply still within it go on: first wait well past it.
            time.sleep(3)
            for c in readers[:3]:
                self.assertTrue(c.closed_by_peer(5))
        finally:
            for c in readers:
                c.close()
            self.assertEqual(host.stop(), 0)

    def test_a_client_that_reads_slowly_keeps_up_above_the_rate(self):
        # Slower than the socket's buffers but above the minimum rate: the whole reply arrives,
        # though it takes longer than --send-timeout.
        host = Host(TEST_EXTENSION, "--send-timeout", "0.5", "--min-send-rate", "20000", mount="/t")
        try:
            size = 1024 * 1024
            c = non_reader(host, b"GET /t/big?size=%d HTTP/1.1\r\nHost: x\r\n\r\n" % size, window=32768)
            with c:
                time.sleep(0.3)
                started = time.monotonic()
                got = b""
                while time.monotonic() - started < 20:
                    data = c.sock.recv(32768)
                    if not data:
                        break
                    got += data
                    end = got.find(b"\r\n\r\n")
                    if end >= 0 and len(got) - end - 4 >= size:
                        break
                    time.sleep(0.05)
                took = time.monotonic() - started
                print(f"\na reply of 1 MiB read slowly took {took:.2f} s", flush=True)
                self.assertGreater(took, 0.8)
                self.assertEqual(len(got) - got.index(b"\r\n\r\n") - 4, size)
                self.assertTrue(got.startswith(b"HTTP/1.1 200 "))
        finally:
            self.assertEqual(host.stop(), 0)

@needs(PRJTARVEL, "prjTarvel.so")
class PipelinedWsdlNotRead(unittest.TestCase):
    def test_replies_not_read_wait_in_the_output_not_in_a_worker(self):
        # 70 clients (more than the 64 workers) with a 4 KiB receive window pipeline WSDL GETs and
        # never read: each reply waits in its connection's output on the I/O threads, and no more
        # of a connection's requests are read meanwhile. With the defaults and with the packaged
        # limit of calls.
        request = b"GET /prjTarvel/wsdl/IwsTarvel HTTP/1.1\r\nHost: x\r\n\r\n" * 1000
        for args in ((), ("--max-extension-calls", "32")):
            with self.subTest(args=args):
                host = Host(PRJTARVEL, "--no-access-log", *args)
                readers = []
                try:
                    readers = non_readers(host, request, 70)
                    # The replies the socket buffers take are made in the first moments; the probe then
                    # runs within the readers' send time (10 s), while their replies wait in the output.
                    time.sleep(1.5)
                    share, p50, p99 = summary(fresh_probe(host, 8.0))
                    rss, peak = memory_kib(host.proc.pid)
                    print(f"\nprobe beside 70 clients pipelining WSDL GETs unread {args}: {share:.0f} % within "
                          f"100 ms, p50 {p50:.1f} ms, p99 {p99:.1f} ms; host memory {rss} KiB, peak {peak} KiB",
                          flush=True)
                    self.assertGreaterEqual(share, 90.0)
                    # A client that reads what waited for it gets whole replies, in order (one of its
                    # own: the others' send time is about to end).
                    c = non_reader(host, request)
                    readers.append(c)
                    time.sleep(0.5)
                    c.sock.settimeout(5)
                    for _ in range(3):
                        r = c.read_response()
                        self.assertEqual(r.status, 200)
                        self.assertIn(b"<definitions", r.body)
                finally:
                    for c in readers:
                        c.close()
                    self.assertEqual(host.stop(), 0, host.host_said())


@needs(TEST_EXTENSION, "the test extension")
class ConnectionLimit(unittest.TestCase):
    def test_longest_idle_connections_make_room(self):
        idle_timeout = 30
        host = Host(TEST_EXTENSION, "--max-connections", "8", "--idle-timeout", str(idle_timeout), mount="/t")
        conns = []
        try:
            # Two connections with a request begun: headers still coming, and a body still to come.
            partial_head = host.connect()
            partial_head.send(b"GET /t/echo HTTP/1.1\r\nHost: x\r\n")
            partial_body = host.connect()
            partial_body.send(b"POST /t/body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345")
            conns = [partial_head, partial_body]
            for _ in range(6):  # then idle kept-alive ones, oldest first
                c = host.connect()
                c.send_request("GET", "/t/echo")
                self.assertEqual(c.read_response().status, 200)
                conns.append(c)
                time.sleep(0.05)
            # The limit is reached: each newcomer is served and the longest-idle connection goes, at
            # once, not when some connection's idle timeout ends it (margin for a loaded machine).
            soon = idle_timeout / 4
            for i in range(3):
                newcomer = host.connect(timeout=soon)
                started = time.monotonic()
                newcomer.send_request("GET", "/t/echo")
                self.assertEqual(newcomer.read_response().status, 200)
                self.assertLess(time.monotonic() - started, soon)
                self.assertTrue(conns[2 + i].closed_by_peer(soon), f"idle connection {i} is still open")
                conns.append(newcomer)
            for still_open in conns[5:]:
                self.assertFalse(still_open.closed_by_peer(0.05))
            # While idle connections could go, the begun requests were not closed for this.
            partial_head.send(b"\r\n")
            self.assertEqual(partial_head.read_response().status, 200)
            partial_body.send(b"67890")
            self.assertEqual(partial_body.read_response().body, b"1234567890")
        finally:
            for c in conns:
                c.close()
            self.assertEqual(host.stop(), 0)

    def test_a_connection_whose_request_may_be_on_its_way_is_not_closed_for_a_newcomer(self):
        # A client that connects and sends its request a moment later is not
        # taken for idle at the limit: the newcomer waits in the backlog
        # until the first has had its reply and is idle, then takes its place.
        host = Host(TEST_EXTENSION, "--max-connections", "1", mount="/t")
        try:
            with host.connect(timeout=5) as first, host.connect(timeout=5) as newcomer:
                time.sleep(0.1)  # the first is accepted, its request not sent
                newcomer.send_request("GET", "/t/echo")
                time.sleep(0.3)
                first.send_request("GET", "/t/echo")
                self.assertEqual(first.read_response().status, 200)
                self.assertEqual(newcomer.read_response().status, 200)
                self.assertTrue(first.closed_by_peer(2))  # idle now: it made room
        finally:
            self.assertEqual(host.stop(), 0)

    def test_slow_heads_make_room_for_new_clients(self):
        # Connections that send heads slowly fill the limit; a newcomer is served, and the one whose
        # head has been arriving longest goes. The header timeout is far away.
        header_timeout = 30
        host = Host(TEST_EXTENSION, "--max-connections", "50", "--header-timeout", str(header_timeout), mount="/t")
        soon = header_timeout / 4  # at once, with a margin for a loaded machine
        heads = []
        try:
            for _ in range(60):
                c = host.connect(timeout=5)
                c.send(b"GET /t/echo HTTP/1.1\r\nHost: x\r\n")
                heads.append(c)
                time.sleep(0.01)
            time.sleep(0.2)
            for i in range(5):
                started = time.monotonic()
                r = host.request("GET", "/t/echo", timeout=soon)
                self.assertEqual(r.status, 200)
                self.assertLess(time.monotonic() - started, soon)
            # The oldest heads went, the newest are still waited for and served when they end.
            self.assertTrue(heads[0].closed_by_peer(soon))
            self.assertFalse(heads[-1].closed_by_peer(0.1))
            heads[-1].send(b"\r\n")
            self.assertEqual(heads[-1].read_response().status, 200)
        finally:
            for c in heads:
                c.close()
            self.assertEqual(host.stop(), 0)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sanitized(program):
    with open(program, "rb") as f:
        data = f.read()
    return any(marker in data for marker in (b"__asan_init", b"__ubsan_handle", b"__tsan_init"))


@needs(TEST_EXTENSION, "the test extension")
class DescriptorLimit(unittest.TestCase):
    def test_acceptor_backs_off_and_recovers(self):
        if sanitized(HOST):
            # Their runtimes open descriptors of their own (a pipe to test memory) and fail at the limit.
            self.skipTest("a sanitizer build cannot run at its descriptor limit")
        host = Host(TEST_EXTENSION, mount="/t")
        clients = []
        try:
            pid = host.proc.pid
            in_use = len(os.listdir(f"/proc/{pid}/fd"))
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (in_use + 8, in_use + 8))
            for _ in range(24):  # more than the host can take: the rest wait in the backlog
                clients.append(socket.create_connection((host.host, host.port), timeout=5))
            time.sleep(0.5)
            before = cpu_seconds(pid)
            time.sleep(3)
            share = 100 * (cpu_seconds(pid) - before) / 3
            print(f"\nisapi-host at its descriptor limit: {share:.1f} % of a core", flush=True)
            self.assertLess(share, 5.0)
            for c in clients:
                c.close()
            clients = []
            deadline = time.monotonic() + 10
            while True:  # the host serves again once descriptors are free
                try:
                    r = host.request("GET", "/t/echo", timeout=2)
                    break
                except (OSError, EOFError):
                    self.assertLess(time.monotonic(), deadline, "the host did not recover")
                    time.sleep(0.2)
            self.assertEqual(r.status, 200)
        finally:
            for c in clients:
                c.close()
            self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main()
