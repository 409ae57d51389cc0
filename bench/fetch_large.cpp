// One large message fetched over loopback TLS from a private Dovecot with FetchMessage.
//
//   bench_fetch_large [--mb N] [--port P] [--runs R]      (as root, with dovecot-imapd)
//
// Builds a MIME message of at least N MB (default 100), almost all of it one base64 attachment,
// stores it in a private Dovecot listening on 127.0.0.1:P (default 10993), and reports, best of
// R runs (default 3) each on a fresh session:
//   raw TLS read   the same FETCH response read with the TLS IO handler's ReadSome into one
//                  reused buffer (no stream, no parsing): what the connection can deliver;
//                  measured before and after each fetch;
//   literal read   FetchMessage's read of the literal into its memory stream (from
//                  OnWorkBeginForPart to OnWorkEndForPart), and its share of the raw rate;
//   whole fetch    FetchMessage from the command to the loaded message (read and load);
//   peak memory    the process's resident peak during FetchMessage above what it held before,
//                  next to the message size.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "Protocols/IdIMAP4.h"
#include "platform/tls/IdSSLOpenSSL.h"
#include "support/DovecotFixture.h"

using namespace idimap;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}
double MB(double bytes) {
  return bytes / 1e6;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// Starts a new resident peak (Linux: "5" to clear_refs resets VmHWM to the current RSS).
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Writes the message to path: headers, a short text part, and an attachment of `attachment`
// pseudo-random bytes in base64 lines of 76 characters. Gives the message's size.
size_t WriteMessage(const std::string& path, size_t attachment) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::ofstream out(path, std::ios::binary);
  out << "From: bench@example.org\r\nTo: alice@example.org\r\nSubject: Large message\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"bench-boundary\"\r\n\r\n"
         "--bench-boundary\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
         "The attachment follows.\r\n"
         "--bench-boundary\r\nContent-Type: application/octet-stream; name=\"large.bin\"\r\n"
         "Content-Disposition: attachment; filename=\"large.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n";
  std::mt19937_64 random(42);
  std::string line;
  line.reserve(80);
  for (size_t done = 0; done < attachment; done += 57) {
    const size_t n = std::min<size_t>(57, attachment - done);
    unsigned char bytes[57];
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(random());
    line.clear();
    for (size_t i = 0; i < n; i += 3) {
      uint32_t v = bytes[i] << 16;
      if (i + 1 < n) v |= bytes[i + 1] << 8;
      if (i + 2 < n) v |= bytes[i + 2];
      line += a[(v >> 18) & 63];
      line += a[(v >> 12) & 63];
      line += i + 1 < n ? a[(v >> 6) & 63] : '=';
      line += i + 2 < n ? a[v & 63] : '=';
    }
    line += "\r\n";
    out << line;
  }
  out << "--bench-boundary--\r\n";
  out.flush();
  return static_cast<size_t>(out.tellp());
}

struct Session {
  TIdIMAP4 client;
  TIdSSLIOHandlerSocketOpenSSL tls;
  explicit Session(int port) {
    client.SetIOHandler(&tls);
    client.SetHost(u"localhost");
    client.SetUseTLS(utUseImplicitTLS);
    client.SetPort(static_cast<uint16_t>(port));
    client.Username = u"alice";
    client.Password = u"secret";
    client.OpenSession(true);
    if (!client.OpenMailbox(u"INBOX")) throw std::runtime_error("SELECT failed");
  }
  ~Session() {
    try {
      client.CloseSession(true);
    } catch (...) {
    }
  }
};

// The FETCH response read as raw bytes; gives the seconds for the literal's bytes.
double RawRead(int port, size_t& literal) {
  Session s(port);
  TIdIOHandler& io = *s.client.IOHandler();
  io.WriteLine(s.client.NextCommandTag() + u" FETCH 1 (RFC822)");
  const String line = io.ReadLine();
  const size_t open = line.rfind(u'{');
  literal = std::stoull(ToUtf8(line.substr(open + 1, line.size() - open - 2)));
  static char buffer[64 * 1024];
  const auto start = Clock::now();
  for (size_t left = literal; left > 0;) left -= io.ReadSome(buffer, std::min(left, sizeof buffer));
  const double seconds = Seconds(Clock::now() - start);
  io.ReadLine();  // trailer
  io.ReadLine();  // tagged completion
  return seconds;
}

