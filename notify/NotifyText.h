/// \file
/// The texts of the notifications, from the messages alone: no bus, so they are tested with
/// tables.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "notify/InboxNotifier.h"

namespace inboxcount {

/// More new messages than this in one change are shown as one notification that counts them.
inline constexpr size_t kMostSingleNotifications = 3;
/// How many senders a notification of several messages names.
inline constexpr size_t kSendersNamed = 3;

/// A notification's summary and body, ready for the bus.
struct TNotificationText {
  std::string Summary;
  std::string Body;
};

/// text as a string of the bus: valid UTF-8 (each broken sequence one U+FFFD) without NUL.
std::string BusText(std::string_view text);
/// text for a body the server reads as markup: &, <, >, " and ' written as entities.
std::string EscapeMarkup(std::string_view text);
/// text for one line of a warning: every byte that is not printable ASCII becomes '?'.
std::string PlainLine(std::string_view text);

/// One message's notification: the sender, and the subject (with the mailbox when
/// nameMailbox); the body escaped when markup.
/// The mailbox as a notification names it: with its account first where it has one.
std::string ShownMailbox(const TNewMailNotice& message);

TNotificationText MessageText(const TNewMailNotice& message, bool nameMailbox, bool markup);
/// The notification of several messages of one mailbox: "6 new messages in INBOX", and the
/// first senders (each named once) in the body, escaped when markup.
TNotificationText GroupText(const std::vector<TNewMailNotice>& messages, bool markup);

}  // namespace inboxcount
