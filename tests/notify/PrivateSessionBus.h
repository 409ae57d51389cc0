// A session bus of the test's own: a dbus-daemon with its socket in a folder under /tmp, no
// services it could start (so no notification server unless the test runs one), its address
// given to the notifier through DBUS_SESSION_BUS_ADDRESS.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/TempFolder.h"

namespace idtest {

class PrivateSessionBus {
 public:
  // Starts the daemon and waits until it listens; throws std::runtime_error when it cannot.
  PrivateSessionBus();
  // SIGTERM to the daemon, and waits for it.
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& Address() const { return address_; }
  // Sets DBUS_SESSION_BUS_ADDRESS to this bus, for the process and the commands it starts.
  void MakeSessionBus() const;

 private:
  void Stop();

  TempFolder folder_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace idtest
