#include "IdMessageDecoder.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "../core/IdExceptions.h"
#include "IdCharsets.h"
#include "IdCoders.h"
#include "IdMessageParts.h"

namespace idimap {

namespace {

// Decoded bytes are handed to the destination in pieces of about this size.
constexpr size_t kFlushSize = 64 * 1024;

// The level of the boundary stack that a line opens ("--b") or closes ("--b--"), innermost
// first; -1 when it is no boundary line of the stack.
int BoundaryLevel(const TIdMIMEBoundary& stack, const String& line, bool& closing) {
  // With the stack {"x", "y"}, "--y" gives level 1 and "--x--" gives level 0 with closing set.
  // Blanks at the end of the line are ignored, but "--xy" matches nothing, as the whole rest is
  // compared. On -1 closing is not written.
  if (line.size() < 3 || line[0] != u'-' || line[1] != u'-' || stack.Count() == 0) return -1;
  const String t = TrimRight(line);
  const StringView rest = StringView(t).substr(2);
  for (int level = stack.Count() - 1; level >= 0; --level) {
    const String& b = stack[level];
    if (rest == b) {
      closing = false;
      return level;
    }
    if (rest.size() == b.size() + 2 && rest.substr(0, b.size()) == b &&
        rest.substr(b.size()) == u"--") {
      closing = true;
      return level;
    }
  }
  return -1;
}

// Leaves level + 1 entries, so the boundary at that level becomes the innermost.
void PopAbove(TIdMIMEBoundary& stack, int level) {
  while (stack.Count() > level + 1) stack.Pop();
}

String LowerTrim(StringView text) {
  return LowerCase(Trim(text));
}

enum class Coding { Identity, Base64, QuotedPrintable, UUEncode };

Coding CodingOf(const String& transferEncoding) {
  const String name = LowerTrim(transferEncoding);
  if (name == u"base64") return Coding::Base64;
  if (name == u"quoted-printable") return Coding::QuotedPrintable;
  if (name == u"x-uuencode" || name == u"uuencode" || name == u"x-uue") return Coding::UUEncode;
  // An empty or unknown coding ends up here as well, and its lines are passed on undecoded.
  return Coding::Identity;
}

// A uuencoded line as it comes in pieces: the bytes at its start, which are all that a line can
// decode (its first character counts at most 63 bytes, in 84 characters after it), and whether
// it is the "end" line (blanks around it allowed).
class UULine {
 public:
  void Add(std::string_view piece) {
    head_.append(piece.substr(0, std::min(piece.size(), kHeadSize - head_.size())));
    for (const char c : piece) StepEnd(static_cast<unsigned char>(c));
  }
  bool IsBegin() const { return head_.rfind("begin ", 0) == 0; }
  bool IsEnd() const { return end_ == EndState::AfterEnd; }
  void Decode(std::string& out) const { DecodeUULine(head_, out); }
  void Clear() {
    head_.clear();
    end_ = EndState::Before;
  }

 private:
  static constexpr size_t kHeadSize = 1 + 84;
  // Where the line stands in "blanks, e, n, d, blanks".
  enum class EndState { Before, E, EN, AfterEnd, Not };
  void StepEnd(unsigned char c) {
    const bool blank = c <= ' ';
    switch (end_) {
      case EndState::Before:
        end_ = blank ? EndState::Before : c == 'e' ? EndState::E : EndState::Not;
        break;
      case EndState::E:
        end_ = c == 'n' ? EndState::EN : EndState::Not;
        break;
      case EndState::EN:
        end_ = c == 'd' ? EndState::AfterEnd : EndState::Not;
        break;
      case EndState::AfterEnd:
        if (!blank) end_ = EndState::Not;
        break;
      case EndState::Not:
        break;
    }
  }

  std::string head_;
  EndState end_ = EndState::Before;
};

// A MIME part's body lines with their transfer coding undone, handed to the destination in
// pieces of about kFlushSize bytes. A line comes in pieces: BeginLine, AddPiece for each, then
// EndLine, so no coding needs a whole line at once.
class PartBodyWriter {
 public:
  PartBodyWriter(TStream& destination, Coding coding)
      : destination_(destination), coding_(coding) {}

