/// \file
/// One IMAP server response as the client understood it, and the parser that builds it from the
/// raw lines the command exchange collected.
#pragma once

#include <array>

#include "platform/client/IdReply.h"
#include "platform/core/IdExceptions.h"
#include "platform/rtl/StringList.h"

namespace idimap {

/// Raised for a response that does not have the shape of an IMAP response, and for a command
/// that the caller required to succeed.
class EIdReplyIMAP4Error : public EIdReplyError {
 public:
  using EIdReplyError::EIdReplyError;
};

/// The status words that close a response, in this order. Parsing compares them exactly, with
/// case; only IsValidCode ignores case.
enum TIdIMAP4StatusWord { stOK = 0, stNO, stBAD, stPREAUTH, stBYE, stContinue };
/// The status words as servers send them, indexed by TIdIMAP4StatusWord.
inline constexpr std::array<const char16_t*, 6> StatusWords = {u"OK",      u"NO",  u"BAD",
                                                               u"PREAUTH", u"BYE", u"+"};

/// Whether word is exactly (with case) one of the StatusWords.
bool IsStatusWord(StringView word);

/// One IMAP server response as the client understood it: its status word (Code), the data
/// lines the command expected (Text), the rest (ExtraLines) and the tag of its closing line.
class TIdReplyIMAP4 : public TIdReply {
 public:
  TIdReplyIMAP4();
  ~TIdReplyIMAP4() override = default;

  /// Text of a tagged status line (after the tag and the status word), then the data lines whose
  /// key word the command did not expect (moved here by SeparateUnmatchedLines).
  TStringList& ExtraLines() { return extraLines_; }
  /// ExtraLines, read only.
  const TStringList& ExtraLines() const { return extraLines_; }
  /// First word of the closing line: the tag ("C41") or "*"; empty for a bare status line.
  const String& ResponseTag() const { return responseTag_; }
  /// Sets ResponseTag.
  void SetResponseTag(const String& tag) { responseTag_ = tag; }

  /// True for one of the StatusWords compared without regard to case, and for an empty or
  /// blank word (codes up to 32 only).
  bool IsValidCode(const String& code) const override;
  /// An IMAP reply is never formatted for sending: gives the emptied buffer.
  TStringList& BuildFormattedReply() override;
  /// Clears the record, then fills it from the lines: every line but the last must be a data
  /// line ("*" and at least one more word; empty lines are skipped) and goes, without its "*",
  /// into Text; the last line is a bare ("OK ..."), untagged ("* OK ...") or tagged
  /// ("C41 OK ...") status line. Its status word becomes Code; the text after it goes to Text,
  /// or for a tagged line to ExtraLines. Raises EIdReplyIMAP4Error "Unexpected: ..." at the
  /// first line that breaks these rules; Code then stays empty.
  void SetFormattedReply(const TStringList& lines) override;
  /// The same, taking the text of the lines over instead of copying it; lines is left empty.
  void TakeFormattedReply(TStringList& lines);
  /// Empties Text, Code, ResponseTag and ExtraLines.
  void Clear() override;
  /// Raises EIdReplyIMAP4Error whose message is every line of ExtraLines followed by CR LF.
  [[noreturn]] void RaiseErrorForReply() override;

  /// Keeps in Text the lines whose key word is one of endWords; appends every other non-empty
  /// line to ExtraLines; removes empty lines. Both groups keep their order.
  void SeparateUnmatchedLines(const TStringList& endWords);

  /// Whether the key word of line (its first word, or the second when the first is all ASCII
  /// digits) equals one of endWords exactly, with case. Nothing is trimmed.
  static bool HasEndWord(StringView line, const TStringList& endWords);
  /// Whether word is a command tag: an upper-case "C" followed by one or more ASCII digits.
  static bool IsCommandTag(StringView word);
  /// Raises EIdReplyIMAP4Error with message, followed by ", offending line: " and the line
  /// when the line is not empty.
  [[noreturn]] static void RaiseUnexpected(StringView message, StringView offendingLine);

 private:
  void ParseLines(TStringList& lines);  ///< takes the lines' text over
  void TakeDataLines(std::vector<String>& items);
  /// A data line becomes its text after "*"; raises for a line of the wrong shape.
  static void StripStar(String& line);
  void ParseStatusLine(const String& last);

  String responseTag_;
  TStringList extraLines_;
};

}  // namespace idimap
