/// \file
/// The words of the live count's commands (IDLE, NOTIFY, ID), a table of their own beside the
/// client's published keyword tables.
#pragma once

#include <array>

namespace idimap {

/// The live count's command words, indexing LiveCommandWords.
enum TIdIMAP4LiveCommand { lcIDLE = 0, lcDONE, lcNOTIFY, lcID };
/// The live count's command words as sent, indexed by TIdIMAP4LiveCommand.
inline constexpr std::array<const char16_t*, 4> LiveCommandWords = {u"IDLE", u"DONE", u"NOTIFY",
                                                                    u"ID"};
/// The capabilities that offer them, and ESEARCH (RFC 4731), which offers a SEARCH that answers
/// with the count alone.
inline constexpr std::array<const char16_t*, 4> LiveCapabilities = {u"IDLE", u"NOTIFY", u"ID",
                                                                    u"ESEARCH"};
/// The LIST attribute of a name that stands only in the hierarchy, implying \\Noselect (RFC 5258).
inline constexpr const char16_t* NonExistentAttribute = u"\\NonExistent";
/// What SEARCH asks for, with ESEARCH, to be answered with the count alone.
inline constexpr const char16_t* SearchReturnCount = u"RETURN (COUNT)";
/// The key word of that answer ("* ESEARCH (TAG "C5") COUNT 12").
inline constexpr const char16_t* ESearchWord = u"ESEARCH";

/// What NOTIFY asks to hear of the selected mailbox: new messages with their UID and flags,
/// expunges, flag changes.
inline constexpr const char16_t* NotifySelectedEvents =
    u"(selected (MessageNew (UID FLAGS) MessageExpunge FlagChange))";
/// What NOTIFY asks to hear of other mailboxes (reported as STATUS lines).
inline constexpr const char16_t* NotifyMailboxEvents = u"(MessageNew MessageExpunge FlagChange)";
/// The STATUS items the client asks for.
inline constexpr const char16_t* StatusItemList = u"(MESSAGES RECENT UIDNEXT UIDVALIDITY UNSEEN)";

}  // namespace idimap
