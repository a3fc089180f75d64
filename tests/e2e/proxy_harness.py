"""Several isapi-host instances behind nginx or HAProxy from Debian's
packages, on loopback, with the configurations of docs/operations (their
addresses and certificate paths replaced by the test's own), and a steady
SOAP load that counts every call that does not come back right.
"""
import http.client
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request

from host_harness import PRJTARVEL, Host, end_process

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
DOCS = os.path.join(ROOT, "docs")
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"

with open(os.path.join(ROOT, "bench", "wrk", "echo_request.xml"), "rb") as f:
    ECHO_REQUEST = f.read()
with open(os.path.join(ROOT, "bench", "wrk", "echo_response.xml"), "rb") as f:
    ECHO_RESPONSE = f.read()
SOAP_ACTION = '"urn:wsTarvelIntf-IwsTarvel#fncRetotnaValor"'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def get(port, path, timeout=5, headers=None):
    """(status, body) of a GET; status 0 when nothing answers."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except OSError:
        return 0, b""


def doc_config(name, replacements):
    """The text of docs/operations/NAME with each (old, new) replaced; every
    old text must be there, so the test notices when the documents change."""
    with open(os.path.join(DOCS, "operations", name)) as f:
        text = f.read()
    for old, new in replacements:
        if old not in text:
            raise AssertionError(f"docs/operations/{name} no longer holds {old!r}")
        text = text.replace(old, new)
    return text


# The instances as the documents run them: ports 8081-8083, admin 9181-9183.
DOC_PORTS = [8081, 8082, 8083]
DOC_ADMIN_PORTS = [9181, 9182, 9183]


class Fleet:
    """Three instances of prjTarvel.so that trust the proxy on loopback."""

    def __init__(self, drain_delay="4", count=3):
        self.ports = [free_port() for _ in range(count)]
        self.admin_ports = [free_port() for _ in range(count)]
        self.drain_delay = drain_delay
        self.hosts = [self._start(i) for i in range(count)]

    def _start(self, i):
        host = Host(PRJTARVEL, "--admin-listen", f"127.0.0.1:{self.admin_ports[i]}", "--trusted-proxy", "127.0.0.1",
                    "--drain-delay", self.drain_delay, "--no-access-log", listen=f"127.0.0.1:{self.ports[i]}")
        deadline = time.time() + 10
        while get(self.admin_ports[i], "/readyz")[0] != 200:
            if time.time() > deadline:
                raise RuntimeError("instance not ready")
            time.sleep(0.05)
        return host

    def replacements(self, admin_ports):
        out = [(f"127.0.0.1:{doc}", f"127.0.0.1:{real}") for doc, real in zip(DOC_PORTS, self.ports)]
        if admin_ports:
            out += [(f"port {doc}", f"port {real}") for doc, real in zip(DOC_ADMIN_PORTS, self.admin_ports)]
        return out

    def restart(self, i):
        """SIGTERM, wait for the clean exit, start it again on its ports.
        Returns the exit status of the old process."""
        rc = self.hosts[i].stop(signal.SIGTERM, timeout=30)
        self.hosts[i] = self._start(i)
        return rc

    def stop(self):
        return [h.stop() for h in self.hosts]


class Nginx:
    def __init__(self, conf_text, listen_port):
        self.dir = tempfile.mkdtemp(prefix="e2e-nginx-")
        os.chmod(self.dir, 0o755)
        site = os.path.join(self.dir, "site.conf")
        with open(site, "w") as f:
            f.write(conf_text)
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
master_process on;
worker_processes 1;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log warn;
events {{ worker_connections 512; }}
http {{
  access_log off;
  client_body_temp_path {self.dir}/client_body;
  proxy_temp_path {self.dir}/proxy;
  fastcgi_temp_path {self.dir}/fastcgi;
  uwsgi_temp_path {self.dir}/uwsgi;
  scgi_temp_path {self.dir}/scgi;
  include {site};
}}
""")
        self.proc = subprocess.Popen([NGINX, "-c", conf, "-p", self.dir], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, start_new_session=True)
        try:
            wait_for_port(listen_port, self.proc)
        except RuntimeError:
            self.stop()
            raise

    def error_log(self):
        try:
            with open(os.path.join(self.dir, "error.log")) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        end_process(self.proc, timeout=10, group=True)
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class HAProxy:
    def __init__(self, conf_text, listen_port):
        self.dir = tempfile.mkdtemp(prefix="e2e-haproxy-")
        glob = os.path.join(self.dir, "global.cfg")
        with open(glob, "w") as f:
            f.write(f"global\n    pidfile {self.dir}/haproxy.pid\n")
        cfg = os.path.join(self.dir, "haproxy.cfg")
        with open(cfg, "w") as f:
            f.write(conf_text)
        # -db: in the foreground, so the test owns the one process.
        self.log_path = os.path.join(self.dir, "haproxy.log")
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([HAPROXY, "-db", "-f", glob, "-f", cfg], stdout=self._log, stderr=self._log,
                                     start_new_session=True)
        try:
            wait_for_port(listen_port, self.proc)
        except RuntimeError:
            self.stop()
            raise

    def stop(self):
        end_process(self.proc, timeout=10, group=True)
        self._log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""


class SoapLoad:
    """Client threads, each on one keep-alive connection to the proxy, calling
    fncRetotnaValor in a loop. A call counts as good only with status 200 and
    the exact reply; there are no retries."""

    def __init__(self, port, threads=4):
        self.port = port
        self.good = 0
        self.failures = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, daemon=True) for _ in range(threads)]
        for t in self._threads:
            t.start()

    def _run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        headers = {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": SOAP_ACTION}
        while not self._stop.is_set():
            try:
                conn.request("POST", "/prjTarvel/soap/IwsTarvel", ECHO_REQUEST, headers)
                r = conn.getresponse()
                body = r.read()
                ok = r.status == 200 and body == ECHO_RESPONSE
                problem = None if ok else f"status {r.status}: {body[:200]!r}"
            except (OSError, http.client.HTTPException) as e:
                problem = f"{type(e).__name__}: {e}"
                conn.close()
            with self._lock:
                if problem is None:
                    self.good += 1
                else:
                    self.failures.append(problem)

    def count(self):
        with self._lock:
            return self.good

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(15)
        return self.good, list(self.failures)
