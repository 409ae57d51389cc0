/*
 * Keeps a message's parts and their data. Content setters split parameters off a header value into
 * fields and store the remainder in the part's header list. An attachment is filled through
 * PrepareTempStream and FinishTempStream, then read back through OpenLoadStream; saving to a
 * stream, to a file or to bytes all goes through one chunked copy loop. The temporary file stream
 * has a single position for reading and writing, so it tracks which of the two came last.
 */
#include "IdMessageParts.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <unistd.h>

#include "../core/IdExceptions.h"

namespace idimap {

namespace {

[[noreturn]] void RaiseFileError(const char* what) {
  // Taken first, because building the string may itself change errno.
  const int code = errno;
  std::string message(what);
  message.append(": ").append(std::strerror(code));
  throw EIdException(FromUtf8(message));
}

}  // namespace

// --- TIdMessagePart ---------------------------------------------------------------------------

TIdMessagePart::TIdMessagePart() = default;
TIdMessagePart::~TIdMessagePart() = default;

void TIdMessagePart::SetContentType(StringView value) {
  String charset;
  String name;
  // The second call works on what the first left: "text/plain; charset=utf-8; name=a.txt" gives
  // CharSet "utf-8" and Name "a.txt", and neither parameter stays in the stored header.
  String rest = RemoveHeaderParam(value, u"charset", charset);
  rest = RemoveHeaderParam(rest, u"name", name);
  if (!charset.empty()) CharSet = charset;
  if (!name.empty()) Name = name;
  headers_.SetValue(u"Content-Type", rest);
}

void TIdMessagePart::SetContentDisposition(StringView value) {
  String fileName;
  const String rest = RemoveHeaderParam(value, u"filename", fileName);
  if (!fileName.empty()) FileName = fileName;
  headers_.SetValue(u"Content-Disposition", rest);
}

void CopyExtraHeaders(const TIdHeaderList& decoderHeaders, TIdMessagePart& part) {
  part.ExtraHeaders().NameValueSeparator.assign(1, u'=');
  for (int i = 0; i < decoderHeaders.Count(); ++i) {
    // The part's content properties must be set before this runs; one not yet in its header list
    // would be copied as an extra header.
    if (part.Headers().IndexOfName(decoderHeaders.Names(i)) < 0) {
      part.ExtraHeaders().Add(decoderHeaders[i]);
    }
  }
}

// --- Attachments ------------------------------------------------------------------------------

namespace {

// Hands the attachment's data to sink chunk by chunk; the load stream is closed on every path.
template <class Sink>
void CopyData(TIdAttachment& attachment, Sink&& sink) {
  // Opened before the closer exists, so a failed open is not followed by CloseLoadStream.
  TStream& source = attachment.OpenLoadStream();
  struct Closer {
    TIdAttachment& a;
    ~Closer() { a.CloseLoadStream(); }
  } closer{attachment};
  char buffer[64 * 1024];
  for (size_t n; (n = source.Read(buffer, sizeof buffer)) > 0;) sink(buffer, n);
}

}  // namespace

void TIdAttachment::SaveToStream(TStream& destination) {
  CopyData(*this, [&](const char* data, size_t n) { destination.Write(data, n); });
}

void TIdAttachment::SaveToFile(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) RaiseFileError("Cannot create file");
  CopyData(*this,
           [&](const char* data, size_t n) { out.write(data, static_cast<std::streamsize>(n)); });
  // A failed write in the loop leaves the stream in a failed state, so this one check covers the
  // earlier chunks as well as the bytes still buffered.
  if (!out.flush()) RaiseFileError("Cannot write file");
}

std::string TIdAttachment::Data() {
  TMemoryStream data;
  SaveToStream(data);
  return std::move(data.Data());
}

TIdTempFileStream::TIdTempFileStream() : file_(std::tmpfile()) {
  if (file_ == nullptr) RaiseFileError("Cannot create temporary file");
}

TIdTempFileStream::~TIdTempFileStream() {
  std::fclose(file_);
}

size_t TIdTempFileStream::Read(void* buffer, size_t count) {
  // A stdio stream needs a seek between writing and reading.
  if (writing_) {
    std::fflush(file_);
    writing_ = false;
  }
  return std::fread(buffer, 1, count, file_);
}

void TIdTempFileStream::Write(const void* buffer, size_t count) {
  if (!writing_) {
    // Moves nowhere; it only meets stdio's rule for turning from reading to writing.
    std::fseek(file_, 0, SEEK_CUR);
    writing_ = true;
  }
  if (count > 0 && std::fwrite(buffer, 1, count, file_) != count) {
    RaiseFileError("Cannot write temporary file");
  }
}

int64_t TIdTempFileStream::Size() const {
  // Measuring moves the shared position to the end, so it is remembered here and put back
  // afterwards.
  const off_t here = ftello(file_);
  fseeko(file_, 0, SEEK_END);
  const off_t size = ftello(file_);
  fseeko(file_, here, SEEK_SET);
  return size;
}

int64_t TIdTempFileStream::Position() const {
  return ftello(file_);
}

void TIdTempFileStream::SetPosition(int64_t position) {
  fseeko(file_, static_cast<off_t>(position), SEEK_SET);
  // The seek already allows either direction, so the next Read needs no flush.
  writing_ = false;
}

void TIdTempFileStream::Truncate() {
  // Buffered bytes must go out before the cut, or they would land in the emptied file later. The
  // cut leaves the position alone, hence the move to 0.
  std::fflush(file_);
  if (ftruncate(fileno(file_), 0) != 0) RaiseFileError("Cannot truncate temporary file");
  SetPosition(0);
}

TStream& TIdAttachmentFile::PrepareTempStream() {
  if (file_) {
    file_->Truncate();
  } else {
    file_ = std::make_unique<TIdTempFileStream>();
  }
  return *file_;
}

void TIdAttachmentFile::FinishTempStream() {
  if (file_) file_->SetPosition(0);
}

TStream& TIdAttachmentFile::OpenLoadStream() {
  // Lets a part that was never written be read as zero bytes.
  if (!file_) file_ = std::make_unique<TIdTempFileStream>();
  file_->SetPosition(0);
  return *file_;
}

TStream& TIdAttachmentMemory::PrepareTempStream() {
  data_.Clear();
  return data_;
}

TStream& TIdAttachmentMemory::OpenLoadStream() {
  data_.SetPosition(0);
  return data_;
}

// --- TIdMessageParts --------------------------------------------------------------------------

TIdMessagePart& TIdMessageParts::Add(std::unique_ptr<TIdMessagePart> part) {
  // Taken before the move empties the pointer. It stays valid when the vector grows, since only
  // the owning pointers are relocated.
  TIdMessagePart& ref = *part;
  parts_.push_back(std::move(part));
  return ref;
}

int TIdMessageParts::IndexOf(const TIdMessagePart* part) const {
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (parts_[i].get() == part) return static_cast<int>(i);
  }
  return -1;
}

void TIdMessageParts::Remove(const TIdMessagePart* part) {
  const int index = IndexOf(part);
  // Destroys the part, so the caller's pointer dangles afterwards, and later parts move down one
  // index.
  if (index >= 0) parts_.erase(parts_.begin() + index);
}

int TIdMessageParts::TextPartCount() const {
  int n = 0;
  for (const auto& p : parts_) n += p->PartType() == mptText;
  return n;
}

int TIdMessageParts::AttachmentCount() const {
  int n = 0;
  for (const auto& p : parts_) n += p->PartType() == mptAttachment;
  return n;
}

}  // namespace idimap
