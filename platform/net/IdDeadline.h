/// \file
/// One time limit shared by several waits: what each poll() may still wait. The socket handlers'
/// workings (the connect over several addresses, a read's wait, the TLS handlers' waits), not
/// part of the contract.
#pragma once

#include <algorithm>
#include <chrono>

namespace idimap {

/// A limit that runs from the moment of its making; each wait under it asks what is left.
class TIdDeadline {
 public:
  /// A limit of timeoutMs milliseconds from now; a negative timeoutMs is no limit.
  explicit TIdDeadline(int timeoutMs)
      : timeoutMs_(timeoutMs),
        end_(Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0))) {}

  /// The milliseconds left, for poll(): -1 without a limit, 0 once the limit has passed.
  int RemainingMs() const {
    if (timeoutMs_ < 0) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }

 private:
  using Clock = std::chrono::steady_clock;

  int timeoutMs_;
  Clock::time_point end_;
};

}  // namespace idimap
