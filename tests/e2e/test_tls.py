"""isapi-host serving HTTPS itself: a self-signed certificate made here with
openssl req, curl and zeep trusting it as their CA, the protocol versions
refused, the certificate renewed with SIGHUP, and clients that never finish a
handshake."""
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from host_harness import HOST, PRJTARVEL, TEST_EXTENSION, Connection, Host, isolated, needs, wait_until
from test_host import echo_fields
from test_prjtarvel import double_request, double_response, exact_reply

try:
    import requests
    import zeep
except ImportError:  # pragma: no cover - reported as a skip
    zeep = None

SOAP_ACTION = '"urn:wsTarvelIntf-IwsTarvel#fncRetotnaValor"'


def make_pair(folder, name, serial):
    """A self-signed certificate for localhost and 127.0.0.1 with this serial, and its key."""
    cert, key = os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-set_serial", str(serial),
                    "-subj", f"/CN=localhost/O=e2e {name}",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=30)
    return cert, key


def served_serial(port, ca):
    """The serial number of the certificate a new connection is served."""
    ctx = ssl.create_default_context(cafile=ca)
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
            der = tls.getpeercert(binary_form=True)
    out = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-serial"], input=der,
                         capture_output=True, check=True, timeout=10).stdout.decode()
    return int(out.strip().split("=", 1)[1], 16)


class TlsHost(Host):
    """isapi-host with a plain listener (for the harness) and a TLS one."""

    def __init__(self, extension, cert, key, *args, **kw):
        super().__init__(extension, "--listen-tls", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key, *args, **kw)
        deadline = time.time() + 5
        while time.time() < deadline:
            m = re.search(r"listening on https://127\.0\.0\.1:(\d+)/", self.host_said())
            if m:
                self.tls_port = int(m.group(1))
                break
            time.sleep(0.02)
        else:
            self.stop()
            raise RuntimeError("no TLS listener: " + self.host_said())

    @property
    def tls_base(self):
        return f"https://localhost:{self.tls_port}{self.mount}"


class Pair(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="e2e-tls-")
        cls.cert, cls.key = make_pair(cls.folder, "server", 1001)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def curl(self, url, *args):
        out = subprocess.run(["curl", "-sS", "--http1.1", "--cacert", self.cert, "--max-time", "10", "-i",
                              *args, url], capture_output=True, timeout=20)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout


