// The count operation as the window's tests link it instead of the real one: no server, no
// network. GetInboxMessageCount notes each call and gives what the test asked for.
#pragma once

#include <QCursor>
#include <cstdint>
#include <functional>
#include <vector>

#include "InboxCount.h"

namespace countdouble {

struct Call {
  idimap::String userName;
  idimap::String password;
  bool waitCursorShown;  // the override cursor was the wait cursor while the count ran
};

// What the next calls give back (or raise); Reset() makes them give 0.
void Answer(std::function<int32_t()> answer);
const std::vector<Call>& Calls();
void Reset();

}  // namespace countdouble
