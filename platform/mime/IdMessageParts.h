/// \file
/// The parts of a MIME message: text parts and attachments, each with its content properties
/// kept in its own header list, and the collection that owns them.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../rtl/Component.h"
#include "../rtl/Stream.h"
#include "../rtl/StringList.h"
#include "IdHeaderList.h"

namespace idimap {

/// The kind of a message part: a TIdText or a TIdAttachment.
enum TIdMessagePartType { mptText, mptAttachment };

/// One part of a MIME message. Its content properties are stored in the part's own header list
/// (Headers) under their header names; setting one to an empty value removes its header.
class TIdMessagePart : public TObject {
 public:
  TIdMessagePart();
  ~TIdMessagePart() override;
  TIdMessagePart(const TIdMessagePart&) = delete;
  TIdMessagePart& operator=(const TIdMessagePart&) = delete;

  /// Whether the part is text or an attachment.
  virtual TIdMessagePartType PartType() const = 0;

  /// The Content-Type value, without the "charset" and "name" parameters.
  String ContentType() const { return headers_.Values(u"Content-Type"); }
  /// Takes the "charset" parameter out of the value into CharSet and "name" into Name (each
  /// only when the value has it); the rest is stored.
  void SetContentType(StringView value);
  /// The Content-Transfer-Encoding value.
  String ContentTransfer() const { return headers_.Values(u"Content-Transfer-Encoding"); }
  /// Stores the Content-Transfer-Encoding value, trimmed.
  void SetContentTransfer(StringView value) {
    headers_.SetValue(u"Content-Transfer-Encoding", Trim(value));
  }
  /// The Content-Disposition value, without the "filename" parameter.
  String ContentDisposition() const { return headers_.Values(u"Content-Disposition"); }
  /// Takes the "filename" parameter out of the value into FileName (only when it has one).
  void SetContentDisposition(StringView value);
  /// The Content-ID value.
  String ContentID() const { return headers_.Values(u"Content-ID"); }
  /// Stores the Content-ID value, trimmed.
  void SetContentID(StringView value) { headers_.SetValue(u"Content-ID", Trim(value)); }
  /// The Content-Location value.
  String ContentLocation() const { return headers_.Values(u"Content-Location"); }
  /// Stores the Content-Location value, trimmed.
  void SetContentLocation(StringView value) { headers_.SetValue(u"Content-Location", Trim(value)); }
  /// The Content-Description value.
  String ContentDescription() const { return headers_.Values(u"Content-Description"); }
  /// Stores the Content-Description value, trimmed.
  void SetContentDescription(StringView value) {
    headers_.SetValue(u"Content-Description", Trim(value));
  }

  /// The "charset" parameter of the content type; text parts are decoded with it.
  String CharSet;
  /// The "name" parameter of the content type.
  String Name;
  /// The file name the message gives the part. Only a name: nothing here ever opens a file by it.
  String FileName;

  /// The part's own header list (the content properties).
  TIdHeaderList& Headers() { return headers_; }
  /// \copydoc Headers()
  const TIdHeaderList& Headers() const { return headers_; }
  /// The part's other header lines.
  TIdHeaderList& ExtraHeaders() { return extraHeaders_; }
  /// \copydoc ExtraHeaders()
  const TIdHeaderList& ExtraHeaders() const { return extraHeaders_; }

 private:
  TIdHeaderList headers_;
  TIdHeaderList extraHeaders_;
};

/// A text part: its lines, decoded from the part's CharSet.
class TIdText : public TIdMessagePart {
 public:
  TIdMessagePartType PartType() const override { return mptText; }
  /// The part's text lines.
  TStringList& Body() { return body_; }
  /// \copydoc Body()
  const TStringList& Body() const { return body_; }

 private:
  TStringList body_;
};

/// An attachment keeps its data in a temporary stream of its own kind's choosing.
class TIdAttachment : public TIdMessagePart {
 public:
  TIdMessagePartType PartType() const override { return mptAttachment; }

  /// Gives an empty stream to write the data into; FinishTempStream ends the writing.
  virtual TStream& PrepareTempStream() = 0;
  /// Ends the writing begun by PrepareTempStream; also called when the writing failed.
  virtual void FinishTempStream() = 0;
  /// The data, read back from the start.
  virtual TStream& OpenLoadStream() = 0;
  /// Ends a reading begun by OpenLoadStream; does nothing here.
  virtual void CloseLoadStream() {}
  /// The size of the data in bytes.
  virtual int64_t Size() const = 0;

