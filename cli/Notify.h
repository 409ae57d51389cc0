// The desktop notifications of a watch with --notify: its new-mail reports handed to the
// notification room, which knows the session bus. Without a bus or a notification server it
// says so once on standard error, and the watch goes on counting.
#pragma once

#include <memory>
#include <string>

#include "Options.h"
#include "watch/IdNewMail.h"

namespace inboxcount {

class DesktopNotices {
 public:
  // Connects to the session bus for these options; with several accounts every notification
  // names its account and mailbox.
  explicit DesktopNotices(const Options& options);
  ~DesktopNotices();
  DesktopNotices(const DesktopNotices&) = delete;
  DesktopNotices& operator=(const DesktopNotices&) = delete;

  // One change of one mailbox: a notification for what arrived, the ones of messages read
  // elsewhere closed. With an account the mailbox is shown as "ACCOUNT: MAILBOX".
  void Take(const idimap::TIdNewMailChange& change, const std::string& account = {});

 private:
  struct Notifier;
  std::unique_ptr<Notifier> notifier_;
};

}  // namespace inboxcount
