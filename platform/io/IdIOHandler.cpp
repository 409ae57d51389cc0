#include "IdIOHandler.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "../core/IdWorkReport.h"

namespace idimap {

namespace {

// Bytes asked of the transport per raw read, and the largest piece a long read takes at once.
constexpr size_t kRecvChunk = 64 * 1024;

[[noreturn]] void RaiseClosedGracefully() {
  throw EIdConnClosedGracefully(IdText::ConnClosedGracefully);
}

}  // namespace

namespace {

// The length of the UTF-8 sequence that lead starts, and the range its second byte must be in
// (which rules out overlong forms, surrogates and values past U+10FFFF); 0 when lead cannot
// start a sequence.
struct Utf8Lead {
  size_t length;
  unsigned char low;
  unsigned char high;
};

Utf8Lead LeadOf(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many of the sequence's bytes from p on (at most available) are right for it.
size_t ValidUtf8Prefix(const unsigned char* p, size_t available, const Utf8Lead& lead) {
  const size_t n = std::min(available, lead.length);
  size_t k = 1;
  if (k < n && (p[1] < lead.low || p[1] > lead.high)) return k;
  for (k = 2; k < n && (p[k] & 0xC0) == 0x80; ++k) {
  }
  return std::min(k, n);
}

// Writes the code point of the complete, valid sequence at p to out (two code units above
// U+FFFF); gives the number of code units written.
size_t PutCodePoint(const unsigned char* p, size_t length, char16_t* out) {
  char32_t cp = p[0] & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  if (cp < 0x10000) {
    out[0] = static_cast<char16_t>(cp);
    return 1;
  }
  cp -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  return 2;
}

// Appends the text of bytes. EightBit: one code unit per byte. Ascii: ASCII as it is, each
// well-formed UTF-8 sequence as its character, and every other byte above 127 as one "?".
// With more input to follow, a sequence that the end of bytes cuts short is left undecoded.
// Gives the number of bytes decoded.
size_t AppendDecoded(String& text, std::string_view bytes, TIdTextEncoding encoding,
                     bool moreToFollow = false) {
  const size_t old = text.size();
  // A character never takes more code units than it has bytes.
  text.resize(old + bytes.size());
  char16_t* out = text.data() + old;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  size_t o = 0;
  if (encoding == TIdTextEncoding::EightBit) {
    for (; i < n; ++i) out[o++] = in[i];
  }
  while (i < n) {
    if (in[i] < 0x80) {
      out[o++] = in[i++];
      continue;
    }
    const Utf8Lead lead = LeadOf(in[i]);
    const size_t valid = lead.length == 0 ? 0 : ValidUtf8Prefix(in + i, n - i, lead);
    if (valid == lead.length && valid > 0) {
      o += PutCodePoint(in + i, lead.length, out + o);
      i += lead.length;
    } else if (moreToFollow && valid == n - i) {
      break;  // the rest of the sequence is still to come
    } else {
      out[o++] = u'?';  // this byte; the ones after it are looked at on their own
      ++i;
    }
  }
  text.resize(old + o);
  return i;
}

}  // namespace

String DecodeBytes(std::string_view bytes, TIdTextEncoding encoding) {
  String text;
  AppendDecoded(text, bytes, encoding);
  return text;
}

std::string EncodeText(StringView text, TIdTextEncoding encoding) {
  const char16_t highest = encoding == TIdTextEncoding::Ascii ? 127 : 255;
  std::string bytes(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[i] = text[i] > highest ? '?' : static_cast<char>(text[i]);
  }
  return bytes;
}

// --- Input buffer --------------------------------------------------------------------------

void TIdIOHandler::ResetInput() {
  DiscardInputBuffer();
  eof_ = false;
  readFailed_ = false;
}

size_t TIdIOHandler::Recv(char* buffer, size_t size, int timeoutMs) {
  try {
    return RawRecv(buffer, size, timeoutMs);
  } catch (...) {
    readFailed_ = true;
    throw;
  }
}

void TIdIOHandler::DiscardInputBuffer() {
  inPos_ = 0;
  inEnd_ = 0;
  scanned_ = 0;
}

size_t TIdIOHandler::RecvIntoBuffer(int timeoutMs) {
  // Moving the unread rest to the front once the consumed part is at least half of the data
  // keeps memory bounded while each byte is moved at most a constant number of times.
  if (inPos_ > 0 && inPos_ >= inEnd_ / 2) {
    std::memmove(in_.data(), in_.data() + inPos_, inEnd_ - inPos_);
    inEnd_ -= inPos_;
    inPos_ = 0;
  }
  // The space is kept between reads, so it is only cleared when the buffer grows.
  if (in_.size() - inEnd_ < kRecvChunk) in_.resize(inEnd_ + kRecvChunk);
  const size_t n = Recv(in_.data() + inEnd_, kRecvChunk, timeoutMs);
  inEnd_ += n;
  if (n == 0) eof_ = true;
  return n;
}

void TIdIOHandler::FillBuffer() {
  if (eof_ || RecvIntoBuffer(EffectiveTimeout()) == 0) RaiseClosedGracefully();
}

void TIdIOHandler::TakeFromBuffer(size_t count) {
  inPos_ += count;
  scanned_ = scanned_ > count ? scanned_ - count : 0;
  if (inPos_ == inEnd_) {
    inPos_ = 0;
    inEnd_ = 0;
  }
  ReportWork(wmRead, static_cast<int64_t>(count));
}

bool TIdIOHandler::InputBufferHasLine() const {
  const size_t avail = InputBufferSize();
  return avail > scanned_ && std::memchr(in_.data() + inPos_ + scanned_, '\n', avail - scanned_);
}

bool TIdIOHandler::CanRead(int milliseconds) {
  return RawReadable(milliseconds);
}

bool TIdIOHandler::ReadFromSource(int milliseconds) {
  if (eof_ || !RawReadable(milliseconds)) return false;
  return RecvIntoBuffer(EffectiveTimeout()) > 0;
}

// --- Reading -------------------------------------------------------------------------------

String TIdIOHandler::ReadLine(TIdTextEncoding encoding) {
  const size_t limit = MaxLineLength > 0 ? static_cast<size_t>(MaxLineLength) : SIZE_MAX;
  for (;;) {
    const char* start = in_.data() + inPos_;
    const size_t avail = InputBufferSize();
    // Only the bytes not searched before are searched, so a long line arriving in small pieces
    // costs linear time.
    const auto* lf = static_cast<const char*>(
        avail > scanned_ ? std::memchr(start + scanned_, '\n', avail - scanned_) : nullptr);
    const size_t before = lf ? static_cast<size_t>(lf - start) : avail;
    // Without an LF, more than limit bytes already decide: the LF can only come later.
    if (before > limit) {
      if (MaxLineAction == maException) {
        throw EIdReadLnMaxLineLengthExceeded(IdText::MaxLineLengthExceeded);
      }
      String line = DecodeBytes(std::string_view(start, limit), encoding);
      scanned_ = before;  // none of these bytes is an LF; TakeFromBuffer moves the mark along
      TakeFromBuffer(limit);
      return line;
    }
    if (lf) {
      size_t length = before;
      if (length > 0 && start[length - 1] == '\r') --length;
      String line = DecodeBytes(std::string_view(start, length), encoding);
      scanned_ = 0;
      TakeFromBuffer(before + 1);
      return line;
    }
    scanned_ = avail;
    FillBuffer();
  }
}

String TIdIOHandler::ReadLinePiece(size_t maxBytes, bool& lineEnded, TIdTextEncoding encoding) {
  maxBytes = std::max<size_t>(maxBytes, 1);
  for (;;) {
    const char* start = in_.data() + inPos_;
    const size_t avail = InputBufferSize();
    const auto* lf = static_cast<const char*>(
        avail > scanned_ ? std::memchr(start + scanned_, '\n', avail - scanned_) : nullptr);
    const size_t before = lf ? static_cast<size_t>(lf - start) : avail;
    const size_t length = lf && before > 0 && start[before - 1] == '\r' ? before - 1 : before;
    if (lf && length <= maxBytes) {
      lineEnded = true;
      String piece = DecodeBytes(std::string_view(start, length), encoding);
      scanned_ = 0;
      TakeFromBuffer(before + 1);
      return piece;
    }
    // Without an LF, the cut waits until the bytes after it show that a CR LF does not follow.
    const bool longer = lf != nullptr || avail >= maxBytes + 2 ||
                        (avail == maxBytes + 1 && start[maxBytes] != '\r');
    if (longer) {
      lineEnded = false;
      String piece = DecodeBytes(std::string_view(start, maxBytes), encoding);
      scanned_ = before;  // none of these bytes is an LF; TakeFromBuffer moves the mark along
      TakeFromBuffer(maxBytes);
      return piece;
    }
    scanned_ = avail;
    FillBuffer();
  }
}

String TIdIOHandler::ReadNonBlankLine(int maxAttempts) {
  for (int attempts = 0; attempts < maxAttempts; ++attempts) {
    String line = Trim(ReadLine());
    if (!line.empty()) return line;
  }
  throw EIdReadLnWaitMaxAttemptsExceeded(IdText::MaxAttemptsExceeded);
}

size_t TIdIOHandler::ReadSome(void* buffer, size_t count) {
  if (count == 0) return 0;
  const size_t avail = InputBufferSize();
  if (avail > 0) {
    const size_t n = std::min(avail, count);
    std::memcpy(buffer, in_.data() + inPos_, n);
    TakeFromBuffer(n);
    return n;
  }
  if (eof_) RaiseClosedGracefully();
  // Nothing buffered: the transport writes straight into the caller's memory.
  const size_t n = Recv(static_cast<char*>(buffer), count, EffectiveTimeout());
  if (n == 0) {
    eof_ = true;
    RaiseClosedGracefully();
  }
  ReportWork(wmRead, static_cast<int64_t>(n));
  return n;
}

String TIdIOHandler::ReadText(int64_t count, TIdTextEncoding encoding) {
  // The text grows with the bytes that actually arrive, never with the announced count, so a
  // peer announcing a huge size costs only what it really sends. Each piece is decoded as it
  // comes, straight from the transport's chunk; the first bytes of a character that the piece
  // cuts short wait at the front of the chunk for the rest.
  String text;
  if (count <= 0) return text;
  constexpr size_t kLongestSequence = 4;
  uint64_t remaining = static_cast<uint64_t>(count);
  const size_t chunkSize = static_cast<size_t>(std::min<uint64_t>(remaining, kRecvChunk));
  const std::unique_ptr<char[]> chunk(new char[chunkSize + kLongestSequence]);
  size_t pending = 0;
  while (remaining > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, chunkSize));
    const size_t n = ReadSome(chunk.get() + pending, want);
    remaining -= n;
    const size_t filled = pending + n;
    const size_t used =
        AppendDecoded(text, std::string_view(chunk.get(), filled), encoding, remaining > 0);
    pending = filled - used;
    std::memmove(chunk.get(), chunk.get() + used, pending);
  }
  return text;
}

