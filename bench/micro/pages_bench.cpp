// The publisher's answers as a request sees them, without the HTTP side: the
// service information page (the default action, GET /), with one port type
// selected, the listing at /wsdl, and the WSDL document at /wsdl/IwsTarvel,
// which also looks for the port configuration file beside the library.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "app/startup.h"
#include "publishing/WSDLHTMLPublish.h"
#include "publishing/publisher_answers.h"

namespace {

// The request items the publisher reads, as isapi-host fills them for
// http://127.0.0.1:8080/prjTarvel + path.
class BenchRequest final : public publishing::PublisherRequest {
 public:
  BenchRequest(std::string_view path, std::string_view intf = {}) : path_(path), intf_(intf) {}
  std::string_view PathInfo() override { return path_; }
  std::string Host() override { return "127.0.0.1:8080"; }
  long long ServerPort() override { return 8080; }
  bool OverTls() override { return false; }
  std::string ScriptName() override { return "/prjTarvel"; }
  std::string QueryField(std::string_view name) override {
    return name == "intf" ? std::string(intf_) : std::string();
  }

 private:
  std::string_view path_;
  std::string_view intf_;
};

// A publisher whose library lies in a folder without a port configuration
// file, as a fresh installation has it.
publishing::TWSDLHTMLPublish& Publisher() {
  static publishing::TWSDLHTMLPublish publisher = [] {
    app::register_invokables();
    publishing::TWSDLHTMLPublish p;
    auto dir = std::filesystem::temp_directory_path() / "tarvel-pages-bench";
    std::filesystem::create_directories(dir);
    p.SetModulePath((dir / "prjTarvel.so").string());
    return p;
  }();
  return publisher;
}

// Runs one answer per iteration; fails the benchmark when the answer is not
// the page it should be, so a broken page never shows as a fast one.
template <class Answer>
void Run(benchmark::State& state, Answer answer, std::string_view must_contain) {
  publishing::PublisherAnswer a;
  for (auto _ : state) {
    a = answer();
    benchmark::DoNotOptimize(a.content.data());
  }
  if (a.status != 200 || a.content.find(must_contain) == std::string::npos) {
    state.SkipWithError("unexpected answer");
    return;
  }
  state.counters["bytes"] = static_cast<double>(a.content.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * a.content.size()));
}

void BM_ServiceInfoPage(benchmark::State& state) {
  auto& publisher = Publisher();
  Run(state, [&] {
    BenchRequest request("/");
    return publishing::answer_service_info(publisher, request);
  }, "IwsTarvel");
}
BENCHMARK(BM_ServiceInfoPage);

void BM_ServiceInfoPage_IwsTarvelSelected(benchmark::State& state) {
  auto& publisher = Publisher();
  Run(state, [&] {
    BenchRequest request("/", "IwsTarvel");
    return publishing::answer_service_info(publisher, request);
  }, "fncRetotnaValor");
}
BENCHMARK(BM_ServiceInfoPage_IwsTarvelSelected);

void BM_WsdlListing(benchmark::State& state) {
  auto& publisher = Publisher();
  Run(state, [&] {
    BenchRequest request("/wsdl");
    return publishing::answer_wsdl_path(publisher, request);
  }, "IwsTarvel");
}
BENCHMARK(BM_WsdlListing);

void BM_WsdlAnswer_IwsTarvel(benchmark::State& state) {
  auto& publisher = Publisher();
  Run(state, [&] {
    BenchRequest request("/wsdl/IwsTarvel");
    return publishing::answer_wsdl_path(publisher, request);
  }, "fncRetotnaValor");
}
BENCHMARK(BM_WsdlAnswer_IwsTarvel);

}  // namespace

BENCHMARK_MAIN();
