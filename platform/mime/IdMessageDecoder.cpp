#include "IdMessageDecoder.h"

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
  return Coding::Identity;
}

// A MIME part's body lines with their transfer coding undone, handed to the destination in
// pieces of about kFlushSize bytes.
class PartBodyWriter {
 public:
  PartBodyWriter(TStream& destination, Coding coding)
      : destination_(destination), coding_(coding) {}

  void Add(const String& line) {
    const std::string bytes = EightBitBytes(line);
    switch (coding_) {
      case Coding::Base64:
        base64_.Update(bytes, out_);
        break;
      case Coding::QuotedPrintable:
        if (lineBreakDue_) out_ += "\r\n";
        lineBreakDue_ = !DecodeQuotedPrintableLine(bytes, out_);
        break;
      case Coding::UUEncode:
        AddUULine(line, bytes);
        break;
      case Coding::Identity:
        if (lineBreakDue_) out_ += "\r\n";
        out_ += bytes;
        lineBreakDue_ = true;
        break;
    }
    if (out_.size() >= kFlushSize) Write();
  }
  // Writes what is left, the end of a base64 body included.
  void Finish() {
    if (coding_ == Coding::Base64) base64_.Final(out_);
    Write();
  }

 private:
  void AddUULine(const String& line, const std::string& bytes) {
    if (uuEnded_ || StartsStr(u"begin ", line)) return;
    if (Trim(line) == u"end") {
      uuEnded_ = true;
      return;
    }
    DecodeUULine(bytes, out_);
  }
  void Write() {
    destination_.Write(out_.data(), out_.size());
    out_.clear();
  }

  TStream& destination_;
  const Coding coding_;
  TIdBase64Decoder base64_;
  std::string out_;
  bool lineBreakDue_ = false;  // a line break between the last line written and the next
  bool uuEnded_ = false;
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
    size_t i = 6;
    const size_t digits = i;
    while (i < line.size() && line[i] >= u'0' && line[i] <= u'7') ++i;
    if (i - digits < 3 || i - digits > 4 || i >= line.size() || line[i] != u' ') return nullptr;
    const String name = Trim(StringView(line).substr(i + 1));
    if (name.empty()) return nullptr;
    return std::make_unique<TIdMessageDecoderUUE>(message, SafeFileName(name));
  }
};

struct Registry {
  Registry() {
    entries.emplace_back(u"UUE", std::make_unique<UUEInfo>());
    entries.emplace_back(u"MIME", std::make_unique<MIMEInfo>());
  }
  std::vector<std::pair<String, std::unique_ptr<TIdMessageDecoderInfo>>> entries;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

// --- Base and registry ------------------------------------------------------------------------

bool TIdMessageDecoder::ReadLn(String& line) {
  if (source_ == nullptr) throw EIdNotConnected(IdText::NotConnected);
  return source_->ReadLn(line);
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
    if (SameText(n, name)) return info.get();
  }
  return nullptr;
}

bool IsTextPartHeader(const String& contentType, const String& contentDisposition) {
  if (LowerTrim(HeaderMainValue(contentDisposition)) == u"attachment") return false;
  const String type = LowerTrim(HeaderMainValue(contentType));
  return type.empty() || StartsStr(u"text/", type);
}

// --- MIME -----------------------------------------------------------------------------------

std::unique_ptr<TIdMessageDecoderMIME> TIdMessageDecoderMIME::ForMessageBody(TIdMessage& message) {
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
    if (!boundary.empty()) Message().MIMEBoundary().Push(boundary);
    PartType = mcptIgnore;
    return;
  }
  FileName = HeaderParam(disposition, u"filename");
  if (FileName.empty()) FileName = HeaderParam(contentType, u"name");
  FileName = SafeFileName(FileName);
  PartType = IsTextPartHeader(contentType, disposition) ? mcptText : mcptAttachment;
}

std::unique_ptr<TIdMessageDecoder> TIdMessageDecoderMIME::ReadPartBody(TStream& destination,
                                                                       bool& msgEnd) {
  PartBodyWriter writer(destination, CodingOf(Headers().Values(u"Content-Transfer-Encoding")));
  TIdMIMEBoundary& stack = Message().MIMEBoundary();
  bool skipping = false;  // after a closing boundary, up to the enclosing one
  String line;
  while (ReadLn(line)) {
    bool closing = false;
    const int level = BoundaryLevel(stack, line, closing);
    if (level < 0) {
      if (!skipping) writer.Add(line);
      continue;
    }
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
  PartType = mcptAttachment;
}

std::unique_ptr<TIdMessageDecoder> TIdMessageDecoderUUE::ReadPartBody(TStream& destination,
                                                                      bool& msgEnd) {
  std::string out;
  String line;
  for (;;) {
    if (!ReadLn(line)) {
      msgEnd = true;
      break;
    }
    if (Trim(line) == u"end") break;
    DecodeUULine(EightBitBytes(line), out);
    if (out.size() >= kFlushSize) {
      destination.Write(out.data(), out.size());
      out.clear();
    }
  }
  destination.Write(out.data(), out.size());
  return nullptr;
}

}  // namespace idimap
