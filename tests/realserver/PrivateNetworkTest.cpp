// The test process's private network: what the private servers rely on to share port 993 with
// the other test processes running at the same time.
#include "support/PrivateNetwork.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/DovecotFixture.h"

namespace {

using idtest::PrivateNetwork;

class Socket {
 public:
  Socket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::vector<std::string> InterfaceNames() {
  std::vector<std::string> names;
  struct if_nameindex* list = if_nameindex();
  if (list == nullptr) return names;
  for (struct if_nameindex* i = list; i->if_index != 0; ++i) names.emplace_back(i->if_name);
  if_freenameindex(list);
  return names;
}

bool LoopbackIsUp() {
  Socket s;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  return ioctl(s.Fd(), SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0;
}

class PrivateNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& error = PrivateNetwork::Enter();
    if (error.empty()) return;
    if (idtest::DovecotFixture::MustRun()) FAIL() << "CI=true, so this must work: " << error;
    GTEST_SKIP() << error;
  }
};

TEST_F(PrivateNetworkTest, HoldsOnlyItsLoopbackInterfaceAndItIsUp) {
  EXPECT_EQ(InterfaceNames(), std::vector<std::string>{"lo"});
  EXPECT_TRUE(LoopbackIsUp());
}

TEST_F(PrivateNetworkTest, ThisProcessMayListenOnPort993AndReachIt) {
  Socket listener;
  const sockaddr_in address = Loopback(993);
  // As every server does: earlier servers in this process leave connections in TIME_WAIT.
  const int on = 1;
  ASSERT_EQ(setsockopt(listener.Fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  ASSERT_EQ(bind(listener.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  ASSERT_EQ(listen(listener.Fd(), 1), 0) << std::strerror(errno);
  Socket client;
  EXPECT_EQ(connect(client.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
}

TEST_F(PrivateNetworkTest, EnteringAgainKeepsTheSameNetworkAndTellsChildren) {
  EXPECT_EQ(PrivateNetwork::Enter(), "");
  EXPECT_EQ(InterfaceNames(), std::vector<std::string>{"lo"});
  const char* marker = std::getenv("ID_IN_NETNS");
  ASSERT_NE(marker, nullptr);
  EXPECT_STREQ(marker, "1");
  // A child, which is where the servers run, is in the same network: it sees only lo too.
  // (/proc/net is the reading process's own network; /sys/class/net would be sysfs's.)
  const auto r = idtest::DovecotFixture::RunProcess(
      {"sh", "-c", "tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.output, "lo\n");
}

}  // namespace
