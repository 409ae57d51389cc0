/// \file
/// Decoders read one part of a message from a message source: its header lines, then its body
/// with the transfer coding undone. The registry finds the decoder kind whose part starts at a
/// line. The end of the source is the end of the message.
#pragma once

#include <memory>
#include <vector>

#include "../rtl/Stream.h"
#include "IdHeaderList.h"
#include "IdMessage.h"
#include "IdMessageSource.h"

namespace idimap {

/// What a part header read: a text part, an attachment, a part to pass over (the header of a
/// multipart inside the message), or the end of the message.
enum TIdMessageDecoderPartType { mcptText, mcptAttachment, mcptIgnore, mcptEOF };

/// Reads one part of a message from its source: ReadPartHeader, then ReadPartBody.
class TIdMessageDecoder {
 public:
  /// A decoder for a part of message, whose MIMEBoundary it follows; no source yet.
  explicit TIdMessageDecoder(TIdMessage& message) : message_(message) {}
  virtual ~TIdMessageDecoder() = default;
  TIdMessageDecoder(const TIdMessageDecoder&) = delete;
  TIdMessageDecoder& operator=(const TIdMessageDecoder&) = delete;

  /// The message the part belongs to.
  TIdMessage& Message() const { return message_; }
  /// The source the decoder reads from; it must outlive the reads.
  void SetSource(TIdMessageSource* source) { source_ = source; }
  /// The source set with SetSource; none before.
  TIdMessageSource* Source() const { return source_; }

  /// Reads the part's header lines and sets PartType, Headers and FileName.
  virtual void ReadPartHeader() = 0;
  /// Reads the part's body into destination, decoded. Sets msgEnd when the message ends. Gives
  /// the decoder of the part that follows, or none.
  virtual std::unique_ptr<TIdMessageDecoder> ReadPartBody(TStream& destination, bool& msgEnd) = 0;

  /// What ReadPartHeader found; mcptIgnore before it runs.
  TIdMessageDecoderPartType PartType = mcptIgnore;
  /// The part's header lines, "name=value", folded lines joined.
  TIdHeaderList& Headers() { return headers_; }
  /// \copydoc Headers()
  const TIdHeaderList& Headers() const { return headers_; }
  /// For an attachment: the file name the part gives, reduced by SafeFileName.
  String FileName;

 protected:
  /// The next line of the source into line; false at the end of the message. Raises
  /// EIdNotConnected "Not Connected" when there is no source.
  bool ReadLn(String& line);
  /// The source; raises EIdNotConnected "Not Connected" when there is none.
  TIdMessageSource& RequireSource() const;

 private:
  TIdMessage& message_;
  TIdMessageSource* source_ = nullptr;
  TIdHeaderList headers_{u"="};
};

/// A decoder kind: recognises the line that starts one of its parts.
class TIdMessageDecoderInfo {
 public:
  virtual ~TIdMessageDecoderInfo() = default;
  /// A new decoder when line starts a part of this kind in message, else none.
  virtual std::unique_ptr<TIdMessageDecoder> CheckForStart(TIdMessage& message,
                                                           const String& line) const = 0;
};

/// The registry of decoder kinds, one for the whole process. Registering is not guarded:
/// register before messages are read on other threads.
class TIdMessageDecoderList {
 public:
  /// Adds a kind after those registered before; the built-in kinds are "UUE" then "MIME".
  static void RegisterDecoder(const String& name, std::unique_ptr<TIdMessageDecoderInfo> info);
  /// Asks each kind in the order of registration; the first decoder given wins.
  static std::unique_ptr<TIdMessageDecoder> CheckForStart(TIdMessage& message, const String& line);
  /// The kind registered under name (compared without regard to case), or none.
  static const TIdMessageDecoderInfo* ByName(const String& name);
};

/// MIME parts, between the boundary lines of the message's (innermost) multipart. A part whose
/// content type is itself multipart pushes its boundary and is of type ignore; its own parts
/// follow. A closing boundary pops its boundary; the parts of the enclosing multipart go on.
class TIdMessageDecoderMIME : public TIdMessageDecoder {
 public:
  using TIdMessageDecoder::TIdMessageDecoder;
  /// A decoder for the body of a message that is not multipart: the part header is the
  /// message's own, so ReadPartHeader reads nothing.
  static std::unique_ptr<TIdMessageDecoderMIME> ForMessageBody(TIdMessage& message);

  void ReadPartHeader() override;
  std::unique_ptr<TIdMessageDecoder> ReadPartBody(TStream& destination, bool& msgEnd) override;

 private:
  void ClassifyPart();
  bool headerGiven_ = false;
};

/// A uuencoded file: from its "begin <mode> <name>" line to "end".
class TIdMessageDecoderUUE : public TIdMessageDecoder {
 public:
  /// A decoder for the file fileName (as SafeFileName gives it) in message.
  TIdMessageDecoderUUE(TIdMessage& message, String fileName);

  void ReadPartHeader() override;
  std::unique_ptr<TIdMessageDecoder> ReadPartBody(TStream& destination, bool& msgEnd) override;
};

/// The last component of a file name a message gives (after the last "/" or backslash), without
/// control characters (C0, DEL, C1) or the marks that reorder or break how it is shown (the
/// bidirectional controls, U+2028, U+2029); empty for "." and "..". A name to show or to save
/// under in a folder of the caller's choosing, never a path.
String SafeFileName(StringView name);

/// Whether a decoder part type with these headers is a text part: content type text/* (or none)
/// and a disposition other than "attachment".
bool IsTextPartHeader(const String& contentType, const String& contentDisposition);

}  // namespace idimap
