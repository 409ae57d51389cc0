/*
 * Passes a watch's mail changes on to the desktop notifier: messages that arrived as notices,
 * messages seen by account, mailbox and UID.
 */
#include "Notify.h"

#include <iostream>
#include <string>
#include <vector>

#include "notify/InboxNotifier.h"

using namespace idimap;

namespace inboxcount {

struct DesktopNotices::Notifier {
  std::unique_ptr<TDesktopNotifier> bus;
};

DesktopNotices::DesktopNotices(const Options& options) : notifier_(std::make_unique<Notifier>()) {
  TNotifierOptions chosen;
  chosen.OnClick = options.onClick;
  // True for two mailboxes of one account, and for one mailbox in each of several accounts.
  chosen.NameMailbox = options.mailboxes.size() > 1 || options.severalAccounts;
  notifier_->bus = TDesktopNotifier::Connect(chosen, std::cerr);
}

// Defaulted here, where Notifier is complete, as unique_ptr's deleter needs.
DesktopNotices::~DesktopNotices() = default;

void DesktopNotices::Take(const TIdNewMailChange& change, const std::string& account) {
  // Without a notifier from Connect, changes are dropped silently.
  if (!notifier_->bus) return;
  const std::string mailbox = ToUtf8(change.Mailbox);
  std::vector<TNewMailNotice> arrived;
  for (const TIdNewMessage& m : change.Arrived) {
    arrived.push_back({.Mailbox = mailbox,
                       .Uid = m.UID,
                       .From = ToUtf8(m.From),
                       .Subject = ToUtf8(m.Subject),
                       .Account = account});
  }
  // All arrivals go in one call, ahead of the seen ones.
  if (!arrived.empty()) notifier_->bus->Arrived(arrived);
  for (uint32_t uid : change.Seen) notifier_->bus->Seen(account, mailbox, uid);
}

}  // namespace inboxcount
