// A gSOAP client of fncRetotnaValor that authenticates with HTTP Basic:
//   gsoap-basic-client URL USER PASSWORD VALUE
// Prints "result VALUE", or "error HTTP-STATUS SOAP-ERROR", and exits 0 or 1.
// Built at test time from bench/gsoap/IwsTarvel.h, like the benchmark's
// gSOAP server.
#include <cstdio>
#include <cstdlib>

#include "soapH.h"
#include "IwsTarvel.nsmap"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URL USER PASSWORD VALUE\n", argv[0]);
    return 2;
  }
  struct soap* soap = soap_new();
  soap->connect_timeout = 10;
  soap->recv_timeout = 10;
  soap->send_timeout = 10;
  soap->userid = argv[2];
  soap->passwd = argv[3];
  double result = 0;
  const int rc = soap_call_ns__fncRetotnaValor(soap, argv[1], "urn:wsTarvelIntf-IwsTarvel#fncRetotnaValor",
                                               std::strtod(argv[4], nullptr), result);
  if (rc == SOAP_OK) {
    std::printf("result %.17g\n", result);
  } else {
    std::printf("error %d %d\n", soap->status, soap->error);
  }
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
  return rc == SOAP_OK ? 0 : 1;
}
