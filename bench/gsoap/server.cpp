// A standalone gSOAP server for the echo: one thread per connection, the
// connection kept alive for as long as the client wants.
//   gsoap-echo PORT
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "soapH.h"
#include "IwsTarvel.nsmap"

int ns__fncRetotnaValor(struct soap*, double pDoubleValue, double& result) {
  result = pDoubleValue;
  return SOAP_OK;
}

namespace {

// soap_serve keeps one context for all requests of a kept-alive connection;
// without this the data of every request stays until the connection ends.
int end_of_request(struct soap* soap) {
  soap_destroy(soap);
  soap_end(soap);
  return SOAP_OK;
}

void* serve(void* arg) {
  auto* soap = static_cast<struct soap*>(arg);
  pthread_detach(pthread_self());
  soap_serve(soap);  // loops while the client keeps the connection alive
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gsoap-echo PORT\n");
    return 2;
  }
  struct soap* soap = soap_new1(SOAP_IO_KEEPALIVE);
  soap->bind_flags = SO_REUSEADDR;
  soap->max_keep_alive = 0;  // 0: no limit on requests per connection
  soap->fserveloop = end_of_request;
  if (!soap_valid_socket(soap_bind(soap, "127.0.0.1", std::atoi(argv[1]), 128))) {
    soap_print_fault(soap, stderr);
    return 1;
  }
  std::fprintf(stderr, "gsoap-echo: listening on 127.0.0.1:%s\n", argv[1]);
  for (;;) {
    if (!soap_valid_socket(soap_accept(soap))) {
      soap_print_fault(soap, stderr);
      continue;
    }
    struct soap* copy = soap_copy(soap);
    if (!copy) {
      soap_force_closesock(soap);
      continue;
    }
    pthread_t tid;
    if (pthread_create(&tid, nullptr, serve, copy) != 0) {
      soap_force_closesock(copy);
      soap_free(copy);
    }
  }
}
