// The whole response collection over the memory transport: the greeting, one command's
// response, FETCH's end-word mode, a SELECT with its status parse, and the retrieval of a
// header or a message (literal and message load included), the header fields of messages by
// UID (a command index from 0xF0), the unseen count (SEARCH of any length, or ESEARCH's count
// where bit 0 of the command index lists it), and IDLE with the recount behind DONE (the SEARCH,
// unless bit 1 of the command index leaves it out, and STATUS of two mailboxes, in one write;
// their answers in any order).
//
// Input: mode, pieces (low 5 bits: piece size; bit 5: a 64-byte line limit), command, greeting
// length, then the server's bytes: the greeting first, and the rest, which is only sent once
// the client has written its command. Every input runs twice, with the server's bytes in one
// piece and in pieces of the chosen size (1 when it is 0): where the reads split the input must
// not change anything the client does or keeps.
#include "Protocols/IdIMAP4.h"

#include <memory>
#include <string>
#include <typeinfo>

#include "FuzzInput.h"
#include "Protocols/IdIMAP4ResponseLine.h"
#include "platform/io/IdIOHandlerStream.h"
#include "platform/mime/IdMessage.h"

using namespace idimap;

namespace {

enum Mode { kGreeting, kCommand, kFetch, kSelect, kRetrieve, kCount, kRecount };
// In the retrieval mode, a command index from this one runs the header fields' fetch.
constexpr uint8_t kHeaderFieldsIndex = 0xF0;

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

void Append(std::string& trace, const TStringList& list) {
  for (const String& line : list) trace += ToUtf8(line) + "|";
  trace += "\n";
}

// One client over one memory transport, and the record of everything it did.
class Session {
 public:
  Session(const uint8_t* data, size_t size, size_t piece);
  ~Session() {
    // The handler goes first: its free notification clears the client's reference.
    io_.reset();
    FUZZ_CHECK(client_.IOHandler() == nullptr);
  }
  void Run();
  const std::string& Trace() const { return trace_; }

 private:
  template <class Step>
  void RunStep(const char* name, Step step);
  void CheckCollected(const String& code, const TStringList& endWords);
  void CheckKept(const String& codeBefore, const TStringList& textBefore);
  void Greeting();
  void Fetch(const TStringList& endWords);
  void RetrieveHeaderFields();
  void Retrieve();
  void Count();
  void Recount();
  void Record();