  /// Copies the data to the stream, at its position.
  void SaveToStream(TStream& destination);
  /// Copies the data to the file at path (created or replaced). The path is the caller's;
  /// FileName is not used. Raises EIdException "Cannot create file: " or "Cannot write file: "
  /// with the system's reason.
  void SaveToFile(const std::string& path);
  /// The data as bytes.
  std::string Data();
};

/// A stream over an anonymous temporary file (tmpfile: created with a unique name and unlinked
/// at once, so no other process can open it by name, and the system removes it on close).
class TIdTempFileStream : public TStream {
 public:
  /// Creates the file; raises EIdException "Cannot create temporary file: " and the system's
  /// reason when it cannot.
  TIdTempFileStream();
  /// Closes the file, which the system then removes.
  ~TIdTempFileStream() override;
  size_t Read(void* buffer, size_t count) override;
  /// Writes at the position; raises EIdException "Cannot write temporary file: " and the
  /// system's reason when the write fails.
  void Write(const void* buffer, size_t count) override;
  int64_t Size() const override;
  int64_t Position() const override;
  void SetPosition(int64_t position) override;
  /// Empties the file and moves to its start; raises EIdException "Cannot truncate temporary
  /// file: " and the system's reason when it cannot.
  void Truncate();

 private:
  FILE* file_;
  bool writing_ = false;
};

/// The default attachment: its data in a temporary file, never under the message's file name.
class TIdAttachmentFile : public TIdAttachment {
 public:
  /// A new temporary file, or the part's file emptied.
  TStream& PrepareTempStream() override;
  /// Moves back to the start of the file.
  void FinishTempStream() override;
  /// The file from its start (an empty one when nothing was written).
  TStream& OpenLoadStream() override;
  int64_t Size() const override { return file_ ? file_->Size() : 0; }

 private:
  std::unique_ptr<TIdTempFileStream> file_;
};

/// An attachment whose data stays in memory.
class TIdAttachmentMemory : public TIdAttachment {
 public:
  /// The memory stream, emptied.
  TStream& PrepareTempStream() override;
  /// Nothing to end for memory.
  void FinishTempStream() override {}
  /// The memory stream from its start.
  TStream& OpenLoadStream() override;
  int64_t Size() const override { return data_.Size(); }
  /// The memory stream that holds the data.
  TMemoryStream& DataStream() { return data_; }

 private:
  TMemoryStream data_;
};

/// The parts of a message in their order; the collection owns them.
class TIdMessageParts {
 public:
  /// Creates a part of kind T at the end and gives it; the collection owns it.
  template <class T>
  T& Add() {
    auto part = std::make_unique<T>();
    T& ref = *part;
    parts_.push_back(std::move(part));
    return ref;
  }
  /// Takes ownership of a part made elsewhere.
  TIdMessagePart& Add(std::unique_ptr<TIdMessagePart> part);
  /// The number of parts.
  int Count() const { return static_cast<int>(parts_.size()); }
  /// The part at index i (from 0; not checked).
  TIdMessagePart& operator[](int i) { return *parts_[static_cast<size_t>(i)]; }
  /// \copydoc operator[](int)
  const TIdMessagePart& operator[](int i) const { return *parts_[static_cast<size_t>(i)]; }
  /// The index of part, or -1 when it is not in the collection.
  int IndexOf(const TIdMessagePart* part) const;
  /// Frees the part and takes it out; nothing happens for a part not in the collection.
  void Remove(const TIdMessagePart* part);
  /// Frees every part.
  void Clear() { parts_.clear(); }
  /// The number of text parts.
  int TextPartCount() const;
  /// The number of attachments.
  int AttachmentCount() const;

 private:
  std::vector<std::unique_ptr<TIdMessagePart>> parts_;
};

/// Copies each "name=value" line of a decoder's header list whose name the part's own header
/// list does not hold into the part's ExtraHeaders, after setting their separator to "=".
void CopyExtraHeaders(const TIdHeaderList& decoderHeaders, TIdMessagePart& part);

}  // namespace idimap
