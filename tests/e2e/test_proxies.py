"""Three isapi-host instances behind nginx and behind HAProxy, with the
configurations of docs/operations: every instance in turn is stopped with
SIGTERM and started again under a steady SOAP load, and no call fails; the
WSDL fetched over TLS through nginx publishes the https address.
"""
import http.client
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from prometheus_client.parser import text_string_to_metric_families

from host_harness import PRJTARVEL, needs
from proxy_harness import (DOCS, ECHO_REQUEST, HAPROXY, NGINX, SOAP_ACTION, Fleet, HAProxy, Nginx, SoapLoad, doc_config,
                           free_port, get)

try:
    import requests
    import zeep
except ImportError:  # pragma: no cover - reported as a skip
    zeep = None


def soap_calls(admin_port):
    """POST calls answered 200, from the instance's own metrics."""
    status, body = get(admin_port, "/metrics")
    assert status == 200, status
    for family in text_string_to_metric_families(body.decode()):
        for s in family.samples:
            if s.name == "isapi_host_http_requests_total" and s.labels == {"method": "POST", "code": "200"}:
                return s.value
    return 0


def request(port, method, path, body=None, headers=None):
    """(status, body) of one request on a fresh connection."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, body, {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": SOAP_ACTION,
                                          **(headers or {})})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def published_addresses(test, front_port):
    """The WSDL through a front on a port other than 80 publishes the front's
    address whether or not the client's Host header names the port."""
    expected = f'<soap:address location="http://soap.example.com:{front_port}/prjTarvel/soap/IwsTarvel"/>'.encode()
    for host in ("soap.example.com", f"soap.example.com:{front_port}"):
        with test.subTest(host):
            status, body = request(front_port, "GET", "/prjTarvel/wsdl/IwsTarvel", headers={"Host": host})
            test.assertEqual(status, 200)
            test.assertIn(expected, body)


class Documents(unittest.TestCase):
    def test_the_operations_guide_shows_the_files_the_tests_run(self):
        with open(os.path.join(DOCS, "operations.md")) as f:
            guide = f.read()
        for name in ("nginx.conf", "haproxy.cfg", "prjTarvel_WSDLADMIN.INI"):
            with open(os.path.join(DOCS, "operations", name)) as f:
                self.assertIn(f.read(), guide, name)


class RollingRestart:
    """The shared test: load through the proxy while each instance restarts."""

    settle = 1.5

    def rolling_restart(self, proxy_port):
        load = SoapLoad(proxy_port)
        try:
            deadline = time.time() + 10
            while load.count() < 100 and time.time() < deadline:
                time.sleep(0.05)
            before = load.count()
            self.assertGreaterEqual(before, 100, "the load did not get going")
            for i in range(len(self.fleet.hosts)):
                self.assertEqual(self.fleet.restart(i), 0)
                # Let the proxy take the new instance in before the next goes.
                time.sleep(self.settle)
            # Each new instance serves its share again (a proxy that saw a
            # connection refused waits a moment before it tries again).
            deadline = time.time() + 5
            calls = [soap_calls(admin) for admin in self.fleet.admin_ports]
            while 0 in calls and time.time() < deadline:
                time.sleep(0.2)
                calls = [soap_calls(admin) for admin in self.fleet.admin_ports]
            self.assertNotIn(0, calls, calls)
        finally:
            good, failures = load.stop()
        self.assertEqual(failures[:5], [], self.proxy_log())
        self.assertGreater(good, before)


