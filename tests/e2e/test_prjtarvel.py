"""prjTarvel.so served by isapi-host and by httpd with mod_isapi_host: every
route, exact SOAP bytes, bodies read through ReadClient, the pool limit over
HTTP (held bodies reach it through httpd, not through isapi-host, which reads
bodies before the call), keep-alive, broken clients. One suite, run against each host."""
import re
import select
import socket
import time
import unittest

from host_harness import PRJTARVEL, Host, needs
from httpd_harness import ApacheHost, httpd_available

ENV_NS = "http://schemas.xmlsoap.org/soap/envelope/"
ENVELOPE_OPEN = ('<?xml version="1.0"?>'
                 '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"'
                 ' xmlns:xsd="http://www.w3.org/2001/XMLSchema"'
                 ' xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"'
                 ' xmlns:SOAP-ENC="http://schemas.xmlsoap.org/soap/encoding/">')


def double_request(text, padding=0):
    return ('<?xml version="1.0" encoding="utf-8"?>'
            f'<soap:Envelope xmlns:soap="{ENV_NS}">' + " " * padding +
            f'<soap:Body><fncRetotnaValor><pDoubleValue>{text}</pDoubleValue></fncRetotnaValor>'
            '</soap:Body></soap:Envelope>').encode()


def double_response(text):
    return (ENVELOPE_OPEN +
            '<SOAP-ENV:Body SOAP-ENV:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">'
            '<NS1:fncRetotnaValorResponse xmlns:NS1="urn:wsTarvelIntf-IwsTarvel">'
            f'<return xsi:type="xsd:double">{text}</return>'
            '</NS1:fncRetotnaValorResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>').encode()


def dispatcher_fault(message):
    return ("<?xml version=\"1.0\" encoding='UTF-8'?> "
            f'<SOAP-ENV:Envelope xmlns:SOAP-ENV="{ENV_NS}" >'
            "<SOAP-ENV:Body> <SOAP-ENV:Fault> <faultcode>SOAP-ENV:Server</faultcode><faultstring>" + message +
            "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>").encode()


POOL_MESSAGE = "Maximum number of concurrent connections exceeded.  Please try again later"
LAST_RESORT = ("<html><title>Internal Server Error 500</title>\r\n<h1>Internal Server Error 500</h1><hr>\r\n"
               "Exception: EWebBrokerException<br>\r\nMessage: " + POOL_MESSAGE + "<br></html>\r\n").encode()
DATE = rb"Date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n"


def exact_reply(status, content_type, body, connection=b""):
    """The whole reply of isapi-host as a pattern: the extension's header block, then its Date (and Connection)."""
    head = b"HTTP/1.1 " + status + b"\r\nContent-Type: " + content_type + b"\r\nContent-Length: " + \
        str(len(body)).encode() + b"\r\n"
    return re.compile(re.escape(head) + DATE + re.escape(connection + b"\r\n" + body), re.S)


# httpd writes its own header lines in its own order; of the reply it may add
# only these to what the extension gave.
HTTPD_OWN_HEADERS = {"date", "server", "connection", "keep-alive"}


