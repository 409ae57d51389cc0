// The notification room's own delay: from TDesktopNotifier::Arrived's call to the Notify call
// received by a notification server on a private session bus (a dbus-daemon of its own), one
// new message at a time with a pause between, so each starts from an idle notifier as a watch's
// report does. Prints each delay, then the median and the maximum.
//
//   bench_notify [--runs N] [--pause-ms MS]        (default 20 runs, 50 ms apart)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "notify/InboxNotifier.h"
#include "notify/NotificationServer.h"
#include "notify/PrivateSessionBus.h"

int main(int argc, char** argv) {
  int runs = 20;
  int pauseMs = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--pause-ms") == 0) pauseMs = std::atoi(argv[i + 1]);
  }
  idtest::PrivateSessionBus bus;
  bus.MakeSessionBus();
  idtest::NotificationServer server(bus.Address(), {{"body", "body-markup", "actions"}, true});
  auto notifier = inboxcount::TDesktopNotifier::Connect({"true", false}, std::cerr);
  if (!notifier) return 1;
  std::vector<double> delays;
  for (int run = 0; run < runs; ++run) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    const auto start = std::chrono::steady_clock::now();
    notifier->Arrived({{"INBOX", uint32_t(run + 1), "Zoë Example", "Lunch on Friday? <b>&</b>"}});
    const auto calls = server.WaitForCalls("Notify", size_t(run) + 1);
    if (calls.size() != size_t(run) + 1) {
      std::cerr << "bench_notify: notification " << run + 1 << " never came\n";
      return 1;
    }
    delays.push_back(std::chrono::duration<double, std::micro>(calls.back().At - start).count());
    std::printf("run %2d: %8.1f us\n", run + 1, delays.back());
  }
  std::sort(delays.begin(), delays.end());
  const double median = delays.size() % 2
                            ? delays[delays.size() / 2]
                            : (delays[delays.size() / 2 - 1] + delays[delays.size() / 2]) / 2;
  std::printf("Arrived to Notify received, %d runs: median %.1f us, max %.1f us\n", runs, median,
              delays.back());
  return 0;
}
