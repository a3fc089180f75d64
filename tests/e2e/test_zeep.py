"""Python zeep, a real SOAP toolkit, against prjTarvel.so served by isapi-host
and by httpd with mod_isapi_host.

The WSDL names two operations fncRetornaValor (int and string). zeep keeps
one operation per name: the one declared last (the string variant) is what
client.service.fncRetornaValor calls. The service answers that name with its
fault, which zeep raises as zeep.exceptions.Fault carrying the faultstring.
"""
import decimal
import unittest

from host_harness import PRJTARVEL, Host, needs
from httpd_harness import ApacheHost, httpd_available

try:
    import zeep
    import zeep.exceptions
    import zeep.plugins
    from lxml import etree
except ImportError:  # pragma: no cover - reported as a skip
    zeep = None


@needs(PRJTARVEL, "prjTarvel.so")
@unittest.skipIf(zeep is None, "python3-zeep is not installed")
class Zeep(unittest.TestCase):
    @classmethod
    def start_host(cls):
        return Host(PRJTARVEL)

    @classmethod
    def setUpClass(cls):
        cls.host = cls.start_host()
        cls.history = zeep.plugins.HistoryPlugin()
        transport = zeep.Transport(timeout=20, operation_timeout=20)
        cls.client = zeep.Client(cls.host.base + "/wsdl/IwsTarvel", transport=transport, plugins=[cls.history])

    @classmethod
    def tearDownClass(cls):
        assert cls.host.stop() == 0

    def sent_value(self):
        envelope = self.history.last_sent["envelope"]
        return envelope.find(".//pDoubleValue").text

    def test_reads_the_wsdl(self):
        service = self.client.wsdl.services["IwsTarvelservice"]
        port = service.ports["IwsTarvelPort"]
        self.assertEqual(port.binding_options["address"], self.host.base + "/soap/IwsTarvel")
        operations = port.binding._operations
        self.assertIn("fncRetotnaValor", operations)
        self.assertEqual(operations["fncRetotnaValor"].soapaction, "urn:wsTarvelIntf-IwsTarvel#fncRetotnaValor")
        # Of the two operations named fncRetornaValor zeep keeps one, the last declared (string).
        op = operations["fncRetornaValor"]
        self.assertEqual([name for name, _ in op.input.body.type.elements], ["pStringValue"])

    def test_fncRetotnaValor(self):
        for sent, wire, answer in [(1.5, "1.5", 1.5),
                                   (decimal.Decimal("0.1234567890123456789"), "0.1234567890123456789",
                                    0.123456789012346),
                                   ("-2.5E-10", "-2.5E-10", -2.5e-10)]:
            with self.subTest(sent=sent):
                self.assertEqual(self.client.service.fncRetotnaValor(sent), answer)
                self.assertEqual(self.sent_value(), wire)
        received = etree.tostring(self.history.last_received["envelope"]).decode()
        self.assertIn('xsi:type="xsd:double"', received)

    def test_fncRetornaValor_fault(self):
        with self.assertRaises(zeep.exceptions.Fault) as caught:
            self.client.service.fncRetornaValor("abc")
        self.assertEqual(caught.exception.message,
                         "No method named 'fncRetornaValor' is supported by interface 'IwsTarvel'")
        self.assertEqual(caught.exception.code, "SOAP-ENV:Server")


@unittest.skipUnless(httpd_available(), "mod_isapi_host or Debian's apache2 is missing (or not root)")
class ZeepThroughHttpd(Zeep):
    @classmethod
    def start_host(cls):
        return ApacheHost({"/prjTarvel": PRJTARVEL})


if __name__ == "__main__":
    unittest.main()
