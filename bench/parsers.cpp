// Parser benchmarks: each parser at 10, 1,000 and 100,000 lines or items. Time per line or item
// must stay flat as the input grows; Complexity(oN) reports the linear fit and its RMS error.
#include <benchmark/benchmark.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "Protocols/IdIMAP4.h"
#include "Protocols/IdIMAP4Parsers.h"
#include "platform/io/IdIOHandlerStream.h"

using namespace idimap;

namespace {

// Concatenation by appending: gcc 12 warns falsely (-Wrestrict) on literal + String.
String Cat(std::initializer_list<StringView> parts) {
  String text;
  for (const StringView part : parts) text.append(part);
  return text;
}

const TStringList& SelectEndWords() {
  static const TStringList words{u"FLAGS",  u"OK",           u"EXISTS",
                                 u"RECENT", u"[READ-WRITE]", u"[ALERT]"};
  return words;
}

// The data lines of a long response: expected status lines mixed with lines the command did not
// ask for, which the separation moves to ExtraLines.
String DataLine(int64_t i) {
  switch (i % 4) {
    case 0:
      return Cat({IntToStr(i), u" EXISTS"});
    case 1:
      return u"FLAGS (\\Answered \\Seen)";
    case 2:
      return Cat({u"OK [UNSEEN ", IntToStr(i), u"] first unseen"});
    default:
      return Cat({IntToStr(i), u" FETCH (UID ", IntToStr(i), u" FLAGS (\\Seen))"});
  }
}

TStringList ResponseLines(int64_t n) {
  TStringList lines;
  for (int64_t i = 0; i < n; ++i) lines.Add(Cat({u"* ", DataLine(i)}));
  lines.Add(u"C1 OK [READ-WRITE] SELECT completed");
  return lines;
}

void Finish(benchmark::State& state) {
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// SetFormattedReply and SeparateUnmatchedLines over a response of n data lines.
void BM_ReplyWithSeparation(benchmark::State& state) {
  const TStringList lines = ResponseLines(state.range(0));
  TIdReplyIMAP4 reply;
  for (auto _ : state) {
    reply.SetFormattedReply(lines);
    reply.SeparateUnmatchedLines(SelectEndWords());
    benchmark::DoNotOptimize(reply.ExtraLines().Count());
  }
  Finish(state);
}

// The same response read from the memory transport by CollectResponse: line reading, the end
// tests on every line, then the parse and the separation.
void BM_CollectResponse(benchmark::State& state) {
  std::string bytes;
  for (const String& line : ResponseLines(state.range(0))) bytes += ToUtf8(line) + "\r\n";
  TIdIMAP4 client;
  auto io = std::make_unique<TIdIOHandlerStream>();
  io->CloseWhenInputEnds = false;
  client.SetIOHandler(io.get());
  io->Open();
  for (auto _ : state) {
    io->AddInput(bytes);
    benchmark::DoNotOptimize(client.CollectResponse(u"C1", SelectEndWords(), false));
  }
  io.reset();
  Finish(state);
}

// ParseMailboxStatus over n status lines of every kind.
void BM_MailboxStatus(benchmark::State& state) {
  static const char16_t* const kinds[] = {
      u"17 EXISTS",
      u"2 RECENT",
      u"OK [UIDVALIDITY 3857529045] UIDs valid",
      u"OK [UIDNEXT 4392] Predicted next UID",
      u"OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited",
      u"FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)",
      u"OK [UNSEEN 12] Message 12 is first unseen",
      u"OK [READ-WRITE] ok",
      u"OK [ALERT] System going down at noon",
      u"CAPABILITY IMAP4rev1 IDLE",
  };
  TStringList lines;
  for (int64_t i = 0; i < state.range(0); ++i) lines.Add(kinds[i % std::size(kinds)]);
  TIdMailBox mailbox;
  int64_t alerts = 0;
  const auto alert = [&alerts](const String&) { ++alerts; };
  for (auto _ : state) {
    ParseMailboxStatus(mailbox, lines, alert);
    benchmark::DoNotOptimize(mailbox.TotalMessageCount);
  }
  benchmark::DoNotOptimize(alerts);
  Finish(state);
}

// A FETCH data line with n items before the UID, the flags and the literal.
String FetchLine(int64_t n) {
  String line = u"* 1 FETCH (";
  for (int64_t i = 0; i + 1 < n; i += 2) {
    line += Cat({u"X-ITEM", IntToStr(i), u" (a \"b)\" c) "});
  }
  line += u"UID 4827 FLAGS (\\Seen \\Answered) RFC822.HEADER {342}";
  return line;
}

// ParseFetchLine with one requested item that the line carries last.
void BM_FetchLine(benchmark::State& state) {
  const String line = FetchLine(state.range(0));
  const TStringList requested{u"RFC822.HEADER"};
  TIdIMAPLineStruct ls;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ParseFetchLine(ls, line, u"FETCH", requested));
  }
  Finish(state);
}

// ParseFetchLine with n requested items, of which only the last is on the line, as its last
// item: a search of every requested item against every item would be quadratic here.
void BM_FetchLineManyRequested(benchmark::State& state) {
  const int64_t n = state.range(0);
  String line = u"* 1 FETCH (";
  TStringList requested;
  for (int64_t i = 0; i < n; ++i) {
    line += Cat({u"ITEM", IntToStr(i), u" v "});
    requested.Add(Cat({u"WANTED", IntToStr(i)}));
  }
  line += Cat({u"WANTED", IntToStr(n - 1), u" v)"});
  TIdIMAPLineStruct ls;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ParseFetchLine(ls, line, u"FETCH", requested));
  }
  Finish(state);
}

// ParseFetchTrailer over a trailer of n items before its UID and flags.
void BM_FetchTrailer(benchmark::State& state) {
  String trailer = u" ";
  for (int64_t i = 0; i + 1 < state.range(0); i += 2) trailer += Cat({u"X", IntToStr(i), u" v "});
  trailer += u"UID 77 FLAGS (\\Seen))";
  TIdIMAPLineStruct ls;
  for (auto _ : state) {
    ParseFetchTrailer(ls, trailer);
    benchmark::DoNotOptimize(ls.UID);
  }
  Finish(state);
}

// TIdMUTF7::Encode on a name of n code units: ASCII, "&", Latin-1, CJK and surrogate pairs mixed.
void BM_MUTF7Encode(benchmark::State& state) {
  const String piece = u"~peter/mail/\u53f0\u5317/Entw\u00fcrfe&\U0001F600 ";
  String name;
  while (name.size() < static_cast<size_t>(state.range(0))) name += piece;
  name.resize(static_cast<size_t>(state.range(0)));
  const TIdMUTF7 codec;
  for (auto _ : state) benchmark::DoNotOptimize(codec.Encode(name));
  Finish(state);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10)->Arg(1000)->Arg(100000)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_ReplyWithSeparation)->Apply(Sizes);
BENCHMARK(BM_CollectResponse)->Apply(Sizes);
BENCHMARK(BM_MailboxStatus)->Apply(Sizes);
BENCHMARK(BM_FetchLine)->Apply(Sizes);
BENCHMARK(BM_FetchLineManyRequested)->Apply(Sizes);
BENCHMARK(BM_FetchTrailer)->Apply(Sizes);
BENCHMARK(BM_MUTF7Encode)->Apply(Sizes);

}  // namespace
