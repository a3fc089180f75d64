#pragma once
// The root of every failure the system raises. Pages and faults show both
// the message and the class name, so each class names itself.
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::rtl {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  virtual std::string_view ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

// Declares an exception class `Name` derived from `Base` whose ClassName()
// is its own name.
#define TARVEL_DECLARE_EXCEPTION(Name, Base)                                   \
  class Name : public Base {                                                   \
   public:                                                                     \
    using Base::Base;                                                          \
    std::string_view ClassName() const noexcept override { return #Name; }     \
  }

TARVEL_DECLARE_EXCEPTION(EConvertError, Exception);

}  // namespace platform::rtl
