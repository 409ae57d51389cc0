// Test helper: what a call raises, as class and message (UTF-8). Every test that checks an
// exception's exact text goes through RaisedAs.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

// The class and text of what f raised; type is empty when nothing was raised.
struct Raised {
  std::string type;
  std::string message;
};

// Runs f and catches an E; anything else escapes and fails the test.
template <class E, class F>
Raised RaisedAs(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const E& e) {
    return {typeid(e).name(), e.what()};
  }
  return {};
}

// The name RaisedAs gives for class E.
template <class E>
std::string TypeName() {
  return typeid(E).name();
}

// The message of the E that f raises; nothing raised gives a text that no expectation matches.
template <class E, class F>
std::string RaisedMessage(F&& f) {
  Raised raised = RaisedAs<E>(std::forward<F>(f));
  return raised.type.empty() ? "<nothing raised>" : std::move(raised.message);
}

// The message of the E that f raises as the exception keeps it (its Message()); nothing when f
// raises nothing. For helpers that hand a parse error back beside the result.
template <class E, class F>
auto RaisedText(F&& f)
    -> std::optional<std::remove_cvref_t<decltype(std::declval<const E&>().Message())>> {
  try {
    std::forward<F>(f)();
  } catch (const E& e) {
    return e.Message();
  }
  return std::nullopt;
}

// A copy of the E that f raises, for checks of more than its text; nothing when f raises nothing.
template <class E, class F>
std::optional<E> Caught(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const E& e) {
    return e;
  }
  return std::nullopt;
}

// Expects f to raise E with exactly message.
template <class E, class F>
void ExpectRaises(F&& f, const std::string& message) {
  const Raised raised = RaisedAs<E>(std::forward<F>(f));
  if (raised.type.empty()) {
    ADD_FAILURE() << "nothing raised; expected: " << message;
  } else {
    EXPECT_EQ(raised.message, message);
  }
}
