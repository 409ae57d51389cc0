#include "IdIOHandler.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "../core/IdWorkReport.h"

namespace {

// Bytes asked of the transport per raw read, and the largest piece a long read takes at once.
constexpr size_t kRecvChunk = 64 * 1024;

[[noreturn]] void RaiseClosedGracefully() {
  throw EIdConnClosedGracefully(IdText::ConnClosedGracefully);
}

}  // namespace

namespace {

void AppendDecoded(String& text, std::string_view bytes, TIdTextEncoding encoding) {
  const size_t old = text.size();
  text.resize(old + bytes.size());
  char16_t* out = text.data() + old;
  const bool ascii = encoding == TIdTextEncoding::Ascii;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[i] = (ascii && b > 127) ? u'?' : static_cast<char16_t>(b);
  }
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
  const size_t n = RawRecv(in_.data() + inEnd_, kRecvChunk, timeoutMs);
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
  const size_t n = RawRecv(static_cast<char*>(buffer), count, EffectiveTimeout());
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
  // comes, straight from the transport's chunk.
  String text;
  if (count <= 0) return text;
  uint64_t remaining = static_cast<uint64_t>(count);
  const size_t chunkSize = static_cast<size_t>(std::min<uint64_t>(remaining, kRecvChunk));
  const std::unique_ptr<char[]> chunk(new char[chunkSize]);
  while (remaining > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, chunkSize));
    const size_t n = ReadSome(chunk.get(), want);
    AppendDecoded(text, std::string_view(chunk.get(), n), encoding);
    remaining -= n;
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
