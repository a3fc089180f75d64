/*
 * Answers requests from a pool of module sets and turns failures into an HTTP reply.
 * HttpExtensionProc calls Serve, which wraps the control block in request and response objects,
 * leases a set, creates its module on first use and lets the module dispatch. The lease moves the
 * set between active_ and inactive_, both guarded by lock_, which is not held while a module is
 * created or runs. A failure the module does not take leaves Serve and gets the last resort page.
 * The factory must be registered before requests arrive, because Serve reads it without the lock.
 */
#include "extension/isapi_application.h"

#include "platform/rtl/html_escape.h"
#include "web/web_request.h"
#include "web/web_response.h"

namespace extension {
namespace {

constexpr std::string_view kTooManyConnections =
    "Maximum number of concurrent connections exceeded.  Please try again later";

}  // namespace

void SendLastResortResponse(EXTENSION_CONTROL_BLOCK& ecb, std::string_view class_name, std::string_view message) {
  ecb.dwHttpStatusCode = 500;
  std::string body = "<html><title>Internal Server Error 500</title>\r\n<h1>Internal Server Error 500</h1><hr>\r\n";
  body.append("Exception: ").append(platform::rtl::html_escape(class_name)).append("<br>\r\n");
  body.append("Message: ").append(platform::rtl::html_escape(message)).append("<br></html>\r\n");
  std::string headers = "Content-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // The message ends up in the status line: no CR or LF may split it.
  std::string status = "500 ";
  // A message "a\r\nb" gives the status "500 ab"; the body keeps the line break, since it is built
  // from the untouched message.
  for (char c : message)
    if (c != '\r' && c != '\n') status += c;
  // For this request code the last argument carries the header text instead of a data type, hence
  // the cast.
  if (ecb.ServerSupportFunction)
    ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status.data(), nullptr,
                              reinterpret_cast<std::uint32_t*>(headers.data()));
  if (ecb.WriteClient) {
    auto size = static_cast<std::uint32_t>(body.size());
    ecb.WriteClient(ecb.ConnID, body.data(), &size, 0);
  }
}

// A module set taken from the pool for one request, returned on every path.
class TISAPIApplication::Lease {
 public:
  // If activation throws, no Lease exists and its destructor does not run, so a refused request
  // returns nothing to the pool.
  explicit Lease(TISAPIApplication& app) : app_(app), set_(app.ActivateModuleSet()) {}
  ~Lease() { app_.DeactivateModuleSet(set_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  TModuleSet& operator*() const { return **set_; }

 private:
  TISAPIApplication& app_;
  SetList::iterator set_;
};

TISAPIApplication::~TISAPIApplication() = default;

void TISAPIApplication::RegisterWebModuleClass(TWebModuleFactory factory) { factory_ = std::move(factory); }

std::size_t TISAPIApplication::ActiveCount() const {
  std::scoped_lock lock(lock_);
  return active_.size();
}

std::size_t TISAPIApplication::InactiveCount() const {
  std::scoped_lock lock(lock_);
  return inactive_.size();
}

TISAPIApplication::SetList::iterator TISAPIApplication::ActivateModuleSet() {
  std::scoped_lock lock(lock_);
  if (active_.size() >= kMaxConnections) throw EWebBrokerException(std::string(kTooManyConnections));
  if (!inactive_.empty()) {
    // Splicing moves the list node itself, so reuse allocates nothing and iterators held by other
    // leases stay valid.
    active_.splice(active_.end(), inactive_, inactive_.begin());
    return std::prev(active_.end());
  }
  if (!factory_) throw EWebBrokerException("No data modules registered");
  active_.push_back(std::make_unique<TModuleSet>());
  return std::prev(active_.end());
}

void TISAPIApplication::DeactivateModuleSet(SetList::iterator set) noexcept {
  SetList released;
  {
    std::scoped_lock lock(lock_);
    // The module is missing when the factory threw or returned null; dropping the set keeps empty
    // ones out of the idle list.
    if ((*set)->module)
      inactive_.splice(inactive_.end(), active_, set);
    else
      released.splice(released.end(), active_, set);
  }
  // A set without a module is released outside the lock.
}

BOOL32 TISAPIApplication::GetExtensionVersion(HSE_VERSION_INFO* version) noexcept {
  if (!version) return 0;
  version->dwExtensionVersion = HSE_MAKE_VERSION(2, 0);
  // The description is empty.
  version->lpszExtensionDesc[0] = '\0';
  return 1;
}

BOOL32 TISAPIApplication::TerminateExtension(std::uint32_t) noexcept { return 1; }

std::uint32_t TISAPIApplication::Serve(EXTENSION_CONTROL_BLOCK& ecb) {
  TWebRequest request(ecb);
  TWebResponse response(request);
  Lease lease(*this);
  TModuleSet& set = *lease;
  // Runs without the lock, so a slow module constructor does not hold up other requests.
  if (!set.module) set.module = factory_();
  if (!set.module) throw EWebBrokerException("No automatically activated data modules");
  TWebModule& module = *set.module;
  bool handled = false;
  try {
    handled = module.DispatchRequest(request, response);
  } catch (...) {
    bool taken = false;
    module.HandleException(std::current_exception(), taken);
    // Rethrows the handler's own failure for HttpExtensionProc to answer. A taken failure has its
    // page already, yet the request still ends as HSE_STATUS_ERROR.
    if (!taken) throw;
    handled = false;
  }
  // Outside the try block: a failure while sending goes straight to the last resort page, not to
  // the module.
  if (handled && !response.Sent()) response.SendResponse();
  return handled ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
}

std::uint32_t TISAPIApplication::HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) noexcept {
  if (!ecb) return HSE_STATUS_ERROR;
  try {
    return Serve(*ecb);
  } catch (...) {
    // Serve has returned its set and released the request objects by now.
    try {
      const std::exception_ptr failure = std::current_exception();
      // This may throw too, for instance when memory runs out; the inner catch keeps that from
      // ending the process through noexcept.
      SendLastResortResponse(*ecb, FailureClassName(failure), FailureMessage(failure));
    } catch (...) {
    }
    return HSE_STATUS_ERROR;
  }
}

}  // namespace extension