@needs(PRJTARVEL, "prjTarvel.so")
@unittest.skipUnless(os.path.exists(NGINX), "Debian's nginx is not installed")
class BehindNginx(unittest.TestCase, RollingRestart):
    @classmethod
    def setUpClass(cls):
        cls.tls_dir = tempfile.mkdtemp(prefix="e2e-tls-")
        cls.cert, cls.key = os.path.join(cls.tls_dir, "cert.pem"), os.path.join(cls.tls_dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "1", "-subj", "/CN=soap.example.com",
                        "-addext", "subjectAltName=DNS:soap.example.com,IP:127.0.0.1", "-keyout", cls.key,
                        "-out", cls.cert], check=True, capture_output=True, timeout=30)
        cls.fleet = Fleet()
        try:
            cls.http_port, cls.https_port = free_port(), free_port()
            conf = doc_config("nginx.conf", cls.fleet.replacements(admin_ports=False) + [
                ("listen 80;", f"listen 127.0.0.1:{cls.http_port};"),
                ("listen 443 ssl;", f"listen 127.0.0.1:{cls.https_port} ssl;"),
                ("/etc/ssl/certs/soap.example.com.pem", cls.cert),
                ("/etc/ssl/private/soap.example.com.key", cls.key)])
            cls.nginx = Nginx(conf, cls.http_port)
        except Exception:
            cls.fleet.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        cls.fleet.stop()
        shutil.rmtree(cls.tls_dir, ignore_errors=True)

    @unittest.skipIf(zeep is None, "python3-zeep is not installed")
    def test_wsdl_over_tls_publishes_the_https_address_and_zeep_loads_it(self):
        session = requests.Session()
        session.trust_env = False  # no CA bundle from the environment: the test's own certificate
        session.verify = self.cert
        transport = zeep.Transport(session=session, timeout=20, operation_timeout=20)
        client = zeep.Client(f"https://127.0.0.1:{self.https_port}/prjTarvel/wsdl/IwsTarvel", transport=transport)
        port = client.wsdl.services["IwsTarvelservice"].ports["IwsTarvelPort"]
        # nginx's $host has no port; X-Forwarded-Port names the front's.
        self.assertEqual(port.binding_options["address"], f"https://127.0.0.1:{self.https_port}/prjTarvel/soap/IwsTarvel")
        service = client.create_service("{http://tempuri.org/}IwsTarvelbinding",
                                        f"https://127.0.0.1:{self.https_port}/prjTarvel/soap/IwsTarvel")
        self.assertEqual(service.fncRetotnaValor(2.5), 2.5)
        # Plain http through the same proxy publishes http.
        status, body = get(self.http_port, "/prjTarvel/wsdl/IwsTarvel", headers={"Host": "soap.example.com"})
        self.assertEqual(status, 200)
        self.assertIn(f'<soap:address location="http://soap.example.com:{self.http_port}/prjTarvel/soap/IwsTarvel"/>'
                      .encode(), body)

    def test_published_address_is_the_fronts_for_every_host_form(self):
        published_addresses(self, self.http_port)

    def test_the_mount_itself_reaches_an_instance(self):
        # /prjTarvel without a slash, a GET and a POST: the instance's own
        # answer, not nginx's 301.
        for method, body in (("GET", None), ("POST", ECHO_REQUEST)):
            with self.subTest(method):
                status, page = request(self.fleet.ports[0], method, "/prjTarvel", body)
                through, through_page = request(self.http_port, method, "/prjTarvel", body)
                self.assertEqual(through, status)
                # The same page, which names the address it was asked at.
                self.assertEqual(through_page.replace(f"127.0.0.1:{self.http_port}".encode(), b"ADDRESS"),
                                 page.replace(f"127.0.0.1:{self.fleet.ports[0]}".encode(), b"ADDRESS"))

    def proxy_log(self):
        return self.nginx.error_log()[-3000:]

    def test_rolling_restart_without_a_failed_call(self):
        self.rolling_restart(self.http_port)


@needs(PRJTARVEL, "prjTarvel.so")
@unittest.skipUnless(os.path.exists(HAPROXY), "Debian's haproxy is not installed")
class BehindHAProxy(unittest.TestCase, RollingRestart):
    @classmethod
    def setUpClass(cls):
        cls.fleet = Fleet()
        try:
            cls.port = free_port()
            conf = doc_config("haproxy.cfg", cls.fleet.replacements(admin_ports=True) + [
                ("bind 127.0.0.1:8090", f"bind 127.0.0.1:{cls.port}")])
            cls.haproxy = HAProxy(conf, cls.port)
        except Exception:
            cls.fleet.stop()
            raise
        # Until the first health checks have seen every instance.
        time.sleep(1.5)

    @classmethod
    def tearDownClass(cls):
        cls.haproxy.stop()
        cls.fleet.stop()

    settle = 3.0  # rise 2 at downinter 1s

    def test_published_address_follows_the_client(self):
        status, body = get(self.port, "/prjTarvel/wsdl/IwsTarvel", headers={"Host": "soap.example.com:8090"})
        self.assertEqual(status, 200)
        self.assertIn(b'<soap:address location="http://soap.example.com:8090/prjTarvel/soap/IwsTarvel"/>', body)

    def test_published_address_is_the_fronts_for_every_host_form(self):
        published_addresses(self, self.port)

    def proxy_log(self):
        return self.haproxy.log()[-3000:]

    def test_rolling_restart_without_a_failed_call(self):
        self.rolling_restart(self.port)


if __name__ == "__main__":
    unittest.main()