void TIdIOHandler::ReadToStream(TStream& stream, int64_t count) {
  WithWorkReport(*this, wmRead, count, [&] {
    uint64_t remaining = count > 0 ? static_cast<uint64_t>(count) : 0;
    // Buffered bytes go to the stream directly.
    if (remaining > 0 && InputBufferSize() > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(InputBufferSize(), remaining));
      stream.Write(in_.data() + inPos_, n);
      TakeFromBuffer(n);
      remaining -= n;
    }
    if (remaining == 0) return;
    const size_t chunkSize = static_cast<size_t>(std::min<uint64_t>(remaining, kRecvChunk));
    const std::unique_ptr<char[]> chunk(new char[chunkSize]);
    while (remaining > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, chunkSize));
      const size_t n = ReadSome(chunk.get(), want);
      stream.Write(chunk.get(), n);
      remaining -= n;
    }
  });
}

void TIdIOHandler::CaptureLines(TStream& stream, StringView terminator, bool dotUnstuff,
                                TIdTextEncoding encoding) {
  WithWorkReport(*this, wmRead, 0, [&] {
    for (;;) {
      const String line = ReadLine(encoding);
      if (line == terminator) return;
      const bool stuffed = dotUnstuff && StartsStr(u"..", line);
      std::string bytes =
          EncodeText(stuffed ? StringView(line).substr(1) : StringView(line), encoding);
      bytes += "\r\n";
      stream.Write(bytes.data(), bytes.size());
    }
  });
}

// --- Writing and TLS -------------------------------------------------------------------------

void TIdIOHandler::Write(StringView text, TIdTextEncoding encoding) {
  WriteBytes(EncodeText(text, encoding));
}

void TIdIOHandler::WriteLine(StringView text, TIdTextEncoding encoding) {
  std::string bytes = EncodeText(text, encoding);
  bytes += "\r\n";
  WriteBytes(bytes);
}

void TIdIOHandler::WriteBytes(std::string_view bytes) {
  // Once a read has seen the peer close, nothing sent could be answered.
  if (ClosedByPeer()) RaiseClosedGracefully();
  if (!bytes.empty()) RawSend(bytes.data(), bytes.size());
}

void TIdIOHandler::StartTLS() {
  DiscardInputBuffer();
  DoStartTLS();
}

void TIdIOHandler::DoStartTLS() {
  throw EIdTLSClientTLSNotAvailable(IdText::TLSNotAvailable);
}

}  // namespace idimap
