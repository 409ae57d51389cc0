/// \file
/// A piece of work followed by a step that runs on every path out of it.
#pragma once

#include <type_traits>
#include <utility>

namespace idimap {

/// Runs body, then after, whether body returned or raised; gives what body gives. When body
/// raises, after runs before the exception goes on, and an exception from after replaces it (a
/// destructor could not let that one out, so this is a call rather than a guard object).
template <class Body, class After>
auto RunThenAlways(Body&& body, After&& after) {
  using Result = std::invoke_result_t<Body&&>;
  if constexpr (std::is_void_v<Result>) {
    try {
      std::forward<Body>(body)();
    } catch (...) {
      after();
      throw;
    }
    after();
  } else {
    Result result = [&]() -> Result {
      try {
        return std::forward<Body>(body)();
      } catch (...) {
        after();
        throw;
      }
    }();
    after();
    return result;
  }
}

}  // namespace idimap
