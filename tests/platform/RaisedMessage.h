// Test helper: runs f and gives the message of the E it raises. Another exception type escapes
// and fails the test; nothing raised gives a text that no expectation matches.
#pragma once

#include <string>

template <class E, class F>
std::string RaisedMessage(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<nothing raised>";
}
