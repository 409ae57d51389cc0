// The run time's root exception and its conversion error.
#pragma once

#include <exception>
#include <string>

#include "IdString.h"

namespace idimap {

class Exception : public std::exception {
 public:
  explicit Exception(String message) : message_(std::move(message)), utf8_(ToUtf8(message_)) {}
  const String& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return utf8_.c_str(); }
  // Gives the exception another text (to take a secret out of it on its way up).
  void ReplaceMessage(String message) {
    message_ = std::move(message);
    utf8_ = ToUtf8(message_);
  }

 private:
  String message_;
  std::string utf8_;
};

class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace idimap
