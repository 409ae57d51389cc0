// The socket steps that the tests' relays share: a listening socket on a loopback address, a
// connection upstream, and a send of every byte. Each takes the name of its user for the text of
// what it throws ("TcpRelay: bind 127.0.0.1:2993: Address already in use").
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>

namespace loopback {

// Throws std::runtime_error "who: what: " and the description of errno.
[[noreturn]] void FailWithErrno(const std::string& who, const std::string& what);

// The IPv4 socket address of address:port; throws std::runtime_error "who: not an IPv4
// address: address" when address is not one.
sockaddr_in IPv4Address(const std::string& who, const std::string& address, int port);

// A socket (close-on-exec, SO_REUSEADDR) bound to address:port and listening; throws through
// FailWithErrno on failure.
int ListenOn(const std::string& who, const std::string& address, int port);

// A socket connected to address:port, or -1 (nothing left open) when the connection fails.
int ConnectTo(const std::string& who, const std::string& address, int port);

// Sends every byte, without SIGPIPE; false when the peer is gone.
bool SendAll(int fd, const char* data, size_t size);

}  // namespace loopback
