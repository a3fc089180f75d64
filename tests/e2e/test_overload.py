"""Overload: an open-loop client offering four times what the instances
serve, small and 200 KB requests, through HAProxy from Debian's package with
docs/operations/haproxy.cfg, and straight to one host. Every reply must be
the echo or a 503 with Retry-After; no connection may end without a reply,
be reset or get a 502; the good calls and the 503s come within the bounds
the settings give; HAProxy never takes every instance out; the instances'
descriptors and memory come back. Each case prints its counts and latencies.

E2E_OVERLOAD_SECONDS sets how long the load lasts (default 8).
"""
import asyncio
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time
import unittest

from host_harness import TEST_EXTENSION, Host, needs, wait_until
from proxy_harness import HAPROXY, HAProxy, doc_config, free_port

SECONDS = float(os.environ.get("E2E_OVERLOAD_SECONDS", "8"))
SERVICE_MS = 100  # each call's work in the test extension
CALLS = 2  # --max-extension-calls of each instance: 20 calls a second each
SMALL = b"<small>" + b"s" * 200 + b"</small>"
LARGE = b"L" * (200 * 1024)


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def resident_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def percentile(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


async def one_call(port, body, timeout):
    """What the client saw: (kind, seconds). kind is "echo", "503", "status
    N", "closed" (no reply), "reset", "timeout" or "wrong body"."""
    started = time.monotonic()
    writer = None
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
        head = (f"POST /t/body?ms={SERVICE_MS} HTTP/1.1\r\nHost: overload\r\nContent-Type: text/plain\r\n"
                f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
        writer.write(head + body)

        async def send():
            try:
                await writer.drain()
            except (ConnectionError, OSError):
                pass  # an early answer may end the sending: the reply decides

        sending = asyncio.ensure_future(send())
        try:
            status_line = await asyncio.wait_for(reader.readline(), timeout)
            if not status_line:
                return "closed", time.monotonic() - started
            headers = {}
            while True:
                line = await asyncio.wait_for(reader.readline(), timeout)
                if line in (b"\r\n", b""):
                    break
                name, _, value = line.decode("latin-1").partition(":")
                headers[name.strip().lower()] = value.strip()
            length = int(headers.get("content-length", "0"))
            payload = await asyncio.wait_for(reader.readexactly(length), timeout)
        finally:
            sending.cancel()
        elapsed = time.monotonic() - started
        status = int(status_line.split()[1])
        if status == 200:
            return ("echo" if payload == body else "wrong body"), elapsed
        if status == 503 and "retry-after" in headers:
            return "503", elapsed
        return f"status {status}", elapsed
    except asyncio.TimeoutError:
        return "timeout", time.monotonic() - started
    except asyncio.IncompleteReadError:
        return "closed", time.monotonic() - started
    except (ConnectionResetError, BrokenPipeError):
        return "reset", time.monotonic() - started
    except OSError as e:
        return f"error {e.errno}", time.monotonic() - started
    finally:
        if writer is not None:
            writer.close()


async def open_loop(port, rate, seconds, timeout):
    """Starts calls at a fixed rate whatever the answers, half small, half
    200 KB, and waits for all of them."""
    tasks = []
    start = time.monotonic()
    n = int(rate * seconds)
    for i in range(n):
        delay = start + i / rate - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        tasks.append(asyncio.ensure_future(one_call(port, LARGE if i % 2 else SMALL, timeout)))
    return await asyncio.gather(*tasks)


PROBE = r"""
import json, select, sys, time, urllib.request, urllib.error
ports = [int(p) for p in sys.argv[1:]]
slowest, bad = 0.0, []
while not select.select([sys.stdin], [], [], 0.2)[0]:
    for port in ports:
        started = time.monotonic()
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/readyz", timeout=5) as r:
                status, body = r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            status, body = e.code, e.read().decode()
        except OSError as e:
            status, body = 0, str(e)
        slowest = max(slowest, time.monotonic() - started)
        if status != 200:
            bad.append([port, status, body])
print(json.dumps({"slowest": slowest, "bad": bad}))
"""


class ReadinessProbe:
    """Asks each admin listener's /readyz every 0.2 s from a process of its
    own (so that the load's client does not delay it): the slowest answer
    and any that was not 200."""

    def __init__(self, admin_ports):
        self.proc = subprocess.Popen([sys.executable, "-c", PROBE, *map(str, admin_ports)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def stop(self):
        out, _ = self.proc.communicate("", timeout=15)
        result = json.loads(out)
        self.slowest, self.bad = result["slowest"], result["bad"]


@needs(TEST_EXTENSION, "the test extension")
class Overload(unittest.TestCase):
    def start_hosts(self, count, *args):
        self.admin_ports = [free_port() for _ in range(count)]
        self.hosts = [Host(TEST_EXTENSION, "--no-access-log", "--admin-listen", f"127.0.0.1:{admin}",
                           "--trusted-proxy", "127.0.0.1", "--max-extension-calls", str(CALLS),
                           # Few workers, so that the warm-up round has had every one of them serve.
                           "--workers", "8", *args, mount="/t")
                      for admin in self.admin_ports]
        self.addCleanup(self.stop_hosts)

    def take_baseline(self, port, rate):
        # A short round of the same load first, so that the baseline holds
        # what serving at all costs once (every worker's stack and buffer,
        # the heap's arenas): what a round adds on top of that must go.
        asyncio.run(open_loop(port, rate, 3, timeout=15))
        time.sleep(3)
        self.baseline = [(fd_count(h.proc.pid), resident_kb(h.proc.pid)) for h in self.hosts]

    def stop_hosts(self):
        for host in self.hosts:
            self.assertEqual(host.stop(), 0, host.host_said()[-2000:])

    def run_load(self, name, port, rate, bound):
        self.take_baseline(port, rate)
        probe = ReadinessProbe(self.admin_ports)
        peaks = [b[1] for b in self.baseline]
        sampling = threading.Event()

        def sample_peaks():
            while not sampling.wait(0.1):
                for i, h in enumerate(self.hosts):
                    peaks[i] = max(peaks[i], resident_kb(h.proc.pid))
        sampler = threading.Thread(target=sample_peaks, daemon=True)
        sampler.start()
        try:
            results = asyncio.run(open_loop(port, rate, SECONDS, timeout=bound + 10))
        finally:
            probe.stop()
            sampling.set()
            sampler.join()
        kinds = {}
        for kind, _ in results:
            kinds[kind] = kinds.get(kind, 0) + 1
        good = [t for k, t in results if k == "echo"]
        shed = [t for k, t in results if k == "503"]
        print(f"\n  {name}: {len(results)} calls offered at {rate}/s for {SECONDS:g} s: {kinds}"
              f"\n    good calls: p50 {statistics.median(good) if good else 0:.3f} s, p99 {percentile(good, 0.99):.3f} s,"
              f" max {max(good, default=0):.3f} s"
              f"\n    503s: p50 {statistics.median(shed) if shed else 0:.3f} s, p99 {percentile(shed, 0.99):.3f} s,"
              f" max {max(shed, default=0):.3f} s"
              f"\n    slowest /readyz {probe.slowest * 1000:.1f} ms")
        self.assertEqual(set(kinds) - {"echo", "503"}, set(), kinds)
        self.assertGreater(len(good), 0)
        self.assertGreater(len(shed), 0, "the load did not overload anything")
        self.assertLess(percentile(good, 0.99), bound)
        self.assertLess(percentile(shed, 0.99), bound)
        self.assertEqual(probe.bad, [])
        # /readyz is answered beside the calls, never queued behind them (a
        # queued one would wait up to the 2 s queue timeout); the rest of the
        # bound is room for a loaded 2-core machine.
        self.assertLess(probe.slowest, 1.5)
        # Descriptors and memory come back once the load has gone.
        for host, (fds, rss), peak in zip(self.hosts, self.baseline, peaks):
            self.assertTrue(wait_until(lambda: fd_count(host.proc.pid) <= fds + 1, timeout=20),
                            (fd_count(host.proc.pid), fds))
            # The allocator and the spool keep some of what a burst took
            # (up to 5 MB here on a loaded machine), so the bound is the larger
            # of 6 MB over the baseline and half of what the round took at its
            # peak; a heap that keeps what a round took (8.6 MB over 20 s here
            # before it was given back) stays over both.
            allowed = rss + max(6 * 1024, (peak - rss) // 2)
            self.assertTrue(wait_until(lambda: resident_kb(host.proc.pid) <= allowed, timeout=20),
                            {"now": resident_kb(host.proc.pid), "baseline": rss, "peak": peak, "allowed": allowed})
        print("    after: descriptors " + ", ".join(f"{fd_count(h.proc.pid)} (were {b[0]})"
                                                    for h, b in zip(self.hosts, self.baseline)) +
              "; resident " + ", ".join(f"{resident_kb(h.proc.pid)} kB (were {b[1]} kB, peak {p} kB)"
                                        for h, b, p in zip(self.hosts, self.baseline, peaks)))

    @unittest.skipUnless(os.path.exists(HAPROXY), "Debian's haproxy is not installed")
    def test_behind_haproxy_with_the_documented_file(self):
        self.start_hosts(3)
        port = free_port()
        doc_ports, doc_admin = [8081, 8082, 8083], [9181, 9182, 9183]
        conf = doc_config("haproxy.cfg", [
            ("bind 127.0.0.1:8090", f"bind 127.0.0.1:{port}"),
            # The instances' capacity here: CALLS calls at once each.
            ("maxconn 32", f"maxconn {CALLS}"),
            *[(f"127.0.0.1:{d}", f"127.0.0.1:{h.port}") for d, h in zip(doc_ports, self.hosts)],
            *[(f"port {d}", f"port {a}") for d, a in zip(doc_admin, self.admin_ports)]])
        haproxy = HAProxy(conf, port)
        try:
            time.sleep(1.0)  # the first checks
            capacity = 3 * CALLS * 1000 / SERVICE_MS
            # HAProxy's queue timeout (3 s) plus a call, and room for a loaded machine.
            self.run_load("through HAProxy", port, 4 * capacity, bound=3.0 + SERVICE_MS / 1000 + 2.0)
            log = haproxy.log()
        finally:
            haproxy.stop()
        self.assertNotIn("has no server available", log)
        self.assertNotRegex(log, r"Server isapi_host/\w+ is DOWN", log[-2000:])

    def test_straight_to_one_host(self):
        # The host's own queue sheds: full, or a wait past 2 s.
        self.start_hosts(1, "--queue-length", "16", "--queue-timeout", "2")
        capacity = CALLS * 1000 / SERVICE_MS
        self.run_load("straight to one host", self.hosts[0].port, 4 * capacity, bound=2.0 + SERVICE_MS / 1000 + 2.0)


if __name__ == "__main__":
    unittest.main()
