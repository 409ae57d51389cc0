// The TLS handlers that the TLS tests run over, as factories: each makes its handler and names
// the texts its library gives for the failures the tests provoke (the fixed first line and the
// system's texts are the contract's, the same for all). A second TLS handler runs every TLS test
// by one more type in TLSHandlerTypes.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/tls/IdSSLOpenSSL.h"

namespace idtest {

// The handler over OpenSSL, with OpenSSL's reasons.
struct OpenSSLHandlers {
  using Handler = idimap::TIdSSLIOHandlerSocketOpenSSL;

  static std::unique_ptr<idimap::TIdTLSIOHandler> Make() { return std::make_unique<Handler>(); }

  // The environment variable that replaces the system's trusted CAs with a file.
  static constexpr const char* TrustedCAFileVariable = "SSL_CERT_FILE";

  // The reasons after "Error connecting with SSL." CR LF of a refused handshake.
  static constexpr const char* NameMismatch = "certificate verify failed: hostname mismatch";
  static constexpr const char* AddressMismatch = "certificate verify failed: IP address mismatch";
  static constexpr const char* Expired = "certificate verify failed: certificate has expired";
  static constexpr const char* SelfSigned = "certificate verify failed: self-signed certificate";
  static constexpr const char* UnknownIssuer =
      "certificate verify failed: unable to get local issuer certificate";
  static constexpr const char* ProtocolVersion = "tlsv1 alert protocol version";
  // The reason of a read that meets a record that does not decrypt.
  static constexpr const char* BadRecord = "decryption failed or bad record mac";
};

using TLSHandlerTypes = ::testing::Types<OpenSSLHandlers>;

// The type list First, then Wrap<H> for each handler factory H of TLSHandlerTypes: for cases that
// run over a plain transport and over every TLS handler.
template <class First, template <class> class Wrap, class List = TLSHandlerTypes>
struct BesideTLSHandlers;
template <class First, template <class> class Wrap, class... Handlers>
struct BesideTLSHandlers<First, Wrap, ::testing::Types<Handlers...>> {
  using type = ::testing::Types<First, Wrap<Handlers>...>;
};

// A handler whose socket time-out without ReadTimeout is shorter, to keep a test fast.
template <class Handler>
class ShortSocketTimeout : public Handler {
 public:
  explicit ShortSocketTimeout(int milliseconds) { this->TLSSocketTimeout = milliseconds; }
};

}  // namespace idtest
