/// \file
/// Where the data of attachments goes when a message is decoded as it arrives: files in a folder
/// of the caller's choosing, or a stream the caller gives for each attachment. The message model
/// keeps the attachment's part (its headers and file name) without the data.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "../rtl/Stream.h"
#include "IdHeaderList.h"
#include "IdMessageParts.h"

namespace idimap {

/// A file name to create in a folder from the name a message gives an attachment: its last
/// component only (no directory, "/" or backslash), without control characters, blanks at its
/// ends or leading dots, at most 200 bytes of UTF-8; "attachment-<ordinal>" when nothing is
/// left. Never a path.
String SafeAttachmentFileName(StringView name, int ordinal);

/// Receives the attachments of one message, in their order. A message may be tried more than
/// once (Abandon, then Open again); what a message wrote counts only after Commit.
class TIdAttachmentSink {
 public:
  virtual ~TIdAttachmentSink() = default;
  /// A stream for the data of the next attachment, valid until Close. name is the attachment's
  /// file name as SafeAttachmentFileName gives it, headers its part headers.
  virtual TStream& Open(const String& name, const TIdHeaderList& headers) = 0;
  /// The attachment opened last has all its data (or its writing ended by a failure, which an
  /// Abandon then follows).
  virtual void Close() = 0;
  /// The message was read whole and was the one asked for: its attachments are kept.
  virtual void Commit() = 0;
  /// The message was not read whole, or was not the one asked for: nothing it wrote is kept.
  virtual void Abandon() noexcept = 0;
};

/// Attachments as files in a folder. Each is written under a temporary name of its own in the
/// folder and gets its final name only at Commit; a name taken already gets " (2)", " (3)" ...
/// before its extension, so no file is ever replaced. The sink remembers for each name the
/// number to try next, so many attachments of one name cost no more than as many names.
/// Abandon, and the destructor of a sink not committed, remove the temporary files.
class TIdAttachmentFolderSink : public TIdAttachmentSink {
 public:
  /// Files go into folder (a path in the file system's own bytes), which must exist.
  explicit TIdAttachmentFolderSink(std::string folder);
  ~TIdAttachmentFolderSink() override;
  TIdAttachmentFolderSink(const TIdAttachmentFolderSink&) = delete;
  TIdAttachmentFolderSink& operator=(const TIdAttachmentFolderSink&) = delete;

  /// Creates the temporary file; raises EIdException "Cannot create file: " and the system's
  /// reason. Its stream raises "Cannot write file: " and the reason when a write fails.
  TStream& Open(const String& name, const TIdHeaderList& headers) override;
  /// Closes the file; raises EIdException "Cannot write file: " when the close reports an error.
  void Close() override;
  /// Gives each file its final name; raises EIdException "Cannot create file: " and the reason
  /// (the files not yet named are removed).
  void Commit() override;
  void Abandon() noexcept override;
  /// Removes the temporary files of the attachments not yet committed and nothing else: only
  /// unlink(2), so a handler of a signal that ends the program may call it, as long as the
  /// signal cannot come while another member of this sink runs (the caller blocks it around
  /// them). The sink itself is not changed; Abandon still follows.
  void RemoveTemporaryFiles() const noexcept;

  /// The final names (UTF-8, within the folder) of the files committed so far, in order.
  const std::vector<std::string>& Saved() const { return saved_; }

 private:
  struct Pending {
    std::string tempPath;
    std::string name;
  };
  class FileStream;

  /// Links the temporary file to the first free numbered name of its own into saved_; gives 0,
  /// or the system's error.
  int LinkUnderFreeName(const Pending& pending);

  std::string folder_;
  std::unique_ptr<FileStream> current_;
  std::vector<Pending> pending_;
  std::vector<std::string> saved_;
  std::unordered_map<std::string, int> nextNumber_;  ///< per name: the numbers below are taken
};

/// The caller's stream for an attachment, given its name and part headers.
using TIdAttachmentStreamEvent =
    std::function<std::unique_ptr<TStream>(const String& name, const TIdHeaderList& headers)>;

/// Attachments into streams the caller gives: OnAttachment is asked for one per attachment,
/// which is released at Close. OnEnd (when set) hears at Commit (true) or Abandon (false) whether
/// what the streams received since the last of those is to be kept.
class TIdAttachmentCallbackSink : public TIdAttachmentSink {
 public:
  /// onAttachment must give a stream; a null one raises EIdException.
  explicit TIdAttachmentCallbackSink(TIdAttachmentStreamEvent onAttachment,
                                     std::function<void(bool kept)> onEnd = {});

  TStream& Open(const String& name, const TIdHeaderList& headers) override;
  void Close() override;
  void Commit() override;
  void Abandon() noexcept override;

 private:
  TIdAttachmentStreamEvent onAttachment_;
  std::function<void(bool)> onEnd_;
  std::unique_ptr<TStream> current_;
};

/// An attachment part whose data goes to a sink while it is read: the part keeps its headers,
/// file name and size, not the data.
class TIdAttachmentStreamed : public TIdAttachment {
 public:
  /// The part for the attachment with these part headers, the ordinal-th of its message.
  TIdAttachmentStreamed(TIdAttachmentSink& sink, const TIdHeaderList& headers, int ordinal);
  ~TIdAttachmentStreamed() override;

  /// The sink's stream for this attachment.
  TStream& PrepareTempStream() override;
  /// Closes the sink's stream.
  void FinishTempStream() override;
  /// Raises EIdException: the data is in the sink.
  TStream& OpenLoadStream() override;
  /// The bytes written to the sink.
  int64_t Size() const override { return size_; }
  /// The name the sink was given.
  const String& SinkName() const { return sinkName_; }

 private:
  class Counter;

  TIdAttachmentSink& sink_;
  TIdHeaderList headers_;
  String sinkName_;
  int64_t size_ = 0;
  std::unique_ptr<Counter> counter_;
};

}  // namespace idimap
