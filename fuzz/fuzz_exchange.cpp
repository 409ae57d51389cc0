// The whole response collection over the memory transport: the greeting, one command's
// response, FETCH's end-word mode and a SELECT with its status parse. The server's bytes come
// from the input, split into pieces of a chosen size so that every read boundary is tried.
//
// Input: mode, pieces (low 5 bits: piece size, 0 for one piece; bit 5: a 64-byte line limit),
// command, greeting length, then the server's bytes: the greeting first, and the rest, which
// is only sent once the client has written its command.
#include "Protocols/IdIMAP4.h"

#include <memory>
#include <string>

#include "FuzzInput.h"
#include "platform/io/IdIOHandlerStream.h"

namespace {

enum Mode { kGreeting, kCommand, kFetch, kSelect };

struct Command {
  const char16_t* text;
  TStringList endWords;
};

const Command& CommandAt(uint8_t index) {
  static const Command commands[] = {
      {u"CAPABILITY", {u"CAPABILITY"}},
      {u"LOGIN user pass", {u"OK"}},
      {u"LOGOUT", {u"BYE"}},
      {u"STARTTLS", {}},
      {u"SELECT \"INBOX\"", {u"FLAGS", u"OK", u"EXISTS", u"RECENT", u"[READ-WRITE]", u"[ALERT]"}},
      {u"UID FETCH 1 (UID RFC822)", {u"FETCH", u"UID"}},
  };
  return commands[index % std::size(commands)];
}

void Feed(TIdIOHandlerStream& io, std::string_view bytes, size_t piece) {
  if (piece == 0) piece = bytes.size();
  for (size_t at = 0; at < bytes.size(); at += piece) io.AddInput(bytes.substr(at, piece));
}

// What the exchange promises about LastReply after a complete response.
void CheckCollected(TIdIMAP4& client, const String& code, const TStringList& endWords) {
  TIdReplyIMAP4& reply = client.LastReply();
  FUZZ_CHECK(code == reply.Code());
  FUZZ_CHECK(IsStatusWord(code));
  for (const String& line : reply.Text()) FUZZ_CHECK(TIdReplyIMAP4::HasEndWord(line, endWords));
}

// A failed read or an unexpected BYE leaves the previous response in LastReply.
void CheckKept(TIdIMAP4& client, const String& codeBefore, const TStringList& textBefore) {
  FUZZ_CHECK(client.LastReply().Code() == codeBefore);
  FUZZ_CHECK(client.LastReply().Text().Items() == textBefore.Items());
}

template <class Step>
void RunStep(TIdIMAP4& client, Step step) {
  const String codeBefore = client.LastReply().Code();
  const TStringList textBefore = client.LastReply().Text();
  try {
    step();
  } catch (const EIdReplyIMAP4Error&) {
    FUZZ_CHECK(client.LastReply().Code().empty());
  } catch (const EIdDisconnectedProbablyIdledOut&) {
    FUZZ_CHECK(client.SessionState == ssDroppedByServer);
    CheckKept(client, codeBefore, textBefore);
  } catch (const EConvertError&) {
    // A number in the status that does not convert.
  } catch (const EIdException&) {
    CheckKept(client, codeBefore, textBefore);
  }
}

void Greeting(TIdIMAP4& client) {
  RunStep(client, [&client] {
    const String status = client.ReadGreeting();
    FUZZ_CHECK(status == client.LastReply().Code());
  });
}

void Fetch(TIdIMAP4& client, TIdIOHandlerStream& io, const TStringList& endWords) {
  bool matched = false;
  RunStep(client, [&] {
    const String code = client.CollectResponse(u"C1", endWords, true);
    CheckCollected(client, code, endWords);
    matched = client.LastReply().Text().Count() == 1 && client.LastReply().ResponseTag().empty();
  });
  if (!matched) return;
  // A FETCH data line: take its literal, then the rest of the response.
  RunStep(client, [&] {
    client.ParseFetchLine(client.LastReply().Text()[0], u"FETCH", TStringList{});
    const int32_t literal = client.LineStruct().LiteralSize;
    if (literal > 0 && literal <= 1 << 16) io.ReadText(literal);
  });
  RunStep(client, [&] {
    CheckCollected(client, client.CollectResponse(u"C1", endWords, false), endWords);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const auto mode = static_cast<Mode>(data[0] % 4);
  const size_t piece = data[1] & 0x1F;
  const Command& command = CommandAt(data[2]);
  std::string_view server = fuzz::Bytes(data + 4, size - 4);
  const size_t greetingLength = mode == kFetch ? 0 : std::min<size_t>(data[3], server.size());
  const std::string_view greeting = server.substr(0, greetingLength);
  const std::string_view answer = server.substr(greetingLength);

  TIdIMAP4 client;
  client.MilliSecsToWaitToClearBuffer = 0;
  auto io = std::make_unique<TIdIOHandlerStream>();
  if (data[1] & 0x20) io->MaxLineLength = 64;
  client.SetIOHandler(io.get());
  io->Open();
  bool answered = false;
  io->OnWrite = [&](const std::string&) {
    if (!answered) Feed(*io, answer, piece);
    answered = true;
  };
  Feed(*io, mode == kFetch ? answer : greeting, piece);

  switch (mode) {
    case kGreeting:
      Greeting(client);
      break;
    case kCommand:
      Greeting(client);
      RunStep(client, [&] {
        const String code = client.SendTaggedCommand(u"C1", command.text, command.endWords);
        CheckCollected(client, code, command.endWords);
      });
      // A failed drain sends nothing; otherwise the command line goes out as given.
      FUZZ_CHECK(io->Output().empty() || io->Output() == "C1 " + ToUtf8(command.text) + "\r\n");
      break;
    case kFetch:
      Fetch(client, *io, CommandAt(5).endWords);
      break;
    case kSelect:
      Greeting(client);
      client.SessionState = ssAuthenticated;
      client.OnAlert = [](TObject*, const String& text) { FUZZ_CHECK(!text.empty()); };
      RunStep(client, [&client] {
        if (client.OpenMailbox(u"INBOX")) FUZZ_CHECK(client.SessionState == ssSelected);
      });
      break;
  }
  // The handler goes first: its free notification clears the client's reference.
  io.reset();
  FUZZ_CHECK(client.IOHandler() == nullptr);
  return 0;
}
