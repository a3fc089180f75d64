// 32 requests held inside the extension at once: the 33rd is refused, and
// afterwards idle sets serve without creating web modules.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "app/wmTarvel.h"
#include "extension/isapi_application.h"
#include "tests/support/fake_server.h"
#include "tests/support/soap_envelopes.h"

namespace {

using support::FakeRequest;
using support::FakeServer;

// One application goes through three stages: 32 threads fill the pool and stop at a shared read
// gate, the main thread checks the refusal while nothing can move, then the gate opens and a later
// request reuses what was left behind.
TEST(ModulePool, The33rdConcurrentRequestIsRefusedAndIdleSetsAreReused) {
  app::register_invokables();
  extension::TISAPIApplication app;
  std::atomic<int> creations{0};
  // The count is atomic because the factory may be called from several request threads.
  app.RegisterWebModuleClass([&] {
    creations.fetch_add(1);
    return std::make_unique<app::TWebModule1>();
  });

  const std::string envelope = test_support::double_request("3.25");
  auto gate = std::make_shared<support::ReadGate>();
  std::vector<std::unique_ptr<FakeServer>> servers;
  for (int i = 0; i < 32; ++i) {
    FakeRequest r{.method = "POST", .path_info = "/soap/IwsTarvel"};
    r.body = envelope;
    // With 10 bytes delivered, a request has to read for the rest of its envelope and blocks there
    // while holding its place. Given the whole body, early requests could finish before the last
    // ones start, and 32 would never be active together.
    r.delivered = 10;  // the rest waits behind the gate
    r.gate = gate;
    servers.push_back(std::make_unique<FakeServer>(r));
  }
  // Sized up front so that each thread writes its own element without a lock; the values are read
  // only after the joins.
  std::vector<std::uint32_t> results(32, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i)
    threads.emplace_back([&, i] { results[i] = app.HttpExtensionProc(&servers[i]->ecb()); });
  // EXPECT and not ASSERT: returning here would destroy threads that are still joinable, which
  // ends the whole process.
  const bool all_inside = gate->WaitForWaiting(32);
  EXPECT_TRUE(all_inside);
  if (all_inside) {
    EXPECT_EQ(app.ActiveCount(), 32u);
    // Called on the main thread with the gate still closed, so the refusal has to come back at
    // once; waiting for a free place would hang the test here.
    FakeServer refused(FakeRequest{.path_info = "/"});
    EXPECT_EQ(app.HttpExtensionProc(&refused.ecb()), static_cast<std::uint32_t>(HSE_STATUS_ERROR));
    const std::string message = "Maximum number of concurrent connections exceeded.  Please try again later";
    const std::string page =
        "<html><title>Internal Server Error 500</title>\r\n<h1>Internal Server Error 500</h1><hr>\r\n"
        "Exception: EWebBrokerException<br>\r\nMessage: " + message + "<br></html>\r\n";
    EXPECT_EQ(refused.status_code(), 500u);
    EXPECT_EQ(refused.status_text(), "500 " + message);
    EXPECT_EQ(refused.header_block(),
              "Content-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n");
    EXPECT_EQ(refused.body(), page);
    EXPECT_EQ(app.ActiveCount(), 32u);  // the pool is left as it was
  }
  // Has to come before the joins, as the held threads cannot return until the gate opens.
  gate->Open();
  for (auto& t : threads) t.join();

  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(results[i], static_cast<std::uint32_t>(HSE_STATUS_SUCCESS)) << i;
    EXPECT_EQ(servers[i]->status_text(), "200 OK") << i;
    EXPECT_EQ(servers[i]->body(), test_support::double_response("3.25")) << i;
  }
  // One module for each held request and none for the refused one.
  EXPECT_EQ(creations.load(), 32);
  EXPECT_EQ(app.ActiveCount(), 0u);
  EXPECT_EQ(app.InactiveCount(), 32u);

  FakeRequest next{.method = "POST", .path_info = "/soap/IwsTarvel"};
  next.body = envelope;
  FakeServer again(next);
  EXPECT_EQ(app.HttpExtensionProc(&again.ecb()), static_cast<std::uint32_t>(HSE_STATUS_SUCCESS));
  EXPECT_EQ(again.body(), test_support::double_response("3.25"));
  EXPECT_EQ(creations.load(), 32);  // served by an idle set
  EXPECT_EQ(app.InactiveCount(), 32u);
}

// Many short requests from more threads than the limit: each one is either
// served in full or refused with the last-resort reply, never anything else.
TEST(ModulePool, OverloadGivesOnlyAnswersOrRefusals) {
  app::register_invokables();
  extension::TISAPIApplication app;
  app.RegisterWebModuleClass([] { return std::make_unique<app::TWebModule1>(); });
  const std::string envelope = test_support::double_request("6.5");
  std::atomic<int> served{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  // 40 threads of 10 requests make the 400 checked below. How many are refused depends on timing
  // and may be none, so only the sum is fixed.
  for (int t = 0; t < 40; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        FakeRequest r{.method = "POST", .path_info = "/soap/IwsTarvel"};
        r.body = envelope;
        FakeServer server(r);
        const std::uint32_t result = app.HttpExtensionProc(&server.ecb());
        // Success counts only with the exact reply body, so a truncated or mixed-up answer lands
        // in `other`.
        if (result == HSE_STATUS_SUCCESS && server.body() == test_support::double_response("6.5"))
          served.fetch_add(1);
        else if (result == HSE_STATUS_ERROR && server.status_text().rfind("500 Maximum number", 0) == 0)
          refused.fetch_add(1);
        else
          other.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(served.load() + refused.load(), 400);
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(app.ActiveCount(), 0u);
  // Only an upper bound, since fewer than 32 requests may ever have overlapped.
  EXPECT_LE(app.InactiveCount(), 32u);
}

}  // namespace