@needs(PRJTARVEL, "prjTarvel.so")
class PrjTarvel(unittest.TestCase):
    @classmethod
    def start_host(cls):
        return Host(PRJTARVEL)

    @classmethod
    def setUpClass(cls):
        cls.host = cls.start_host()

    @classmethod
    def tearDownClass(cls):
        assert cls.host.stop() == 0, cls.host.stderr_lines

    def assertExactReply(self, r, status, content_type, body, connection=b"", note=""):
        """The status line, the extension's headers and the body, byte for byte."""
        if getattr(self.host, "kind", "") != "httpd":
            self.assertRegex(r.raw, exact_reply(status, content_type, body, connection), note)
            return
        self.assertEqual(r.status_line, b"HTTP/1.1 " + status, note)
        self.assertEqual((r.header("Content-Type"), r.header("Content-Length"), r.body),
                         (content_type.decode(), str(len(body)), body), note)
        self.assertEqual(r.header("Connection"), connection.decode().partition(": ")[2].strip() or None, note)
        self.assertIsNotNone(r.header("Date"))
        # The extension's lines, in its order: nothing else but httpd's own.
        self.assertEqual([n for n in r.header_names() if n.lower() not in HTTPD_OWN_HEADERS],
                         ["Content-Type", "Content-Length"], note)

    def soap(self, body, path="/prjTarvel/soap/IwsTarvel", headers=None, conn=None):
        hdrs = {"Content-Type": "text/xml; charset=utf-8"}
        hdrs.update(headers or {})
        if conn is not None:
            conn.send_request("POST", path, body, hdrs)
            return conn.read_response()
        return self.host.request("POST", path, body, hdrs)

    def test_every_route(self):
        info = self.host.request("GET", "/prjTarvel/")
        self.assertEqual((info.status, info.header("Content-Type")), (200, "text/html"))
        self.assertTrue(info.body.startswith(
            b'<html><head><META name="serviceInspection" content="inspection.wsil"><title>prjTarvel</title>'))
        base = f"http://localhost:{self.host.port}/prjTarvel".encode()
        self.assertIn(b'href="' + base + b'?intf=IwsTarvel"', info.body)
        self.assertIn(b'href="' + base + b'/wsdl/IwsTarvel"', info.body)
        # Everything that is neither a SOAP POST nor under /wsdl gets the same page.
        for method, path in [("GET", "/prjTarvel"), ("POST", "/prjTarvel/"), ("GET", "/prjTarvel/soap/IwsTarvel"),
                             ("GET", "/prjTarvel/anything"), ("PUT", "/prjTarvel/x")]:
            with self.subTest(method=method, path=path):
                r = self.host.request(method, path)
                self.assertEqual((r.status, r.body), (200, info.body))
        head = self.host.request("HEAD", "/prjTarvel/")
        self.assertEqual((head.status, head.body, head.header("Content-Length")),
                         (200, b"", str(len(info.body))))

        types = self.host.request("GET", "/prjTarvel/?types=1")
        self.assertIn(b"<h3>Registered Types</h3>", types.body)
        self.assertNotIn(b"<h3>Registered Types</h3>", info.body)
        detail = self.host.request("GET", "/prjTarvel/?intf=IwsTarvel")
        self.assertIn(b"urn:wsTarvelIntf-IwsTarvel", detail.body)
        self.assertIn(b"fncRetotnaValor", detail.body)

        wsil = self.host.request("GET", "/prjTarvel/inspection.wsil")
        self.assertEqual(wsil.header("Content-Type"), "text/xml")
        self.assertIn(b"/prjTarvel/wsdl/IwsTarvel", wsil.body)
        # The inspection text ends with one CR LF, the WSDL answer with the
        # document's last line break and one more.
        self.assertTrue(wsil.body.endswith(b"</inspection>\r\n") and not wsil.body.endswith(b"\r\n\r\n"))

        listing = self.host.request("GET", "/prjTarvel/wsdl")
        self.assertEqual((listing.status, listing.header("Content-Type")), (200, "text/html"))
        self.assertIn(b'<a href="' + base + b'/wsdl/IwsTarvel">IwsTarvel</a>', listing.body)
        self.assertEqual(self.host.request("GET", "/prjTarvel/wsdl/").body, listing.body)

        wsdl = self.host.request("GET", "/prjTarvel/wsdl/IwsTarvel")
        self.assertEqual((wsdl.status, wsdl.header("Content-Type")), (200, "text/xml"))
        self.assertTrue(wsdl.body.startswith(b'<?xml version="1.0" encoding="utf-8"?>\r\n'))
        self.assertTrue(wsdl.body.endswith(b"\r\n</definitions>\r\n\r\n"))
        self.assertIn(b'<soap:address location="' + base + b'/soap/IwsTarvel"/>', wsdl.body)

        missing = self.host.request("GET", "/prjTarvel/wsdl/Nope")
        self.assertEqual(missing.body, b"<html><head></head><body><h1>Error Encountered</h1>"
                                       b"<P>Interface Nope not found</P></body></html>\r\n")
        admin = self.host.request("GET", "/prjTarvel/wsdl/admin")
        self.assertEqual(admin.status_line, b"HTTP/1.1 403 Forbidden")
        other = self.host.request("GET", "/prjTarvel/wsdlx")
        self.assertEqual((other.status, other.body, other.header("Content-Type")), (200, b"", None))

    def test_soap_call_exact_bytes(self):
        for text, answer in [("1.5", "1.5"), ("0.1234567890123456789", "0.123456789012346")]:
            with self.subTest(text):
                r = self.soap(double_request(text))
                self.assertExactReply(r, b"200 OK", b"text/xml", double_response(answer), b"Connection: close\r\n")
        # The operation fault of fncRetornaValor, status 200.
        r = self.soap(b'<?xml version="1.0"?><soap:Envelope xmlns:soap="' + ENV_NS.encode() + b'"><soap:Body>'
                      b'<fncRetornaValor><pIntegerValue>5</pIntegerValue></fncRetornaValor></soap:Body></soap:Envelope>')
        fault = (ENVELOPE_OPEN + "<SOAP-ENV:Body><SOAP-ENV:Fault><faultactor/><faultcode>SOAP-ENV:Server</faultcode>"
                 "<faultstring>No method named 'fncRetornaValor' is supported by interface 'IwsTarvel'</faultstring>"
                 "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>").encode()
        self.assertExactReply(r, b"200 OK", b"text/xml", fault, b"Connection: close\r\n")
        # The publisher's own port type through the same endpoint.
        r = self.soap(b'<?xml version="1.0"?><soap:Envelope xmlns:soap="' + ENV_NS.encode() + b'"><soap:Body>'
                      b'<GetPortTypeList/></soap:Body></soap:Envelope>', path="/prjTarvel/soap/IWSDLPublish")
        self.assertEqual(r.status, 200)
        self.assertIn(b'<return xsi:type="SOAP-ENC:Array" SOAP-ENC:arrayType="xsd:string[3]"><item>InquireSoap</item>'
                      b'<item>IWSDLPublish</item><item>IwsTarvel</item></return>', r.body)
        # The dispatcher's own fault, status 500.
        r = self.soap(double_request("1"), path="/prjTarvel/soap")
        self.assertExactReply(r, b"500 Internal Server Error", b"text/xml",
                              dispatcher_fault("No interface  registered for URL '/soap'"), b"Connection: close\r\n")

    def test_soapaction_header_in_any_case(self):
        # Only the SOAPAction header can pick the port type on the path /soap.
        for name in ("SOAPAction", "soapaction", "SOAPACTION", "SoapAction"):
            with self.subTest(name):
                r = self.soap(double_request("2.5"), path="/prjTarvel/soap",
                              headers={name: '"urn:wsTarvelIntf-IwsTarvel#fncRetotnaValor"'})
                self.assertEqual((r.status, r.body), (200, double_response("2.5")))

    def test_body_of_200000_bytes(self):
        body = double_request("1.5", padding=200000 - len(double_request("1.5")))
        self.assertEqual(len(body), 200000)
        r = self.soap(body)
        self.assertEqual((r.status, r.body), (200, double_response("1.5")))
        # The same body in chunks.
        with self.host.connect() as c:
            c.send(b"POST /prjTarvel/soap/IwsTarvel HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
            for i in range(0, len(body), 30000):
                piece = body[i:i + 30000]
                c.send(b"%x\r\n" % len(piece) + piece + b"\r\n")
            c.send(b"0\r\n\r\n")
            self.assertEqual(c.read_response().body, double_response("1.5"))

    def test_content_length_larger_than_body(self):
        body = double_request("1.5")
        with self.host.connect() as c:
            c.send(b"POST /prjTarvel/soap/IwsTarvel HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                   str(len(body) + 50).encode() + b"\r\n\r\n" + body)
            c.sock.shutdown(socket.SHUT_WR)  # the client stops
            r = c.read_response()
            self.assertExactReply(r, b"500 Internal Server Error", b"text/xml", dispatcher_fault("Stream read error"),
                                  b"Connection: close\r\n")

    def test_held_bodies_hold_no_module_set(self):
        # 40 clients, more than the pool's 32 module sets, each holding a body
        # larger than the part delivered with the call with its last bytes
        # missing: the host reads bodies before it calls the extension, so
        # they hold no set, and a probe is answered meanwhile; each is
        # answered once its body is complete.
        body = double_request("3.25", padding=49200)
        held = []
        try:
            for _ in range(40):
                c = self.host.connect(timeout=20)
                c.send(b"POST /prjTarvel/soap/IwsTarvel HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                       str(len(body)).encode() + b"\r\n\r\n" + body[:-10])
                held.append(c)
            for _ in range(5):
                r = self.host.request("GET", "/prjTarvel/")
                self.assertEqual(r.status, 200, self.host.host_said())
                self.assertNotIn(POOL_MESSAGE.encode(), r.body)
            for c in held:
                self.assertFalse(select.select([c.sock], [], [], 0)[0])  # not answered before its body is there
                c.send(body[-10:])
            for c in held:
                self.assertEqual(c.read_response().body, double_response("3.25"))
        finally:
            for c in held:
                c.close()
        self.assertEqual(self.soap(body).body, double_response("3.25"))

    def test_keep_alive_reuse(self):
        with self.host.connect() as c:
            for text in ("1", "2", "3"):
                r = self.soap(double_request(text), conn=c)
                self.assertEqual(r.body, double_response(text))
                self.assertIsNone(r.header("Connection"))
            c.send_request("GET", "/prjTarvel/wsdl/IwsTarvel")
            self.assertEqual(c.read_response().status, 200)
        # A host may log a request after its reply has gone: wait for the line
        # itself, not for a count that a late line of the last request fills.
        before = len(self.host.access_log())
        self.host.request("GET", "/prjTarvel/wsdl")
        deadline = time.time() + 5
        while True:
            logged = any('"GET /prjTarvel/wsdl HTTP/1.1" 200 ' in line for line in self.host.access_log()[before:])
            if logged or time.time() > deadline:
                break
            time.sleep(0.05)
        self.assertTrue(logged)

    def test_client_disconnects_mid_body(self):
        body = double_request("4.5", padding=100000)
        for cut in (0, 10, 5000, 60000, len(body) - 1):
            with self.host.connect() as c:
                c.send(b"POST /prjTarvel/soap/IwsTarvel HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                       str(len(body)).encode() + b"\r\n\r\n" + body[:cut])
                time.sleep(0.02)
        time.sleep(0.3)
        self.assertEqual(self.soap(body).body, double_response("4.5"))
        self.assertIsNone(self.host.proc.poll())


class HeldBodiesReachThePool:
    """httpd's module calls the extension with the part of the body delivered
    with the call and lets ReadClient wait for the rest, so there held bodies
    hold module sets and the 33rd call gets the pool's page."""

    def test_pool_limit_over_http(self):
        # Larger than the part delivered with the call: the extension is called
        # before the body is complete and reads the rest itself.
        body = double_request("3.25", padding=49200)
        refusal = (b"500 " + POOL_MESSAGE.encode(), b"text/html", LAST_RESORT, b"Connection: close\r\n")

        def hold():
            c = self.host.connect(timeout=20)
            c.send(b"POST /prjTarvel/soap/IwsTarvel HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                   str(len(body)).encode() + b"\r\n\r\n" + body[:-10])
            return c

        held = []
        try:
            held = [hold() for _ in range(32)]
            # Once all 32 are inside the extension, reading their bodies, the 33rd is refused.
            deadline = time.time() + 15
            tries = 0
            while True:
                tries += 1
                r = self.host.request("GET", "/prjTarvel/")
                if r.status == 500 or time.time() > deadline:
                    break
                # A probe that came in before the last held request took a set
                # makes that one the 33rd: it is answered at once. Hold another.
                for i, c in enumerate(held):
                    if select.select([c.sock], [], [], 0)[0]:
                        early = c.read_response()
                        self.assertEqual((early.status_line, early.body), (b"HTTP/1.1 " + refusal[0], LAST_RESORT))
                        c.close()
                        held[i] = hold()
                time.sleep(0.05)
            self.assertExactReply(r, *refusal, f"after {tries} tries; host said: {self.host.host_said()}")
            for c in held:
                c.send(body[-10:])
            for c in held:
                self.assertEqual(c.read_response().body, double_response("3.25"))
        finally:
            for c in held:
                c.close()
        self.assertEqual(self.soap(body).body, double_response("3.25"))
        self.assertEqual(self.host.request("GET", "/prjTarvel/").status, 200)


@unittest.skipUnless(httpd_available(), "mod_isapi_host or Debian's apache2 is missing (or not root)")
class PrjTarvelInHttpd(HeldBodiesReachThePool, PrjTarvel):
    """The same suite through httpd (mpm_event, one child with 64 threads)."""

    @classmethod
    def start_host(cls):
        return ApacheHost({"/prjTarvel": PRJTARVEL}, mpm="event", threads=64)

    @unittest.skip("httpd's module calls the extension before the body is complete")
    def test_held_bodies_hold_no_module_set(self):
        pass


@unittest.skipUnless(httpd_available(), "mod_isapi_host or Debian's apache2 is missing (or not root)")
class PrjTarvelInHttpdWorker(HeldBodiesReachThePool, PrjTarvel):
    """The same suite under mpm_worker (one child with 64 threads)."""

    @classmethod
    def start_host(cls):
        return ApacheHost({"/prjTarvel": PRJTARVEL}, mpm="worker", threads=64)

    @unittest.skip("httpd's module calls the extension before the body is complete")
    def test_held_bodies_hold_no_module_set(self):
        pass


@unittest.skipUnless(httpd_available(), "mod_isapi_host or Debian's apache2 is missing (or not root)")
class PrjTarvelInHttpdPrefork(PrjTarvel):
    """The same suite under mpm_prefork: one request at a time per process."""

    @classmethod
    def start_host(cls):
        return ApacheHost({"/prjTarvel": PRJTARVEL}, mpm="prefork")

    @unittest.skip("httpd's module calls the extension before the body is complete")
    def test_held_bodies_hold_no_module_set(self):
        pass


if __name__ == "__main__":
    unittest.main()
