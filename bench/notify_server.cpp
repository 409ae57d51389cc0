// A session bus and a recording notification server for bench/push.sh --notify: the tests'
// private dbus-daemon and notification server, run as a program of its own so that a script can
// point inbox-count --notify at it. Prints the bus's address on its first line, then a line for
// each Notify call received: the wall-clock time the server read it (seconds since the epoch,
// the clock push.py and Dovecot's rawlog stamp with), the summary and the body, tab-separated,
// with tabs, newlines and backslashes in them written as \t, \n and \\. Ends when its standard
// input closes.
//
//   bench_notify_server [CAPABILITY...]        (default body body-markup actions)
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "notify/NotificationServer.h"
#include "notify/PrivateSessionBus.h"

namespace {

std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

// The wall-clock time of a steady-clock stamp, through the two clocks' offset now.
double WallSeconds(std::chrono::steady_clock::time_point at) {
  const auto wall = std::chrono::system_clock::now() - (std::chrono::steady_clock::now() - at);
  return std::chrono::duration<double>(wall.time_since_epoch()).count();
}

void PrintFrom(const std::vector<idtest::RecordedCall>& calls, size_t& printed) {
  for (; printed < calls.size(); ++printed) {
    const auto& call = calls[printed];
    std::printf("%.6f\t%s\t%s\n", WallSeconds(call.At), Escaped(call.Summary).c_str(),
                Escaped(call.Body).c_str());
  }
  std::fflush(stdout);
}

// True while standard input is open; waits up to the given time for it to close.
bool InputOpen(int timeoutMs) {
  pollfd in{STDIN_FILENO, POLLIN, 0};
  if (::poll(&in, 1, timeoutMs) <= 0) return true;
  char buffer[256];
  return ::read(STDIN_FILENO, buffer, sizeof buffer) > 0;
}

void Serve(const std::vector<std::string>& capabilities) {
  idtest::NotificationServer::Options options;
  options.Capabilities = capabilities;
  idtest::PrivateSessionBus bus;
  idtest::NotificationServer server(bus.Address(), options);
  std::printf("%s\n", bus.Address().c_str());
  std::fflush(stdout);
  size_t printed = 0;
  // The stamps are taken on the server's own thread as each call is read; this loop only
  // passes them on, so how often it looks does not change them.
  while (InputOpen(20)) PrintFrom(server.Calls("Notify"), printed);
  PrintFrom(server.Calls("Notify"), printed);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> capabilities{"body", "body-markup", "actions"};
  if (argc > 1) capabilities.assign(argv + 1, argv + argc);
  try {
    Serve(capabilities);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_notify_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
