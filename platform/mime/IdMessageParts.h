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

enum TIdMessagePartType { mptText, mptAttachment };

class TIdMessagePart : public TObject {
 public:
  TIdMessagePart();
  ~TIdMessagePart() override;
  TIdMessagePart(const TIdMessagePart&) = delete;
  TIdMessagePart& operator=(const TIdMessagePart&) = delete;

  virtual TIdMessagePartType PartType() const = 0;

  /// Content properties, stored in the part's own header list (Headers) under their header
  /// names. Setting one to an empty value removes its header.
  String ContentType() const { return headers_.Values(u"Content-Type"); }
  /// Takes the "charset" parameter out of the value into CharSet and "name" into Name (each
  /// only when the value has it); the rest is stored.
  void SetContentType(StringView value);
  String ContentTransfer() const { return headers_.Values(u"Content-Transfer-Encoding"); }
  void SetContentTransfer(StringView value) {
    headers_.SetValue(u"Content-Transfer-Encoding", Trim(value));
  }
  String ContentDisposition() const { return headers_.Values(u"Content-Disposition"); }
  /// Takes the "filename" parameter out of the value into FileName (only when it has one).
  void SetContentDisposition(StringView value);
  String ContentID() const { return headers_.Values(u"Content-ID"); }
  void SetContentID(StringView value) { headers_.SetValue(u"Content-ID", Trim(value)); }
  String ContentLocation() const { return headers_.Values(u"Content-Location"); }
  void SetContentLocation(StringView value) { headers_.SetValue(u"Content-Location", Trim(value)); }
  String ContentDescription() const { return headers_.Values(u"Content-Description"); }
  void SetContentDescription(StringView value) {
    headers_.SetValue(u"Content-Description", Trim(value));
  }

  String CharSet;
  String Name;
  /// The file name the message gives the part. Only a name: nothing here ever opens a file by it.
  String FileName;

  /// The part's own header list (the content properties).
  TIdHeaderList& Headers() { return headers_; }
  const TIdHeaderList& Headers() const { return headers_; }
  /// The part's other header lines.
  TIdHeaderList& ExtraHeaders() { return extraHeaders_; }
  const TIdHeaderList& ExtraHeaders() const { return extraHeaders_; }

 private:
  TIdHeaderList headers_;
  TIdHeaderList extraHeaders_;
};

class TIdText : public TIdMessagePart {
 public:
  TIdMessagePartType PartType() const override { return mptText; }
  TStringList& Body() { return body_; }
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
  virtual void FinishTempStream() = 0;
  /// The data, read back from the start.
  virtual TStream& OpenLoadStream() = 0;
  virtual void CloseLoadStream() {}
  virtual int64_t Size() const = 0;

  /// Copies the data to the stream, or to the file at path (created or replaced). The path is
  /// the caller's; FileName is not used.
  void SaveToStream(TStream& destination);
  void SaveToFile(const std::string& path);
  /// The data as bytes.
  std::string Data();
};

/// A stream over an anonymous temporary file (tmpfile: created with a unique name and unlinked
/// at once, so no other process can open it by name, and the system removes it on close).
class TIdTempFileStream : public TStream {
 public:
  TIdTempFileStream();
  ~TIdTempFileStream() override;
  size_t Read(void* buffer, size_t count) override;
  void Write(const void* buffer, size_t count) override;
  int64_t Size() const override;
  int64_t Position() const override;
  void SetPosition(int64_t position) override;
  void Truncate();

 private:
  FILE* file_;
  bool writing_ = false;
};

/// The default attachment: its data in a temporary file, never under the message's file name.
class TIdAttachmentFile : public TIdAttachment {
 public:
  TStream& PrepareTempStream() override;
  void FinishTempStream() override;
  TStream& OpenLoadStream() override;
  int64_t Size() const override { return file_ ? file_->Size() : 0; }

 private:
  std::unique_ptr<TIdTempFileStream> file_;
};

/// An attachment whose data stays in memory.
class TIdAttachmentMemory : public TIdAttachment {
 public:
  TStream& PrepareTempStream() override;
  void FinishTempStream() override {}
  TStream& OpenLoadStream() override;
  int64_t Size() const override { return data_.Size(); }
  TMemoryStream& DataStream() { return data_; }

 private:
  TMemoryStream data_;
};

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
  int Count() const { return static_cast<int>(parts_.size()); }
  TIdMessagePart& operator[](int i) { return *parts_[static_cast<size_t>(i)]; }
  const TIdMessagePart& operator[](int i) const { return *parts_[static_cast<size_t>(i)]; }
  int IndexOf(const TIdMessagePart* part) const;
  /// Frees the part and takes it out; nothing happens for a part not in the collection.
  void Remove(const TIdMessagePart* part);
  void Clear() { parts_.clear(); }
  int TextPartCount() const;
  int AttachmentCount() const;

 private:
  std::vector<std::unique_ptr<TIdMessagePart>> parts_;
};

/// Copies each "name=value" line of a decoder's header list whose name the part's own header
/// list does not hold into the part's ExtraHeaders, after setting their separator to "=".
void CopyExtraHeaders(const TIdHeaderList& decoderHeaders, TIdMessagePart& part);

}  // namespace idimap
