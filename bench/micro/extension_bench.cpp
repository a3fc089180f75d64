// The extension's per-request work without a network: decoding a query, the
// header block of a reply, and one SOAP call from control block to the last
// written byte through the application object, its pool and TWebModule1.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.h"
#include "app/wmTarvel.h"
#include "extension/isapi_application.h"
#include "web/web_request.h"
#include "web/web_response.h"

namespace {

// A control block over fixed request bytes whose callbacks count what the
// extension writes, as a host would send it.
struct Connection {
  // A view, not a copy: the request text must outlive the Connection and each block made from it.
  std::string_view body;
  std::string_view path_info;
  std::string content_length;
  std::size_t written = 0;

  // conn is the Connection address that Block stored in ConnID. Names other than the three handled
  // here return 0 and leave the buffer untouched.
  static BOOL32 GetServerVariable(HCONN conn, const char* name, void* buffer, uint32_t* size) {
    auto& self = *static_cast<Connection*>(conn);
    std::string_view value;
    if (std::strcmp(name, "SERVER_PROTOCOL") == 0) value = "HTTP/1.1";
    else if (std::strcmp(name, "CONTENT_LENGTH") == 0) value = self.content_length;
    else if (std::strcmp(name, "CONTENT_TYPE") == 0) value = "text/xml; charset=utf-8";
    else return 0;
    // The terminating NUL counts: HTTP/1.1 has 8 characters, so the buffer needs 9 bytes and 9 is
    // reported back. A smaller buffer fails before anything is copied.
    if (value.size() + 1 > *size) return 0;
    std::memcpy(buffer, value.data(), value.size());
    static_cast<char*>(buffer)[value.size()] = '\0';
    *size = static_cast<uint32_t>(value.size() + 1);
    return 1;
  }
  static BOOL32 WriteClient(HCONN conn, const void*, uint32_t* bytes, uint32_t) {
    static_cast<Connection*>(conn)->written += *bytes;
    return 1;
  }
  // Reports success with zero bytes, because Block already offers the whole body through lpbData
  // and nothing is left to fetch.
  static BOOL32 ReadClient(HCONN, void*, uint32_t* size) {
    *size = 0;
    return 1;
  }
  // Accepts every request without acting on it, so what is passed this way does not count in
  // written.
  static BOOL32 ServerSupportFunction(HCONN, uint32_t, void*, uint32_t*, uint32_t*) { return 1; }

  EXTENSION_CONTROL_BLOCK Block(const char* method) {
    EXTENSION_CONTROL_BLOCK ecb{};
    ecb.cbSize = sizeof ecb;
    ecb.ConnID = this;
    ecb.lpszMethod = method;
    ecb.lpszQueryString = "";
    // data() is handed over as a C string, so path_info must view NUL-terminated text; the string
    // literals used below are.
    ecb.lpszPathInfo = path_info.data();
    ecb.lpszPathTranslated = "";
    ecb.cbTotalBytes = static_cast<uint32_t>(body.size());
    // Equal to cbTotalBytes, which tells the extension that the full body is present from the
    // start.
    ecb.cbAvailable = static_cast<uint32_t>(body.size());
    ecb.lpbData = reinterpret_cast<const uint8_t*>(body.data());
    ecb.lpszContentType = "text/xml; charset=utf-8";
    ecb.GetServerVariable = &GetServerVariable;
    ecb.WriteClient = &WriteClient;
    ecb.ReadClient = &ReadClient;
    ecb.ServerSupportFunction = &ServerSupportFunction;
    return ecb;
  }
};

void BM_DecodeQueryFields(benchmark::State& state) {
  // Mixes plain fields with a plus sign, valid escapes such as %41, percent signs that no hex
  // digits follow, and an empty value.
  const std::string_view query = "intf=IwsTarvel&name=a+b%20c%%&x=%41%42%43&empty=&last=value";
  std::vector<std::string> entries;
  for (auto _ : state) {
    entries.clear();
    web::DecodeQueryFields(query, entries);
    benchmark::DoNotOptimize(entries.data());
  }
}
BENCHMARK(BM_DecodeQueryFields);

void BM_HeaderBlock(benchmark::State& state) {
  Connection c{.body = {}, .path_info = "/", .content_length = "0"};
  EXTENSION_CONTROL_BLOCK ecb = c.Block("GET");
  web::TWebRequest request(ecb);
  web::TWebResponse response(request);
  response.ContentType = "text/xml";
  response.SetContent(std::string(515, 'x'));
  // Request and response are built once, outside the loop, so only the header block is timed.
  for (auto _ : state) benchmark::DoNotOptimize(response.HeaderBlock());
}
BENCHMARK(BM_HeaderBlock);

void BM_SoapCallThroughTheExtension(benchmark::State& state) {
  app::register_invokables();
  extension::TISAPIApplication app;
  app.RegisterWebModuleClass([] { return std::make_unique<app::TWebModule1>(); });
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
      "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><fncRetotnaValor>"
      "<pDoubleValue>1.5</pDoubleValue></fncRetotnaValor></soap:Body></soap:Envelope>";
  // The length text comes from the same body that Block measures, so CONTENT_LENGTH and
  // cbTotalBytes agree.
  Connection c{.body = body, .path_info = "/soap/IwsTarvel", .content_length = std::to_string(body.size())};
  for (auto _ : state) {
    // HttpExtensionProc takes a mutable block, so each iteration starts from a fresh one.
    EXTENSION_CONTROL_BLOCK ecb = c.Block("POST");
    if (app.HttpExtensionProc(&ecb) != HSE_STATUS_SUCCESS) state.SkipWithError("request not handled");
  }
  // written adds up over the whole run; 1000 iterations that wrote 600000 bytes would give 600 per
  // reply.
  state.counters["reply_bytes"] = static_cast<double>(c.written) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SoapCallThroughTheExtension);

}  // namespace

BENCHMARK_MAIN();