@needs(PRJTARVEL, "prjTarvel.so")
class HttpsWithCurl(Pair):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.host = TlsHost(PRJTARVEL, cls.cert, cls.key, "--no-access-log")

    @classmethod
    def tearDownClass(cls):
        assert cls.host.stop() == 0
        super().tearDownClass()

    def test_soap_reply_is_exact(self):
        raw = self.curl(self.host.tls_base + "/soap/IwsTarvel", "-H", "Content-Type: text/xml",
                        "-H", "SOAPAction: " + SOAP_ACTION, "--data-binary", double_request("1.5"))
        self.assertRegex(raw, exact_reply(b"200 OK", b"text/xml", double_response("1.5")))

    def test_pages_are_those_of_plain_http_but_for_the_address(self):
        # Over TLS on a port other than 443 every address is https with the
        # Host the client sent and the port: only the addresses differ (and
        # so the lengths).
        plain_base = f"http://localhost:{self.host.port}/prjTarvel"
        varying = re.compile(rb"(Date|Content-Length): [^\r]*\r\n")
        for path in ["/wsdl", "/wsdl/IwsTarvel", "/", "/inspection.wsil"]:
            with self.subTest(path=path):
                secure = self.curl(self.host.tls_base + path)
                plain = subprocess.run(["curl", "-sS", "-i", "--max-time", "10", plain_base + path],
                                       capture_output=True, timeout=20, check=True).stdout
                self.assertTrue(secure.startswith(b"HTTP/1.1 200 OK\r\n"), secure[:200])
                self.assertIn(self.host.tls_base.encode(), secure)
                self.assertEqual(varying.sub(b"", secure).replace(self.host.tls_base.encode(), b"BASE"),
                                 varying.sub(b"", plain).replace(plain_base.encode(), b"BASE"))
        wsdl = self.curl(self.host.tls_base + "/wsdl/IwsTarvel")
        self.assertIn(f'<soap:address location="https://localhost:{self.host.tls_port}/prjTarvel/soap/IwsTarvel"/>'
                      .encode(), wsdl)

    def test_versions_and_alpn(self):
        # (lowest, highest version offered, ALPN offered): the version and
        # protocol agreed, or None when the handshake is refused.
        v = ssl.TLSVersion
        cases = [(v.TLSv1, v.TLSv1, None, None), (v.TLSv1_1, v.TLSv1_1, None, None),
                 (v.TLSv1, v.TLSv1_1, None, None),
                 (v.TLSv1_2, v.TLSv1_2, ["h2", "http/1.1"], ("TLSv1.2", "http/1.1")),
                 (v.TLSv1_3, v.TLSv1_3, ["http/1.1"], ("TLSv1.3", "http/1.1")),
                 (v.TLSv1_2, v.TLSv1_3, ["h2"], None)]
        for low, high, alpn, expected in cases:
            with self.subTest(low=low, high=high, alpn=alpn):
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                ctx.load_verify_locations(self.cert)
                ctx.set_ciphers("ALL:@SECLEVEL=0")  # so that the client offers the old versions at all
                ctx.minimum_version, ctx.maximum_version = low, high
                if alpn:
                    ctx.set_alpn_protocols(alpn)
                try:
                    with socket.create_connection(("127.0.0.1", self.host.tls_port), timeout=5) as raw:
                        with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                            got = (tls.version(), tls.selected_alpn_protocol())
                except ssl.SSLError as e:
                    got = None
                    self.assertRegex(str(e).lower(), "protocol version|no application protocol|unsupported protocol")
                self.assertEqual(got, expected)


