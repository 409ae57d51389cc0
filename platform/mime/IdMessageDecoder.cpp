#include "IdMessageDecoder.h"

#include <utility>

#include "IdCharsets.h"
#include "IdCoders.h"
#include "IdMessageParts.h"

namespace {

// Decoded bytes are handed to the destination in pieces of about this size.
constexpr size_t kFlushSize = 64 * 1024;

bool IsDotLine(const String& line) {
  return line.size() == 1 && line[0] == u'.';
}

StringView Unstuffed(const String& line) {
  return line.size() >= 2 && line[0] == u'.' && line[1] == u'.' ? StringView(line).substr(1)
                                                                : StringView(line);
}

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

}  // namespace

String SafeFileName(StringView name) {
  const size_t slash = name.find_last_of(u"/\\");
  if (slash != StringView::npos) name = name.substr(slash + 1);
  String safe;
  for (const char16_t c : name) {
    if (c >= 0x20 && c != 0x7F) safe += c;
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

String TIdMessageDecoder::ReadLn() {
  if (!source_) throw EIdNotConnected(IdText::NotConnected);
  return source_->ReadLn();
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
    for (;;) {
      const String line = ReadLn();
      if (IsDotLine(line)) {
        PartType = mcptEOF;
        return;
      }
      if (line.empty()) break;
      raw.Add(DecodeHeaderBytes(EightBitBytes(Unstuffed(line))));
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
  enum class Coding { Identity, Base64, QuotedPrintable, UUEncode };
  const String name = LowerTrim(Headers().Values(u"Content-Transfer-Encoding"));
  const Coding coding = name == u"base64"             ? Coding::Base64
                        : name == u"quoted-printable" ? Coding::QuotedPrintable
                        : (name == u"x-uuencode" || name == u"uuencode" || name == u"x-uue")
                            ? Coding::UUEncode
                            : Coding::Identity;
  TIdBase64Decoder base64;
  std::string out;
  bool lineBreakDue = false;  // a line break between the last line written and the next
  bool skipping = false;      // after a closing boundary, up to the enclosing one
  bool uuEnded = false;
  auto flush = [&] {
    if (coding == Coding::Base64) base64.Final(out);
    destination.Write(out.data(), out.size());
    out.clear();
  };
  TIdMIMEBoundary& stack = Message().MIMEBoundary();
  for (;;) {
    const String line = ReadLn();
    if (IsDotLine(line)) {
      msgEnd = true;
      flush();
      return nullptr;
    }
    bool closing = false;
    const int level = BoundaryLevel(stack, line, closing);
    if (level >= 0) {
      PopAbove(stack, level);
      if (!closing) {
        if (!skipping) flush();
        return std::make_unique<TIdMessageDecoderMIME>(Message());
      }
      stack.Pop();
      if (!skipping) flush();
      if (stack.Count() == 0) return nullptr;
      skipping = true;
      continue;
    }
    if (skipping) continue;
    const std::string bytes = EightBitBytes(Unstuffed(line));
    switch (coding) {
      case Coding::Base64:
        base64.Update(bytes, out);
        break;
      case Coding::QuotedPrintable:
        if (lineBreakDue) out += "\r\n";
        lineBreakDue = !DecodeQuotedPrintableLine(bytes, out);
        break;
      case Coding::UUEncode: {
        const String t = Trim(line);
        if (uuEnded || StartsStr(u"begin ", line)) break;
        if (t == u"end") {
          uuEnded = true;
          break;
        }
        DecodeUULine(bytes, out);
        break;
      }
      case Coding::Identity:
        if (lineBreakDue) out += "\r\n";
        out += bytes;
        lineBreakDue = true;
        break;
    }
    if (out.size() >= kFlushSize) {
      destination.Write(out.data(), out.size());
      out.clear();
    }
  }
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
  for (;;) {
    const String line = ReadLn();
    if (IsDotLine(line)) {
      msgEnd = true;
      break;
    }
    if (Trim(line) == u"end") break;
    DecodeUULine(EightBitBytes(Unstuffed(line)), out);
    if (out.size() >= kFlushSize) {
      destination.Write(out.data(), out.size());
      out.clear();
    }
  }
  destination.Write(out.data(), out.size());
  return nullptr;
}

// --- The part steps of a body read --------------------------------------------------------

// A text part: its body decoded into a new TIdText. Gives the decoder of the part after it.
std::unique_ptr<TIdMessageDecoder> ReadTextPart(TIdMessage& msg, TIdMessageDecoder& decoder,
                                                bool& msgEnd) {
  TMemoryStream data;
  std::unique_ptr<TIdMessageDecoder> next = decoder.ReadPartBody(data, msgEnd);
  TIdText& text = msg.MessageParts().Add<TIdText>();
  try {
    const TIdHeaderList& h = decoder.Headers();
    text.SetContentType(h.Values(u"Content-Type"));
    text.SetContentID(h.Values(u"Content-ID"));
    text.SetContentLocation(h.Values(u"Content-Location"));
    text.SetContentDescription(h.Values(u"Content-Description"));
    text.SetContentDisposition(h.Values(u"Content-Disposition"));
    text.SetContentTransfer(h.Values(u"Content-Transfer-Encoding"));
    CopyExtraHeaders(h, text);
    text.Body().SetText(DecodeCharset(data.Data(), text.CharSet));
  } catch (...) {
    msg.MessageParts().Remove(&text);
    throw;
  }
  return next;
}

// An attachment part: its data into an attachment from the message's factory.
std::unique_ptr<TIdMessageDecoder> ReadAttachmentPart(TIdMessage& msg, TIdMessageDecoder& decoder,
                                                      bool& msgEnd) {
  TIdAttachment* attachment = msg.CreateAttachment(decoder.Headers());
  if (attachment == nullptr) throw EIdException(u"Attachment must not be unassigned here!");
  std::unique_ptr<TIdMessageDecoder> next;
  try {
    TStream& data = attachment->PrepareTempStream();
    try {
      next = decoder.ReadPartBody(data, msgEnd);
    } catch (...) {
      attachment->FinishTempStream();
      throw;
    }
    attachment->FinishTempStream();
    const TIdHeaderList& h = decoder.Headers();
    attachment->SetContentType(h.Values(u"Content-Type"));
    attachment->SetContentTransfer(h.Values(u"Content-Transfer-Encoding"));
    attachment->SetContentDisposition(h.Values(u"Content-Disposition"));
    attachment->SetContentID(h.Values(u"Content-ID"));
    attachment->SetContentLocation(h.Values(u"Content-Location"));
    attachment->SetContentDescription(h.Values(u"Content-Description"));
    attachment->FileName = decoder.FileName;
    CopyExtraHeaders(h, *attachment);
  } catch (...) {
    next.reset();
    msg.MessageParts().Remove(attachment);
    throw;
  }
  return next;
}

void ReadParts(TIdMessage& msg, TIdTCPConnection& connection,
               std::unique_ptr<TIdMessageDecoder>& decoder, bool& msgEnd) {
  while (decoder) {
    decoder->SetSourceStream(std::make_unique<TIdTCPStream>(connection));
    decoder->ReadPartHeader();
    switch (decoder->PartType) {
      case mcptText:
        decoder = ReadTextPart(msg, *decoder, msgEnd);
        break;
      case mcptAttachment:
        decoder = ReadAttachmentPart(msg, *decoder, msgEnd);
        break;
      case mcptIgnore:
        decoder.reset();
        break;
      case mcptEOF:
        decoder.reset();
        msgEnd = true;
        break;
    }
  }
}
