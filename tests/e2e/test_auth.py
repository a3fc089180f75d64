"""Who the caller is, as isapi-host establishes it: client certificates made
here with openssl (a CA, a client of it, one of another CA, an expired one)
against --tls-verify-client optional and required; HTTP Basic against a
password file with zeep, a gSOAP client and raw requests; the failure
limiter under a flood of wrong passwords; RFC 9440 Client-Cert fields from a
trusted proxy and from anyone else."""
import base64
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from host_harness import HOST, PRJTARVEL, TEST_EXTENSION, Host, isolated, needs, wait_until
from httpd_harness import MODULES, ApacheHost, httpd_available
from proxy_harness import DOCS, HAPROXY, NGINX, HAProxy, Nginx
from proxy_harness import free_port
from test_host import echo_fields
from test_operations import scrape

try:
    import requests
    import zeep
    import zeep.exceptions
except ImportError:  # pragma: no cover - reported as a skip
    zeep = None

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench")
GSOAP_CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gsoap", "basic_client.cpp")

IDENTITY = ["AUTH_TYPE", "REMOTE_USER", "AUTH_USER", "LOGON_USER", "CERT_FLAGS", "CERT_SUBJECT", "CERT_ISSUER",
            "CERT_SERIALNUMBER", "CERT_COOKIE", "CERT_KEYSIZE", "CERT_SECRETKEYSIZE", "CERT_SERVER_SUBJECT",
            "CERT_SERVER_ISSUER", "HTTPS_KEYSIZE", "HTTPS_SECRETKEYSIZE", "HTTPS_SERVER_SUBJECT",
            "HTTPS_SERVER_ISSUER"]
ECHO_IDENTITY = "/echo?vars=" + ",".join(IDENTITY + ["HTTP_AUTHORIZATION", "AUTH_PASSWORD"])


def run(*cmd, **kw):
    return subprocess.run(list(cmd), check=True, capture_output=True, timeout=60, **kw)


class Pki:
    """The certificates of a test run, made with openssl in folder."""

    def __init__(self, folder):
        self.folder = folder
        self.ca, self.ca_key = self.authority("ca", "/O=e2e/CN=e2e CA")
        self.other_ca, self.other_key = self.authority("other-ca", "/O=elsewhere/CN=Other CA")
        self.server, self.server_key = self.issue("server", "/O=e2e/CN=localhost", self.ca, self.ca_key, 100,
                                                  server=True)
        self.jane, self.jane_key = self.issue("jane", "/C=DE/O=e2e/CN=jane", self.ca, self.ca_key, 0x1a2b)
        self.mallory, self.mallory_key = self.issue("mallory", "/O=e2e/CN=jane", self.other_ca, self.other_key, 7)
        self.expired, self.expired_key = self.issue("expired", "/O=e2e/CN=old", self.ca, self.ca_key, 8, days=-1)

    def path(self, name):
        return os.path.join(self.folder, name)

    def authority(self, name, subject):
        cert, key = self.path(name + ".pem"), self.path(name + ".key")
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", cert, "-days", "2", "-subj", subject,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return cert, key

    def issue(self, name, subject, ca, ca_key, serial, server=False, days=2):
        cert, key, csr, ext = (self.path(name + s) for s in (".pem", ".key", ".csr", ".ext"))
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", csr, "-subj", subject)
        with open(ext, "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\n")
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n" if server
                    else "extendedKeyUsage=clientAuth\n")
        run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-set_serial", str(serial),
            "-days", str(days), "-extfile", ext, "-out", cert)
        return cert, key

    def crl(self, name, revoked=()):
        """A CRL of the CA, made with openssl ca, revoking these certificates."""
        folder = self.path("crl-" + name)
        os.makedirs(folder)
        with open(os.path.join(folder, "ca.cnf"), "w") as f:
            f.write("[ca]\ndefault_ca = test\n[test]\ndatabase = index.txt\ncrlnumber = crlnumber\n"
                    "default_md = sha256\ndefault_crl_days = 2\n")
        open(os.path.join(folder, "index.txt"), "w").close()
        with open(os.path.join(folder, "crlnumber"), "w") as f:
            f.write("1000\n")
        ca = ["-config", "ca.cnf", "-keyfile", self.ca_key, "-cert", self.ca]
        for cert in revoked:
            run("openssl", "ca", *ca, "-revoke", cert, cwd=folder)
        out = self.path(name + ".crl")
        run("openssl", "ca", *ca, "-gencrl", "-out", out, cwd=folder)
        return out

    def der(self, cert):
        return run("openssl", "x509", "-in", cert, "-outform", "DER").stdout

    def field(self, cert):
        """The certificate as an RFC 9440 Client-Cert field value."""
        return ":" + base64.b64encode(self.der(cert)).decode() + ":"

    def cookie(self, cert):
        out = run("openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256").stdout.decode()
        return out.strip().split("=", 1)[1].replace(":", "").lower()


