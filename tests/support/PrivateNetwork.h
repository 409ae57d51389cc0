// The test process's own network: a network namespace that holds only its loopback interface,
// up. Servers started from the process afterwards (the private Dovecot, scripted servers) and
// everything they start share it, so they may take fixed ports such as 993 while other test
// processes on the machine do the same in their own namespaces.
//
// As root the process only leaves the machine's network namespace. As any other user it makes a
// user namespace first that maps its own user and group to themselves and nothing else, which
// gives it, within that namespace, the right to set up the new network: loopback up, and every
// port open to unprivileged binding, so that servers running as the user may listen on 993.
// Programs it starts run as the same user, without extra privileges.
//
// Once inside, the process's environment has ID_IN_NETNS=1, as under scripts/in-netns.sh: a
// script started from it that calls in-netns.sh stays in this network, and a test can tell that
// no name server is reachable.
#pragma once

#include <string>

namespace idtest {

class PrivateNetwork {
 public:
  // Moves the calling process into its private network the first time; later calls do nothing
  // and give the first call's result. Empty on success, otherwise why it failed. Must come
  // before the process starts a second thread when it does not run as root: the kernel makes a
  // user namespace only for a single-threaded process.
  static const std::string& Enter();
};

}  // namespace idtest
