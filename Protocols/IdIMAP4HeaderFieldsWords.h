/// \file
/// The words of the header fields' fetch (UID FETCH of FROM, SUBJECT and DATE without marking
/// anything seen), a table of their own beside the client's published keyword tables.
#pragma once

namespace idimap {

/// What the fetch asks for: the UID, the flags and the three fields, peeked, so that the server
/// sets no \\Seen flag.
inline constexpr const char16_t* HeaderFieldsFetchItems =
    u"(UID FLAGS BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])";
/// The item as the server answers it (RFC 3501: without ".PEEK"); compared without regard to
/// case and to the spacing inside its brackets.
inline constexpr const char16_t* HeaderFieldsAnswerItem =
    u"BODY[HEADER.FIELDS (FROM SUBJECT DATE)]";
/// The UID set's word for the highest UID in the mailbox.
inline constexpr const char16_t* HighestUIDWord = u"*";

}  // namespace idimap
