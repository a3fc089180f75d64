// The SOAP core's per-request work: one fncRetotnaValor call from request
// envelope to reply envelope, its parts, and the WSDL document of IwsTarvel.
#include <benchmark/benchmark.h>

#include <string>

#include "app/startup.h"
#include "publishing/wsdl_document.h"
#include "service/soap_converter.h"
#include "service/soap_invocation.h"
#include "service/xsd_numbers.h"

namespace {

// The text 1.5 occurs only once, as the parameter value. BM_FaultEnvelope relies on this when it
// searches for it, so a change to the envelope must keep it unique.
const std::string kRequest =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "soap:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
    "<soap:Body><tns:fncRetotnaValor xmlns:tns=\"urn:wsTarvelIntf-IwsTarvel\">"
    "<pDoubleValue xsi:type=\"xsd:double\">1.5</pDoubleValue>"
    "</tns:fncRetotnaValor></soap:Body></soap:Envelope>";

// Registration comes first so that the lookup can find the entry; repeated calls do not register
// again. The benchmarks call this before their loops, which keeps the lookup out of the timing.
const service::InvRegIntfEntry& Tarvel() {
  app::register_invokables();
  return *service::InvRegistry().FindByName("IwsTarvel");
}

void BM_RoundTrip_fncRetotnaValor(benchmark::State& state) {
  const auto& entry = Tarvel();
  service::TOPToSoapDomConvert converter;
  std::string reply;
  for (auto _ : state) {
    reply.clear();
    service::invoke_soap_request(converter, entry, kRequest, reply);
    benchmark::DoNotOptimize(reply.data());
  }
  // Looks at the last reply only, after the loop, so the search costs no measured time. An echo
  // that does not come back as 1.5 marks the run as failed.
  if (reply.find(">1.5</return>") == std::string::npos) state.SkipWithError("unexpected reply");
}
BENCHMARK(BM_RoundTrip_fncRetotnaValor);

void BM_ReadRequest(benchmark::State& state) {
  const auto& entry = Tarvel();
  service::TOPToSoapDomConvert converter;
  for (auto _ : state) {
    auto request = converter.ReadRequest(entry, kRequest);
    benchmark::DoNotOptimize(request.params.data());
  }
}
BENCHMARK(BM_ReadRequest);

void BM_WriteResponse(benchmark::State& state) {
  const auto& entry = Tarvel();
  service::TOPToSoapDomConvert converter;
  // Index 2 is the double operation in the table of IwsTarvelInfo and fits the double in result;
  // reordering that table would pair the value with another operation.
  const auto& op = entry.Info->operations[2];
  const service::TValue result = 1.5;
  std::string reply;
  for (auto _ : state) {
    reply.clear();
    converter.WriteResponse(entry, op, result, reply);
    benchmark::DoNotOptimize(reply.data());
  }
}
BENCHMARK(BM_WriteResponse);

void BM_FaultEnvelope(benchmark::State& state) {
  const auto& entry = Tarvel();
  service::TOPToSoapDomConvert converter;
  // Joins the text before 1.5, the form 1,5 and the text from three characters further on, the
  // length of what is replaced. A decimal comma is not valid in an xsd:double, so the parameter
  // cannot be read as a number.
  const std::string bad = kRequest.substr(0, kRequest.find("1.5")) + "1,5" + kRequest.substr(kRequest.find("1.5") + 3);
  std::string reply;
  for (auto _ : state) {
    reply.clear();
    service::invoke_soap_request(converter, entry, bad, reply);
    benchmark::DoNotOptimize(reply.data());
  }
}
BENCHMARK(BM_FaultEnvelope);

void BM_FormatDouble(benchmark::State& state) {
  // The literal has 19 significant digits, more than a double can hold, so it is rounded to the
  // nearest double before the loop starts.
  double v = 0.1234567890123456789;
  std::string out;
  for (auto _ : state) {
    out.clear();
    service::append_double(out, v);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FormatDouble);

void BM_WSDL_IwsTarvel(benchmark::State& state) {
  const auto& entry = Tarvel();
  const publishing::WsdlPort port{"IwsTarvelPort", "http://localhost:8080/prjTarvel/soap/IwsTarvel"};
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The braces pass the local port as a list of one element, by address and count.
    std::string doc = publishing::GenerateWSDL(entry, "http://tempuri.org/", {&port, 1});
    bytes = doc.size();
    benchmark::DoNotOptimize(doc.data());
  }
  // Holds the size of the last document; the inputs stay the same in each iteration.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WSDL_IwsTarvel);

}  // namespace

BENCHMARK_MAIN();
