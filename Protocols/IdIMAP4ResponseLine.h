/// \file
/// One server response line as the client reads it: the line's own text together with the
/// literals it carries ("{n}" at the end of a piece, then exactly n bytes, after which the same
/// line goes on), and what kind of line it is. A literal is read only where the grammar allows
/// a string: in a data line ("* 3 FETCH ...", "* LIST ..."), or inside the response code of a
/// status line; at the end of a status line's text or of a continuation, "{n}" is text.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/io/IdIOHandler.h"

namespace idimap {

/// What kind of line a response line is, by its first word.
enum TIdIMAP4LineKind : uint8_t {
  lkTagged,        ///< a first word other than "*" and "+": a tag, or a bare status word
  lkUntagged,      ///< "*" and more
  lkContinuation,  ///< "+", alone or with text
};

/// Where one literal of a response line stands in its Text.
struct TIdIMAP4LiteralSpan {
  /// The index in Text of the literal's first character (just after the CR LF that follows its
  /// "{n}").
  size_t Start = 0;
  /// Characters of the literal in Text; 0 for one that was read and dropped.
  size_t Length = 0;
  /// Whether the literal's bytes were kept (within LiteralKeepLimit and the response's budget).
  bool Kept = false;
};

/// One response line with its literals, and what kind of line it is: what every collection of
/// the client loops over.
struct TIdIMAP4ResponseLine {
  /// The line trimmed; each literal follows its "{n}" after a CR LF, so that the lines built
  /// from it still show the response. A literal larger than LiteralKeepLimit, or than what the
  /// response's budget still holds, is read and dropped: only its "{n}" and the CR LF stay.
  String Text;
  /// Characters of Text before the first literal's bytes: the only part that rules about tags,
  /// status words and key words look at.
  size_t HeadLength = 0;
  /// Tagged, untagged or continuation.
  TIdIMAP4LineKind Kind = lkTagged;
  /// lkTagged: the first word.
  String Tag;
  /// lkUntagged: the word after "*", or the one after that when it is a number ("EXISTS" in
  /// "* 3 EXISTS", "OK" in "* OK done").
  String KeyWord;
  /// lkUntagged: the number after "*" ("3" in "* 3 EXISTS"), -1 when there is none or it does
  /// not fit in 32 bits.
  int64_t Number = -1;
  /// Bytes of literals read with the line, kept or not.
  uint64_t LiteralBytes = 0;
  /// Characters of the line's own text (all its pieces), without its literals.
  size_t OwnLength = 0;
  /// lkUntagged: whether a number follows "*", fitting in 32 bits or not.
  bool HasNumber = false;
  /// Each literal of the line, in order: where its text stands in Text.
  std::vector<TIdIMAP4LiteralSpan> Literals;

  /// Text up to the first literal's bytes.
  StringView Head() const { return StringView(Text).substr(0, HeadLength); }
  /// Whether the line is the server's goodbye: "* BYE", with or without text.
  bool IsBye() const;
  /// The text after "* BYE" up to the first literal, trimmed: the server's reason for leaving.
  String ByeText() const;
  /// The text after "[ALERT]" when the line is a status line (untagged, or tagged or bare with a
  /// status word) whose text begins with that response code; otherwise empty.
  String AlertText() const;
};

/// Literals up to this many bytes are kept with their line, while the response's budget lasts.
inline constexpr uint64_t LiteralKeepLimit = 4u * 1024u * 1024u;
/// Bytes of literals that one response keeps in memory, over all its lines together; the
/// literals past it are read and dropped.
inline constexpr uint64_t ResponseLiteralBudget = 16u * 1024u * 1024u;
/// Memory that one response may keep of its lines' own text, literals aside (their budget is
/// ResponseLiteralBudget): two bytes a character and LineKeepCost a line (and a queued alert).
/// Past it the client stops reading, closes the connection and raises EIdResponseTooLarge, so
/// that a server sending line after line cannot grow the client without end; updates that are
/// only handed over are not kept and cost nothing.
inline constexpr uint64_t ResponseKeepLimit = 16u * 1024u * 1024u;
/// What one kept line costs besides its characters: its string and its place in the list.
inline constexpr uint64_t LineKeepCost = 64;
/// Bytes of lines (with their line ends and the literals read with them) that one response, or
/// one IDLE, may send, kept or not; past it the response is refused as past ResponseKeepLimit,
/// so that an endless stream of updates ends too. A SEARCH answer of every number up to eight
/// million fits in it.
inline constexpr uint64_t ResponseReadLimit = 64u * 1024u * 1024u;
/// The largest literal size the grammar allows (a 32-bit number).
inline constexpr uint64_t MaxLiteralSize = 0xFFFFFFFFu;

/// Reads the next non-blank line and the literals it announces, keeping those that fit in
/// budget (the bytes the response may still keep; lowered by each literal kept). The line limit
/// of the transport applies to the line's own text (all its pieces together), not to its
/// literals; a literal grows memory only by the bytes that arrive. Raises the transport's
/// errors, EIdReadLnMaxLineLengthExceeded when the pieces together pass MaxLineLength, and
/// EIdReplyIMAP4Error for a literal size above MaxLiteralSize, before reading any of it.
TIdIMAP4ResponseLine ReadIMAP4ResponseLine(TIdIOHandler& io, uint64_t& budget);
/// The same for a first piece already read (trimmed and not empty).
TIdIMAP4ResponseLine FinishIMAP4ResponseLine(TIdIOHandler& io, String firstPiece, uint64_t& budget);
/// The byte count that a piece announces with "{n}" at its end (a "+" before the "}" allowed);
/// false when it announces none. A count beyond 2^64-1 gives 2^64-1.
bool AnnouncedLiteral(StringView piece, uint64_t& count);

}  // namespace idimap
