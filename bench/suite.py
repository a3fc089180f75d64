#!/usr/bin/env python3
"""Runs the HTTP points, the micro benchmarks and the soak, prints one table
and the ratios against the targets, and writes them to a results file.

Called by bench/run after the build; see bench/README.md for what each figure
means. Standard library only.
"""

import argparse
import datetime
import glob
import http.client
import json
import math
import os
import platform
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)
import charts as bench_charts  # noqa: E402  (bench/charts.py, beside this file)
ROOT = os.path.dirname(BENCH)
WRK_SCRIPT = os.path.join(BENCH, "wrk", "point.lua")
ECHO_REQUEST = os.path.join(BENCH, "wrk", "echo_request.xml")
ECHO_RESPONSE = os.path.join(BENCH, "wrk", "echo_response.xml")
SOAP_ACTION = "urn:wsTarvelIntf-IwsTarvel#fncRetotnaValor"
MOUNT = "/prjTarvel"
CONNECTIONS = (1, 8, 32)
# Measured only when --servers names them.
OPTIONAL_SERVERS = ("prjTarvel-tls", "nginx-tls", "prjTarvel-p1", "prjTarvel-p2")
HTTPD_MODULES = "/usr/lib/apache2/modules"
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
MIB = 1024 * 1024
SOAK_TOTAL = 1_000_000
SOAK_FIRST = 100_000


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------
# Processes: CPU time and resident memory of a server and its children.

def _stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    # The command name is in parentheses and may hold blanks.
    return text[text.rindex(")") + 2:].split()


