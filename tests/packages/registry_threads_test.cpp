// The class registry, palette and module list are process-wide: packages
// may be loaded on one thread while others create components by name.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/class_registry.h"
#include "platform/rtl/module_list.h"
#include "platform/rtl/package_loader.h"
#include "platform/rtl/palette.h"

namespace {

namespace rtl = platform::rtl;

std::unique_ptr<rtl::TComponent> create_plain(rtl::TComponent* owner) {
  return std::make_unique<rtl::TComponent>(owner);
}

// GetClass is expected to return the address of the very entry that was registered, so the entries
// sit in one static array whose addresses never change.
const std::array<rtl::TClassInfo, 4> kThreadClasses = {{
    {"TThreadClass0", "Threads", &rtl::TComponent::StaticClassInfo(), {}, &create_plain},
    {"TThreadClass1", "Threads", &rtl::TComponent::StaticClassInfo(), {}, &create_plain},
    {"TThreadClass2", "Threads", &rtl::TComponent::StaticClassInfo(), {}, &create_plain},
    {"TThreadClass3", "Threads", &rtl::TComponent::StaticClassInfo(), {}, &create_plain},
}};

TEST(RegistryThreads, PackagesLoadWhileOtherThreadsRegisterAndCreate) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (const rtl::TClassInfo& info : kThreadClasses) {
    // Capturing by reference is sound here: info names an element of the static array, and stop
    // and failures outlive the threads, which are joined below.
    threads.emplace_back([&] {
      while (!stop.load()) {
        rtl::RegisterClass(info);
        const rtl::TClassInfo* found = rtl::GetClass(info.class_name);
        // Each thread has a class name of its own, so no other worker can remove it between the
        // registration and this lookup.
        if (found != &info || !rtl::CreateComponent(*found)) ++failures;
        (void)rtl::RegisteredClasses();
        (void)rtl::Palette();
        (void)rtl::LoadedModules();
        rtl::UnRegisterClass(info);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Even rounds load one library and odd rounds the other, and package is destroyed at the end
    // of each round.
    auto package = rtl::TPackage::Load(i % 2 ? DPKCDSZARN_SO : CDSZARN_SO);
    EXPECT_NE(rtl::GetClass("TClientDataSetZARN"), nullptr);
  }
  // A worker tests stop only between rounds, so its last UnRegisterClass has run by the time join
  // returns.
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(rtl::LoadedModules().empty());
  EXPECT_TRUE(rtl::RegisteredClasses().empty());
  EXPECT_TRUE(rtl::Palette().empty());
}

}  // namespace
