/// \file
/// The run time's root exception and its conversion error.
#pragma once

#include <exception>
#include <string>

#include "IdString.h"

namespace idimap {

/// The root of the library's exceptions: a message as text, and as UTF-8 for what().
class Exception : public std::exception {
 public:
  /// An exception with the given message.
  explicit Exception(String message) : message_(std::move(message)), utf8_(ToUtf8(message_)) {}
  /// The message.
  const String& Message() const noexcept { return message_; }
  /// The message in UTF-8.
  const char* what() const noexcept override { return utf8_.c_str(); }
  /// Gives the exception another text (to take a secret out of it on its way up); what()
  /// follows.
  void ReplaceMessage(String message) {
    message_ = std::move(message);
    utf8_ = ToUtf8(message_);
  }

 private:
  String message_;
  std::string utf8_;
};

/// A text that does not convert to the value asked for (StrToInt).
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace idimap
