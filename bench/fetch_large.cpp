// One large message fetched over loopback TLS from a private Dovecot: FetchMessage next to the
// streamed fetch, raw TLS reading and curl.
//
//   bench_fetch_large [--mb N] [--port P] [--runs R]      (as root, or where unshare -rn works,
//                                                          with dovecot-imapd; curl on the PATH)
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
//                  next to the message size;
//   streamed       FetchMessageStreamed (BODY.PEEK[]) with the attachment written into a folder:
//                  its whole time and its peak memory above the start;
//   curl           curl --output of imaps://.../INBOX;UID=1 (LOGIN, SELECT, UID FETCH BODY[]):
//                  its wall time, the process included, and its peak resident memory.
// The streamed and curl times are next to each other: wall time of one whole fetch each.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "Protocols/IdIMAP4.h"
#include "Protocols/IdIMAP4SessionScope.h"
#include "platform/mime/IdAttachmentSink.h"
#include "platform/mime/IdMessage.h"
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

// Runs work(client) on a fresh session of alice's with INBOX selected, and logs out after it.
template <class Work>
auto OnInbox(int port, Work&& work) {
  TIdIMAP4 client;
  TIdSSLIOHandlerSocketOpenSSL tls;  // destroyed first: detaches itself from the client
  client.SetIOHandler(&tls);
  client.SetHost(u"localhost");
  client.SetUseTLS(utUseImplicitTLS);
  client.SetPort(static_cast<uint16_t>(port));
  client.Username = u"alice";
  client.Password = u"secret";
  return WithSession(client, true, [&] {
    if (!client.OpenMailbox(u"INBOX")) throw std::runtime_error("SELECT failed");
    return work(client);
  });
}

// The FETCH response read as raw bytes; gives the seconds for the literal's bytes.
double RawRead(TIdIMAP4& client, size_t& literal) {
  TIdIOHandler& io = *client.IOHandler();
  io.WriteLine(client.NextCommandTag() + u" FETCH 1 (RFC822)");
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

FetchResult Fetch(TIdIMAP4& client) {
  FetchResult r;
  Clock::time_point begin;
  client.OnWorkBeginForPart = [&](TObject*, TWorkMode, int64_t) { begin = Clock::now(); };
  client.OnWorkEndForPart = [&](TObject*, TWorkMode) {
    r.literalSeconds = Seconds(Clock::now() - begin);
  };
  TIdMessage msg;
  ResetPeak();
  const long before = StatusKiB("VmRSS");
  const auto start = Clock::now();
  if (!client.FetchMessage(1, msg)) throw std::runtime_error("FetchMessage gave false");
  r.totalSeconds = Seconds(Clock::now() - start);
  r.peakKiB = StatusKiB("VmHWM") - before;
  if (msg.MessageParts().Count() == 2 && msg.MessageParts()[1].PartType() == mptAttachment) {
    r.attachmentSize = static_cast<TIdAttachment&>(msg.MessageParts()[1]).Size();
  }
  return r;
}

// FetchMessageStreamed into a folder of its own; gives the seconds and the peak, and checks the
// file's size.
FetchResult FetchStreamed(TIdIMAP4& client, const std::string& folder) {
  FetchResult r;
  TIdMessage msg;
  ResetPeak();
  const long before = StatusKiB("VmRSS");
  const auto start = Clock::now();
  {
    TIdAttachmentFolderSink sink(folder);
    if (!client.FetchMessageStreamed(1, false, true, msg, sink)) {
      throw std::runtime_error("FetchMessageStreamed gave false");
    }
    r.totalSeconds = Seconds(Clock::now() - start);
    r.peakKiB = StatusKiB("VmHWM") - before;
    if (sink.Saved().size() == 1) {
      struct stat info {};
      const std::string path = folder + "/" + sink.Saved()[0];
      if (::stat(path.c_str(), &info) == 0) r.attachmentSize = info.st_size;
      std::remove(path.c_str());
    }
  }
  return r;
}

struct CurlResult {
  double seconds = 0;
  long peakKiB = 0;
  int64_t outputSize = -1;
};

extern "C" char** environ;

// curl fetching the message by UID into a file: wall time from the spawn to its exit, and its
// resident peak (the kernel's ru_maxrss of the child).
CurlResult Curl(int port, const std::string& ca, const std::string& output) {
  const std::string url = "imaps://localhost:" + std::to_string(port) + "/INBOX;UID=1";
  std::vector<std::string> args{"curl",   "--silent",     "--show-error", "--cacert", ca,
                                "--user", "alice:secret", "--output",     output,     url};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  CurlResult r;
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("curl could not be started");
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("curl failed");
  }
  r.seconds = Seconds(Clock::now() - start);
  r.peakKiB = usage.ru_maxrss;
  struct stat info {};
  if (::stat(output.c_str(), &info) == 0) r.outputSize = info.st_size;
  std::remove(output.c_str());
  return r;
}

struct Options {
  int mb = 100;
  int port = 10993;
  int runs = 3;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mb") == 0) options.mb = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--port") == 0) options.port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) options.runs = std::atoi(argv[i + 1]);
  }
  return options.mb >= 1 && options.port >= 1 && options.port <= 65535 && options.runs >= 1 &&
         argc % 2 == 1;
}