def process_tree(pid):
    """pid and all its descendants (nginx: master and workers)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            ppid = int(_stat_fields(entry)[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def cpu_seconds(pid):
    """User + system CPU time of the process tree, in seconds."""
    total = 0
    for p in process_tree(pid):
        try:
            f = _stat_fields(p)
            total += int(f[11]) + int(f[12])  # utime, stime
        except (OSError, ValueError, IndexError):
            pass
    return total / CLK_TCK


def rss_bytes(pid):
    """VmRSS of the process tree."""
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pinned(cpus, argv):
    return (["taskset", "-c", cpus] if cpus else []) + argv


class Server:
    """A server process we started, pinned, with its output in a log file."""

    def __init__(self, name, argv, port, workdir, ca=None):
        self.name, self.argv, self.port = name, argv, port
        self.log_path = os.path.join(workdir, f"{name}.log")
        self.proc = None
        self.ca = ca  # HTTPS, with this certificate to trust

    @property
    def scheme(self):
        return "https" if self.ca else "http"

    def pids(self):
        """The processes whose CPU time and memory count."""
        return [self.proc.pid]

    def start(self, timeout=15):
        logf = open(self.log_path, "wb")
        self.proc = subprocess.Popen(self.argv, stdout=logf, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, cwd=os.path.dirname(self.log_path))
        logf.close()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} exited with {self.proc.returncode}: {self.log_tail()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"{self.name} did not listen on port {self.port}: {self.log_tail()}")

    def stop(self):
        if not self.proc or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def log_tail(self, lines=15):
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:]).strip()
        except OSError:
            return ""


class ProxiedServer(Server):
    """A proxy and the server behind it, on the same cores, started and
    stopped together; CPU time and memory are those of both."""

    def __init__(self, name, argv, port, workdir, backend, ca=None):
        super().__init__(name, argv, port, workdir, ca)
        self.backend = backend

    def start(self, timeout=15):
        self.backend.start(timeout)
        super().start(timeout)

    def stop(self):
        super().stop()
        self.backend.stop()

    def pids(self):
        return [self.proc.pid, self.backend.proc.pid]


def server_cpu_seconds(server):
    return sum(cpu_seconds(p) for p in server.pids())


def server_rss_bytes(server):
    return sum(rss_bytes(p) for p in server.pids())


# --------------------------------------------------------------------------
# Routes: what is asked, and what a right answer looks like.

class Route:
    def __init__(self, label, method, path, check, body=None, soap_action=None, close=False, conns=None):
        self.label, self.method, self.path = label, method, path
        self.check, self.body, self.soap_action = check, body, soap_action
        # close: a new connection for every request; conns: the only
        # connection counts this route is measured at.
        self.close, self.conns = close, conns

    def env(self):
        env = dict(os.environ, BENCH_METHOD=self.method)
        if self.close:
            env["BENCH_CLOSE"] = "1"
        if self.body:
            env["BENCH_BODY"] = self.body
        if self.soap_action:
            env["BENCH_SOAPACTION"] = self.soap_action
        return env

    def ask(self, port, ca=None):
        """One request with its own connection: (status, headers, body)."""
        if ca:
            conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=10,
                                               context=ssl.create_default_context(cafile=ca))
        else:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        headers = {}
        data = None
        if self.body:
            with open(self.body, "rb") as f:
                data = f.read()
            headers["Content-Type"] = "text/xml"
        if self.soap_action:
            headers["SOAPAction"] = f'"{self.soap_action}"'
        conn.request(self.method, self.path, body=data, headers=headers)
        r = conn.getresponse()
        body = r.read()
        conn.close()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, body


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def exact_echo(status, headers, body):
    """The reply prjTarvel gives for 1.5, byte for byte, as text/xml."""
    if status != 200:
        return f"status {status}"
    if headers.get("content-type") != "text/xml":
        return f"Content-Type {headers.get('content-type')!r}"
    if body != read_bytes(ECHO_RESPONSE):
        return f"body differs from bench/wrk/echo_response.xml ({len(body)} bytes)"
    return None


def gsoap_echo(status, headers, body):
    if status != 200:
        return f"status {status}"
    if not re.search(rb"<return[^>]*>1\.5</return>", body):
        return "no <return>1.5</return> in the reply"
    return None


def wsdl_doc(status, headers, body):
    if status != 200:
        return f"status {status}"
    if b"<definitions" not in body and b":definitions" not in body:
        return "not a WSDL document"
    if b"IwsTarvel" not in body:
        return "WSDL without IwsTarvel"
    return None


def info_page(status, headers, body):
    if status != 200:
        return f"status {status}"
    if b"<html" not in body.lower() or b"iwstarvel" not in body.lower():
        return "not the service information page"
    return None


def echo_route(check):
    return Route("echo", "POST", MOUNT + "/soap/IwsTarvel", check, ECHO_REQUEST, SOAP_ACTION)


def close_route(check):
    """The echo with Connection: close: new connections per second."""
    return Route("echo-close", "POST", MOUNT + "/soap/IwsTarvel", check, ECHO_REQUEST, SOAP_ACTION,
                 close=True, conns=(32,))


# --------------------------------------------------------------------------
# wrk

class WrkResult:
    def __init__(self, fields, wrk_cpu, wall):
        self.f = fields
        self.wrk_cpu = wrk_cpu
        self.wall = wall

    def __getattr__(self, name):
        try:
            return self.f[name]
        except KeyError:
            raise AttributeError(name)


def run_wrk(cpus, threads, conns, seconds, url, env, stop_after=None):
    env = dict(env)
    if stop_after:
        env["BENCH_STOP_AFTER"] = str(stop_after)
    argv = pinned(cpus, ["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s",
                         "--timeout", "5s", "-s", WRK_SCRIPT, url])
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    out = proc.stdout.read().decode(errors="replace")
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - start
    line = next((l for l in out.splitlines() if l.startswith("BENCH ")), None)
    if proc.returncode != 0 or line is None:
        raise RuntimeError(f"wrk failed ({proc.returncode}): {out.strip()[-500:]}")
    fields = {}
    for item in line.split()[1:]:
        k, v = item.split("=", 1)
        fields[k] = float(v)
    return WrkResult(fields, usage.ru_utime + usage.ru_stime, wall)


# --------------------------------------------------------------------------
# The run

class Plan:
    """Which cores the servers get and which wrk gets."""

    def __init__(self):
        cpus = sorted(os.sched_getaffinity(0))
        self.cpus = cpus
        if len(cpus) >= 4:
            self.server = ",".join(map(str, cpus[:2]))
            self.client = ",".join(map(str, cpus[2:6]))
            self.wrk_threads = min(4, len(cpus) - 2)
            self.note = None
        elif len(cpus) >= 2:
            self.server = str(cpus[0])
            self.client = ",".join(map(str, cpus[1:]))
            self.wrk_threads = len(cpus) - 1
            self.note = (f"only {len(cpus)} cores: server on core {self.server}, wrk on {self.client}; "
                         "the figures do not stand for a 2-core server")
        else:
            self.server = self.client = None
            self.wrk_threads = 1
            self.note = "one core: nothing pinned, server and wrk share it"

    @property
    def server_cores(self):
        return len(self.server.split(",")) if self.server else 2

    def scaling(self):
        """For each server core count of 1, 2 and 4 that leaves wrk as many
        cores as it has here (at most 4): a plan with the server on the
        first that many cores and wrk on the ones after the largest count."""
        if not self.server:
            return []
        wrk_cores = len(self.client.split(","))
        counts = [k for k in (1, 2, 4) if k + wrk_cores <= len(self.cpus)]
        if not counts:
            return []
        client = ",".join(map(str, self.cpus[counts[-1]:counts[-1] + wrk_cores]))
        plans = []
        for k in counts:
            p = Plan.__new__(Plan)
            p.cpus, p.client, p.wrk_threads, p.note = self.cpus, client, self.wrk_threads, None
            p.server = ",".join(map(str, self.cpus[:k]))
            plans.append((k, p))
        return plans


def find_file(build, pattern):
    hits = sorted(glob.glob(os.path.join(os.path.abspath(build), "**", pattern), recursive=True))
    return hits[0] if hits else None


def make_certificate(workdir):
    """A self-signed ECDSA P-256 certificate for 127.0.0.1 and its key."""
    cert, key = os.path.join(workdir, "tls-cert.pem"), os.path.join(workdir, "tls-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return cert, key


def tls_servers(host, ext, plan, workdir, wanted):
    """The SOAP echo over TLS with keep-alive: isapi-host terminating TLS
    itself (prjTarvel-tls), and nginx terminating it in front of a plain
    isapi-host with upstream keep-alive (nginx-tls), both on the server's
    cores."""
    routes = [echo_route(exact_echo)]
    wanted = [n for n in OPTIONAL_SERVERS if n in wanted]
    if not wanted:
        return []
    if not (host and ext):
        return [(n, None, routes, "isapi-host or prjTarvel.so not built") for n in wanted]
    cert, key = make_certificate(workdir)
    common = ["--extension", ext, "--mount", MOUNT, "--no-access-log", "--io-threads", "2"]
    servers = []
    if "prjTarvel-tls" in wanted:
        port = free_port()
        argv = pinned(plan.server, [host, *common, "--listen-tls", f"127.0.0.1:{port}",
                                    "--tls-cert", cert, "--tls-key", key])
        servers.append(("prjTarvel-tls", Server("prjTarvel-tls", argv, port, workdir, ca=cert), routes, None))
    if "nginx-tls" in wanted:
        backend_port = free_port()
        backend = Server("nginx-tls-backend",
                         pinned(plan.server, [host, *common, "--listen", f"127.0.0.1:{backend_port}"]),
                         backend_port, workdir)
        port = free_port()
        ng_dir = tempfile.mkdtemp(prefix="nginx-tls-", dir=workdir)
        with open(os.path.join(BENCH, "nginx-tls.conf.in")) as f:
            conf = f.read()
        conf = (conf.replace("@DIR@", ng_dir).replace("@PORT@", str(port)).replace("@BACKEND@", str(backend_port))
                .replace("@CERT@", cert).replace("@KEY@", key))
        conf_path = os.path.join(ng_dir, "nginx.conf")
        with open(conf_path, "w") as f:
            f.write(conf)
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        front = pinned(plan.server, [nginx, "-c", conf_path, "-p", ng_dir])
        servers.append(("nginx-tls", ProxiedServer("nginx-tls", front, port, workdir, backend, ca=cert),
                        routes, None))
    return servers


def build_servers(build, plan, workdir, gsoap, optional=()):
    """(name, Server or None, routes, reason when missing); of the
    OPTIONAL_SERVERS, those named in optional."""
    servers = []
    host = find_file(build, "isapi-host")
    ext = find_file(build, "prjTarvel.so")
    null = find_file(build, "null_extension.so")

    def isapi(name, lib):
        port = free_port()
        argv = pinned(plan.server, [host, "--extension", lib, "--listen", f"127.0.0.1:{port}",
                                    "--mount", MOUNT, "--no-access-log",
                                    # the host's default: one I/O thread per core
                                    "--io-threads", str(plan.server_cores)])
        return Server(name, argv, port, workdir)

    routes = [echo_route(exact_echo),
              Route("wsdl", "GET", MOUNT + "/wsdl/IwsTarvel", wsdl_doc),
              Route("info", "GET", MOUNT + "/", info_page),
              close_route(exact_echo)]
    if host and ext:
        servers.append(("prjTarvel", isapi("prjTarvel", ext), routes, None))
    else:
        servers.append(("prjTarvel", None, routes, "isapi-host or prjTarvel.so not built"))
    if host and null:
        servers.append(("null-ext", isapi("null-ext", null), [echo_route(exact_echo), close_route(exact_echo)], None))
    else:
        servers.append(("null-ext", None, [echo_route(exact_echo)], "isapi-host or null_extension.so not built"))

    port = free_port()
    servers.append(("gsoap", Server("gsoap", pinned(plan.server, [gsoap, str(port)]), port, workdir),
                    [echo_route(gsoap_echo), close_route(gsoap_echo)], None))

    port = free_port()
    ng_dir = tempfile.mkdtemp(prefix="nginx-", dir=workdir)
    with open(os.path.join(BENCH, "nginx.conf.in")) as f:
        conf = f.read()
    body = read_bytes(ECHO_RESPONSE).decode()
    assert "'" not in body and "\\" not in body
    conf = (conf.replace("@DIR@", ng_dir).replace("@PORT@", str(port)).replace("@BODY@", body)
            .replace("@WORKERS@", str(plan.server_cores)))
    conf_path = os.path.join(ng_dir, "nginx.conf")
    with open(conf_path, "w") as f:
        f.write(conf)
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    servers.append(("nginx", Server("nginx", pinned(plan.server, [nginx, "-c", conf_path, "-p", ng_dir]),
                                    port, workdir), [echo_route(exact_echo), close_route(exact_echo)], None))
    servers += httpd_servers(build, plan, workdir, ext)
    servers += tls_servers(host, ext, plan, workdir, optional)
    servers += supervised_servers(host, ext, plan, workdir, optional, [echo_route(exact_echo)])
    return servers


def supervised_servers(host, ext, plan, workdir, wanted, routes):
    """The prjTarvel host with a supervisor and worker processes: one worker
    with the in-process host's 2 I/O threads (prjTarvel-p1), and two workers
    of one I/O thread each (prjTarvel-p2), so that every variant has 2. CPU
    time and memory are those of the supervisor and its workers together."""
    out = []
    for name, processes, io_threads in (("prjTarvel-p1", 1, 2), ("prjTarvel-p2", 2, 1)):
        if name not in wanted:
            continue
        if not (host and ext):
            out.append((name, None, routes, "isapi-host or prjTarvel.so not built"))
            continue
        port = free_port()
        argv = pinned(plan.server, [host, "--extension", ext, "--listen", f"127.0.0.1:{port}", "--mount", MOUNT,
                                    "--no-access-log", "--io-threads", str(io_threads),
                                    "--processes", str(processes)])
        out.append((name, Server(name, argv, port, workdir), routes, None))
    return out


def httpd_servers(build, plan, workdir, ext):
    """httpd with mod_isapi_host serving prjTarvel.so (httpd-ext), and httpd
    answering the same 515 bytes from a static file (httpd)."""
    apache2 = shutil.which("apache2") or "/usr/sbin/apache2"
    module = find_file(build, "mod_isapi_host.so")
    routes = [echo_route(exact_echo)]
    if os.geteuid() != 0:
        # httpd starts as root and runs its children as www-data.
        log("bench: httpd-ext, httpd: skipped, not run as root")
        return []
    if not os.path.exists(apache2):
        missing = "apache2 is not installed"
        return [("httpd-ext", None, routes, missing), ("httpd", None, routes, missing)]
    os.chmod(workdir, 0o755)  # the children run as www-data

    def httpd(name, serve):
        folder = tempfile.mkdtemp(prefix=name + "-", dir=workdir)
        os.chmod(folder, 0o755)  # the children, as www-data, read the libraries here
        os.makedirs(os.path.join(folder, "htdocs"))
        port = free_port()
        with open(os.path.join(BENCH, "httpd.conf.in")) as f:
            conf = f.read()
        conf = conf.replace("@SERVE@", serve.replace("@DIR@", folder))
        conf = conf.replace("@DIR@", folder).replace("@PORT@", str(port)).replace("@MODULES@", HTTPD_MODULES)
        conf_path = os.path.join(folder, "httpd.conf")
        with open(conf_path, "w") as f:
            f.write(conf)
        return folder, Server(name, pinned(plan.server, [apache2, "-f", conf_path, "-DFOREGROUND"]), port, workdir)

    servers = []
    if module and ext:
        folder, server = httpd("httpd-ext", f"LoadModule isapi_host_module {module}\n"
                                            f"IsapiExtension {MOUNT} @DIR@/prjTarvel.so\n")
        shutil.copy(ext, os.path.join(folder, "prjTarvel.so"))
        servers.append(("httpd-ext", server, routes, None))
    else:
        servers.append(("httpd-ext", None, routes, "mod_isapi_host.so or prjTarvel.so not built"))
    # POST to a static file: httpd drops the body and sends the file.
    folder, server = httpd("httpd", f"<Directory @DIR@/htdocs>\n  ForceType text/xml\n</Directory>\n")
    target = os.path.join(folder, "htdocs", MOUNT.strip("/"), "soap")
    os.makedirs(target)
    shutil.copy(ECHO_RESPONSE, os.path.join(target, "IwsTarvel"))
    servers.append(("httpd", server, routes, None))
    return servers


def build_gsoap(workdir):
    """Generates the gSOAP skeleton from bench/gsoap/IwsTarvel.h and builds the server."""
    out = os.path.join(workdir, "gsoap")
    os.makedirs(out)
    subprocess.run(["soapcpp2", "-S", "-L", "-x", "-w", "-d", out, os.path.join(BENCH, "gsoap", "IwsTarvel.h")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    exe = os.path.join(out, "gsoap-echo")
    subprocess.run(["g++", "-O2", "-std=c++17", "-I", out, os.path.join(BENCH, "gsoap", "server.cpp"),
                    os.path.join(out, "soapC.cpp"), os.path.join(out, "soapServer.cpp"),
                    "-lgsoap++", "-lpthread", "-o", exe], check=True)
    return exe


def measure_point(server, route, conns, plan, seconds, warmup):
    threads = max(1, min(plan.wrk_threads, conns))
    url = f"{server.scheme}://127.0.0.1:{server.port}{route.path}"
    env = route.env()
    if warmup:
        run_wrk(plan.client, threads, conns, warmup, url, env)
    cpu0 = server_cpu_seconds(server)
    r = run_wrk(plan.client, threads, conns, seconds, url, env)
    server_cpu = server_cpu_seconds(server) - cpu0
    dur = r.duration_us / 1e6
    wrk_util = r.wrk_cpu / (dur * threads)
    return {
        "server": server.name, "route": route.label, "conns": conns, "threads": threads,
        "rps": r.rps, "p50_us": r.p50_us, "p99_us": r.p99_us, "requests": int(r.requests),
        "errors": int(r.errors), "rss": server_rss_bytes(server),
        "server_cpu": server_cpu, "server_cores": server_cpu / dur,
        "wrk_cpu": r.wrk_cpu, "wrk_util": wrk_util,
        # wrk's threads busy nearly all the time: the point measures wrk.
        "wrk_saturated": wrk_util >= 0.90,
    }


def run_points(servers, plan, seconds, warmup, failures, connections=CONNECTIONS):
    points = []
    for name, server, routes, missing in servers:
        if server is None:
            failures.append(f"{name}: {missing}")
            log(f"bench: {name}: skipped, {missing}")
            continue
        log(f"bench: {name}: starting")
        try:
            server.start()
            rss_idle = server_rss_bytes(server)
            for route in routes:
                wrong = route.check(*route.ask(server.port, server.ca))
                if wrong:
                    failures.append(f"{name} {route.label}: wrong reply: {wrong}")
                    log(f"bench: {name} {route.label}: wrong reply ({wrong}), not measured")
                    continue
                for c in connections:
                    if route.conns and c not in route.conns:
                        continue
                    p = measure_point(server, route, c, plan, seconds, warmup)
                    p["rss_idle"] = rss_idle
                    points.append(p)
                    log(f"bench: {name:9} {route.label:5} c={c:<3} {p['rps']:>10.0f} req/s  "
                        f"p50 {p['p50_us']:.0f} us  p99 {p['p99_us']:.0f} us  errors {p['errors']}")
                    if p["errors"]:
                        failures.append(f"{name} {route.label} c={c}: {p['errors']} errors")
        except Exception as e:  # one server failing must not hide the others
            failures.append(f"{name}: {e}")
            log(f"bench: {name}: {e}")
        finally:
            server.stop()
    return points


SCALING_SERVERS = ("prjTarvel", "gsoap", "nginx")


def run_scaling(build, plan, workdir, gsoap, seconds, warmup, failures):
    """The echo at 32 connections with the server on 1, 2 and 4 cores (as
    many as leave wrk its cores), isapi-host with one I/O thread per core."""
    rows = []
    for cores, p in plan.scaling():
        log(f"bench: scaling: server on cores {p.server}, wrk on {p.client}")
        servers = [(n, srv, [r for r in routes if r.label == "echo"], missing)
                   for n, srv, routes, missing in build_servers(build, p, workdir, gsoap)
                   if n in SCALING_SERVERS]
        for q in run_points(servers, p, seconds, warmup, failures, (32,)):
            q["cores"] = cores
            rows.append(q)
    return rows


def median_points(rounds):
    """Per server, route and connections, the point with the median req/s
    over the rounds, with the lowest and highest req/s beside it."""
    if len(rounds) == 1:
        return rounds[0]
    out, keys = [], []
    for r in rounds:
        for q in r:
            if (q["server"], q["route"], q["conns"]) not in keys:
                keys.append((q["server"], q["route"], q["conns"]))
    for key in keys:
        same = sorted((q for r in rounds for q in r if (q["server"], q["route"], q["conns"]) == key),
                      key=lambda q: q["rps"])
        m = dict(same[(len(same) - 1) // 2])
        m["rps_range"] = (same[0]["rps"], same[-1]["rps"])
        m["rounds"] = len(same)
        out.append(m)
    return out


def run_soak(build, plan, workdir, failures, rate_hint=None):
    """1 000 000 echo requests at 32 connections on a fresh host."""
    servers = build_servers_soak(build, plan, workdir)
    if servers is None:
        failures.append("soak: isapi-host or prjTarvel.so not built")
        return None
    server = servers
    route = echo_route(exact_echo)
    conns = 32
    threads = max(1, min(plan.wrk_threads, conns))
    url = f"http://127.0.0.1:{server.port}{route.path}"
    result = {"samples": []}
    try:
        server.start()
        result["samples"].append((0, rss_bytes(server.proc.pid)))
        wrong = route.check(*route.ask(server.port))
        if wrong:
            failures.append(f"soak: wrong reply: {wrong}")
            return None
        done = 1
        rate = rate_hint
        errors = 0
        t0 = time.monotonic()
        for target in (SOAK_FIRST, SOAK_TOTAL):
            while done < target:
                remaining = target - done
                if rate:
                    seconds = min(600, max(2, math.ceil(remaining / rate * 1.25) + 1))
                else:
                    seconds = 3
                r = run_wrk(plan.client, threads, conns, seconds, url, route.env(),
                            stop_after=math.ceil(remaining / threads))
                done += int(r.requests)
                errors += int(r.errors)
                if r.requests < remaining:  # ran the whole time: the rate is right
                    rate = r.requests / (r.duration_us / 1e6)
            result["samples"].append((done, rss_bytes(server.proc.pid)))
            log(f"bench: soak: {done} requests, RSS {result['samples'][-1][1] / MIB:.1f} MiB")
        result["seconds"] = time.monotonic() - t0
        result["errors"] = errors
        if errors:
            failures.append(f"soak: {errors} errors")
    except Exception as e:
        failures.append(f"soak: {e}")
        return None
    finally:
        server.stop()
    return result


def build_servers_soak(build, plan, workdir):
    host = find_file(build, "isapi-host")
    ext = find_file(build, "prjTarvel.so")
    if not (host and ext):
        return None
    port = free_port()
    argv = pinned(plan.server, [host, "--extension", ext, "--listen", f"127.0.0.1:{port}",
                                "--mount", MOUNT, "--no-access-log", "--io-threads", "2"])
    d = os.path.join(workdir, "soak")
    os.makedirs(d, exist_ok=True)
    return Server("soak", argv, port, d)


def run_micro(build, plan, smoke, failures):
    """Every Google Benchmark program of bench/micro, pinned to the first server core."""
    results = []
    programs = sorted(p for p in glob.glob(os.path.join(build, "bench", "*_bench"))
                      if os.access(p, os.X_OK))
    for prog in programs:
        argv = [prog, "--benchmark_format=json"]
        if smoke:
            argv.append("--benchmark_min_time=0.01")
        core = plan.server.split(",")[0] if plan.server else None
        log(f"bench: {os.path.basename(prog)}")
        r = subprocess.run(pinned(core, argv), capture_output=True, text=True)
        if r.returncode != 0:
            failures.append(f"{os.path.basename(prog)} exited with {r.returncode}: {r.stderr.strip()[-300:]}")
            continue
        try:
            data = json.loads(r.stdout)
        except json.JSONDecodeError as e:
            failures.append(f"{os.path.basename(prog)}: unreadable output ({e})")
            continue
        for b in data.get("benchmarks", []):
            if b.get("run_type", "iteration") != "iteration":
                continue
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
            results.append({"program": os.path.basename(prog), "name": b["name"],
                            "real_us": b["real_time"] * scale, "cpu_us": b["cpu_time"] * scale,
                            "iterations": b["iterations"],
                            "counters": {k: v for k, v in b.items()
                                         if k not in ("name", "run_name", "run_type", "repetitions",
                                                      "repetition_index", "threads", "iterations",
                                                      "real_time", "cpu_time", "time_unit",
                                                      "family_index", "per_family_instance_index",
                                                      "aggregate_name", "label")
                                         and isinstance(v, (int, float))}})
    if not programs:
        failures.append("no micro benchmark programs built")
    return results


# --------------------------------------------------------------------------
# Report

def point(points, server, route, conns):
    return next((p for p in points if p["server"] == server and p["route"] == route and p["conns"] == conns), None)


def micro_match(micro, patterns):
    """The first benchmark matching the first pattern that matches any."""
    for pattern in patterns:
        rx = re.compile(pattern, re.I)
        hit = next((m for m in micro if rx.search(m["name"])), None)
        if hit:
            return hit
    return None


def targets(points, micro, soak):
    """(what, value text, target text, verdict) rows."""
    rows = []

    def ratio(what, a, b, minimum):
        if not a or not b:
            rows.append((what, "not measured", f">= {minimum}", "n/a"))
            return
        v = a["rps"] / b["rps"]
        flag = " (wrk saturated)" if a["wrk_saturated"] or b["wrk_saturated"] else ""
        rows.append((what, f"{v:.2f} ({a['rps']:.0f} / {b['rps']:.0f}){flag}", f">= {minimum}",
                     "met" if v >= minimum else "MISSED"))

    echo = point(points, "prjTarvel", "echo", 32)
    ratio("SOAP echo vs gSOAP, req/s at 32", echo, point(points, "gsoap", "echo", 32), 1.5)
    ratio("SOAP echo vs null extension, req/s at 32", echo, point(points, "null-ext", "echo", 32), 0.7)
    ratio("null extension vs nginx, req/s at 32", point(points, "null-ext", "echo", 32),
          point(points, "nginx", "echo", 32), 0.6)
    if echo:
        p99 = echo["p99_us"] / 1000
        rows.append(("SOAP echo p99 at 32", f"{p99:.3f} ms", "<= 1.0 ms", "met" if p99 <= 1.0 else "MISSED"))
        k = echo["p99_us"] / echo["p50_us"] if echo["p50_us"] else float("inf")
        rows.append(("SOAP echo p99 / p50 at 32", f"{k:.2f} ({echo['p99_us']:.0f} / {echo['p50_us']:.0f} us)",
                     "<= 3", "met" if k <= 3 else "MISSED"))
        at32 = [p for p in points if p["server"] == "prjTarvel" and p["conns"] == 32]
        rss = max(p["rss"] for p in at32) / MIB
        rows.append(("host RSS under load at 32 (max over routes)", f"{rss:.1f} MiB", "<= 32 MiB",
                     "met" if rss <= 32 else "MISSED"))
    else:
        for what, t in (("SOAP echo p99 at 32", "<= 1.0 ms"), ("SOAP echo p99 / p50 at 32", "<= 3"),
                        ("host RSS under load at 32", "<= 32 MiB")):
            rows.append((what, "not measured", t, "n/a"))
    if soak:
        (_, first), (_, last) = soak["samples"][1], soak["samples"][-1]
        growth = (last - first) / MIB
        rows.append((f"host RSS growth {soak['samples'][1][0]:,} -> {soak['samples'][-1][0]:,} requests",
                     f"{growth:+.2f} MiB", "within 1 MiB", "met" if abs(growth) <= 1 else "MISSED"))
        peak = max(r for _, r in soak["samples"]) / MIB
        rows.append(("host RSS during the soak (max sample)", f"{peak:.1f} MiB", "<= 32 MiB",
                     "met" if peak <= 32 else "MISSED"))
    else:
        rows.append(("host RSS growth 100 000 -> 1 000 000", "not run", "within 1 MiB", "n/a"))
    for what, patterns, limit in (("converter round trip (read + invoke + write)",
                                   (r"^BM_RoundTrip_fncRetotnaValor$", r"round.?trip"), 3.0),
                                  ("IwsTarvel WSDL generation", (r"^BM_WSDL_IwsTarvel$",), 20.0)):
        m = micro_match(micro, patterns)
        if m:
            rows.append((f"{what}: {m['name']}", f"{m['real_us']:.2f} us", f"<= {limit:g} us",
                         "met" if m["real_us"] <= limit else "MISSED"))
        else:
            rows.append((what, "not measured", f"<= {limit:g} us", "n/a"))
    return rows


def md_table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


def loadavg():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "?"


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        rev = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                             text=True).stdout.strip()
    except OSError:
        rev = "?"
    return {"model": model, "cores": os.cpu_count(), "usable": len(os.sched_getaffinity(0)),
            "kernel": platform.release(), "commit": rev or "?"}


def report(args, plan, points, micro, soak, failures, started, scaling=(), charts=()):
    m = machine()
    lines = [f"# Benchmark results ({'smoke' if args.smoke else 'full'} run)", ""]
    lines.append(f"- Date: {started:%Y-%m-%d %H:%M} UTC; commit {m['commit']}")
    lines.append(f"- Machine: {m['model']}, {m['cores']} cores ({m['usable']} usable), Linux {m['kernel']}")
    lines.append(f"- Servers on cores {plan.server or 'any'}, wrk on cores {plan.client or 'any'} "
                 f"with up to {plan.wrk_threads} threads; {args.seconds:g} s per point after "
                 f"{args.warmup:g} s of warm-up; HTTP/1.1 keep-alive")
    if args.rounds > 1:
        lines.append(f"- {args.rounds} rounds, the servers in turn in each; every row is the round with the "
                     "median req/s (lowest-highest over the rounds in brackets)")
    if plan.note:
        lines.append(f"- Note: {plan.note}")
    lines.append(f"- Load average (1, 5, 15 min) at start: {args.load_start}; at end: {loadavg()} "
                 "(other work on the machine shows here and in the p99 figures)")
    command = os.environ.get("BENCH_COMMAND") or " ".join(["bench/suite.py"] + sys.argv[1:])
    lines.append(f"- Command: `{command.strip()}`")
    lines += ["", "## HTTP points", ""]
    rows = []
    for p in points:
        rps = f"{p['rps']:.0f}"
        if "rps_range" in p:
            rps += f" ({p['rps_range'][0]:.0f}-{p['rps_range'][1]:.0f})"
        rows.append((p["server"], p["route"], p["conns"], rps, f"{p['p50_us']:.0f}",
                     f"{p['p99_us']:.0f}", p["errors"], f"{p['rss'] / MIB:.1f}",
                     f"{p['server_cpu']:.1f} ({p['server_cores']:.2f})",
                     f"{p['wrk_cpu']:.1f} ({p['wrk_util'] * 100:.0f}%)",
                     "wrk saturated: measures wrk" if p["wrk_saturated"] else ""))
    lines.append(md_table(["server", "route", "conns", "req/s", "p50 us", "p99 us", "errors", "RSS MiB",
                           "server CPU s (cores)", "wrk CPU s (busy)", "note"], rows))
    lines += ["", "## Micro benchmarks", ""]
    lines.append(md_table(["program", "benchmark", "time us", "CPU us", "iterations", "counters"],
                          [(m_["program"], m_["name"], f"{m_['real_us']:.3f}", f"{m_['cpu_us']:.3f}",
                            m_["iterations"], ", ".join(f"{k}={v:.4g}" for k, v in m_["counters"].items()))
                           for m_ in micro]))
    if soak:
        lines += ["", "## Soak: echo at 32 connections", ""]
        lines.append(md_table(["after requests", "host RSS MiB"],
                              [(f"{n:,}" if n else "0 (after start)", f"{r / MIB:.2f}")
                               for n, r in soak["samples"]]))
        lines.append("")
        lines.append(f"{soak['samples'][-1][0]:,} requests in {soak['seconds']:.0f} s, {soak['errors']} errors.")
    lines += ["", "## Targets", ""]
    lines.append(md_table(["what", "measured", "target", "verdict"], targets(points, micro, soak)))
    if scaling:
        lines += ["", "## Scaling: echo at 32 connections against the server's cores", ""]
        lines.append(f"wrk on cores {scaling[0]['client']} throughout; isapi-host with one I/O thread per core.")
        lines.append("")
        rows = []
        for q in scaling:
            one = next((o for o in scaling if o["server"] == q["server"] and o["cores"] == scaling[0]["cores"]), None)
            rows.append((q["server"], q["cores"], f"{q['rps']:.0f}",
                         f"{q['rps'] / one['rps']:.2f}" if one and one["rps"] else "",
                         f"{q['p99_us']:.0f}", q["errors"], f"{q['server_cores']:.2f}",
                         f"{q['server_cpu'] / q['requests'] * 1e6:.1f}" if q["requests"] else "",
                         f"{q['wrk_util'] * 100:.0f}%"))
        lines.append(md_table(["server", "cores", "req/s", "vs fewest cores", "p99 us", "errors",
                               "server CPU (cores)", "CPU us per request", "wrk busy"], rows))
    if charts:
        lines += ["", "## Charts", "", "Drawn by bench/charts.py from this run's numbers (beside this file as .json).",
                  ""]
        for name, title in charts:
            lines += [f"![{title}]({name})", ""]
        lines.pop()
    if failures:
        lines += ["", "## Failures", ""] + [f"- {f}" for f in failures]
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build")
    ap.add_argument("--check-options", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--soak", action="store_true", help="only the soak")
    ap.add_argument("--no-soak", action="store_true")
    ap.add_argument("--rounds", type=int, default=1,
                    help="measure every point this many times, servers in turn, and keep the median by req/s")
    ap.add_argument("--out")
    ap.add_argument("--servers", help="only these HTTP servers (comma-separated names); no micro benchmarks, no soak")
    ap.add_argument("--conns", help="only these connection counts (comma-separated)")
    args = ap.parse_args()
    if args.check_options:
        return 0
    if not args.build:
        ap.error("--build is required")
    if args.rounds < 1:
        ap.error("--rounds must be at least 1")
    args.seconds, args.warmup = (1, 1) if args.smoke else (10, 3)
    if args.out is None:
        args.out = os.path.join(BENCH, "results", "smoke.md" if args.smoke else
                                ("soak.md" if args.soak else "latest.md"))
    started = datetime.datetime.now(datetime.timezone.utc)
    args.load_start = loadavg()
    plan = Plan()
    failures = []
    points, micro, soak, scaling = [], [], None, []
    workdir = tempfile.mkdtemp(prefix="tarvel-bench-")
    try:
        if not args.soak:
            gsoap = build_gsoap(workdir)
            rounds = []
            for r in range(args.rounds):
                if args.rounds > 1:
                    log(f"bench: round {r + 1} of {args.rounds}")
                servers = build_servers(args.build, plan, workdir, gsoap,
                                        args.servers.split(",") if args.servers else ())
                if args.servers:
                    servers = [s for s in servers if s[0] in args.servers.split(",")]
                conns = tuple(int(c) for c in args.conns.split(",")) if args.conns else CONNECTIONS
                rounds.append(run_points(servers, plan, args.seconds, args.warmup, failures, conns))
            points = median_points(rounds)
            if not args.servers:
                scaling = run_scaling(args.build, plan, workdir, gsoap, args.seconds, args.warmup, failures)
                for q in scaling:
                    q["client"] = plan.scaling()[0][1].client
                micro = run_micro(args.build, plan, args.smoke, failures)
        if args.soak or not (args.smoke or args.no_soak or args.servers):
            hint = point(points, "prjTarvel", "echo", 32)
            soak = run_soak(args.build, plan, workdir, failures, hint["rps"] if hint else None)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    # The run's numbers beside its table, and the charts drawn from them.
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    stem = os.path.splitext(args.out)[0]
    with open(stem + ".json", "w") as f:
        json.dump({"started": f"{started:%Y-%m-%d %H:%M} UTC", "points": points, "scaling": scaling,
                   "micro": micro, "soak": soak}, f, indent=1)
        f.write("\n")
    charts = bench_charts.write_charts({"points": points, "scaling": scaling}, stem)
    text = report(args, plan, points, micro, soak, failures, started, scaling, charts)
    with open(args.out, "w") as f:
        f.write(text)
    print(text)
    log(f"bench: results written to {os.path.relpath(args.out, ROOT)}")
    # Smoke mode proves that everything runs; the ratios count only in a full run.
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
