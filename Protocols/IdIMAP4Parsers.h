/// \file
/// The client's parsers of response data: the mailbox status of a SELECT, flag lists, and FETCH
/// data lines. They work on text only; the client wraps them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "IdIMAP4Updates.h"
#include "IdIMAPLineStruct.h"
#include "IdMailBox.h"
#include "platform/rtl/IdException.h"
#include "platform/rtl/IdString.h"
#include "platform/rtl/StringList.h"

namespace idimap {

/// The set of system flags named in a space-separated list of flag words (compared without
/// regard to case). Other words, empty ones included, are ignored.
TIdMailFlagSet ParseFlagList(StringView text);

/// Clears mailbox, then fills it from the data lines of a SELECT response (each without its
/// leading "* "). Each line is given to the first of these that it contains: " EXISTS",
/// " RECENT", "[UIDVALIDITY ", "[UIDNEXT ", "[PERMANENTFLAGS ", "FLAGS ", "[UNSEEN ", "[READ-",
/// "[ALERT]". fireAlert gets the text after "[ALERT]", trimmed, when that is not empty; it may be
/// empty itself. A number that does not convert raises EConvertError
/// "''%s'' is not a valid integer value" and leaves what the lines before it set.
void ParseMailboxStatus(TIdMailBox& mailbox, const TStringList& lines,
                        const std::function<void(const String&)>& fireAlert);
/// ParseMailboxStatus, telling fireAlert also the index of the line the alert stands in.
void ParseMailboxStatusIndexed(TIdMailBox& mailbox, const TStringList& lines,
                               const std::function<void(size_t line, const String&)>& fireAlert);

/// Empties items, then appends the items of text: words (ended by a space), quoted strings
/// (without their quotes; no escapes) and parenthesised lists (without their outer parentheses;
/// nested lists and quotes kept). Unclosed items run to the end of the text.
void SplitResponseItems(StringView text, TStringList& items);

/// Resets ls and fills it from line (such as "* 3 FETCH (UID 57 RFC822.HEADER {342}").
/// True when the line is a response to expectedCommand (any command when it is empty) that
/// carries one of requestedItems (or requestedItems is empty). A line of another shape gives
/// false. A literal count that is neither a number nor NIL raises EConvertError.
bool ParseFetchLine(TIdIMAPLineStruct& ls, StringView line, StringView expectedCommand,
                    const TStringList& requestedItems);

/// Sets UID and Flags of ls from the text that followed a literal (such as " UID 77)"); every
/// other field, and a UID or Flags the text does not carry, stays as it was.
void ParseFetchTrailer(TIdIMAPLineStruct& ls, StringView text);

/// When line is a FETCH data line for message number, with or without its leading "* " (such as
/// "3 FETCH (FLAGS (\Seen))"), sets UID and Flags of ls from the values it carries before any
/// literal, and gives true; every other field, and a UID or Flags the line does not carry, stays
/// as it was. Any other line gives false and changes nothing.
bool MergeFetchUpdate(TIdIMAPLineStruct& ls, StringView line, int32_t number);

/// What one FETCH asks for: the message (a sequence number, or a UID) and whether the header
/// alone. The answer among the response's FETCH lines is the one for that message with that item.
struct TIdIMAP4FetchQuestion {
  int32_t Number;
  bool ByUID;
  bool Header;
};

/// Brings the UID and the flags in ls (those of the data line and its trailer) up to date with
/// the other FETCH lines of a response for the same message, in the order they came: the lines
/// passed over before the data line (before) give way to it, the lines after the trailer (after)
/// replace it.
void MergeFetchUpdates(TIdIMAPLineStruct& ls, const std::vector<String>& before,
                       StringView dataLine, StringView trailer, const TStringList& after);

/// The value of a number of the protocol (RFC 3501's number and nz-number: at most 2^32-1):
/// -1 when word is not a run of decimal digits; a run of digits past 32 bits raises
/// EIdReplyIMAP4Error "Unexpected: Number is not a 32-bit number" with line as the offending
/// line.
int64_t ProtocolNumber(StringView word, StringView line);
/// Raises the error of ProtocolNumber for a number past 32 bits in line.
[[noreturn]] void RaiseNumberNot32Bit(StringView line);

/// Fills status from a STATUS data line without its leading "* " (such as
/// "STATUS Work (MESSAGES 2 UIDNEXT 3 UNSEEN 2)"), and encodedName with the mailbox name as sent
/// (an atom, a quoted string with its escapes undone, or a literal kept with the line), still in
/// modified UTF-7. Items come in any order; unknown ones (HIGHESTMODSEQ, SIZE) are passed over,
/// and an item without a number leaves its field at -1. False, with status reset, for a line of
/// another shape. A known item's number past 32 bits raises as ProtocolNumber does.
bool ParseStatusData(StringView line, String& encodedName, TIdIMAP4MailboxStatus& status);

/// One mailbox of a LIST answer, as sent.
struct TIdIMAP4ListedMailbox {
  /// The name attributes ("\\HasNoChildren", "\\Noselect"), in the order sent.
  std::vector<String> Attributes;
  /// The hierarchy delimiter; empty for NIL (a flat name).
  String Delimiter;
  /// The name (an atom, a quoted string with its escapes undone, or a literal kept with the
  /// line), still in modified UTF-7.
  String Name;
  /// False for a name that only stands in the hierarchy and cannot be selected (\\Noselect, or
  /// \\NonExistent, which implies it).
  bool Selectable = true;
};

/// Fills listed from a LIST data line without its leading "* " (such as
/// LIST (\\HasNoChildren) "." INBOX.Archive); what follows the name (extended data) is passed
/// over. False, with listed reset, for a line of another shape.
bool ParseListData(StringView line, TIdIMAP4ListedMailbox& listed);

/// The numbers of a SEARCH data line without its leading "* " ("SEARCH 2 5 7": 3); -1 for a
/// line of another shape (a word that is not a 32-bit number among them).
int64_t CountSearchNumbers(StringView line);

/// Counts the numbers of a SEARCH answer (the text after "SEARCH", space-separated 32-bit
/// numbers) read in pieces of any size: a number may be cut between two pieces, and nothing of
/// the text is kept. Codes up to 32 separate numbers as the space does.
class TIdIMAP4SearchCount {
 public:
  /// What is wrong with the text so far.
  enum TFault : uint8_t {
    sfNone,       ///< only numbers
    sfNotNumber,  ///< a word that is not a run of decimal digits
    sfTooLarge,   ///< a number, or the count, past 32 bits
  };
  /// Takes the next piece of the text.
  TFault Take(StringView piece);
  /// Ends the text: its last number is complete. The count starts again with the next piece.
  TFault Finish();
  /// The numbers counted, over every text finished and the one being read.
  uint64_t Count() const { return count_; }
  /// The texts finished.
  uint64_t Answers() const { return answers_; }

 private:
  TFault EndNumber();
  uint64_t count_ = 0;
  uint64_t answers_ = 0;
  uint64_t value_ = 0;
  bool inNumber_ = false;
};

/// How an ESEARCH data line (without its leading "* ", such as `ESEARCH (TAG "C5") COUNT 12`)
/// answers the command tagged tag.
enum TIdIMAP4ESearchAnswer : uint8_t {
  eaNotOurs,  ///< not an ESEARCH line, or another command's (its TAG correlator is another tag)
  eaCount,    ///< the answer, with its COUNT
  eaNoCount,  ///< the answer, without a COUNT
};
/// Reads an ESEARCH data line for the command tagged tag; a line without a TAG correlator
/// answers any command. count gets the COUNT for eaCount. A COUNT past 32 bits raises as
/// ProtocolNumber does.
TIdIMAP4ESearchAnswer ParseESearchCount(StringView line, StringView tag, int64_t& count);

}  // namespace idimap
