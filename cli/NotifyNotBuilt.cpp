// DesktopNotices where inbox-count is built without the notification room (notify/): --notify
// says so once, and the watch goes on counting.
#include <iostream>

#include "Notify.h"

namespace inboxcount {

struct DesktopNotices::Notifier {};

DesktopNotices::DesktopNotices(const Options&) {
  std::cerr << "inbox-count: this build has no desktop notifications; the watch goes on "
               "counting.\n"
            << std::flush;
}

DesktopNotices::~DesktopNotices() = default;

void DesktopNotices::Take(const idimap::TIdNewMailChange&) {}

}  // namespace inboxcount
