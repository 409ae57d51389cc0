/*
 * Plays the server's side of a session in memory. The client's writes reach OnWrite, which joins
 * them into lines, checks each against the front of the expected queue and feeds that entry's
 * answer back as input. Server hands its bytes over at once, so ChunkSize must be called before it
 * to split them.
 */
#include "ImapTranscript.h"

using namespace idimap;

ImapTranscript::ImapTranscript(TIdIMAP4& client, bool tlsCapable)
    : client_(client), io_(std::make_unique<TIdIOHandlerStream>()) {
  io_->TLSCapable = tlsCapable;
  io_->OnWrite = [this](const std::string& bytes) { OnWrite(bytes); };
  client_.SetIOHandler(io_.get());
  client_.SetHost(u"memory");
}

ImapTranscript::~ImapTranscript() {
  // The handler goes first; its free notification clears the client's reference.
  io_.reset();
}

ImapTranscript& ImapTranscript::Server(const std::string& bytes) {
  Feed(bytes);
  return *this;
}

ImapTranscript& ImapTranscript::Expect(const std::string& clientLine, const std::string& answer) {
  expected_.emplace_back(clientLine, answer);
  return *this;
}

ImapTranscript& ImapTranscript::ChunkSize(size_t size) {
  chunk_ = size;
  return *this;
}

void ImapTranscript::Feed(const std::string& bytes) {
  if (chunk_ == 0) {
    io_->AddInput(bytes);
    return;
  }
  for (size_t at = 0; at < bytes.size(); at += chunk_) io_->AddInput(bytes.substr(at, chunk_));
}

void ImapTranscript::OnWrite(const std::string& bytes) {
  partial_ += bytes;
  // A write may end inside a line or hold several, so the unfinished tail waits in partial_ for
  // the next one.
  for (size_t end = partial_.find("\r\n"); end != std::string::npos; end = partial_.find("\r\n")) {
    std::string line = partial_.substr(0, end);
    partial_.erase(0, end + 2);
    sent_.push_back(line);
    if (expected_.empty()) {
      mismatches_.push_back("unexpected line: " + line);
      continue;
    }
    auto [want, answer] = expected_.front();
    expected_.pop_front();
    // A mismatch still uses up its entry and gets its answer, so later lines keep their pairing.
    if (line != want) mismatches_.push_back("sent: " + line + "\n   expected: " + want);
    Feed(answer);
  }
}

std::vector<std::string> Lines(const TStringList& list) {
  std::vector<std::string> lines;
  for (const String& s : list) lines.push_back(ToUtf8(s));
  return lines;
}
