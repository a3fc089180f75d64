#pragma once
// A web module: the container of a request's handlers. For each request it
// tries its action items, then its dispatching components, then its default
// action, and turns a failure that escapes a handler into a 500 page.
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/exception.h"
#include "web/method_type.h"
#include "web/web_dispatch.h"
#include "web/web_request.h"
#include "web/web_response.h"

namespace extension {

using web::IWebDispatch;
using web::TMethodType;
using web::TWebRequest;
using web::TWebResponse;

// Failures of the hosting layer itself (pool, module creation).
using platform::rtl::Exception;
TARVEL_DECLARE_EXCEPTION(EWebBrokerException, Exception);

class TWebActionItem;
using THTTPMethodEvent =
    std::function<void(TWebActionItem& Sender, TWebRequest& Request, TWebResponse& Response, bool& Handled)>;

// A path info made ready for matching: backslashes become slashes, and a
// non-empty text that does not begin with "/" gets one in front.
std::string NormalizePathInfo(std::string_view path_info);
// Matches `text` as a whole against `mask`: "*" matches any run, every other
// character itself, ASCII letters without regard to case.
bool MatchesMask(std::string_view mask, std::string_view text) noexcept;

// A mask built from a path info when first needed and rebuilt when the path
// info changes.
class TPathMask {
 public:
  bool Matches(std::string_view path_info_setting, std::string_view request_path);

 private:
  std::optional<std::string> source_;
  std::string mask_;
};

class TWebActionItem : public web::TWebSender {
 public:
  TWebActionItem(std::string name, bool is_default, bool enabled, TMethodType method_type, std::string path_info,
                 THTTPMethodEvent on_action = {});

  const std::string& Name() const noexcept { return name_; }
  bool Default() const noexcept { return default_; }
  bool Enabled() const noexcept { return enabled_; }
  void SetEnabled(bool enabled) noexcept { enabled_ = enabled; }
  TMethodType MethodType() const noexcept { return method_type_; }
  const std::string& PathInfo() const noexcept { return path_info_; }
  void SetPathInfo(std::string path_info) { path_info_ = std::move(path_info); }
  THTTPMethodEvent OnAction;

  // Enabled, method test passed and mask matched.
  bool Takes(const TWebRequest& request);
  // Calls OnAction with Handled preset to true; without a handler, not
  // handled.
  bool Dispatch(TWebRequest& request, TWebResponse& response);

 private:
  std::string name_;
  bool default_;
  bool enabled_;
  TMethodType method_type_;
  std::string path_info_;
  TPathMask mask_;
};

class TWebModule : public web::TWebSender {
 public:
  TWebModule() = default;
  virtual ~TWebModule() = default;
  TWebModule(const TWebModule&) = delete;
  TWebModule& operator=(const TWebModule&) = delete;

  // In collection order; references stay valid as items are added.
  std::deque<TWebActionItem>& Actions() noexcept { return actions_; }
  TWebActionItem& AddAction(TWebActionItem item);
  // Appends a component that takes requests itself to the dispatch list.
  // The module does not own it.
  void AddDispatcher(IWebDispatch& component);
  std::size_t DispatcherCount() const noexcept { return dispatchers_.size(); }
  IWebDispatch& Dispatcher(std::size_t index) const { return *dispatchers_.at(index).component; }

  // The three passes: action items, dispatching components, default action.
  // Returns handled. Failures of handlers leave to the caller, which passes
  // them to HandleException.
  bool DispatchRequest(TWebRequest& request, TWebResponse& response);

  // The failure page of the current request: sets `handled` when it took
  // the failure.
  virtual void HandleException(std::exception_ptr failure, bool& handled);

  TWebRequest* Request() const noexcept { return request_; }
  TWebResponse* Response() const noexcept { return response_; }

 private:
  struct DispatchEntry {
    IWebDispatch* component;
    TPathMask mask;
  };
  std::deque<TWebActionItem> actions_;
  std::vector<DispatchEntry> dispatchers_;
  TWebRequest* request_ = nullptr;
  TWebResponse* response_ = nullptr;
};

// The message of a failure (empty when it carries none) and its kind name.
std::string FailureMessage(std::exception_ptr failure);
std::string FailureClassName(std::exception_ptr failure);

}  // namespace extension
