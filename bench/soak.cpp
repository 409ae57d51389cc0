// Soak: many count operations in a row in one process, with the open file descriptors and the
// resident memory after each, to show that neither grows.
//
//   bench_soak HOST USER [COUNT]  < password     (port 993, implicit TLS; COUNT defaults to 1000)
//
// Prints operations per second and, side by side, the descriptors and VmRSS over the first and
// the last hundred operations (minimum / maximum).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "InboxCount.h"

using namespace idimap;

namespace {

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Sample {
  int fds;
  long rssKiB;
};

void PrintRange(const char* name, const std::vector<Sample>& samples, size_t from, size_t to) {
  auto [fdMin, fdMax] =
      std::minmax_element(samples.begin() + from, samples.begin() + to,
                          [](const Sample& a, const Sample& b) { return a.fds < b.fds; });
  auto [rssMin, rssMax] =
      std::minmax_element(samples.begin() + from, samples.begin() + to,
                          [](const Sample& a, const Sample& b) { return a.rssKiB < b.rssKiB; });
  std::printf("%-12s ops %4zu-%-4zu  fds %d..%d  VmRSS %ld..%ld KiB\n", name, from + 1, to,
              fdMin->fds, fdMax->fds, rssMin->rssKiB, rssMax->rssKiB);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: bench_soak HOST USER [COUNT]  < password\n";
    return 2;
  }
  const size_t total = argc == 4 ? std::stoul(argv[3]) : 1000;
  if (total < 200) {
    std::cerr << "COUNT must be at least 200\n";
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);
  const String host = FromUtf8(argv[1]), user = FromUtf8(argv[2]), pass = FromUtf8(password);

  std::vector<Sample> samples;
  samples.reserve(total);
  int32_t count = -1;
  const auto start = std::chrono::steady_clock::now();
  try {
    for (size_t i = 0; i < total; ++i) {
      count = GetInboxMessageCountFromHost(host, user, pass);
      samples.push_back({OpenDescriptors(), ResidentKiB()});
    }
  } catch (const std::exception& e) {
    std::cerr << "operation " << samples.size() + 1 << ": " << e.what() << '\n';
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu count operations (INBOX: %d messages) in %.2f s: %.1f operations/s\n", total,
              count, seconds, total / seconds);
  PrintRange("first 100", samples, 0, 100);
  PrintRange("last 100", samples, total - 100, total);
  return 0;
}
