#pragma once
// The application object of the extension: the registered web module class,
// the pool of module sets (at most 32 in use, idle sets reused oldest first)
// and the serving of one request from control block to reply.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "extension/web_module.h"
#include "platform/isapi/isapi.h"

namespace extension {

using TWebModuleFactory = std::function<std::unique_ptr<TWebModule>()>;

// The web module instances serving one request; here exactly one, created
// the first time the set is used.
struct TModuleSet {
  std::unique_ptr<TWebModule> module;
};

// The reply for a failure that escapes the request handling: status 500, a
// fixed page naming the failure's kind and message.
void SendLastResortResponse(EXTENSION_CONTROL_BLOCK& ecb, std::string_view class_name, std::string_view message);

class TISAPIApplication {
 public:
  static constexpr std::size_t kMaxConnections = 32;

  TISAPIApplication() = default;
  TISAPIApplication(const TISAPIApplication&) = delete;
  TISAPIApplication& operator=(const TISAPIApplication&) = delete;
  ~TISAPIApplication();

  // The one web module class; done once by the start-up code.
  void RegisterWebModuleClass(TWebModuleFactory factory);

  // The three entry points.
  BOOL32 GetExtensionVersion(HSE_VERSION_INFO* version) noexcept;
  std::uint32_t HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) noexcept;
  BOOL32 TerminateExtension(std::uint32_t flags) noexcept;

  std::size_t ActiveCount() const;
  std::size_t InactiveCount() const;

 private:
  using SetList = std::list<std::unique_ptr<TModuleSet>>;
  class Lease;

  // Takes a set from the pool into the sets in use; refuses with
  // EWebBrokerException at the limit.
  SetList::iterator ActivateModuleSet();
  // Back to the end of the idle list, or released when it holds no module.
  void DeactivateModuleSet(SetList::iterator set) noexcept;
  std::uint32_t Serve(EXTENSION_CONTROL_BLOCK& ecb);

  TWebModuleFactory factory_;
  mutable std::mutex lock_;
  SetList active_;
  SetList inactive_;
};

}  // namespace extension