// The best of the runs: raw read, literal read and whole fetch, and the largest peak.
struct Best {
  double raw = 1e9, literal = 1e9, total = 1e9, streamed = 1e9, curl = 1e9;
  long peak = 0, streamedPeak = 0, curlPeak = 0;
  size_t literalSize = 0;
};

Best Measure(const Options& options, size_t attachment, const std::string& dir,
             const std::string& ca) {
  Best best;
  const std::string folder = dir + "/streamed";
  ::mkdir(folder.c_str(), 0700);
  const auto rawRead = [&best](TIdIMAP4& client) { return RawRead(client, best.literalSize); };
  for (int r = 0; r < options.runs; ++r) {
    best.raw = std::min(best.raw, OnInbox(options.port, rawRead));
    const FetchResult f = OnInbox(options.port, Fetch);
    if (f.attachmentSize != static_cast<int64_t>(attachment)) {
      throw std::runtime_error("the attachment came back with " + std::to_string(f.attachmentSize) +
                               " bytes instead of " + std::to_string(attachment));
    }
    best.raw = std::min(best.raw, OnInbox(options.port, rawRead));  // the cache warm either way
    best.literal = std::min(best.literal, f.literalSeconds);
    best.total = std::min(best.total, f.totalSeconds);
    best.peak = std::max(best.peak, f.peakKiB);
    // The two that write to a file, one after the other, so that the cache is as warm for both.
    const FetchResult s =
        OnInbox(options.port, [&](TIdIMAP4& client) { return FetchStreamed(client, folder); });
    if (s.attachmentSize != static_cast<int64_t>(attachment)) {
      throw std::runtime_error("the streamed attachment has " + std::to_string(s.attachmentSize) +
                               " bytes instead of " + std::to_string(attachment));
    }
    best.streamed = std::min(best.streamed, s.totalSeconds);
    best.streamedPeak = std::max(best.streamedPeak, s.peakKiB);
    const CurlResult c = Curl(options.port, ca, dir + "/curl.eml");
    if (c.outputSize != static_cast<int64_t>(best.literalSize)) {
      throw std::runtime_error("curl wrote " + std::to_string(c.outputSize) + " bytes");
    }
    best.curl = std::min(best.curl, c.seconds);
    best.curlPeak = std::max(best.curlPeak, c.peakKiB);
  }
  return best;
}

void Report(const Best& best, size_t size, size_t attachment, int runs) {
  const double bytes = static_cast<double>(best.literalSize);
  std::printf(
      "message          %.1f MB (literal %zu bytes; attachment %zu bytes), best of %d runs\n",
      MB(static_cast<double>(size)), best.literalSize, attachment, runs);
  std::printf("raw TLS read     %8.1f MB/s  (%.3f s)\n", MB(bytes) / best.raw, best.raw);
  std::printf("literal read     %8.1f MB/s  (%.3f s)  %.0f%% of raw\n", MB(bytes) / best.literal,
              best.literal, 100.0 * best.raw / best.literal);
  std::printf("whole fetch      %8.1f MB/s  (%.3f s)  read and load\n", MB(bytes) / best.total,
              best.total);
  std::printf("peak memory      %8.1f MB above the start, %.2f x the message size\n",
              MB(best.peak * 1024.0), best.peak * 1024.0 / static_cast<double>(size));
  std::printf(
      "streamed fetch   %8.1f MB/s  (%.3f s)  read, decode, attachment to a file; "
      "%.2f x curl's time\n",
      MB(bytes) / best.streamed, best.streamed, best.streamed / best.curl);
  std::printf("streamed memory  %8.1f MB above the start, %.2f x the message size\n",
              MB(best.streamedPeak * 1024.0),
              best.streamedPeak * 1024.0 / static_cast<double>(size));
  std::printf("curl --output    %8.1f MB/s  (%.3f s)  the message to a file, process included\n",
              MB(bytes) / best.curl, best.curl);
  std::printf("curl memory      %8.1f MB resident peak of the process\n",
              MB(best.curlPeak * 1024.0));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::cerr << "usage: bench_fetch_large [--mb N] [--port P] [--runs R]\n";
    return 2;
  }
  if (!idtest::DovecotFixture::Available()) {
    std::cerr << "bench_fetch_large: " << idtest::DovecotFixture::UnavailableReason() << '\n';
    return 2;
  }
  try {
    idtest::DovecotFixture::Options serverOptions;
    serverOptions.port = options.port;
    serverOptions.users = {{"alice", "secret"}};
    idtest::DovecotFixture server(serverOptions);
    server.Start();
    server.TrustCaForProcess();
    // base64 makes 4 characters of 3 bytes; lines add 2 of 76.
    const size_t attachment = static_cast<size_t>(options.mb) * 1000000 / 78 * 57 + 57;
    const std::string file = server.Dir() + "/large.eml";
    const size_t size = WriteMessage(file, attachment);
    server.AddFile("alice", file);
    std::remove(file.c_str());
    Report(Measure(options, attachment, server.Dir(), server.CaFile()), size, attachment,
           options.runs);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bench_fetch_large: " << e.what() << '\n';
    return 1;
  }
}
