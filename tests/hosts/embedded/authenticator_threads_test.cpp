// The authenticator shared by every serving thread: checks from many
// threads at once while SIGHUP reads the password file again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hosts/embedded/authenticator.h"
#include "hosts/embedded/password_file.h"
#include "tests/hosts/embedded/basic_field.h"

namespace hosts::embedded {
namespace {

// Six threads each send a right and then a wrong password per round while another thread reloads
// the unchanged file, so every verdict is predictable whatever the interleaving. Threads only
// count surprises in mistakes, which is judged after all have joined.
TEST(AuthenticatorThreads, ChecksWhileTheFileIsReadAgain) {
  const std::string path = ::testing::TempDir() + "authenticator_threads_test.users";
  {
    std::ofstream out(path, std::ios::trunc);
    out << "jane:" << crypt_text("right", "$6$rounds=1000$saltsalt") << "\n";
  }
  ::chmod(path.c_str(), 0600);
  std::vector<std::string> warnings;
  // Five failures within 60 s start 60 s of cooling; the loops must end before that runs out, or a
  // late guess would be checked again.
  Authenticator auth({path, "realm", {5, std::chrono::seconds(60), std::chrono::seconds(60), 1024}}, warnings);
  const std::string right = basic_field("jane:right"), wrong = basic_field("jane:wrong");
  std::atomic<bool> stop{false};
  std::atomic<int> mistakes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const std::string good_client = "10.0.0." + std::to_string(t), bad_client = "10.1.0." + std::to_string(t);
      for (int i = 0; i < 60; ++i) {
        const auto now = Authenticator::Clock::now();
        if (!auth.check(right, good_client, now).allowed) ++mistakes;
        const auto refused = auth.check(wrong, bad_client, now);
        // The first four failures are checked, the fifth begins the cooling.
        const AuthRefusal expected = i < 5 ? AuthRefusal::wrong_password : AuthRefusal::cooling;
        if (refused.allowed || refused.refusal != expected) ++mistakes;
      }
    });
  }
  std::thread reloader([&] {
    while (!stop) {
      std::vector<std::string> w;
      // reload gives nullopt on success, so any value is a mistake.
      if (auth.reload(w)) ++mistakes;
    }
  });
  // Checkers are joined first so reloads overlap them to the end; stop must precede the reloader's
  // join, which would otherwise never return.
  for (auto& t : threads) t.join();
  stop = true;
  reloader.join();
  std::remove(path.c_str());
  EXPECT_EQ(mistakes, 0);
}

}  // namespace
}  // namespace hosts::embedded
