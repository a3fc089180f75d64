#pragma once
// A component of a web module that takes requests itself: the module offers it
// every request whose method and path info pass the component's own tests.
#include <string_view>

#include "web/method_type.h"

namespace web {

class TWebRequest;
class TWebResponse;

// Whatever hands a request to a handler: the web module to its dispatching
// components, an action item to its OnAction handler. Handlers below the
// web module only pass it on, so it offers nothing.
class TWebSender {
 protected:
  TWebSender() = default;
  ~TWebSender() = default;
};

class IWebDispatch {
 public:
  virtual ~IWebDispatch() = default;
  virtual bool Enabled() const = 0;
  virtual TMethodType MethodType() const = 0;
  // The path info the module turns into this component's mask ("soap*").
  virtual std::string_view PathInfo() const = 0;
  // Writes the answer into the response; returns handled. `sender` is the
  // web module.
  virtual bool DispatchRequest(TWebSender& sender, TWebRequest& request, TWebResponse& response) = 0;
};

}  // namespace web
