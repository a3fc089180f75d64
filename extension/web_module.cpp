/*
 * Routes a request to the first handler that accepts it and builds the failure page when one
 * throws. DispatchRequest tests method and path through TPathMask, which caches the normalized
 * mask, and a handler that reports not handled passes the request on to the next. It also stores
 * the request and response pointers that HandleException needs later. The module keeps this state
 * per request without a lock, so one instance must serve one request at a time.
 */
#include "extension/web_module.h"

#include <typeinfo>

#include "platform/rtl/ascii.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/html_escape.h"

namespace extension {
namespace {

bool method_passes(TMethodType accepted, TMethodType request) noexcept {
  return accepted == TMethodType::mtAny || accepted == request;
}

}  // namespace

std::string NormalizePathInfo(std::string_view path_info) {
  std::string out(path_info);
  for (char& c : out)
    if (c == '\\') c = '/';
  // "soap*" becomes "/soap*", while an empty setting stays empty and so matches only an empty
  // path.
  if (!out.empty() && out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

bool MatchesMask(std::string_view mask, std::string_view text) noexcept {
  // Greedy wildcard matching with one backtrack point: linear for masks
  // with a single "*", and never worse than mask x text.
  std::size_t m = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (m < mask.size() && mask[m] == '*') {
      star = m++;
      resume = t;
    } else if (m < mask.size() && platform::rtl::ascii_lower(mask[m]) == platform::rtl::ascii_lower(text[t])) {
      ++m;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last star swallow one more character and retries from there. Mask "*ab" on "aab":
      // the first "a" matches, "b" fails against the second "a", so matching resumes at index 1
      // and succeeds.
      m = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  // Text left over has already failed in the loop; here the mask must be used up as well. Trailing
  // stars may match nothing, so "/soap*" accepts "/soap".
  return m == mask.size();
}

bool TPathMask::Matches(std::string_view path_info_setting, std::string_view request_path) {
  // Comparing with the stored source catches a changed setting without any notice from the owner,
  // so SetPathInfo need not reset the mask.
  if (!source_ || *source_ != path_info_setting) {
    source_.emplace(path_info_setting);
    mask_ = NormalizePathInfo(path_info_setting);
  }
  return MatchesMask(mask_, request_path);
}

TWebActionItem::TWebActionItem(std::string name, bool is_default, bool enabled, TMethodType method_type,
                               std::string path_info, THTTPMethodEvent on_action)
    : OnAction(std::move(on_action)),
      name_(std::move(name)),
      default_(is_default),
      enabled_(enabled),
      method_type_(method_type),
      path_info_(std::move(path_info)) {}

bool TWebActionItem::Takes(const TWebRequest& request) {
  return enabled_ && method_passes(method_type_, request.MethodType()) &&
         mask_.Matches(path_info_, request.PathInfo());
}

bool TWebActionItem::Dispatch(TWebRequest& request, TWebResponse& response) {
  if (!OnAction) return false;
  // A handler that leaves Handled alone has taken the request; it must set it to false to let
  // later handlers try.
  bool handled = true;
  OnAction(*this, request, response, handled);
  return handled;
}

TWebActionItem& TWebModule::AddAction(TWebActionItem item) { return actions_.emplace_back(std::move(item)); }

void TWebModule::AddDispatcher(IWebDispatch& component) { dispatchers_.push_back({&component, {}}); }

bool TWebModule::DispatchRequest(TWebRequest& request, TWebResponse& response) {
  // Stored before anything can throw, so that HandleException can still reach them once the
  // exception has left this method.
  request_ = &request;
  response_ = &response;
  if (response.Sent()) return true;

  TWebActionItem* default_item = nullptr;
  for (TWebActionItem& item : actions_) {
    // Noted before the item is tried. Only the first default item counts, and it also takes part
    // in this pass under its own mask.
    if (item.Default() && !default_item) default_item = &item;
    if (item.Takes(request) && item.Dispatch(request, response)) return true;
  }
  for (DispatchEntry& entry : dispatchers_) {
    IWebDispatch& c = *entry.component;
    if (c.Enabled() && method_passes(c.MethodType(), request.MethodType()) &&
        entry.mask.Matches(c.PathInfo(), request.PathInfo()) && c.DispatchRequest(*this, request, response))
      return true;
  }
  // Calls Dispatch without Takes, so the default action runs here even if it is disabled or its
  // method or mask does not fit.
  if (default_item) return default_item->Dispatch(request, response);
  return false;
}

void TWebModule::HandleException(std::exception_ptr failure, bool& handled) {
  if (!response_ || !request_) {
    handled = false;
    return;
  }
  std::string page = "<html><body><h1>Internal Application Error</h1>\r\n<p>";
  page += platform::rtl::html_escape(FailureMessage(failure));
  page += "\r\n<p><hr width=\"100%\"><i>";
  page += platform::rtl::html_escape(request_->PathInfo());
  page += "</i></body></html>";
  // A stream set before the failure would otherwise be sent in the page's
  // place.
  response_->SetContentStream(nullptr);
  response_->SetContent(std::move(page));
  // Once a reply has gone out, no second one is sent, but the failure still counts as taken.
  if (!response_->Sent()) {
    response_->SetStatusCode(500);
    response_->SendResponse();
  }
  handled = true;
}

std::string FailureMessage(std::exception_ptr failure) {
  try {
    // Rethrowing is the way to get at the type behind an exception_ptr. A null pointer skips the
    // throw and yields the empty message.
    if (failure) std::rethrow_exception(failure);
  } catch (const platform::rtl::Exception& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return {};
}

std::string FailureClassName(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const platform::rtl::Exception& e) {
    // Only the platform's exceptions carry a class name; apart from std::bad_alloc, other failures
    // and a null pointer are reported as "Exception".
    return std::string(e.ClassName());
  } catch (const std::bad_alloc&) {
    return "EOutOfMemory";
  } catch (...) {
  }
  return "Exception";
}

}  // namespace extension
