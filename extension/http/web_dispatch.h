#pragma once
// A component of a web module that takes requests itself: the module offers it
// every request whose method and path info pass the component's own tests.
#include <string_view>

#include "extension/http/method_type.h"

namespace extension {

class TWebRequest;
class TWebResponse;
class TWebModule;

class IWebDispatch {
 public:
  virtual ~IWebDispatch() = default;
  virtual bool Enabled() const = 0;
  virtual TMethodType MethodType() const = 0;
  // The path info the module turns into this component's mask ("soap*").
  virtual std::string_view PathInfo() const = 0;
  // Writes the answer into the response; returns handled.
  virtual bool DispatchRequest(TWebModule& sender, TWebRequest& request, TWebResponse& response) = 0;
};

}  // namespace extension
