"""isapi-host with --max-extension-calls: a burst of calls whose bodies come
slowly never reaches the extension's pool of 32, with or without the limit
(each body is read before its call); a full queue and a wait that runs out
are answered 503 with Retry-After by the host, never with the extension's
page."""
import re
import socket
import struct
import threading
import time
import unittest

from host_harness import PRJTARVEL, TEST_EXTENSION, Host, needs, wait_until
from proxy_harness import free_port, get
from test_prjtarvel import POOL_MESSAGE, double_request, double_response

HOST_503 = re.compile(rb"HTTP/1\.1 503 Service Unavailable\r\nDate: [^\r]+\r\nContent-Type: text/plain\r\n"
                      rb"Content-Length: 24\r\nRetry-After: 1\r\nConnection: close\r\n\r\n"
                      rb"503 Service Unavailable\n\Z")


def metrics(admin_port):
    """{"name{labels}": value} of a scrape."""
    status, body = get(admin_port, "/metrics")
    assert status == 200, status
    out = {}
    for line in body.decode().splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            out[name] = float(value)
    return out


@needs(PRJTARVEL, "prjTarvel.so")
class BurstPastThePool(unittest.TestCase):
    CONNECTIONS = 64
    CALLS = 8

    def burst(self, *args):
        """64 kept-alive connections, each sending CALLS echo calls in a row.
        Each body is larger than the part delivered with the call and its last
        bytes come 20 ms later: the 64 overlap as a steady load of slow
        senders does. Returns (status, reply is the echo) of every call and
        the pool refusals seen."""
        host = Host(PRJTARVEL, "--no-access-log", *args)
        results, refusals = [], []
        lock = threading.Lock()
        start = threading.Barrier(self.CONNECTIONS)

        def client(n):
            body = double_request(str(n), padding=49200)
            head = (b"POST /prjTarvel/soap/IwsTarvel HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
                    b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n")
            c = host.connect(timeout=30)
            try:
                start.wait(10)
                for _ in range(self.CALLS):
                    c.send(head + body[:-10])
                    time.sleep(0.02)
                    c.send(body[-10:])
                    r = c.read_response()
                    with lock:
                        results.append((r.status, r.body == double_response(str(n))))
                        if POOL_MESSAGE.encode() in r.body:
                            refusals.append(r.status)
                    if r.header("Connection") == "close":
                        c.close()
                        c = host.connect(timeout=30)
            finally:
                c.close()

        threads = [threading.Thread(target=client, args=(n,)) for n in range(self.CONNECTIONS)]
        try:
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
        finally:
            self.assertEqual(host.stop(), 0, host.host_said())
        self.assertEqual(len(results), self.CONNECTIONS * self.CALLS)
        return results, refusals

    def test_slow_bodies_do_not_reach_the_pool(self):
        # 64 slow senders at once, more than the pool's 32 module sets: the
        # bodies are read before the calls, which are short, so no call is
        # refused, with the limit of calls or without it.
        for args in ((), ("--max-extension-calls", "32")):
            with self.subTest(args=args):
                results, refusals = self.burst(*args)
                self.assertEqual(refusals, [])
                self.assertEqual(set(results), {(200, True)})


@needs(TEST_EXTENSION, "the test extension")
class QueueOfOne(unittest.TestCase):
    def test_a_full_queue_and_a_wait_that_runs_out_get_503_from_the_host(self):
        admin = free_port()
        host = Host(TEST_EXTENSION, "--no-access-log", "--admin-listen", f"127.0.0.1:{admin}",
                    "--max-extension-calls", "1", "--queue-length", "1", "--queue-timeout", "0.3")
        try:
            busy = host.connect(timeout=10)
            # Long enough to be still inside when the waiting one's 0.3 s are
            # up, even on a loaded machine.
            busy.send_request("GET", "/prjTarvel/sleep?ms=3000")
            self.assertTrue(wait_until(lambda: metrics(admin)["isapi_host_extension_calls_in_flight"] == 1, 15))

            waiting = host.connect(timeout=10)
            sent = time.monotonic()
            waiting.send_request("GET", "/prjTarvel/sleep?ms=0")
            self.assertTrue(wait_until(lambda: metrics(admin)["isapi_host_extension_queue_length"] == 1, 15))

            # The queue is full: the next is answered at once.
            full = host.request("GET", "/prjTarvel/sleep?ms=0")
            self.assertRegex(full.raw, HOST_503)

            # The waiting one is answered when its time is up, the busy one
            # is still inside.
            timed_out = waiting.read_response()
            waited = time.monotonic() - sent
            self.assertRegex(timed_out.raw, HOST_503)
            self.assertGreaterEqual(waited, 0.3)
            # Well before the busy call's 3 s: its time ran out, not the call.
            self.assertLess(waited, 2.5)
            self.assertTrue(waiting.closed_by_peer())
            waiting.close()

            self.assertEqual(busy.read_response().body, b"slept\n")
            busy.close()
            # The slot is free again.
            self.assertEqual(host.request("GET", "/prjTarvel/sleep?ms=0").body, b"slept\n")

            m = metrics(admin)
            self.assertEqual(m['isapi_host_requests_refused_total{reason="queue_full"}'], 1)
            self.assertEqual(m['isapi_host_requests_refused_total{reason="queue_timeout"}'], 1)
            self.assertEqual(m["isapi_host_extension_queue_length"], 0)
            # Four requests came to the gate; one waited 0.3 s from its first
            # byte, nearly all of it in the queue.
            self.assertEqual(m["isapi_host_extension_queue_wait_seconds_count"], 4)
            self.assertEqual(m['isapi_host_extension_queue_wait_seconds_bucket{le="0.25"}'], 3)
            self.assertGreaterEqual(m["isapi_host_extension_queue_wait_seconds_sum"], 0.25)
            self.assertEqual(m['isapi_host_http_requests_total{method="GET",code="503"}'], 2)
        finally:
            self.assertEqual(host.stop(), 0, host.host_said())

    def test_a_request_whose_time_went_before_the_queue_gets_503_not_a_late_call(self):
        # The queue's bound counts from the request's first byte: a head that
        # takes longer than the queue timeout to arrive is answered 503 with
        # Retry-After although a slot is free, and so is a body that does.
        host = Host(TEST_EXTENSION, "--no-access-log", "--max-extension-calls", "1", "--queue-timeout", "0.5")
        try:
            cases = [(b"GET /prjTarvel/echo HTTP/1.1\r\nHost: x\r\n", b"\r\n"),
                     (b"POST /prjTarvel/body HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab", b"cd")]
            for first, rest in cases:
                with self.subTest(first[:4]), host.connect(timeout=10) as c:
                    c.send(first)
                    time.sleep(0.7)
                    c.send(rest)
                    self.assertRegex(c.read_response().raw, HOST_503)
            # On time, the same requests are served.
            for first, rest in cases:
                with host.connect(timeout=10) as c:
                    c.send(first + rest)
                    self.assertEqual(c.read_response().status, 200)
        finally:
            self.assertEqual(host.stop(), 0, host.host_said())

    def test_a_queue_the_connection_limit_would_cut_short_is_warned_of(self):
        cases = [(["--max-extension-calls", "32"], None),
                 (["--max-extension-calls", "32", "--queue-length", "1000"],
                  "isapi-host: warning: --max-extension-calls 32 and --queue-length 1000 reach --max-connections "
                  "1024: connections run out before the queue sheds with 503; keep their sum below it\n")]
        for args, warning in cases:
            with self.subTest(args):
                host = Host(TEST_EXTENSION, "--no-access-log", *args)
                try:
                    said = host.host_said()
                    if warning:
                        self.assertIn(warning, said)
                    else:
                        self.assertNotIn("warning", said)
                finally:
                    self.assertEqual(host.stop(), 0)

    def test_a_body_read_before_a_long_wait_is_whole_after_it(self):
        # A body longer than the part delivered with the call waits in the
        # queue longer than its body time: it was read before the wait, so
        # the call gets all of it.
        host = Host(TEST_EXTENSION, "--no-access-log", "--max-extension-calls", "1", "--body-timeout", "0.5",
                    "--min-body-rate", "0", mount="/t")
        try:
            busy = host.connect(timeout=10)
            busy.send_request("GET", "/t/sleep?ms=1500")
            body = bytes(i % 251 for i in range(100000))
            waiting = host.connect(timeout=10)
            waiting.send_request("POST", "/t/body", body)
            r = waiting.read_response()
            self.assertEqual((r.status, r.body == body), (200, True))
            self.assertEqual(busy.read_response().body, b"slept\n")
            busy.close()
            waiting.close()
        finally:
            self.assertEqual(host.stop(), 0, host.host_said())


    def test_clients_that_reset_while_queued_leave_the_queue(self):
        # 60 requests queued behind a long call, whose clients then reset their connections: they
        # leave the queue at once and cost no call, so a request queued behind them is served as
        # soon as the long call ends, not after 60 more calls of 100 ms.
        admin = free_port()
        host = Host(TEST_EXTENSION, "--no-access-log", "--admin-listen", f"127.0.0.1:{admin}",
                    "--max-extension-calls", "1", mount="/t")
        try:
            busy = host.connect(timeout=10)
            # Long enough for 60 connections to queue behind it on a loaded machine.
            busy.send_request("GET", "/t/sleep?ms=3000")
            self.assertTrue(wait_until(lambda: metrics(admin)["isapi_host_extension_calls_in_flight"] == 1, 15))
            gone = []
            for _ in range(60):
                c = host.connect(timeout=10)
                c.send_request("GET", "/t/sleep?ms=100")
                gone.append(c)
            self.assertTrue(wait_until(lambda: metrics(admin)["isapi_host_extension_queue_length"] == 60, 15))
            for c in gone:
                c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.close()  # a reset
            self.assertTrue(wait_until(lambda: metrics(admin)["isapi_host_extension_queue_length"] == 0))
            normal = host.connect(timeout=10)
            normal.send_request("GET", "/t/sleep?ms=0")
            self.assertEqual(busy.read_response().body, b"slept\n")
            ended = time.monotonic()
            self.assertEqual(normal.read_response().body, b"slept\n")
            after = time.monotonic() - ended
            print(f"\na request queued behind 60 reset clients was served {after * 1000:.1f} ms after the long call",
                  flush=True)
            # Well before the 6 s that 60 calls of 100 ms would take.
            self.assertLess(after, 3.0)
            # Two calls in all: the long one and this one.
            served = 'isapi_host_http_requests_total{method="GET",code="200"}'
            self.assertTrue(wait_until(lambda: metrics(admin)[served] >= 2))
            self.assertEqual(metrics(admin)[served], 2)
            busy.close()
            normal.close()
        finally:
            self.assertEqual(host.stop(), 0, host.host_said())


if __name__ == "__main__":
    unittest.main()
