// Shows notifications through the session's own notification server (a real daemon such as
// dunst), as inbox-count --notify would: one message, one whose sender and subject hold markup,
// and six at once in a second mailbox; then waits SECONDS (default 5) for clicks, which run
// COMMAND with the clicked message in INBOX_COUNT_MAILBOX and INBOX_COUNT_UID.
//
//   bench_notify_show [SECONDS [COMMAND]]
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "notify/InboxNotifier.h"

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  inboxcount::TNotifierOptions options;
  options.OnClick = argc > 2 ? argv[2] : "";
  options.NameMailbox = true;
  auto notifier = inboxcount::TDesktopNotifier::Connect(options, std::cerr);
  if (!notifier) return 1;
  notifier->Arrived({{"INBOX", 1, "Zoë Example", "Lunch on Friday?"}});
  notifier->Arrived({{"INBOX", 2, "Mallory <b>Boss</b>", "<b>bold</b> & <i>co</i> \"quoted\""}});
  std::vector<inboxcount::TNewMailNotice> six;
  for (uint32_t uid = 1; uid <= 6; ++uid) {
    six.push_back(
        {"Lists/dev", uid, uid % 2 ? "Ann Author" : "Bob Builder", "Patch " + std::to_string(uid)});
  }
  notifier->Arrived(six);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}
