// node-soap against prjTarvel.so served by isapi-host and by httpd with
// mod_isapi_host: it loads the WSDL from the running host and calls the
// service as a Node application would.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert');
const soap = require('soap');
const { startHost, availableHosts } = require('./host');

const skip = !process.env.PRJTARVEL && 'prjTarvel.so is not built';

for (const kind of availableHosts()) {
  describe(`node-soap through ${kind}`, () => {
    let host;
    let client;

    before(async () => {
      if (skip) return;
      host = await startHost(process.env.PRJTARVEL, '/prjTarvel', kind);
      client = await soap.createClientAsync(host.base + '/wsdl/IwsTarvel');
    });

    after(async () => {
      if (host) assert.strictEqual(await host.stop(), 0);
    });

    test('the WSDL describes the port and its operations', { skip }, () => {
      const d = client.describe();
      const ops = d.IwsTarvelservice.IwsTarvelPort;
      assert.deepStrictEqual(Object.keys(ops).sort(), ['fncRetornaValor', 'fncRetotnaValor']);
      assert.deepStrictEqual(ops.fncRetotnaValor.input, { pDoubleValue: 'xs:double' });
      // Of the two operations named fncRetornaValor (int, then string) node-soap
      // keeps one, the last declared.
      assert.deepStrictEqual(ops.fncRetornaValor.input, { pStringValue: 'xs:string' });
    });

    test('fncRetotnaValor returns the double, rounded to 15 digits', { skip }, async () => {
      for (const [sent, answer] of [[1.5, 1.5], ['0.1234567890123456789', 0.123456789012346], [-2.5e-10, -2.5e-10]]) {
        const [result, raw] = await client.fncRetotnaValorAsync({ pDoubleValue: sent });
        // node-soap keeps the xsi:type attribute beside the value; the value is a
        // number for 1.5 but the text itself for 0.123456789012346.
        assert.deepStrictEqual(result.return.attributes, { 'xsi:type': 'xsd:double' });
        assert.strictEqual(Number(result.return.$value), answer);
        assert.match(raw, /<return xsi:type="xsd:double">[^<]+<\/return>/);
      }
      const [, , , sentXml] = await client.fncRetotnaValorAsync({ pDoubleValue: '0.1234567890123456789' });
      assert.match(sentXml, /<pDoubleValue[^>]*>0\.1234567890123456789<\/pDoubleValue>/);
    });

    test('fncRetornaValor surfaces the service fault with its faultstring', { skip }, async () => {
      await assert.rejects(client.fncRetornaValorAsync({ pStringValue: 'abc' }), (err) => {
        const fault = err.root.Envelope.Body.Fault;
        assert.strictEqual(fault.faultstring, "No method named 'fncRetornaValor' is supported by interface 'IwsTarvel'");
        assert.strictEqual(fault.faultcode, 'SOAP-ENV:Server');
        assert.strictEqual(err.message,
          "SOAP-ENV:Server: No method named 'fncRetornaValor' is supported by interface 'IwsTarvel'");
        return true;
      });
    });
  });
}