def serial_text(n):
    """The serial number's bytes as the host writes them: "1a-2b"."""
    return "-".join(f"{b:02x}" for b in n.to_bytes(max(1, (n.bit_length() + 7) // 8), "big"))


def write_users(path, lines, mode=0o600):
    with open(path, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    os.chmod(path, mode)


def bcrypt_line(user, password, cost=5):
    return run("htpasswd", "-nbBC", str(cost), user, password).stdout.decode().strip()


def sha512_line(user, password):
    return user + ":" + run("openssl", "passwd", "-6", password).stdout.decode().strip()


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class PkiCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="e2e-auth-")
        cls.pki = Pki(cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)


class TlsHost(Host):
    """isapi-host with a plain listener (for the harness) and a TLS one."""

    def __init__(self, extension, pki, *args, **kw):
        super().__init__(extension, "--listen-tls", "127.0.0.1:0", "--tls-cert", pki.server, "--tls-key",
                         pki.server_key, *args, **kw)
        assert wait_until(lambda: re.search(r"listening on https://127\.0\.0\.1:(\d+)/", self.host_said()))
        self.tls_port = int(re.search(r"listening on https://127\.0\.0\.1:(\d+)/", self.host_said()).group(1))

    @property
    def tls_base(self):
        return f"https://localhost:{self.tls_port}{self.mount}"


def curl(pki, url, *args):
    """(curl's exit code, the reply's status, the echo's fields)."""
    out = subprocess.run(["curl", "-sS", "--http1.1", "--cacert", pki.ca, "--max-time", "10", "-i", *args, url],
                         capture_output=True, timeout=20)
    if out.returncode != 0:
        return out.returncode, None, {}
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    return 0, int(head.split(b" ")[1]), echo_fields(body)


def with_cert(pki, name):
    return ["--cert", getattr(pki, name), "--key", getattr(pki, name + "_key")]


@needs(TEST_EXTENSION, "test_extension.so")
class ClientCertificates(PkiCase):
    def expected(self, cert, flags, auth_type="", user=""):
        p = self.pki
        subject = {p.jane: "C=DE, O=e2e, CN=jane", p.mallory: "O=e2e, CN=jane", p.expired: "O=e2e, CN=old"}
        issuer = {p.jane: "O=e2e, CN=e2e CA", p.mallory: "O=elsewhere, CN=Other CA", p.expired: "O=e2e, CN=e2e CA"}
        serial = {p.jane: serial_text(0x1a2b), p.mallory: serial_text(7), p.expired: serial_text(8)}
        return {"AUTH_TYPE": auth_type, "REMOTE_USER": user, "AUTH_USER": user, "LOGON_USER": user,
                "CERT_FLAGS": flags, "CERT_SUBJECT": subject.get(cert, ""), "CERT_ISSUER": issuer.get(cert, ""),
                "CERT_SERIALNUMBER": serial.get(cert, ""), "CERT_COOKIE": p.cookie(cert) if cert else "",
                "CERT_SECRETKEYSIZE": "256", "HTTPS_SECRETKEYSIZE": "256",
                "CERT_SERVER_SUBJECT": "O=e2e, CN=localhost", "HTTPS_SERVER_SUBJECT": "O=e2e, CN=localhost",
                "CERT_SERVER_ISSUER": "O=e2e, CN=e2e CA", "HTTPS_SERVER_ISSUER": "O=e2e, CN=e2e CA",
                "HTTP_AUTHORIZATION": "<none>", "AUTH_PASSWORD": "<none>"}

    def check(self, fields, expected):
        self.assertIn(fields["CERT_KEYSIZE"], ("128", "256"))
        self.assertEqual(fields["HTTPS_KEYSIZE"], fields["CERT_KEYSIZE"])
        for name, value in expected.items():
            self.assertEqual(fields[name], value, name)

    def test_optional_lets_every_client_through_and_says_what_it_showed(self):
        p = self.pki
        host = TlsHost(TEST_EXTENSION, p, "--tls-verify-client", "optional", "--tls-client-ca", p.ca,
                       "--tls-user-attribute", "CN")
        try:
            # (curl's certificate, CERT_FLAGS, AUTH_TYPE, REMOTE_USER)
            cases = [(None, "0", "", ""), ("jane", "1", "SSL/PCT", "jane"), ("mallory", "3", "", ""),
                     ("expired", "3", "", "")]
            for name, flags, auth_type, user in cases:
                with self.subTest(cert=name):
                    rc, status, fields = curl(p, host.tls_base + ECHO_IDENTITY,
                                              *(with_cert(p, name) if name else []))
                    self.assertEqual((rc, status), (0, 200))
                    self.check(fields, self.expected(getattr(p, name) if name else None, flags, auth_type, user))
            # Plain HTTP: nothing of TLS, every name there.
            plain = echo_fields(host.request("GET", "/prjTarvel" + ECHO_IDENTITY).body)
            self.assertEqual({n: plain[n] for n in IDENTITY}, {n: "0" if n == "CERT_FLAGS" else "" for n in IDENTITY})
        finally:
            self.assertEqual(host.stop(), 0)

    def test_required_refuses_the_handshake_and_sighup_reloads_the_ca(self):
        p = self.pki
        ca_file = p.path("reloaded-ca.pem")
        shutil.copy(p.ca, ca_file)
        admin = free_port()
        host = TlsHost(TEST_EXTENSION, p, "--tls-verify-client", "required", "--tls-client-ca", ca_file,
                       "--admin-listen", f"127.0.0.1:{admin}")
        try:
            for name, served in [(None, False), ("mallory", False), ("expired", False), ("jane", True)]:
                with self.subTest(cert=name):
                    rc, status, fields = curl(p, host.tls_base + ECHO_IDENTITY,
                                              *(with_cert(p, name) if name else []))
                    if served:
                        self.assertEqual((rc, status), (0, 200))
                        # Verified, but no attribute names a user: REMOTE_USER stays empty.
                        self.check(fields, self.expected(p.jane, "1", "SSL/PCT", ""))
                    else:
                        self.assertNotEqual(rc, 0)  # the handshake failed; nothing was served
            refused = ("isapi_host_connections_refused_total", (("reason", "client_certificate"),))
            self.assertTrue(wait_until(lambda: scrape(admin)[refused] == 3))
            # The other CA in place of ours: new connections follow it.
            shutil.copy(p.other_ca, ca_file)
            host.proc.send_signal(signal.SIGHUP)
            self.assertTrue(wait_until(lambda: curl(p, host.tls_base + "/echo", *with_cert(p, "mallory"))[0] == 0, 15))
            self.assertNotEqual(curl(p, host.tls_base + "/echo", *with_cert(p, "jane"))[0], 0)
            # A CA file that no longer loads leaves the one in use.
            with open(ca_file, "w") as f:
                f.write("not a certificate\n")
            host.proc.send_signal(signal.SIGHUP)
            self.assertTrue(wait_until(lambda: "the certificate in use stays" in host.host_said(), 15))
            self.assertEqual(curl(p, host.tls_base + "/echo", *with_cert(p, "mallory"))[:2], (0, 200))
        finally:
            self.assertEqual(host.stop(), 0)

    def test_a_revoked_certificate_no_longer_verifies_after_sighup(self):
        p = self.pki
        crl = p.path("served.crl")
        shutil.copy(p.crl("none"), crl)
        revoked = p.crl("jane", [p.jane])
        host = TlsHost(TEST_EXTENSION, p, "--tls-verify-client", "optional", "--tls-client-ca", p.ca, "--tls-crl", crl)
        try:
            self.assertEqual(curl(p, host.tls_base + ECHO_IDENTITY, *with_cert(p, "jane"))[2]["CERT_FLAGS"], "1")
            shutil.copy(revoked, crl)
            host.proc.send_signal(signal.SIGHUP)
            self.assertTrue(wait_until(
                lambda: curl(p, host.tls_base + ECHO_IDENTITY, *with_cert(p, "jane"))[2].get("CERT_FLAGS") == "3", 15))
        finally:
            self.assertEqual(host.stop(), 0)

    def test_start_is_refused_without_a_usable_ca(self):
        p = self.pki
        cases = [(["--tls-verify-client", "required"], "--tls-verify-client (on the command line) needs --tls-client-ca"),
                 (["--tls-verify-client", "sometimes"], "is not none, optional or required"),
                 (["--tls-verify-client", "optional", "--tls-client-ca", p.path("missing.pem")],
                  "--tls-client-ca " + p.path("missing.pem")),
                 (["--tls-user-attribute", "Common Name"], "is no attribute name")]
        for args, message in cases:
            with self.subTest(args=args):
                out = subprocess.run([HOST, *isolated(["--extension", TEST_EXTENSION, "--listen-tls", "127.0.0.1:0",
                                      "--tls-cert", p.server, "--tls-key", p.server_key, *args])],
                                     capture_output=True, text=True, timeout=20)
                self.assertNotEqual(out.returncode, 0)
                self.assertIn(message, out.stderr)


@needs(TEST_EXTENSION, "test_extension.so")
class ProxiedCertificates(PkiCase):
    """RFC 9440: a trusted proxy's Client-Cert fills CERT_*, anyone else's changes nothing."""

    def fields(self, host, headers):
        return echo_fields(host.request("GET", "/prjTarvel" + ECHO_IDENTITY, headers=headers).body)

    def test_only_a_trusted_proxy_is_believed(self):
        p = self.pki
        jane = {"Client-Cert": p.field(p.jane)}
        untrusted = Host(TEST_EXTENSION, "--tls-client-ca", p.ca, "--trusted-proxy", "10.255.255.1",
                         "--tls-user-attribute", "CN")
        trusted = Host(TEST_EXTENSION, "--tls-client-ca", p.ca, "--trusted-proxy", "127.0.0.1",
                       "--tls-user-attribute", "CN")
        try:
            plain = self.fields(untrusted, {})
            self.assertEqual(self.fields(untrusted, jane), plain)  # forged: changes nothing
            self.assertEqual(plain["CERT_FLAGS"], "0")
            # (fields, CERT_FLAGS, CERT_SUBJECT, AUTH_TYPE, REMOTE_USER)
            cases = [(jane, "1", "C=DE, O=e2e, CN=jane", "SSL/PCT", "jane"),
                     ({"Client-Cert": p.field(p.mallory)}, "3", "O=e2e, CN=jane", "", ""),
                     ({"Client-Cert": p.field(p.expired)}, "3", "O=e2e, CN=old", "", ""),
                     ({"Client-Cert": ":bm90IGEgY2VydGlmaWNhdGU=:"}, "0", "", "", ""),
                     ({"Client-Cert": base64.b64encode(p.der(p.jane)).decode()}, "0", "", "", ""),  # no colons
                     ({"Client-Cert": p.field(p.jane), "Client-Cert-Chain": "garbage"}, "3", "C=DE, O=e2e, CN=jane",
                      "", "")]
            for headers, flags, subject, auth_type, user in cases:
                with self.subTest(headers=list(headers)[-1], flags=flags):
                    got = self.fields(trusted, headers)
                    self.assertEqual((got["CERT_FLAGS"], got["CERT_SUBJECT"], got["AUTH_TYPE"], got["REMOTE_USER"]),
                                     (flags, subject, auth_type, user))
            self.assertEqual(self.fields(trusted, jane)["CERT_COOKIE"], p.cookie(p.jane))
            # Client-Cert is one Byte Sequence (RFC 9440): two lines of it are no certificate, whichever
            # comes first (a proxy that adds its field after the client's must not let the client's win).
            for first, second in [(p.field(p.jane), p.field(p.expired)), (p.field(p.jane), ":"),
                                  (":bm90:", p.field(p.jane))]:
                with self.subTest(two_fields=(first[:8], second[:8])):
                    with trusted.connect() as c:
                        c.send(f"GET /prjTarvel{ECHO_IDENTITY} HTTP/1.1\r\nHost: x\r\nClient-Cert: {first}\r\n"
                               f"Client-Cert: {second}\r\n\r\n".encode())
                        got = echo_fields(c.read_response().body)
                    self.assertEqual((got["CERT_FLAGS"], got["CERT_SUBJECT"], got["REMOTE_USER"]), ("0", "", ""))
        finally:
            self.assertEqual(untrusted.stop(), 0)
            self.assertEqual(trusted.stop(), 0)


def operations_block(language, section="## Client certificates through a proxy"):
    """The ```language block of that section of docs/operations.md."""
    with open(os.path.join(DOCS, "operations.md")) as f:
        text = f.read()
    part = text[text.index(section):]
    start = part.index("```" + language + "\n") + len(language) + 4
    return part[start:part.index("```", start)]


def replaced(text, replacements):
    for old, new in replacements:
        assert old in text, f"docs/operations.md no longer holds {old!r}"
        text = text.replace(old, new)
    return text


@needs(TEST_EXTENSION, "test_extension.so")
class ProxiesOfTheDocuments(PkiCase):
    """nginx and HAProxy as docs/operations.md sets them up, passing the client certificate on."""

    def setUp(self):
        p = self.pki
        self.host = Host(TEST_EXTENSION, "--trusted-proxy", "127.0.0.1", "--tls-client-ca", p.ca,
                         "--tls-user-attribute", "CN")
        self.port = free_port()

    def tearDown(self):
        self.assertEqual(self.host.stop(), 0)

    def check(self, base):
        p = self.pki
        for name, flags, subject, user in [("jane", "1", "C=DE, O=e2e, CN=jane", "jane"),
                                          ("mallory", "3", "O=e2e, CN=jane", ""), (None, "0", "", "")]:
            with self.subTest(cert=name):
                # The client's own Client-Cert is dropped by the proxy.
                rc, status, f = curl(p, base + ECHO_IDENTITY, "-H", "Client-Cert: " + p.field(p.jane),
                                     *(with_cert(p, name) if name else []))
                self.assertEqual((rc, status), (0, 200))
                self.assertEqual((f["CERT_FLAGS"], f["CERT_SUBJECT"], f["REMOTE_USER"]), (flags, subject, user))
                if name:
                    self.assertEqual(f["CERT_COOKIE"], p.cookie(getattr(p, name)))

    @unittest.skipUnless(os.path.exists(NGINX), "nginx is not installed")
    def test_nginx(self):
        p = self.pki
        conf = replaced(operations_block("nginx"), [
            ("listen 443 ssl;", f"listen 127.0.0.1:{self.port} ssl;"), ("/etc/ssl/prjtarvel/server.pem", p.server),
            ("/etc/ssl/prjtarvel/server.key", p.server_key), ("/etc/prjtarvel/client-ca.pem", p.ca),
            ("127.0.0.1:8081", f"127.0.0.1:{self.host.port}")])
        nginx = Nginx(conf, self.port)
        try:
            self.check(f"https://localhost:{self.port}/prjTarvel")
        finally:
            nginx.stop()

    @unittest.skipUnless(os.path.exists(HAPROXY), "HAProxy is not installed")
    def test_haproxy(self):
        p = self.pki
        pem = p.path("haproxy-server.pem")
        with open(pem, "w") as out:
            for part in (p.server, p.server_key):
                with open(part) as f:
                    out.write(f.read())
        conf = replaced(operations_block("haproxy"), [
            ("bind :443", f"bind 127.0.0.1:{self.port}"), ("/etc/haproxy/prjtarvel-server.pem", pem),
            ("/etc/prjtarvel/client-ca.pem", p.ca), ("127.0.0.1:8081", f"127.0.0.1:{self.host.port}")])
        proxy = HAProxy("defaults\n    timeout connect 2s\n    timeout client 30s\n    timeout server 30s\n" + conf,
                        self.port)
        try:
            self.check(f"https://localhost:{self.port}/prjTarvel")
        finally:
            proxy.stop()


CHALLENGE = 'Basic realm="prjTarvel", charset="UTF-8"'


class PasswordCase(PkiCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.users = os.path.join(cls.folder, "users")
        write_users(cls.users, ["# the users of the service", bcrypt_line("jane", "s3cret pass"),
                                sha512_line("joe", "caf\u00e9")])


@needs(TEST_EXTENSION, "test_extension.so")
class BasicAuthentication(PasswordCase):
    def setUp(self):
        # Room for the table of refused fields before the address cools.
        self.host = Host(TEST_EXTENSION, "--basic-auth-file", self.users, "--auth-max-failures", "100")

    def tearDown(self):
        self.assertEqual(self.host.stop(), 0)

    def refused(self, response):
        """A 401 of the host's own: the challenge, and nothing of the extension."""
        self.assertEqual(response.status, 401, response.raw[:300])
        self.assertEqual(response.header("WWW-Authenticate"), CHALLENGE)
        self.assertEqual(response.body, b"401 Unauthorized\n")

    def test_valid_credentials_reach_the_extension_as_the_user(self):
        for user, password in [("jane", "s3cret pass"), ("joe", "caf\u00e9")]:
            with self.subTest(user=user):
                r = self.host.request("GET", "/prjTarvel" + ECHO_IDENTITY,
                                      headers={"Authorization": basic(user, password)})
                self.assertEqual(r.status, 200)
                f = echo_fields(r.body)
                self.assertEqual([f[n] for n in ["AUTH_TYPE", "REMOTE_USER", "AUTH_USER", "LOGON_USER"]],
                                 ["Basic", user, user, user])
                # The password reaches the extension in no form.
                self.assertEqual((f["HTTP_AUTHORIZATION"], f["AUTH_PASSWORD"]), ("<none>", "<none>"))
        log = "".join(self.host.access_log(wait_for=2))
        self.assertRegex(log, r"127\.0\.0\.1 - jane \[")
        self.assertRegex(log, r"127\.0\.0\.1 - joe \[")
        self.assertNotIn("s3cret", log + self.host.host_said())

    def test_open_get_routes_never_hand_the_password_on(self):
        # Clients send their credentials on the WSDL's GET too; let through unchecked under
        # --auth-open-get, the field must not carry the password to the extension.
        host = Host(TEST_EXTENSION, "--basic-auth-file", self.users, "--auth-open-get")
        try:
            for password in ["s3cret pass", "a guess"]:
                with self.subTest(password=password):
                    r = host.request("GET", "/prjTarvel" + ECHO_IDENTITY,
                                     headers={"Authorization": basic("jane", password)})
                    self.assertEqual(r.status, 200)
                    f = echo_fields(r.body)
                    self.assertEqual((f["HTTP_AUTHORIZATION"], f["AUTH_PASSWORD"], f["AUTH_TYPE"]),
                                     ("<none>", "<none>", ""))
        finally:
            self.assertEqual(host.stop(), 0)
        # Without --basic-auth-file the host checks nothing and the field is the extension's.
        plain = Host(TEST_EXTENSION)
        try:
            r = plain.request("GET", "/prjTarvel/echo?vars=HTTP_AUTHORIZATION",
                              headers={"Authorization": "Bearer t0ken"})
            self.assertEqual(echo_fields(r.body)["HTTP_AUTHORIZATION"], "Bearer t0ken")
        finally:
            self.assertEqual(plain.stop(), 0)

    def test_every_other_request_gets_the_challenge(self):
        long_user = "u" * 300
        cases = [None, basic("jane", "wrong"), basic("nobody", "s3cret pass"), basic("JANE", "s3cret pass"),
                 "Basic", "Basic ", "Basic amFuZQ==", "Basic !!!!", "Basic amFuZTpzM2NyZXQgcGFzcw== x",
                 "Bearer amFuZTpzM2NyZXQgcGFzcw==", "Digest username=\"jane\"", basic(long_user, "x"),
                 basic("jane", "s3cret pass\n"), "basic" + basic("jane", "s3cret pass")[5:].replace(" ", "\t")]
        for field in cases:
            with self.subTest(field=(field or "")[:40]):
                self.refused(self.host.request("POST", "/prjTarvel/echo", b"body",
                                               headers={"Authorization": field} if field else {}))
        # Two Authorization fields are no credentials, even if one is right.
        with self.host.connect() as c:
            c.send(b"GET /prjTarvel/echo HTTP/1.1\r\nHost: x\r\nAuthorization: " + basic("jane", "s3cret pass")
                   .encode() + b"\r\nAuthorization: " + basic("jane", "s3cret pass").encode() + b"\r\n\r\n")
            self.refused(c.read_response())
        # Outside the mount there is nothing to protect: 404 as ever.
        self.assertEqual(self.host.request("GET", "/elsewhere").status, 404)
        self.assertNotIn("method=", "".join(self.host.access_log()))

    def test_a_huge_authorization_field_is_refused_not_served(self):
        huge = "Basic " + "A" * 100 * 1024
        r = self.host.request("GET", "/prjTarvel/echo", headers={"Authorization": huge})
        self.assertEqual(r.status, 431)  # past the header limit
        big = Host(TEST_EXTENSION, "--basic-auth-file", self.users, "--max-header-bytes", "1048576")
        try:
            self.refused(big.request("GET", "/prjTarvel/echo", headers={"Authorization": huge}))
            # A 100 KB field of valid base64 is no credential either, without decoding it.
            valid = "Basic " + base64.b64encode(b"jane:" + b"p" * 75 * 1024).decode()
            self.refused(big.request("GET", "/prjTarvel/echo", headers={"Authorization": valid}))
        finally:
            self.assertEqual(big.stop(), 0)

    def test_keep_alive_and_100_continue(self):
        with self.host.connect() as c:
            # A refused request without a body keeps its connection.
            c.send_request("GET", "/prjTarvel/echo")
            self.refused(c.read_response())
            c.send_request("GET", "/prjTarvel/echo", headers={"Authorization": basic("jane", "s3cret pass")})
            self.assertEqual(c.read_response().status, 200)
            # Expect: 100-continue without credentials: the 401 comes instead, and the body is never asked for.
            c.send(b"POST /prjTarvel/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n")
            r = c.read_response()
            self.refused(r)
            self.assertEqual(r.header("Connection"), "close")

    def test_sighup_rereads_the_file(self):
        path = os.path.join(self.folder, "reloaded-users")
        write_users(path, [sha512_line("ann", "first")])
        host = Host(TEST_EXTENSION, "--basic-auth-file", path, "--auth-realm", 'Staff "only"')
        try:
            def status(password):
                return host.request("GET", "/prjTarvel/echo", headers={"Authorization": basic("ann", password)}).status
            self.assertEqual((status("first"), status("second")), (200, 401))
            r = host.request("GET", "/prjTarvel/echo")
            self.assertEqual(r.header("WWW-Authenticate"), 'Basic realm="Staff \\"only\\"", charset="UTF-8"')
            write_users(path, [sha512_line("ann", "second")])
            host.proc.send_signal(signal.SIGHUP)
            self.assertTrue(wait_until(lambda: status("second") == 200, 15))
            self.assertEqual(status("first"), 401)
            # A file that no longer loads leaves the users in place, and says why.
            write_users(path, ["ann:plaintext"])
            host.proc.send_signal(signal.SIGHUP)
            self.assertTrue(wait_until(lambda: "the users in use stay" in host.host_said(), 15))
            self.assertIn(path + ":1: user 'ann': the hash is plain text", host.host_said())
            self.assertEqual(status("second"), 200)
        finally:
            self.assertEqual(host.stop(), 0)


@needs(TEST_EXTENSION, "test_extension.so")
class PasswordFileAtStart(PasswordCase):
    def start(self, lines, mode=0o600):
        path = os.path.join(self.folder, "start-users")
        write_users(path, lines, mode)
        out = subprocess.run([HOST, *isolated(["--extension", TEST_EXTENSION, "--listen", "127.0.0.1:0",
                              "--basic-auth-file", path])], capture_output=True, text=True, timeout=20)
        return path, out

    def test_weak_hashes_are_refused_with_file_and_line(self):
        good = sha512_line("ok", "pw")
        des = "des:" + "abJnggxhB/yWI"
        md5 = run("openssl", "passwd", "-apr1", "pw").stdout.decode().strip()
        cases = [("plain:secret", "plain text"), (des, "DES or plain text"), ("md5:" + md5, "MD5 ($apr1$)"),
                 ("sha1:{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=", "unsalted SHA-1")]
        for line, scheme in cases:
            with self.subTest(line=line):
                path, out = self.start([good, line])
                self.assertEqual(out.returncode, 1)
                self.assertIn(f"isapi-host: {path}:2: user '{line.split(':')[0]}': the hash is {scheme}", out.stderr)

    def test_check_config_reads_the_files_of_authentication(self):
        p = self.pki
        good = os.path.join(self.folder, "check-users")
        write_users(good, [sha512_line("ok", "pw")])
        bad = os.path.join(self.folder, "check-bad-users")
        write_users(bad, [sha512_line("ok", "pw"), "plain:secret"])
        cases = [(["--basic-auth-file", good, "--tls-client-ca", p.ca], 0, "the configuration is good"),
                 (["--basic-auth-file", bad], 1, f"isapi-host: {bad}:2: user 'plain': the hash is plain text"),
                 (["--tls-client-ca", p.path("missing.pem")], 1, "--tls-client-ca " + p.path("missing.pem"))]
        for args, status, said in cases:
            with self.subTest(args=args):
                out = subprocess.run([HOST, *isolated(["--check-config", "--extension", TEST_EXTENSION, "--listen", "127.0.0.1:0",
                                      *args])], capture_output=True, text=True, timeout=20)
                self.assertEqual(out.returncode, status, out.stderr)
                self.assertIn(said, out.stdout + out.stderr)

    def test_a_file_others_may_read_is_warned_about(self):
        path = os.path.join(self.folder, "readable-users")
        write_users(path, [sha512_line("ok", "pw")], 0o644)
        host = Host(TEST_EXTENSION, "--basic-auth-file", path)
        try:
            self.assertIn(f"isapi-host: warning: {path}: the password file can be read by every user", host.host_said())
        finally:
            self.assertEqual(host.stop(), 0)


@needs(PRJTARVEL, "prjTarvel.so")
@unittest.skipIf(zeep is None, "python3-zeep is not installed")
class SoapClients(PasswordCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.host = TlsHost(PRJTARVEL, cls.pki, "--basic-auth-file", cls.users, "--auth-open-get",
                           "--tls-verify-client", "optional", "--tls-client-ca", cls.pki.ca, "--tls-user-attribute",
                           "CN")

    @classmethod
    def tearDownClass(cls):
        assert cls.host.stop() == 0
        super().tearDownClass()

    def client(self, session, base):
        transport = zeep.Transport(session=session, timeout=20, operation_timeout=20)
        return zeep.Client(base + "/wsdl/IwsTarvel", transport=transport)

    def test_zeep_with_basic_auth(self):
        session = requests.Session()
        session.auth = requests.auth.HTTPBasicAuth("jane", "s3cret pass")
        self.assertEqual(self.client(session, self.host.base).service.fncRetotnaValor(1.5), 1.5)
        # Without credentials the WSDL is open (--auth-open-get), the call is not.
        anonymous = self.client(requests.Session(), self.host.base)
        with self.assertRaises(zeep.exceptions.TransportError) as caught:
            anonymous.service.fncRetotnaValor(1.5)
        self.assertEqual(caught.exception.status_code, 401)
        wrong = requests.Session()
        wrong.auth = requests.auth.HTTPBasicAuth("jane", "guess")
        with self.assertRaises(zeep.exceptions.TransportError) as caught:
            self.client(wrong, self.host.base).service.fncRetotnaValor(1.5)
        self.assertEqual(caught.exception.status_code, 401)

    def test_zeep_with_a_client_certificate_and_basic_auth(self):
        session = requests.Session()
        session.verify = self.pki.ca
        session.trust_env = False  # REQUESTS_CA_BUNDLE would take the place of verify
        session.cert = (self.pki.jane, self.pki.jane_key)
        # As UTF-8, which the challenge names; requests would send a str as Latin-1.
        session.auth = requests.auth.HTTPBasicAuth(b"joe", "caf\u00e9".encode())
        self.assertEqual(self.client(session, self.host.tls_base).service.fncRetotnaValor(-2.25), -2.25)
        # The certificate alone is no password: the call needs Basic.
        session.auth = None
        with self.assertRaises(zeep.exceptions.TransportError) as caught:
            self.client(session, self.host.tls_base).service.fncRetotnaValor(1.5)
        self.assertEqual(caught.exception.status_code, 401)

    def test_gsoap_client_with_basic_auth(self):
        if not shutil.which("soapcpp2"):
            self.skipTest("gSOAP (soapcpp2) is not installed")
        out = os.path.join(self.folder, "gsoap")
        os.makedirs(out, exist_ok=True)
        run("soapcpp2", "-C", "-L", "-x", "-w", "-d", out, os.path.join(BENCH, "gsoap", "IwsTarvel.h"))
        exe = os.path.join(out, "gsoap-basic-client")
        run("g++", "-O1", "-std=c++17", "-I", out, GSOAP_CLIENT, os.path.join(out, "soapC.cpp"),
            os.path.join(out, "soapClient.cpp"), "-lgsoap++", "-o", exe)
        url = self.host.base + "/soap/IwsTarvel"
        good = subprocess.run([exe, url, "jane", "s3cret pass", "3.5"], capture_output=True, text=True, timeout=30)
        self.assertEqual((good.returncode, good.stdout), (0, "result 3.5\n"), good.stderr)
        for user, password in [("jane", "wrong"), ("nobody", "s3cret pass")]:
            bad = subprocess.run([exe, url, user, password, "3.5"], capture_output=True, text=True, timeout=30)
            self.assertEqual((bad.returncode, bad.stdout), (1, "error 401 401\n"))


HTTPD_IDENTITY = """LoadModule ssl_module {modules}/mod_ssl.so
LoadModule auth_basic_module {modules}/mod_auth_basic.so
LoadModule authn_file_module {modules}/mod_authn_file.so
LoadModule authz_user_module {modules}/mod_authz_user.so
Listen 127.0.0.1:{tls_port}
<VirtualHost 127.0.0.1:{tls_port}>
  SSLEngine on
  SSLCertificateFile {server}
  SSLCertificateKeyFile {server_key}
  SSLCACertificateFile {ca}
  SSLVerifyClient optional_no_ca
  <Location /basic>
    AuthType Basic
    AuthName "prjTarvel"
    AuthBasicProvider file
    AuthUserFile {users}
    Require valid-user
  </Location>
  <Location /cert>
    SSLUserName SSL_CLIENT_S_DN_CN
  </Location>
  <Location /open>
    AuthType Basic
    AuthName "prjTarvel"
    AuthBasicProvider file
    AuthUserFile {users}
    Require all granted
  </Location>
</VirtualHost>
"""


@needs(TEST_EXTENSION, "test_extension.so")
@unittest.skipUnless(httpd_available(), "httpd or mod_isapi_host is not there")
class SameIdentityThroughHttpd(PasswordCase):
    """One caller, the test extension behind isapi-host and behind httpd (mod_ssl, mod_auth_basic): the
    extension sees the same variables, name by name."""

    def test_the_variables_match_name_by_name(self):
        p = self.pki
        shared = tempfile.mkdtemp(prefix="e2e-auth-httpd-")
        os.chmod(shared, 0o755)
        users = os.path.join(shared, "users")
        shutil.copy(self.users, users)
        os.chmod(users, 0o644)  # read by httpd's children, which are not root
        tls_port = free_port()
        extra = HTTPD_IDENTITY.format(modules=MODULES, tls_port=tls_port, server=p.server, server_key=p.server_key,
                                      ca=p.ca, users=users)
        httpd = ApacheHost({"/basic": TEST_EXTENSION, "/cert": TEST_EXTENSION, "/open": TEST_EXTENSION}, extra=extra)
        basic_host = TlsHost(TEST_EXTENSION, p, "--basic-auth-file", users, "--auth-realm", "prjTarvel",
                             "--tls-verify-client", "optional", "--tls-client-ca", p.ca, mount="/basic")
        cert_host = TlsHost(TEST_EXTENSION, p, "--tls-verify-client", "optional", "--tls-client-ca", p.ca,
                            "--tls-user-attribute", "CN", mount="/cert")
        names = IDENTITY + ["HTTP_AUTHORIZATION", "AUTH_PASSWORD"]
        try:
            # (isapi-host, mount, curl's arguments)
            callers = [
                (basic_host, "/basic", ["-u", "jane:s3cret pass"] + with_cert(p, "jane")),
                (basic_host, "/basic", ["-u", "joe:caf\u00e9"]),
                (basic_host, "/basic", ["-u", "jane:s3cret pass"] + with_cert(p, "mallory")),
                (cert_host, "/cert", with_cert(p, "jane")),
                (cert_host, "/cert", with_cert(p, "mallory")),
                # (An expired certificate: mod_ssl's optional_no_ca still ends the handshake for it.)
                (cert_host, "/cert", []),
            ]
            for host, mount, args in callers:
                with self.subTest(mount=mount, args=" ".join(a for a in args if "/" not in a)):
                    ours = curl(p, host.tls_base + ECHO_IDENTITY, *args)
                    theirs = curl(p, f"https://localhost:{tls_port}{mount}" + ECHO_IDENTITY, *args)
                    self.assertEqual(ours[:2], (0, 200))
                    self.assertEqual(theirs[:2], (0, 200))
                    for name in names:
                        self.assertEqual(ours[2][name], theirs[2][name], name)
            # A location that httpd checks Basic on but lets anyone through
            # (as a WSDL left open): credentials sent anyway never reach the
            # extension, right or wrong.
            for password in ["s3cret pass", "guess"]:
                seen = curl(p, f"https://localhost:{tls_port}/open" + ECHO_IDENTITY, "-u", "jane:" + password)
                self.assertEqual(seen[:2], (0, 200))
                self.assertEqual(seen[2]["HTTP_AUTHORIZATION"], "<none>", password)
            # Both refuse a wrong password before the extension.
            for url in [basic_host.tls_base, f"https://localhost:{tls_port}/basic"]:
                self.assertEqual(curl(p, url + "/echo", "-u", "jane:wrong")[1], 401)
        finally:
            self.assertEqual(basic_host.stop(), 0)
            self.assertEqual(cert_host.stop(), 0)
            httpd.stop()
            shutil.rmtree(shared)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def pipelined(host, requests_bytes, count):
    """Sends the requests on one connection and reads count replies; their status codes."""
    statuses = []
    with host.connect(timeout=30) as c:
        c.send(requests_bytes)
        for _ in range(count):
            statuses.append(c.read_response().status)
    return statuses


def attempt(client, authorization):
    return (f"GET /prjTarvel/echo HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: {client}\r\n"
            f"Authorization: {authorization}\r\n\r\n").encode()


@needs(TEST_EXTENSION, "test_extension.so")
class BruteForce(PkiCase):
    def test_a_flood_of_wrong_passwords_is_cut_to_the_bound(self):
        users = os.path.join(self.folder, "costly-users")
        write_users(users, [bcrypt_line("jane", "right", cost=10)])  # ~50 ms a check
        admin = free_port()
        host = Host(TEST_EXTENSION, "--basic-auth-file", users, "--trusted-proxy", "127.0.0.1",
                    "--auth-max-failures", "10", "--auth-cooling", "120", "--no-access-log",
                    "--admin-listen", f"127.0.0.1:{admin}")
        try:
            cpu_before = cpu_seconds(host.proc.pid)
            started = time.monotonic()
            statuses, probes = [], []
            wrong = attempt("203.0.113.7", basic("jane", "guess"))
            for batch in range(100):
                statuses += pipelined(host, wrong * 100, 100)
                if batch % 10 == 0:  # another client is served all along
                    probes += pipelined(host, attempt("198.51.100.9", basic("jane", "right")), 1)
            elapsed = time.monotonic() - started
            cpu = cpu_seconds(host.proc.pid) - cpu_before
            print(f"\n10000 wrong attempts from one address: {statuses.count(401)} checked (401), "
                  f"{statuses.count(429)} refused unchecked (429); {elapsed:.2f} s, host CPU {cpu:.2f} s")
            self.assertEqual((statuses.count(401), statuses.count(429)), (10, 9990))
            self.assertEqual(statuses[:10], [401] * 10)
            self.assertEqual(probes, [200] * 10)
            # Ten bcrypt checks at cost 10 and 10 000 refusals cost well under 10 s of CPU.
            self.assertLess(cpu, 10)
            r = host.request("GET", "/prjTarvel/echo", headers={"X-Forwarded-For": "203.0.113.7",
                                                               "Authorization": basic("jane", "right")})
            self.assertEqual(r.status, 429)  # even the right password waits: it is not checked
            self.assertTrue(110 <= int(r.header("Retry-After")) <= 120, r.header("Retry-After"))
            self.assertEqual(r.body, b"429 Too Many Requests\n")
            m = scrape(admin)
            failures = {reason: m[("isapi_host_authentication_failures_total", (("reason", reason),))]
                        for reason in ["missing", "malformed", "unknown_user", "wrong_password", "cooling"]}
            self.assertEqual(failures, {"missing": 0, "malformed": 0, "unknown_user": 0, "wrong_password": 10,
                                        "cooling": 9991})
            self.assertEqual(m[("isapi_host_authentications_total", ())], 10)
            self.assertEqual(m[("isapi_host_http_requests_total", (("code", "429"), ("method", "GET")))], 9991)
        finally:
            self.assertEqual(host.stop(), 0)

    def test_memory_stays_bounded_over_many_addresses(self):
        users = os.path.join(self.folder, "users")
        write_users(users, [sha512_line("jane", "right")])
        # Few threads, all of them at work within the first 10 000 addresses: what grows after that
        # would be the limiter's.
        host = Host(TEST_EXTENSION, "--basic-auth-file", users, "--trusted-proxy", "127.0.0.1",
                    "--auth-max-failures", "2", "--no-access-log", "--workers", "2", "--io-threads", "1")
        try:
            # Cooling first: it must survive the flood.
            pipelined(host, attempt("192.0.2.1", "Basic !") * 2, 2)
            started = time.monotonic()
            rss = {}
            for block in range(100):
                batch = b"".join(attempt(f"10.{block}.{i >> 8}.{i & 255}", "Basic !") for i in range(1000))
                self.assertEqual(set(pipelined(host, batch, 1000)), {401})
                if block + 1 in (10, 100):
                    rss[block + 1] = rss_kib(host.proc.pid)
            print(f"\n100000 distinct forwarded addresses, one failure each: RSS {rss[10]} KiB after 10000, "
                  f"{rss[100]} KiB after 100000, {time.monotonic() - started:.1f} s")
            # The table is all there from the start: the last 90 000 addresses add nothing.
            self.assertLess(rss[100] - rss[10], 512)
            self.assertEqual(pipelined(host, attempt("192.0.2.1", basic("jane", "right")), 1), [429])
        finally:
            self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main()