@needs(TEST_EXTENSION, "test extension")
class ThroughTheExtension(Pair):
    def test_bodies_both_ways_and_keep_alive(self):
        # 200000 bytes: the first 48 KiB with the call, the rest through
        # ReadClient, and all of it written back in pieces, over one kept
        # connection with a pipelined request behind.
        host = TlsHost(TEST_EXTENSION, self.cert, self.key, "--no-access-log", mount="/t")
        body = bytes((i * 7) % 251 for i in range(200000))
        try:
            ctx = ssl.create_default_context(cafile=self.cert)
            tls = ctx.wrap_socket(socket.create_connection(("127.0.0.1", host.tls_port), timeout=20),
                                  server_hostname="localhost")
            with Connection(tls) as c:
                for piece in (1000, 65536):
                    with self.subTest(piece=piece):
                        c.send_request("POST", f"/t/body?piece={piece}", body)
                        r = c.read_response()
                        self.assertEqual((r.status, r.body), (200, body))
                c.send(b"GET /t/echo?n=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /t/echo?n=2 HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual([echo_fields(c.read_response().body)["query"] for _ in range(2)], ["n=1", "n=2"])
        finally:
            self.assertEqual(host.stop(), 0)

    def test_the_extension_sees_https_on_the_tls_port(self):
        host = TlsHost(TEST_EXTENSION, self.cert, self.key, "--no-access-log", "--server-port", "80", mount="/t")
        try:
            names = "HTTPS,SERVER_PORT_SECURE,SERVER_PORT"
            secure = echo_fields(self.curl(f"https://localhost:{host.tls_port}/t/echo?vars={names}")
                                 .split(b"\r\n\r\n", 1)[1])
            plain = echo_fields(host.request("GET", f"/t/echo?vars={names}").body)
        finally:
            self.assertEqual(host.stop(), 0)
        self.assertEqual({k: secure[k] for k in names.split(",")},
                         {"HTTPS": "on", "SERVER_PORT_SECURE": "1", "SERVER_PORT": str(host.tls_port)})
        # --server-port stands for a proxy's public port: plain listeners only.
        self.assertEqual({k: plain[k] for k in names.split(",")},
                         {"HTTPS": "off", "SERVER_PORT_SECURE": "0", "SERVER_PORT": "80"})


@needs(HOST, "isapi-host")
class StartUp(Pair):
    def test_a_pair_that_does_not_load_stops_the_start(self):
        other_cert, other_key = make_pair(self.folder, "other", 7)
        missing = os.path.join(self.folder, "missing.pem")
        for args, said in [(["--tls-cert", self.cert, "--tls-key", other_key], "key " + other_key + ": "),
                           (["--tls-cert", missing, "--tls-key", self.key], "certificate " + missing),
                           (["--tls-cert", self.cert, "--tls-key", self.key, "--tls-ciphers", "NO-SUCH"],
                            "--tls-ciphers: 'NO-SUCH'"),
                           (["--tls-cert", self.cert],
                            "--listen-tls (on the command line) needs --tls-cert and --tls-key")]:
            with self.subTest(said=said):
                out = subprocess.run([HOST, *isolated(["--extension", PRJTARVEL, "--listen-tls", "127.0.0.1:0",
                                                        *args])],
                                     capture_output=True, text=True, timeout=20)
                self.assertNotEqual(out.returncode, 0)
                self.assertIn(said, out.stderr)


@needs(PRJTARVEL, "prjTarvel.so")
class Renewal(Pair):
    def test_sighup_serves_the_new_pair_to_the_next_connection(self):
        cert = os.path.join(self.folder, "live.pem")
        key = os.path.join(self.folder, "live.key")
        shutil.copy(self.cert, cert)
        shutil.copy(self.key, key)
        new_cert, new_key = make_pair(self.folder, "renewed", 2002)
        bundle = os.path.join(self.folder, "both.pem")  # a client that trusts either
        with open(bundle, "wb") as out:
            for name in (self.cert, new_cert):
                with open(name, "rb") as f:
                    out.write(f.read())
        host = TlsHost(PRJTARVEL, cert, key, "--no-access-log")
        try:
            self.assertEqual(served_serial(host.tls_port, bundle), 1001)
            # A connection opened before the renewal keeps its session.
            ctx = ssl.create_default_context(cafile=bundle)
            kept = ctx.wrap_socket(socket.create_connection(("127.0.0.1", host.tls_port), timeout=5),
                                   server_hostname="localhost")
            shutil.copy(new_cert, cert)
            shutil.copy(new_key, key)
            host.proc.send_signal(signal.SIGHUP)
            deadline = time.time() + 5
            while served_serial(host.tls_port, bundle) != 2002 and time.time() < deadline:
                time.sleep(0.05)
            self.assertEqual(served_serial(host.tls_port, bundle), 2002)
            kept.sendall(b"GET /prjTarvel/wsdl HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            self.assertTrue(kept.recv(64).startswith(b"HTTP/1.1 200 OK"))
            kept.close()

            # A broken pair is reported and the one in use stays.
            with open(cert, "w") as f:
                f.write("-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n")
            host.proc.send_signal(signal.SIGHUP)
            deadline = time.time() + 5
            while "the certificate in use stays" not in host.host_said() and time.time() < deadline:
                time.sleep(0.05)
            self.assertIn(f"isapi-host: SIGHUP: certificate {cert}", host.host_said())
            self.assertEqual(served_serial(host.tls_port, bundle), 2002)
        finally:
            self.assertEqual(host.stop(), 0)


@needs(PRJTARVEL, "prjTarvel.so")
class HandshakesThatNeverEnd(Pair):
    def test_neither_stalled_handshakes_nor_plain_http_hold_a_worker(self):
        # Two workers, and more silent or half-done handshakes than that.
        host = TlsHost(PRJTARVEL, self.cert, self.key, "--no-access-log", "--workers", "2",
                       "--header-timeout", "3")
        stalled = []
        plain = socket.socket()
        try:
            hello_start = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"  # a ClientHello cut short
            for i in range(6):
                s = socket.create_connection(("127.0.0.1", host.tls_port), timeout=5)
                if i % 2:
                    s.sendall(hello_start)
                stalled.append(s)
            plain.settimeout(5)
            plain.connect(("127.0.0.1", host.tls_port))
            plain.sendall(b"POST /prjTarvel/soap/IwsTarvel HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello")
            ctx = ssl.create_default_context(cafile=self.cert)
            started = time.time()
            for _ in range(3):
                probe = self.curl(host.tls_base + "/soap/IwsTarvel", "-H", "SOAPAction: " + SOAP_ACTION,
                                  "-H", "Content-Type: text/xml", "--data-binary", double_request("2.5"))
                self.assertRegex(probe, exact_reply(b"200 OK", b"text/xml", double_response("2.5")))
            # Before the header timeout frees anything: the stalled ones held no worker.
            self.assertLess(time.time() - started, 3.0)
            # Plain HTTP gets no answer but the end of the connection.
            try:
                self.assertEqual(plain.recv(100), b"")
            except ConnectionResetError:
                pass
            # The stalled ones are closed at the header timeout.
            for s in stalled:
                s.settimeout(8)
                try:
                    self.assertEqual(s.recv(100)[:0], b"")
                    self.assertEqual(s.recv(100), b"")
                except ConnectionResetError:
                    pass
            self.assertLess(time.time() - started, 7.5)
            with ctx.wrap_socket(socket.create_connection(("127.0.0.1", host.tls_port), timeout=5),
                                 server_hostname="localhost") as tls:
                tls.sendall(b"GET /prjTarvel/wsdl HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                self.assertTrue(tls.recv(64).startswith(b"HTTP/1.1 200 OK"))
        finally:
            for s in stalled:
                s.close()
            plain.close()
            self.assertEqual(host.stop(), 0)


def resident_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


@needs(PRJTARVEL, "prjTarvel.so")
class TlsMemory(Pair):
    def test_a_large_client_hello_is_refused_before_it_costs_memory(self):
        # A ClientHello whose header announces 128 KiB makes OpenSSL take that
        # much at once: such a hello is refused at once, whatever follows.
        host = TlsHost(PRJTARVEL, self.cert, self.key, "--no-access-log", "--header-timeout", "30")
        try:
            base = resident_kb(host.proc.pid)
            cases = [("announced 128 KiB", 131072, 16000), ("announced 17 KiB", 17 * 1024, 100),
                     ("header split over records", None, 0)]
            for name, length, sent in cases:
                with self.subTest(name):
                    held = []
                    started = time.monotonic()
                    for _ in range(100):
                        s = socket.create_connection(("127.0.0.1", host.tls_port), timeout=5)
                        if length is None:
                            # A 1-byte record, then the rest of the message header in a second: the length
                            # would be hidden from the look before OpenSSL.
                            s.sendall(b"\x16\x03\x01\x00\x01\x01" + b"\x16\x03\x01\x00\x03\x02\x00\x00")
                        else:
                            body = b"\x01" + length.to_bytes(3, "big") + b"\x03\x03" + b"\x00" * sent
                            s.sendall(b"\x16\x03\x01" + min(len(body), 16384).to_bytes(2, "big") + body[:16384])
                        held.append(s)
                    for s in held:
                        try:
                            self.assertEqual(s.recv(100), b"")
                        except ConnectionResetError:
                            pass
                        s.close()
                    self.assertLess(time.monotonic() - started, 15)  # not the header timeout (30 s)
            grown = resident_kb(host.proc.pid) - base
            print(f"\n  300 oversized ClientHellos: the host grew by {grown} kB")
            self.assertLess(grown, 8 * 1024)
            # A hello of a common size still gets its handshake.
            ctx = ssl.create_default_context(cafile=self.cert)
            with ctx.wrap_socket(socket.create_connection(("127.0.0.1", host.tls_port), timeout=5),
                                 server_hostname="localhost") as tls:
                tls.sendall(b"GET /prjTarvel/wsdl HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                self.assertTrue(tls.recv(64).startswith(b"HTTP/1.1 200 OK"))
        finally:
            self.assertEqual(host.stop(), 0)

    def test_memory_goes_back_after_a_burst_of_connections(self):
        host = TlsHost(PRJTARVEL, self.cert, self.key, "--no-access-log")
        try:
            ctx = ssl.create_default_context(cafile=self.cert)
            # The first handshakes set up what every later one shares.
            for _ in range(3):
                with ctx.wrap_socket(socket.create_connection(("127.0.0.1", host.tls_port), timeout=5),
                                     server_hostname="localhost") as t:
                    t.sendall(b"GET /prjTarvel/wsdl HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                    t.recv(64)
            time.sleep(0.2)
            base = resident_kb(host.proc.pid)
            conns = []
            for _ in range(400):
                t = ctx.wrap_socket(socket.create_connection(("127.0.0.1", host.tls_port), timeout=5),
                                    server_hostname="localhost")
                t.sendall(b"GET /prjTarvel/wsdl HTTP/1.1\r\nHost: localhost\r\n\r\n")
                self.assertTrue(t.recv(64).startswith(b"HTTP/1.1 200 OK"))
                conns.append(t)
            peak = resident_kb(host.proc.pid)
            for t in conns:
                t.close()
            self.assertTrue(wait_until(lambda: resident_kb(host.proc.pid) - base < (peak - base) / 2, timeout=8))
            print(f"\n  400 idle TLS connections: base {base} kB, with them {peak} kB, "
                  f"after they went {resident_kb(host.proc.pid)} kB")
        finally:
            self.assertEqual(host.stop(), 0)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@needs(PRJTARVEL, "prjTarvel.so")
class RecordsCutShort(Pair):
    def test_a_record_cut_short_after_a_reply_costs_nothing_while_it_waits(self):
        # Right after a reply, while a worker still waits for the next request
        # on the connection, the client sends the start of a record and stops:
        # the host waits for the rest without spinning on what it holds.
        host = TlsHost(PRJTARVEL, self.cert, self.key, "--no-access-log", "--header-timeout", "3")
        try:
            ctx = ssl.create_default_context(cafile=self.cert)
            tls = ctx.wrap_socket(socket.create_connection(("127.0.0.1", host.tls_port), timeout=5),
                                  server_hostname="localhost")
            raw = socket.socket(fileno=os.dup(tls.fileno()))
            tls.sendall(b"GET /prjTarvel/wsdl HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertTrue(tls.recv(64).startswith(b"HTTP/1.1 200 OK"))
            raw.sendall(b"\x17\x03\x03\x00\x40" + b"\x00" * 10)  # 10 bytes of a 64-byte record
            before = cpu_seconds(host.proc.pid)
            time.sleep(1.5)
            self.assertLess(cpu_seconds(host.proc.pid) - before, 0.5)
            raw.close()
            tls.close()
        finally:
            self.assertEqual(host.stop(), 0)


    def test_a_record_cut_short_has_the_header_timeout_not_the_idle_timeout(self):
        # After a reply, the first bytes of a record begin the next request: the connection is closed
        # once the header timeout (1 s) is up, not the idle timeout (30 s); a connection that sends
        # nothing keeps the idle timeout.
        header_timeout, idle_timeout = 1.0, 30.0
        host = TlsHost(PRJTARVEL, self.cert, self.key, "--no-access-log", "--header-timeout", str(header_timeout),
                       "--idle-timeout", str(idle_timeout))

        def until_closed(raw, budget):
            """Seconds until the host closes raw (its bytes dropped), None within budget."""
            started = time.monotonic()
            raw.settimeout(0.2)
            while time.monotonic() - started < budget:
                try:
                    if not raw.recv(65536):
                        return time.monotonic() - started
                except socket.timeout:
                    pass
                except ConnectionResetError:
                    return time.monotonic() - started
            return None

        try:
            ctx = ssl.create_default_context(cafile=self.cert)
            for cut in (True, False):
                with self.subTest(cut=cut):
                    tls = ctx.wrap_socket(socket.create_connection(("127.0.0.1", host.tls_port), timeout=5),
                                          server_hostname="localhost")
                    raw = socket.socket(fileno=os.dup(tls.fileno()))
                    try:
                        tls.sendall(b"GET /prjTarvel/wsdl HTTP/1.1\r\nHost: localhost\r\n\r\n")
                        self.assertTrue(tls.recv(64).startswith(b"HTTP/1.1 200 OK"))
                        time.sleep(0.1)  # the rest of the reply is in, and the connection waits
                        if cut:
                            raw.sendall(b"\x17\x03\x03\x00\x40" + b"\x00" * 10)  # 10 bytes of a 64-byte record
                            took = until_closed(raw, idle_timeout / 2)
                            self.assertIsNotNone(took)
                            self.assertGreaterEqual(took, header_timeout * 0.8)
                        else:
                            self.assertIsNone(until_closed(raw, header_timeout * 2.5))
                    finally:
                        raw.close()
                        tls.close()
        finally:
            self.assertEqual(host.stop(), 0)

@needs(PRJTARVEL, "prjTarvel.so")
@unittest.skipIf(zeep is None, "python3-zeep is not installed")
class ZeepOverHttps(Pair):
    def client(self, host):
        session = requests.Session()
        session.verify = self.cert
        session.trust_env = False  # REQUESTS_CA_BUNDLE would take the place of verify
        transport = zeep.Transport(session=session, timeout=20, operation_timeout=20)
        return zeep.Client(host.tls_base + "/wsdl/IwsTarvel", transport=transport)

    def test_zeep_follows_the_published_https_address(self):
        host = TlsHost(PRJTARVEL, self.cert, self.key, "--no-access-log")
        try:
            client = self.client(host)
            port = client.wsdl.services["IwsTarvelservice"].ports["IwsTarvelPort"]
            self.assertEqual(port.binding_options["address"], host.tls_base + "/soap/IwsTarvel")
            # The call goes to the address the WSDL published.
            self.assertEqual(client.service.fncRetotnaValor(1.5), 1.5)
            self.assertEqual(client.service.fncRetotnaValor("-2.5E-10"), -2.5e-10)
        finally:
            self.assertEqual(host.stop(), 0)

    def test_the_port_file_still_decides_the_address(self):
        # The port configuration file beside a copy of the library names
        # another address (the same listener by its IP address): it wins.
        library = os.path.join(self.folder, "prjTarvel.so")
        shutil.copy(PRJTARVEL, library)
        host = TlsHost(library, self.cert, self.key, "--no-access-log")
        try:
            listed = f"https://127.0.0.1:{host.tls_port}/prjTarvel/soap/IwsTarvel"
            with open(os.path.join(self.folder, "prjTarvel_WSDLADMIN.INI"), "w") as f:
                f.write(f"[IwsTarvel]\r\nIwsTarvelPort={listed}\r\n")
            client = self.client(host)
            port = client.wsdl.services["IwsTarvelservice"].ports["IwsTarvelPort"]
            self.assertEqual(port.binding_options["address"], listed)
            self.assertEqual(client.service.fncRetotnaValor(1.5), 1.5)
        finally:
            self.assertEqual(host.stop(), 0)
            os.unlink(os.path.join(self.folder, "prjTarvel_WSDLADMIN.INI"))


if __name__ == "__main__":
    unittest.main()
