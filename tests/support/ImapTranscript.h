// A whole IMAP conversation over the memory IO handler: the lines the client must send, each
// with the server's answer, checked as the client writes them.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Protocols/IdIMAP4.h"
#include "platform/io/IdIOHandlerStream.h"

class ImapTranscript {
 public:
  // Attaches a memory IO handler to the client and points Host and Port at it, so that
  // OpenSession "connects" to this transcript.
  explicit ImapTranscript(idimap::TIdIMAP4& client, bool tlsCapable = false);
  ~ImapTranscript();

  // Bytes the server has sent before the client writes anything (the greeting, say).
  ImapTranscript& Server(const std::string& bytes);
  // The next line the client must send (without CR LF) and what the server answers to it.
  ImapTranscript& Expect(const std::string& clientLine, const std::string& answer);
  // Splits every answer into chunks of this many bytes (0: one chunk per answer).
  ImapTranscript& ChunkSize(size_t size);

  idimap::TIdIOHandlerStream& IO() { return *io_; }
  // Every line the client sent, without CR LF.
  const std::vector<std::string>& Sent() const { return sent_; }
  // Lines that did not match what was expected, with what was expected instead.
  const std::vector<std::string>& Mismatches() const { return mismatches_; }
  // Whether every expected line has been sent.
  bool Done() const { return expected_.empty(); }

 private:
  void OnWrite(const std::string& bytes);
  void Feed(const std::string& bytes);

  idimap::TIdIMAP4& client_;
  std::unique_ptr<idimap::TIdIOHandlerStream> io_;
  std::deque<std::pair<std::string, std::string>> expected_;
  std::vector<std::string> sent_;
  std::vector<std::string> mismatches_;
  std::string partial_;
  size_t chunk_ = 0;
};

// The lines of a CR LF separated text, for comparing a reply's lists.
std::vector<std::string> Lines(const idimap::TStringList& list);
