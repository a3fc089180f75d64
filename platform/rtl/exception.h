#pragma once
// The root of every failure the system raises. Pages and faults show both
// the message and the class name, so each class names itself.
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/rtl/cp1252.h"

namespace platform::rtl {

// How a message's bytes are to be read. The component's refusals keep the
// code page 1252 bytes its users and files have always seen; messages made
// of names and of what a database or the system said are UTF-8.
enum class TTextEncoding { utf8, cp1252 };

class Exception : public std::exception {
 public:
  explicit Exception(std::string message, TTextEncoding encoding = TTextEncoding::utf8)
      : message_(std::move(message)), encoding_(encoding) {}
  // The message's bytes as they were made (Message()).
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  TTextEncoding Encoding() const noexcept { return encoding_; }
  // The message as UTF-8 text, for a log or a terminal: code page 1252
  // bytes converted, UTF-8 as it stands.
  std::string utf8_what() const {
    return encoding_ == TTextEncoding::cp1252 ? cp1252_to_utf8(message_) : message_;
  }
  virtual std::string_view ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
  TTextEncoding encoding_;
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