struct FetchResult {
  double literalSeconds = 0;
  double totalSeconds = 0;
  long peakKiB = 0;
  int64_t attachmentSize = -1;
};

FetchResult Fetch(int port) {
  Session s(port);
  FetchResult r;
  Clock::time_point begin;
  s.client.OnWorkBeginForPart = [&](TObject*, TWorkMode, int64_t) { begin = Clock::now(); };
  s.client.OnWorkEndForPart = [&](TObject*, TWorkMode) {
    r.literalSeconds = Seconds(Clock::now() - begin);
  };
  TIdMessage msg;
  ResetPeak();
  const long before = StatusKiB("VmRSS");
  const auto start = Clock::now();
  if (!s.client.FetchMessage(1, msg)) throw std::runtime_error("FetchMessage gave false");
  r.totalSeconds = Seconds(Clock::now() - start);
  r.peakKiB = StatusKiB("VmHWM") - before;
  if (msg.MessageParts().Count() == 2 && msg.MessageParts()[1].PartType() == mptAttachment) {
    r.attachmentSize = static_cast<TIdAttachment&>(msg.MessageParts()[1]).Size();
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int mb = 100;
  int port = 10993;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mb") == 0) mb = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  if (mb < 1 || port < 1 || port > 65535 || runs < 1 || argc % 2 == 0) {
    std::cerr << "usage: bench_fetch_large [--mb N] [--port P] [--runs R]\n";
    return 2;
  }
  if (!idtest::DovecotFixture::Available()) {
    std::cerr << "bench_fetch_large: " << idtest::DovecotFixture::UnavailableReason() << '\n';
    return 2;
  }
  try {
    idtest::DovecotFixture::Options options;
    options.port = port;
    options.users = {{"alice", "secret"}};
    idtest::DovecotFixture server(options);
    server.Start();
    server.TrustCaForProcess();
    // base64 makes 4 characters of 3 bytes; lines add 2 of 76.
    const size_t attachment = static_cast<size_t>(mb) * 1000000 / 78 * 57 + 57;
    const std::string file = server.Dir() + "/large.eml";
    const size_t size = WriteMessage(file, attachment);
    server.AddFile("alice", file);
    std::remove(file.c_str());

    double raw = 1e9, literal = 1e9, total = 1e9;
    long peak = 0;
    size_t literalSize = 0;
    for (int r = 0; r < runs; ++r) {
      raw = std::min(raw, RawRead(port, literalSize));
      const FetchResult f = Fetch(port);
      if (f.attachmentSize != static_cast<int64_t>(attachment)) {
        throw std::runtime_error("the attachment came back with " +
                                 std::to_string(f.attachmentSize) + " bytes instead of " +
                                 std::to_string(attachment));
      }
      raw = std::min(raw, RawRead(port, literalSize));  // the server's cache warm either way
      literal = std::min(literal, f.literalSeconds);
      total = std::min(total, f.totalSeconds);
      peak = std::max(peak, f.peakKiB);
    }
    const double bytes = static_cast<double>(literalSize);
    std::printf(
        "message          %.1f MB (literal %zu bytes; attachment %zu bytes), best of %d runs\n",
        MB(static_cast<double>(size)), literalSize, attachment, runs);
    std::printf("raw TLS read     %8.1f MB/s  (%.3f s)\n", MB(bytes) / raw, raw);
    std::printf("literal read     %8.1f MB/s  (%.3f s)  %.0f%% of raw\n", MB(bytes) / literal,
                literal, 100.0 * raw / literal);
    std::printf("whole fetch      %8.1f MB/s  (%.3f s)  read and load\n", MB(bytes) / total, total);
    std::printf("peak memory      %8.1f MB above the start, %.2f x the message size\n",
                MB(peak * 1024.0), peak * 1024.0 / static_cast<double>(size));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bench_fetch_large: " << e.what() << '\n';
    return 1;
  }
}