  Mode mode_;
  const Command& command_;
  uint8_t commandIndex_;
  std::string_view greeting_;
  std::string_view answer_;
  TIdIMAP4 client_;
  std::unique_ptr<TIdIOHandlerStream> io_ = std::make_unique<TIdIOHandlerStream>();
  std::string trace_;
};

Session::Session(const uint8_t* data, size_t size, size_t piece)
    : mode_(static_cast<Mode>(data[0] % 7)), command_(CommandAt(data[2])), commandIndex_(data[2]) {
  const std::string_view server = fuzz::Bytes(data + 4, size - 4);
  const bool noGreeting =
      mode_ == kFetch || mode_ == kRetrieve || mode_ == kCount || mode_ == kRecount;
  const size_t greetingLength = noGreeting ? 0 : std::min<size_t>(data[3], server.size());
  greeting_ = server.substr(0, greetingLength);
  answer_ = server.substr(greetingLength);

  client_.MilliSecsToWaitToClearBuffer = 0;
  if (data[1] & 0x20) io_->MaxLineLength = 64;
  client_.SetIOHandler(io_.get());
  io_->Open();
  // End-word mode reads without writing first: the server has sent everything already.
  bool answered = mode_ == kFetch;
  io_->OnWrite = [this, answered, piece](const std::string&) mutable {
    if (!answered) Feed(*io_, answer_, piece);
    answered = true;
  };
  Feed(*io_, mode_ == kFetch ? answer_ : greeting_, piece);
}

// What the exchange promises about LastReply after a complete response.
void Session::CheckCollected(const String& code, const TStringList& endWords) {
  TIdReplyIMAP4& reply = client_.LastReply();
  FUZZ_CHECK(code == reply.Code());
  FUZZ_CHECK(IsStatusWord(code));
  for (const String& line : reply.Text()) FUZZ_CHECK(TIdReplyIMAP4::HasEndWord(line, endWords));
}

// A failed read or an unexpected BYE leaves the previous response in LastReply.
void Session::CheckKept(const String& codeBefore, const TStringList& textBefore) {
  FUZZ_CHECK(client_.LastReply().Code() == codeBefore);
  FUZZ_CHECK(client_.LastReply().Text().Items() == textBefore.Items());
}

// Runs one exchange; only the system's own exceptions may leave it, each with what it promises.
template <class Step>
void Session::RunStep(const char* name, Step step) {
  const String codeBefore = client_.LastReply().Code();
  const TStringList textBefore = client_.LastReply().Text();
  trace_ += name;
  try {
    step();
    trace_ += ": done\n";
    return;
  } catch (const EIdReplyIMAP4Error& e) {
    // A literal size or a number after "*" beyond 32 bits stops the reading itself, as a failed
    // read does; any other malformed response fails in the parser, which leaves the reply empty.
    const std::string what = e.what();
    if (what.rfind("Unexpected: Literal size is not a 32-bit number", 0) == 0 ||
        what.rfind("Unexpected: Number is not a 32-bit number", 0) == 0) {
      CheckKept(codeBefore, textBefore);
    } else {
      FUZZ_CHECK(client_.LastReply().Code().empty());
    }
    trace_ += std::string(": ") + typeid(e).name() + " " + e.what() + "\n";
  } catch (const EIdDisconnectedProbablyIdledOut& e) {
    FUZZ_CHECK(client_.SessionState == ssDroppedByServer);
    CheckKept(codeBefore, textBefore);
    trace_ += std::string(": ") + typeid(e).name() + " " + e.what() + "\n";
  } catch (const EConvertError& e) {
    // A number in the status that does not convert.
    trace_ += std::string(": ") + typeid(e).name() + " " + e.what() + "\n";
  } catch (const EIdException& e) {
    CheckKept(codeBefore, textBefore);
    trace_ += std::string(": ") + typeid(e).name() + " " + e.what() + "\n";
  }
}

void Session::Greeting() {
  RunStep("greeting", [this] {
    const String status = client_.ReadGreeting();
    FUZZ_CHECK(status == client_.LastReply().Code());
  });
}

void Session::Fetch(const TStringList& endWords) {
  bool matched = false;
  RunStep("fetch", [&] {
    const String code = client_.CollectResponse(u"C1", endWords, true);
    CheckCollected(code, endWords);
    matched = client_.LastReply().Text().Count() == 1 && client_.LastReply().ResponseTag().empty();
  });
  if (!matched) return;
  // A FETCH data line: take its literal, then the rest of the response.
  RunStep("literal", [&] {
    client_.ParseFetchLine(client_.LastReply().Text()[0], u"FETCH", TStringList{});
    const int32_t literal = client_.LineStruct().LiteralSize;
    if (literal > 0 && literal <= 1 << 16) trace_ += ToUtf8(io_->ReadText(literal));
  });
  RunStep("rest",
          [&] { CheckCollected(client_.CollectResponse(u"C1", endWords, false), endWords); });
}

// One of the retrieval operations, chosen by the command index, on a selected mailbox of two
// messages. An operation runs several exchanges, so only the kind of exception is checked.
void Session::Retrieve() {
  client_.SessionState = ssSelected;
  client_.Mailbox().TotalMessageCount = 2;
  TIdMessage message;
  TIdMessageCollection collection;
  trace_ += "retrieve";
  try {
    if (commandIndex_ >= kHeaderFieldsIndex) return RetrieveHeaderFields();
    switch (commandIndex_ % 4) {
      case 0:
        trace_ += client_.FetchHeader(1, message) ? ": true\n" : ": false\n";
        break;
      case 1:
        trace_ += client_.FetchMessage(1, message) ? ": true\n" : ": false\n";
        break;
      case 2:
        trace_ += client_.FetchAllHeaders(&collection) ? ": true\n" : ": false\n";
        break;
      default:
        trace_ += client_.FetchAllMessages(&collection) ? ": true\n" : ": false\n";
        break;
    }
  } catch (const Exception& e) {
    trace_ += std::string(": ") + typeid(e).name() + " " + e.what() + "\n";
  }
  FUZZ_CHECK(collection.Count() <= 2);
  if (collection.Count() > 0) message.Headers().Assign(collection[0].Msg().Headers());
  Append(trace_, message.Headers());
  Append(trace_, message.Body());
  trace_ += std::to_string(message.MessageParts().Count()) + "\n";
}

// The header fields of UIDs 5 and above: each answer a UID asked for, once; fields no larger
// than what the response keeps.
void Session::RetrieveHeaderFields() {
  std::vector<TIdIMAP4HeaderFields> fields;
  trace_ += client_.FetchHeaderFields(5, 0, fields) ? ": true\n" : ": false\n";
  for (size_t i = 0; i < fields.size(); ++i) {
    FUZZ_CHECK(fields[i].UID >= 5);
    FUZZ_CHECK(fields[i].Header.size() <= LiteralKeepLimit);
    for (size_t j = 0; j < i; ++j) FUZZ_CHECK(fields[j].UID != fields[i].UID);
    trace_ += std::to_string(fields[i].UID) + " " + ToUtf8(fields[i].Header) + "\n";
  }
}

// SEARCH UNSEEN on a selected mailbox: a count, -1 for a refusal, or one of the system's own
// exceptions.
void Session::Count() {
  client_.SessionState = ssSelected;
  client_.CapabilitiesKnown = true;
  if (commandIndex_ & 1) client_.Capabilities().Add(u"ESEARCH");
  trace_ += "count";
  try {
    const int64_t count = client_.CountUnseen();
    FUZZ_CHECK(count >= -1 && count <= 0xFFFFFFFF);
    trace_ += ": " + std::to_string(count) + "\n";
  } catch (const EIdException& e) {
    trace_ += std::string(": ") + typeid(e).name() + " " + e.what() + "\n";
  }
}

// IDLE on a selected mailbox, ended at once after "+", with the recount behind DONE: its
// answers, or one of the system's own exceptions; the client writes IDLE, then nothing or DONE
// with every command of the recount in one piece.
void Session::Recount() {
  client_.SessionState = ssSelected;
  client_.CapabilitiesKnown = true;
  client_.Capabilities().Add(u"IDLE");
  if (commandIndex_ & 1) client_.Capabilities().Add(u"ESEARCH");
  TIdIMAP4Recount recount;
  recount.CountUnseen = (commandIndex_ & 2) == 0;
  recount.StatusOf = {u"Work", u"More"};
  TIdIMAP4RecountAnswers answers;
  trace_ += "recount";
  try {
    const bool ok = client_.IdleThenRecount(
        1000, 1000, [] { return true; }, {}, [&] { return recount; }, answers, 0);
    trace_ += ok ? ": true " : ": false ";
  } catch (const EIdException& e) {
    trace_ += std::string(": ") + typeid(e).name() + " " + e.what() + " ";
  }
  FUZZ_CHECK(answers.Unseen >= -1 && answers.Unseen <= 0xFFFFFFFF);
  FUZZ_CHECK(answers.Status.size() <= recount.StatusOf.size());
  trace_ += std::to_string(answers.Unseen) + "\n";
  for (const TIdIMAP4RecountStatus& status : answers.Status) {
    trace_ += ToUtf8(status.Code) + " " + std::to_string(status.Status.Messages) + "/" +
              std::to_string(status.Status.Unseen) + " ";
    Append(trace_, status.ServerLines);
  }
  const std::string search = commandIndex_ & 1 ? "SEARCH RETURN (COUNT) UNSEEN" : "SEARCH UNSEEN";
  const std::string items = " (MESSAGES RECENT UIDNEXT UIDVALIDITY UNSEEN)\r\n";
  const std::string behind =
      recount.CountUnseen
          ? "DONE\r\nC2 " + search + "\r\nC3 STATUS \"Work\"" + items + "C4 STATUS \"More\"" + items
          : "DONE\r\nC2 STATUS \"Work\"" + items + "C3 STATUS \"More\"" + items;
  FUZZ_CHECK(io_->Output() == "C1 IDLE\r\n" || io_->Output() == "C1 IDLE\r\n" + behind);
}

void Session::Run() {
  switch (mode_) {
    case kGreeting:
      Greeting();
      break;
    case kCommand:
      Greeting();
      RunStep("command", [&] {
        CheckCollected(client_.SendTaggedCommand(u"C1", command_.text, command_.endWords),
                       command_.endWords);
      });
      // A failed drain sends nothing; otherwise the command line goes out as given.
      FUZZ_CHECK(io_->Output().empty() || io_->Output() == "C1 " + ToUtf8(command_.text) + "\r\n");
      break;
    case kFetch:
      Fetch(CommandAt(5).endWords);
      break;
    case kSelect:
      Greeting();
      client_.SessionState = ssAuthenticated;
      client_.OnAlert = [this](TObject*, const String& text) {
        FUZZ_CHECK(!text.empty());
        trace_ += "alert " + ToUtf8(text) + "\n";
      };
      RunStep("select", [this] {
        if (client_.OpenMailbox(u"INBOX")) FUZZ_CHECK(client_.SessionState == ssSelected);
      });
      break;
    case kRetrieve:
      Retrieve();
      break;
    case kCount:
      Count();
      break;
    case kRecount:
      Recount();
      break;
  }
  Record();
}

// Everything the client kept: the reply, the state, the mailbox and the FETCH record.
void Session::Record() {
  const TIdReplyIMAP4& reply = client_.LastReply();
  trace_ += ToUtf8(reply.Code()) + " " + ToUtf8(reply.ResponseTag()) + "\n";
  Append(trace_, reply.Text());
  Append(trace_, reply.ExtraLines());
  const TIdMailBox& mailbox = client_.Mailbox();
  const TIdIMAPLineStruct& ls = client_.LineStruct();
  trace_ += std::to_string(client_.SessionState) + " " + std::to_string(mailbox.TotalMessageCount) +
            " " + ToUtf8(mailbox.UIDNext) + " " + std::to_string(mailbox.Flags) + " " +
            ToUtf8(ls.UID) + " " + std::to_string(ls.LiteralSize) + " " + ToUtf8(ls.DataItem) +
            "\n" + io_->Output();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t piece = (data[1] & 0x1F) == 0 ? 1 : data[1] & 0x1F;
  Session whole(data, size, 0);
  whole.Run();
  Session split(data, size, piece);
  split.Run();
  if (whole.Trace() != split.Trace()) {
    std::fprintf(stderr, "in one piece:\n%s\nin pieces of %zu:\n%s\n", whole.Trace().c_str(), piece,
                 split.Trace().c_str());
  }
  FUZZ_CHECK(whole.Trace() == split.Trace());
  return 0;
}
