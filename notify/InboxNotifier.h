/// \file
/// Desktop notifications of new mail: the freedesktop notification server on the session bus
/// shows who wrote and what about, closes what was read elsewhere, and runs the user's command
/// when a notification is clicked.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

/// The command-line counter's own rooms above the library: the desktop notifications.
namespace inboxcount {

/// One new message, as the watch read its header.
struct TNewMailNotice {
  /// The mailbox, as the user named it (UTF-8).
  std::string Mailbox;
  /// The message's UID in that mailbox.
  uint32_t Uid = 0;
  /// The sender's display name, or the address when there is none (UTF-8, cleaned).
  std::string From;
  /// The subject (UTF-8, cleaned).
  std::string Subject;
  /// The account the mailbox belongs to, where one watch has several; empty otherwise. Shown
  /// before the mailbox ("work: INBOX") and given to a click's command on its own.
  std::string Account{};
};

/// What the user chose for the notifications.
struct TNotifierOptions {
  /// The command a click on a notification runs with /bin/sh -c; empty: a click only closes it.
  /// The clicked message is given in the environment, never in the command line:
  /// INBOX_COUNT_MAILBOX holds its mailbox and INBOX_COUNT_UID its UID (for a notification of
  /// several messages, the first of them), and INBOX_COUNT_ACCOUNT its account where it has one.
  std::string OnClick;
  /// Whether the body names the message's mailbox too (more than one is watched).
  bool NameMailbox = false;
};

/// The desktop notifications of one watch, over org.freedesktop.Notifications on the session
/// bus. Its members may be called from any thread: each hands its work to the notifier's own
/// thread and returns at once, so a slow or hung notification server never holds the caller.
/// That thread also takes the server's signals (a click, a notification closed) and ends in the
/// destructor. Every text the bus is given is valid UTF-8; the body is escaped where the server
/// shows markup. Nothing of a message ever reaches a command line.
class TDesktopNotifier {
 public:
  /// Connects to the session bus and asks the notification server once for its capabilities.
  /// Without a session bus, or without a notification server on it, writes one line saying so to
  /// `warnings` and gives nullptr: the watch goes on counting without notifications.
  static std::unique_ptr<TDesktopNotifier> Connect(const TNotifierOptions& options,
                                                   std::ostream& warnings);

  /// Shows the new messages of one change of one mailbox: a notification each (summary the
  /// sender, body the subject), or for more than three one notification that counts them
  /// ("6 new messages in INBOX") and names the first senders.
  void Arrived(const std::vector<TNewMailNotice>& messages);
  /// The message was read (here or elsewhere): closes its notification where the server still
  /// shows it; a notification of several messages closes once all of them were read.
  void Seen(const std::string& mailbox, uint32_t uid);
  /// The same for a mailbox of one of several accounts (TNewMailNotice::Account).
  void Seen(const std::string& account, const std::string& mailbox, uint32_t uid);

  /// Ends the notifier's thread; commands started by clicks run on, on their own.
  ~TDesktopNotifier();
  /// Not copied: it owns its thread and its connection.
  TDesktopNotifier(const TDesktopNotifier&) = delete;
  /// Not copied: it owns its thread and its connection.
  TDesktopNotifier& operator=(const TDesktopNotifier&) = delete;

 private:
  class TWorker;
  explicit TDesktopNotifier(std::unique_ptr<TWorker> worker);
  std::unique_ptr<TWorker> worker_;
};

}  // namespace inboxcount
