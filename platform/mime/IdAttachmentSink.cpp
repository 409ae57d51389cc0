#include "IdAttachmentSink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "../core/IdExceptions.h"
#include "IdMessageDecoder.h"

namespace idimap {

namespace {

[[noreturn]] void RaiseFileError(const char* what, int code) {
  std::string message(what);
  message.append(": ").append(std::strerror(code));
  throw EIdException(FromUtf8(message));
}

constexpr size_t kMaxNameBytes = 200;

// Cuts UTF-8 text to at most max bytes without splitting a character.
std::string CutUtf8(std::string text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// "name (n).ext" for the n-th try at a free name; a leading dot is no extension (none are left).
std::string NumberedName(const std::string& name, int n) {
  if (n == 1) return name;
  const size_t dot = name.rfind('.');
  const std::string suffix = " (" + std::to_string(n) + ")";
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

}  // namespace

String SafeAttachmentFileName(StringView name, int ordinal) {
  String safe = SafeFileName(name);
  size_t dots = 0;
  while (dots < safe.size() && (safe[dots] == u'.' || safe[dots] <= u' ')) ++dots;
  safe.erase(0, dots);
  // Cut first, then trimmed: a blank where the cut falls would end the name.
  safe = TrimRight(FromUtf8(CutUtf8(ToUtf8(Trim(safe)), kMaxNameBytes)));
  if (safe.empty()) safe = u"attachment-" + IntToStr(ordinal);
  return safe;
}

// --- The folder -------------------------------------------------------------------------------

// A file written through its descriptor, closed by its owner or its destructor.
class TIdAttachmentFolderSink::FileStream : public TStream {
 public:
  explicit FileStream(int fd) : fd_(fd) {}
  ~FileStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  size_t Read(void*, size_t) override { return 0; }
  void Write(const void* buffer, size_t count) override {
    const char* p = static_cast<const char*>(buffer);
    while (count > 0) {
      const ssize_t n = ::write(fd_, p, count);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) RaiseFileError("Cannot write file", errno);
      p += n;
      count -= static_cast<size_t>(n);
      size_ += n;
    }
  }
  int64_t Size() const override { return size_; }
  int64_t Position() const override { return size_; }
  void SetPosition(int64_t) override {}
  // Closes the file; raises when the system reports an error (a full disk on a network file
  // system shows only here).
  void CloseFile() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) RaiseFileError("Cannot write file", errno);
  }

 private:
  int fd_;
  int64_t size_ = 0;
};

TIdAttachmentFolderSink::TIdAttachmentFolderSink(std::string folder) : folder_(std::move(folder)) {
  if (folder_.empty()) folder_.push_back('.');
  if (folder_.back() != '/') folder_ += '/';
}

TIdAttachmentFolderSink::~TIdAttachmentFolderSink() {
  Abandon();
}

TStream& TIdAttachmentFolderSink::Open(const String& name, const TIdHeaderList&) {
  current_.reset();
  // A hidden name that mkstemp makes unique: nothing the message says chooses it.
  std::string temp = folder_ + ".inbox-part-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) RaiseFileError("Cannot create file", errno);
  pending_.push_back({temp, ToUtf8(name)});
  current_ = std::make_unique<FileStream>(fd);
  return *current_;
}

void TIdAttachmentFolderSink::Close() {
  if (current_) {
    std::unique_ptr<FileStream> file = std::move(current_);
    file->CloseFile();
  }
}

int TIdAttachmentFolderSink::LinkUnderFreeName(const Pending& pending) {
  // The numbers below next were taken when last tried (and files are never removed here), so
  // the search goes on from there; link() still checks every name it tries.
  int& next = nextNumber_[pending.name];
  for (int n = std::max(next, 1);; ++n) {
    std::string name = NumberedName(pending.name, n);
    // link() refuses a name that exists, so no file is replaced, not even one made meanwhile.
    if (::link(pending.tempPath.c_str(), (folder_ + name).c_str()) == 0) {
      next = n + 1;
      saved_.push_back(std::move(name));
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
}

void TIdAttachmentFolderSink::Commit() {
  Close();
  for (size_t i = 0; i < pending_.size(); ++i) {
    const int code = LinkUnderFreeName(pending_[i]);
    if (code != 0) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
      Abandon();
      RaiseFileError("Cannot create file", code);
    }
    ::unlink(pending_[i].tempPath.c_str());
  }
  pending_.clear();
}

void TIdAttachmentFolderSink::Abandon() noexcept {
  current_.reset();
  RemoveTemporaryFiles();
  pending_.clear();
}

void TIdAttachmentFolderSink::RemoveTemporaryFiles() const noexcept {
  for (const Pending& p : pending_) ::unlink(p.tempPath.c_str());
}

// --- The caller's streams ---------------------------------------------------------------------

TIdAttachmentCallbackSink::TIdAttachmentCallbackSink(TIdAttachmentStreamEvent onAttachment,
                                                     std::function<void(bool)> onEnd)
    : onAttachment_(std::move(onAttachment)), onEnd_(std::move(onEnd)) {}

TStream& TIdAttachmentCallbackSink::Open(const String& name, const TIdHeaderList& headers) {
  current_.reset();
  if (onAttachment_) current_ = onAttachment_(name, headers);
  if (!current_) throw EIdException(u"No stream was given for the attachment " + name);
  return *current_;
}

void TIdAttachmentCallbackSink::Close() {
  current_.reset();
}

void TIdAttachmentCallbackSink::Commit() {
  current_.reset();
  if (onEnd_) onEnd_(true);
}

void TIdAttachmentCallbackSink::Abandon() noexcept {
  current_.reset();
  if (onEnd_) {
    try {
      onEnd_(false);
    } catch (...) {
      // The failure that led here is the one to report.
    }
  }
}

// --- The part ---------------------------------------------------------------------------------

// Passes the data on to the sink's stream and counts it.
class TIdAttachmentStreamed::Counter : public TStream {
 public:
  Counter(TStream& target, int64_t& size) : target_(target), size_(size) {}
  size_t Read(void*, size_t) override { return 0; }
  void Write(const void* buffer, size_t count) override {
    target_.Write(buffer, count);
    size_ += static_cast<int64_t>(count);
  }
  int64_t Size() const override { return size_; }
  int64_t Position() const override { return size_; }
  void SetPosition(int64_t) override {}

 private:
  TStream& target_;
  int64_t& size_;
};

TIdAttachmentStreamed::TIdAttachmentStreamed(TIdAttachmentSink& sink, const TIdHeaderList& headers,
                                             int ordinal)
    : sink_(sink), headers_(headers) {
  // The name as the decoder reads it from the part headers.
  String name = HeaderParam(headers.Values(u"Content-Disposition"), u"filename");
  if (name.empty()) name = HeaderParam(headers.Values(u"Content-Type"), u"name");
  sinkName_ = SafeAttachmentFileName(name, ordinal);
}

TIdAttachmentStreamed::~TIdAttachmentStreamed() = default;

TStream& TIdAttachmentStreamed::PrepareTempStream() {
  size_ = 0;
  counter_ = std::make_unique<Counter>(sink_.Open(sinkName_, headers_), size_);
  return *counter_;
}

void TIdAttachmentStreamed::FinishTempStream() {
  counter_.reset();
  sink_.Close();
}

TStream& TIdAttachmentStreamed::OpenLoadStream() {
  throw EIdException(u"The data of the attachment " + sinkName_ + u" went to its sink");
}

}  // namespace idimap
