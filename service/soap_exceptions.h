#pragma once
// Failures of the SOAP service. Faults and pages show the message and the
// class name.
#include <string>
#include <string_view>

#include "platform/rtl/exception.h"

namespace service {

using platform::rtl::EConvertError;
using platform::rtl::Exception;

// The envelope does not have the shape the converter reads.
TARVEL_DECLARE_EXCEPTION(ESOAPDomConvertError, Exception);
// The body is not well-formed XML.
TARVEL_DECLARE_EXCEPTION(EDOMParseError, Exception);
// The port type named by a request cannot be served.
TARVEL_DECLARE_EXCEPTION(EInvalidPortType, Exception);

// A failure that travels with its own fault code and actor; its fault has a
// detail element named after the class.
class ERemotableException : public Exception {
 public:
  explicit ERemotableException(std::string message, std::string fault_code = "Server",
                               std::string fault_actor = {})
      : Exception(std::move(message)), fault_code_(std::move(fault_code)), fault_actor_(std::move(fault_actor)) {}
  std::string_view ClassName() const noexcept override { return "ERemotableException"; }
  // The unit that declares the class: its fault detail namespace is
  // "urn:" + this unless the class is registered otherwise.
  virtual std::string_view UnitName() const noexcept { return "InvokeRegistry"; }
  const std::string& FaultCode() const noexcept { return fault_code_; }
  const std::string& FaultActor() const noexcept { return fault_actor_; }

 private:
  std::string fault_code_;
  std::string fault_actor_;
};

}  // namespace service
