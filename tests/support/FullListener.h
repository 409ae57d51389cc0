// A listener on loopback that never accepts, its queue filled: a further connect to it hangs in
// the handshake, as toward a host that drops what it is sent.
#pragma once

#include <cstdint>

namespace idtest {

class FullListener {
 public:
  // Listens on 127.0.0.1 (a port of the system's choice) and fills the queue; a failure fails
  // the test that made it.
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  uint16_t Port() const { return port_; }

 private:
  int fd_;
  int fillers_[3] = {-1, -1, -1};
  uint16_t port_ = 0;
};

}  // namespace idtest
