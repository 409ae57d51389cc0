/// \file
/// The selected mailbox's status as the server reported it, and the IMAP system flags.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "platform/core/IdComponent.h"
#include "platform/rtl/IdString.h"

namespace idimap {

class TIdMessageCollection;

/// The six IMAP system flags, in this order; bit n of a TIdMailFlagSet stands for value n, the
/// same layout as the message model's per-message flags.
enum TIdMailFlag : uint8_t { flAnswered = 0, flFlagged, flDeleted, flDraft, flSeen, flRecent };
/// A set of TIdMailFlag values, one bit each.
using TIdMailFlagSet = uint8_t;

/// The words that name the flags in server responses, indexed by TIdMailFlag.
inline constexpr std::array<const char16_t*, 6> MailFlagWords = {
    u"\\Answered", u"\\Flagged", u"\\Deleted", u"\\Draft", u"\\Seen", u"\\Recent"};

/// The set that holds flag alone.
constexpr TIdMailFlagSet FlagBit(TIdMailFlag flag) {
  return static_cast<TIdMailFlagSet>(1u << flag);
}
/// Whether set holds flag.
constexpr bool HasFlag(TIdMailFlagSet set, TIdMailFlag flag) {
  return (set & FlagBit(flag)) != 0;
}
/// The set of the flags given.
constexpr TIdMailFlagSet FlagSet(std::initializer_list<TIdMailFlag> flags) {
  TIdMailFlagSet set = 0;
  for (const TIdMailFlag flag : flags) {
    set = static_cast<TIdMailFlagSet>(set | FlagBit(flag));
  }
  return set;
}

/// Whether the selected mailbox may be changed ([READ-WRITE]) or not.
enum TIdMailBoxAccessMode : uint8_t { amReadWrite = 0, amReadOnly = 1 };

/// The mailbox attribute words of a LIST response, in this order.
inline constexpr std::array<const char16_t*, 4> MailBoxAttributeWords = {
    u"\\Noinferiors", u"\\Noselect", u"\\Marked", u"\\Unmarked"};

/// The status of a selected mailbox as its SELECT response reported it, and the messages
/// fetched on selection.
class TIdMailBox : public TIdBaseComponent {
 public:
  /// Creates Messages, then clears the record.
  explicit TIdMailBox(TComponent* owner = nullptr);
  ~TIdMailBox() override;

  /// Resets every field to its empty value (AccessMode amReadOnly, State 1) and frees every
  /// message in Messages.
  virtual void Clear();

  /// Only Clear touches State, SizeOfMessages, DeletedMsgs and SearchResult.
  uint8_t State = 1;
  TIdMailFlagSet PermanentFlags = 0;  ///< flags the client can change permanently
  int32_t FirstUnseenMessage = 0;     ///< sequence number of the first unseen message
  TIdMailFlagSet Flags = 0;           ///< flags defined for the mailbox
  String MailboxName;                 ///< as the caller of the selection passed it, not encoded
  std::unique_ptr<TIdMessageCollection> Messages;  ///< messages fetched on selection
  /// The number of the RECENT line.
  int32_t RecentMessageCount = 0;
  /// From the [READ-WRITE] or [READ-ONLY] response code.
  TIdMailBoxAccessMode AccessMode = amReadOnly;
  /// The number of the EXISTS line: the messages in the mailbox.
  int32_t TotalMessageCount = 0;
  String UIDNext;      ///< as the server wrote it
  String UIDValidity;  ///< as the server wrote it
  /// Not filled by the client; kept for callers.
  int32_t SizeOfMessages = 0;
  /// Not filled by the client; kept for callers.
  std::vector<int32_t> DeletedMsgs;
  /// Not filled by the client; kept for callers.
  std::vector<int32_t> SearchResult;
};

}  // namespace idimap
