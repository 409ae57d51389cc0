// A watch left idling: TIdMailboxWatch over one account with a short IDLE renewal time, every
// report written with its time, until SIGINT or SIGTERM. bench/idle.sh runs it for a long time
// and samples its memory and CPU time from /proc; the renewal time is not an option of
// inbox-count, hence this program.
//
//   bench_watch_idle HOST PORT USER RENEWAL_MS [MAILBOX...]  < password
//
// Port is implicit TLS; the CA comes from OpenSSL's default paths (SSL_CERT_FILE). Each report is
// one line "SECONDS.MICROS KIND MAILBOX=MESSAGES/UNSEEN[?] ..." on standard output, flushed at
// once (KIND notify, idle or poll; ? marks stale figures). At the end: the number of reports.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "watch/IdMailboxWatch.h"

using namespace idimap;

namespace {

std::atomic<TIdMailboxWatch*> runningWatch{nullptr};

extern "C" void OnStopSignal(int) {
  if (TIdMailboxWatch* watch = runningWatch.load()) watch->Stop();
}

const char* KindName(TIdWatchKind kind) {
  switch (kind) {
    case wkNotify:
      return "notify";
    case wkIdle:
      return "idle";
    case wkPoll:
      return "poll";
  }
  return "?";
}

// CLOCK_REALTIME, the clock the shell's date +%s.%N reads.
void PrintNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::printf("%lld.%06ld", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: bench_watch_idle HOST PORT USER RENEWAL_MS [MAILBOX...]  < password\n";
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);

  TIdMailboxWatchSettings settings;
  settings.Host = FromUtf8(argv[1]);
  settings.Port = static_cast<uint16_t>(std::stoi(argv[2]));
  settings.Username = FromUtf8(argv[3]);
  settings.IdleRenewalMs = std::stoi(argv[4]);
  for (int i = 5; i < argc; ++i) settings.Mailboxes.push_back(FromUtf8(argv[i]));
  const String secret = FromUtf8(password);
  settings.Secret = [secret] { return secret; };

  long reports = 0;
  TIdMailboxWatch* self = nullptr;
  TIdMailboxWatch watch(settings, [&](const std::vector<TIdMailboxFigures>& figures) {
    ++reports;
    PrintNow();
    std::printf(" %s", KindName(self->Kind()));
    for (const TIdMailboxFigures& f : figures) {
      std::printf(" %s=%lld/%lld%s", ToUtf8(f.Mailbox).c_str(), static_cast<long long>(f.Messages),
                  static_cast<long long>(f.Unseen), f.Fresh ? "" : "?");
    }
    std::printf("\n");
    std::fflush(stdout);
  });
  self = &watch;
  runningWatch.store(&watch);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  try {
    watch.Run();
  } catch (const std::exception& error) {
    std::cerr << "bench_watch_idle: " << error.what() << '\n';
    return 1;
  }
  runningWatch.store(nullptr);
  std::printf("reports %ld\n", reports);
  return 0;
}