  void BeginLine() {
    if (coding_ == Coding::UUEncode) {
      uuLine_.Clear();
    } else if (coding_ != Coding::Base64 && lineBreakDue_) {
      out_ += "\r\n";
    }
  }
  void AddPiece(std::string_view piece) {
    switch (coding_) {
      case Coding::Base64:
        base64_.Update(piece, out_);
        break;
      case Coding::QuotedPrintable:
        quotedPrintable_.Update(piece, out_);
        break;
      case Coding::UUEncode:
        uuLine_.Add(piece);
        break;
      case Coding::Identity:
        out_ += piece;
        break;
    }
    if (out_.size() >= kFlushSize) Write();
  }
  void EndLine() {
    if (coding_ == Coding::QuotedPrintable) {
      lineBreakDue_ = !quotedPrintable_.EndLine(out_);
    } else if (coding_ == Coding::UUEncode) {
      EndUULine();
    } else {
      lineBreakDue_ = true;
    }
    if (out_.size() >= kFlushSize) Write();
  }
  // A line that came whole: quoted-printable decodes it in one pass.
  void AddLine(std::string_view line) {
    if (coding_ != Coding::QuotedPrintable) {
      BeginLine();
      AddPiece(line);
      EndLine();
      return;
    }
    if (lineBreakDue_) out_ += "\r\n";
    lineBreakDue_ = !DecodeQuotedPrintableLine(line, out_);
    if (out_.size() >= kFlushSize) Write();
  }
  // Writes what is left, the end of a base64 body included.
  void Finish() {
    if (coding_ == Coding::Base64) base64_.Final(out_);
    Write();
  }

 private:
  void EndUULine() {
    if (uuEnded_ || uuLine_.IsBegin()) return;
    if (uuLine_.IsEnd()) {
      uuEnded_ = true;
      return;
    }
    uuLine_.Decode(out_);
  }
  void Write() {
    destination_.Write(out_.data(), out_.size());
    out_.clear();
  }

  TStream& destination_;
  const Coding coding_;
  TIdBase64Decoder base64_;
  TIdQuotedPrintableDecoder quotedPrintable_;
  UULine uuLine_;
  std::string out_;
  bool lineBreakDue_ = false;  // a line break between the last line written and the next
  bool uuEnded_ = false;
};

// Whether a line that begins with these bytes may still be a boundary line of the stack, as
// BoundaryLevel reads one: "--", a boundary, perhaps "--", then nothing above a blank.
// lastText is the position of the last byte above a blank in start.
bool MayBeBoundaryLine(const TIdMIMEBoundary& stack, std::string_view start, size_t lastText) {
  for (int level = 0; level < stack.Count(); ++level) {
    const String& b = stack[level];
    for (const size_t length : {b.size() + 2, b.size() + 4}) {
      // The candidate line: "--" + b, or "--" + b + "--".
      auto at = [&](size_t i) -> char16_t { return i < 2 || i >= b.size() + 2 ? u'-' : b[i - 2]; };
      const size_t common = std::min(length, start.size());
      size_t i = 0;
      while (i < common && at(i) == static_cast<unsigned char>(start[i])) ++i;
      if (i == common && (start.size() <= length || lastText < length)) return true;
    }
  }
  return false;
}

// The lines of a part's body from a source, each either a boundary line of the stack or handed
// to a writer piece by piece as it comes. Only a line that may still be a boundary line is held
// (the boundary, and the blanks after it); any other long line passes in pieces.
class BodyLines {
 public:
  BodyLines(TIdMessageSource& source, const TIdMIMEBoundary& stack)
      : source_(source), stack_(stack) {}

  // Reads the next line: gives false at the end of the message; else level is the boundary
  // level it opens or closes (see BoundaryLevel) or -1, when the line went to writer (if any).
  bool Next(PartBodyWriter* writer, int& level, bool& closing) {
    bool lineEnd = false;
    if (!source_.ReadLinePiece(held_, lineEnd)) return false;
    size_t lastText = LastText(held_, 0, std::string::npos);
    while (!lineEnd && MayBeBoundaryLine(stack_, held_, lastText)) {
      source_.ReadLinePiece(piece_, lineEnd);
      lastText = LastText(piece_, held_.size(), lastText);
      held_ += piece_;
    }
    level = -1;
    if (lineEnd && held_.size() >= 2 && held_[0] == '-' && held_[1] == '-') {
      level = BoundaryLevel(stack_, EightBitText(held_), closing);
      if (level >= 0) return true;
    }
    if (writer != nullptr && lineEnd) {
      writer->AddLine(held_);
      return true;
    }
    if (writer != nullptr) {
      writer->BeginLine();
      writer->AddPiece(held_);
    }
    while (!lineEnd) {
      source_.ReadLinePiece(piece_, lineEnd);
      if (writer != nullptr) writer->AddPiece(piece_);
    }
    if (writer != nullptr) writer->EndLine();
    return true;
  }

 private:
  // The position (offset + index) of the last byte above a blank in bytes, else before.
  static size_t LastText(std::string_view bytes, size_t offset, size_t before) {
    for (size_t i = bytes.size(); i > 0; --i) {
      if (static_cast<unsigned char>(bytes[i - 1]) > ' ') return offset + i - 1;
    }
    return before;
  }

