/// \file
/// Who wrote a message and what about, cleaned to be shown: in a desktop notification, a status
/// bar's tooltip, a terminal. What a sender writes is hostile input, so the one rule of shown
/// text lives here.
#pragma once

#include <cstddef>

#include "../rtl/IdString.h"

namespace idimap {

/// The most characters (code points) a shown field keeps.
inline constexpr size_t ShownFieldLimit = 200;

/// The sender and the subject of a message, each cleaned by CleanShownText.
struct TIdMessageSummary {
  /// The display name of the first mailbox of From, or its address when it has no name.
  String From;
  /// The subject.
  String Subject;
};

/// Text made fit to be shown: line breaks and tabs become blanks, runs of blanks one, none at
/// either end; control characters (C0, DEL, C1), the bidirectional embeddings, overrides,
/// isolates and marks, and UTF-16 halves without their pair are removed; past limit characters
/// (code points) it is cut, the last kept character an ellipsis. Never cuts a character in two,
/// so the text converts to valid UTF-8.
String CleanShownText(StringView text, size_t limit = ShownFieldLimit);

/// The summary of a message's header fields ("From: ...", "Subject: ..." lines, folded and
/// encoded as sent): RFC 2047 encoded words decoded (the message model's address list and
/// encoded-word decoder), then each field cleaned.
TIdMessageSummary SummarizeHeaderFields(StringView headerFields);

}  // namespace idimap
