// The message load from a stream: header fields, MIME parts (nested multiparts, base64 and
// quoted-printable bodies, charsets) and uuencoded files in a plain body. The first input byte
// chooses the options (bit 0: header only; bit 1: no decoding; bit 2: attachments in memory
// instead of temporary files; bits 3 to 5: the size of the reads of a second load, which must
// give the same message); the rest is the message.
#include "platform/mime/IdMessage.h"

#include <algorithm>

#include "FuzzInput.h"

using namespace idimap;

namespace {

// A stream that hands out at most `piece` bytes per read.
class TrickleStream : public TMemoryStream {
 public:
  explicit TrickleStream(size_t piece) : piece_(piece) {}
  size_t Read(void* buffer, size_t count) override {
    return TMemoryStream::Read(buffer, std::min(count, piece_));
  }

 private:
  size_t piece_;
};

// What a load leaves in the message, as text.
std::string Describe(TIdMessage& msg) {
  std::string text = ToUtf8(msg.Subject) + "\n" + ToUtf8(msg.ContentType) + "\n" +
                     ToUtf8(msg.CharSet) + "\n" + ToUtf8(msg.Headers().Text()) +
                     ToUtf8(msg.Body().Text());
  for (int i = 0; i < msg.MessageParts().Count(); ++i) {
    TIdMessagePart& part = msg.MessageParts()[i];
    text += "part " + ToUtf8(part.ContentType()) + " " + ToUtf8(part.FileName) + "\n";
    if (part.PartType() == mptAttachment) {
      auto& attachment = static_cast<TIdAttachment&>(part);
      const std::string data = attachment.Data();
      FUZZ_CHECK(static_cast<int64_t>(data.size()) == attachment.Size());
      text += data;
    } else {
      text += ToUtf8(static_cast<TIdText&>(part).Body().Text());
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  TMemoryStream stream;
  stream.WriteString(fuzz::Bytes(data + 1, size - 1));
  stream.SetPosition(0);

  TIdMessage msg;
  msg.NoDecode = (options & 2) != 0;
  if (options & 4) {
    msg.OnCreateAttachment = [](TIdMessage& m, const TIdHeaderList&, TIdAttachment*& a) {
      a = &m.MessageParts().Add<TIdAttachmentMemory>();
    };
  }
  try {
    msg.LoadFromStream(stream, (options & 1) != 0);
  } catch (const Exception&) {
    return 0;
  }
  if (options & 1) FUZZ_CHECK(msg.MessageParts().Count() == 0 && msg.Body().Empty());
  if (msg.NoDecode) FUZZ_CHECK(msg.MessageParts().Count() == 0);
  const std::string first = Describe(msg);
  // A load clears the message first: loading the same bytes again gives the same message.
  stream.SetPosition(0);
  msg.LoadFromStream(stream, (options & 1) != 0);
  FUZZ_CHECK(Describe(msg) == first);
  // Read a few bytes at a time (bits 3 to 5: 1 to 8), each line reaches the decoders in pieces,
  // cut anywhere: the same message.
  TrickleStream trickle(static_cast<size_t>((options >> 3) & 7) + 1);
  trickle.WriteString(fuzz::Bytes(data + 1, size - 1));
  trickle.SetPosition(0);
  msg.LoadFromStream(trickle, (options & 1) != 0);
  FUZZ_CHECK(Describe(msg) == first);
  return 0;
}