  TIdMessageSource& source_;
  const TIdMIMEBoundary& stack_;
  std::string held_;
  std::string piece_;
};

}  // namespace

String SafeFileName(StringView name) {
  const size_t slash = name.find_last_of(u"/\\");
  if (slash != StringView::npos) name = name.substr(slash + 1);
  String safe;
  for (const char16_t c : name) {
    // No control character (C0, DEL, C1) and no mark that reorders or breaks the name shown.
    const bool reorders = c == 0x061C || c == 0x200E || c == 0x200F ||
                          (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && !reorders) safe += c;
  }
  safe = Trim(safe);
  if (safe == u"." || safe == u"..") safe.clear();
  return safe;
}

namespace {

class MIMEInfo : public TIdMessageDecoderInfo {
 public:
  std::unique_ptr<TIdMessageDecoder> CheckForStart(TIdMessage& message,
                                                   const String& line) const override {
    // This changes the message's boundary stack even when it returns null: a closing line removes
    // its level, so each line must be offered just once.
    bool closing = false;
    const int level = BoundaryLevel(message.MIMEBoundary(), line, closing);
    if (level < 0) return nullptr;
    // A boundary of an enclosing multipart also ends the multiparts inside it.
    PopAbove(message.MIMEBoundary(), level);
    if (closing) {
      message.MIMEBoundary().Pop();
      return nullptr;
    }
    return std::make_unique<TIdMessageDecoderMIME>(message);
  }
};

class UUEInfo : public TIdMessageDecoderInfo {
 public:
  std::unique_ptr<TIdMessageDecoder> CheckForStart(TIdMessage& message,
                                                   const String& line) const override {
    // "begin 644 name": three or four octal digits, then the file name.
    if (!StartsStr(u"begin ", line)) return nullptr;
    // The digits start after "begin ". For "begin 644 a.txt" the loop stops at 9, which makes
    // three digits, and the name starts at 10; "begin 64 a.txt" has only two and is refused.
    size_t i = 6;
    const size_t digits = i;
    while (i < line.size() && line[i] >= u'0' && line[i] <= u'7') ++i;
    if (i - digits < 3 || i - digits > 4 || i >= line.size() || line[i] != u' ') return nullptr;
    const String name = Trim(StringView(line).substr(i + 1));
    if (name.empty()) return nullptr;
    return std::make_unique<TIdMessageDecoderUUE>(message, SafeFileName(name));
  }
};

// Kinds are asked in the order of the entries: uuencode, then MIME, then those added by
// RegisterDecoder.
struct Registry {
  Registry() {
    entries.emplace_back(u"UUE", std::make_unique<UUEInfo>());
    entries.emplace_back(u"MIME", std::make_unique<MIMEInfo>());
  }
  std::vector<std::pair<String, std::unique_ptr<TIdMessageDecoderInfo>>> entries;
};

// Built on the first call, so a decoder can be registered while other static objects are still
// being initialised.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

// --- Base and registry ------------------------------------------------------------------------

TIdMessageSource& TIdMessageDecoder::RequireSource() const {
  if (source_ == nullptr) throw EIdNotConnected(IdText::NotConnected);
  return *source_;
}

bool TIdMessageDecoder::ReadLn(String& line) {
  return RequireSource().ReadLn(line);
}

void TIdMessageDecoderList::RegisterDecoder(const String& name,
                                            std::unique_ptr<TIdMessageDecoderInfo> info) {
  TheRegistry().entries.emplace_back(name, std::move(info));
}

std::unique_ptr<TIdMessageDecoder> TIdMessageDecoderList::CheckForStart(TIdMessage& message,
                                                                        const String& line) {
  for (const auto& [name, info] : TheRegistry().entries) {
    if (auto decoder = info->CheckForStart(message, line)) return decoder;
  }
  return nullptr;
}

const TIdMessageDecoderInfo* TIdMessageDecoderList::ByName(const String& name) {
  for (const auto& [n, info] : TheRegistry().entries) {
    // Names are not checked for duplicates on registration; the earliest entry wins. The registry
    // keeps ownership of the result.
    if (SameText(n, name)) return info.get();
  }
  return nullptr;
}

// The disposition outranks the type: text/html marked as attachment gives false. A missing type
// counts as text, while an inline image/png gives false.
bool IsTextPartHeader(const String& contentType, const String& contentDisposition) {
  if (LowerTrim(HeaderMainValue(contentDisposition)) == u"attachment") return false;
  const String type = LowerTrim(HeaderMainValue(contentType));
  return type.empty() || StartsStr(u"text/", type);
}

// --- MIME -----------------------------------------------------------------------------------

std::unique_ptr<TIdMessageDecoderMIME> TIdMessageDecoderMIME::ForMessageBody(TIdMessage& message) {
  // Here the message's own header serves as the part header. Its Content- fields are copied as
  // "Name=value", the form Values looks up, and headerGiven_ keeps ReadPartHeader from consuming
  // body lines as a header.
  auto decoder = std::make_unique<TIdMessageDecoderMIME>(message);
  TIdHeaderList unfolded;
  unfolded.AddUnfolded(message.Headers());
  for (int i = 0; i < unfolded.Count(); ++i) {
    const String name = unfolded.Names(i);
    if (StartsText(u"Content-", name))
      decoder->Headers().Add(name + u"=" + unfolded.ValueFromIndex(i));
  }
  decoder->headerGiven_ = true;
  return decoder;
}

void TIdMessageDecoderMIME::ReadPartHeader() {
  if (!headerGiven_) {
    TStringList raw;
    String line;
    for (;;) {
      if (!ReadLn(line)) {
        // Input that ends before the empty line leaves the part unclassified, and the lines
        // gathered so far are dropped.
        PartType = mcptEOF;
        return;
      }
      if (line.empty()) break;
      raw.Add(DecodeHeaderBytes(EightBitBytes(line)));
    }
    TIdHeaderList unfolded;
    unfolded.AddUnfolded(raw);
    for (int i = 0; i < unfolded.Count(); ++i) {
      const String name = unfolded.Names(i);
      if (!name.empty()) Headers().Add(name + u"=" + unfolded.ValueFromIndex(i));
    }
  }
  ClassifyPart();
}

void TIdMessageDecoderMIME::ClassifyPart() {
  const String contentType = Headers().Values(u"Content-Type");
  const String disposition = Headers().Values(u"Content-Disposition");
  if (StartsStr(u"multipart/", LowerTrim(HeaderMainValue(contentType)))) {
    const String boundary = HeaderParam(contentType, u"boundary");
    // Must happen before the body is read, or the "--boundary" line of the first inner part would
    // pass as body text. The multipart itself only gets mcptIgnore, as its content comes as parts
    // of their own.
    if (!boundary.empty()) Message().MIMEBoundary().Push(boundary);
    PartType = mcptIgnore;
    return;
  }
  FileName = HeaderParam(disposition, u"filename");
  // The name parameter of Content-Type is only the fallback for a missing or empty filename.
  if (FileName.empty()) FileName = HeaderParam(contentType, u"name");
  FileName = SafeFileName(FileName);
  PartType = IsTextPartHeader(contentType, disposition) ? mcptText : mcptAttachment;
}

std::unique_ptr<TIdMessageDecoder> TIdMessageDecoderMIME::ReadPartBody(TStream& destination,
                                                                       bool& msgEnd) {
  PartBodyWriter writer(destination, CodingOf(Headers().Values(u"Content-Transfer-Encoding")));
  TIdMIMEBoundary& stack = Message().MIMEBoundary();
  BodyLines lines(RequireSource(), stack);
  bool skipping = false;  // after a closing boundary, up to the enclosing one
  int level = -1;
  bool closing = false;
  while (lines.Next(skipping ? nullptr : &writer, level, closing)) {
    if (level < 0) continue;
    PopAbove(stack, level);
    if (!skipping) writer.Finish();
    if (!closing) return std::make_unique<TIdMessageDecoderMIME>(Message());
    stack.Pop();
    if (stack.Count() == 0) return nullptr;
    skipping = true;
  }
  msgEnd = true;
  writer.Finish();
  return nullptr;
}

// --- uuencode -------------------------------------------------------------------------------

TIdMessageDecoderUUE::TIdMessageDecoderUUE(TIdMessage& message, String fileName)
    : TIdMessageDecoder(message) {
  FileName = std::move(fileName);
}

void TIdMessageDecoderUUE::ReadPartHeader() {
  // There is no header to read: the "begin" line already gave the file name, and data starts on
  // the next line.
  PartType = mcptAttachment;
}

std::unique_ptr<TIdMessageDecoder> TIdMessageDecoderUUE::ReadPartBody(TStream& destination,
                                                                      bool& msgEnd) {
  TIdMessageSource& source = RequireSource();
  std::string out;
  std::string piece;
  UULine line;
  for (;;) {
    bool lineEnd = false;
    if (!source.ReadLinePiece(piece, lineEnd)) {
      msgEnd = true;
      break;
    }
    line.Clear();
    line.Add(piece);
    while (!lineEnd) {
      source.ReadLinePiece(piece, lineEnd);
      line.Add(piece);
    }
    if (line.IsEnd()) break;
    line.Decode(out);
    if (out.size() >= kFlushSize) {
      destination.Write(out.data(), out.size());
      out.clear();
    }
  }
  destination.Write(out.data(), out.size());
  return nullptr;
}

}  // namespace idimap
