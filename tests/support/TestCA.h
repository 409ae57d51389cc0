// A certificate authority made at test time, with the leaf certificates the TLS tests need.
//
// Everything is generated with OpenSSL when the object is built (P-256 keys, SHA-256
// signatures) and written as PEM files into a temporary directory that the destructor removes.
// Nothing is kept in the repository.
//
//   idtest::TestCA ca;
//   client.SSLOptions.RootCertFile = FromUtf8(ca.CAFile());
//   ScriptedServer server({.Mode = Security::ImplicitTLS, .TLS = {ca.Localhost()}});
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace idtest {

// A certificate and its private key, as PEM files.
struct TestCertificate {
  std::string CertFile{};
  std::string KeyFile{};
};

// What a leaf certificate says about itself.
struct CertificateRequest {
  std::string CommonName = "localhost";
  std::vector<std::string> DnsNames = {"localhost"};
  std::vector<std::string> IpAddresses = {"127.0.0.1", "::1"};
  // Validity, in seconds relative to now.
  long NotBefore = -3600;
  long NotAfter = 30L * 24 * 3600;
};

class TestCA {
 public:
  // Makes the directory, the trusted CA, an untrusted CA and the standard leaves.
  // Raises std::runtime_error when OpenSSL or the file system fails.
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& Directory() const { return dir_; }
  // The trusted CA's certificate: what a client is told to trust.
  const std::string& CAFile() const { return caFile_; }

  // localhost, 127.0.0.1 and ::1, signed by the trusted CA: verifies.
  const TestCertificate& Localhost() const { return localhost_; }
  // Only "other.example" (no address), signed by the trusted CA: a host-name mismatch.
  const TestCertificate& OtherName() const { return otherName_; }
  // localhost, signed by the trusted CA, expired a day ago.
  const TestCertificate& Expired() const { return expired_; }
  // localhost, signed by its own key.
  const TestCertificate& SelfSigned() const { return selfSigned_; }
  // localhost, signed by a CA that no client trusts.
  const TestCertificate& Untrusted() const { return untrusted_; }

  // Issues one more leaf signed by the trusted CA, written as name.crt / name.key.
  TestCertificate Issue(const std::string& name, const CertificateRequest& request);

  struct KeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
  };
  struct CertDeleter {
    void operator()(X509* cert) const noexcept { X509_free(cert); }
  };
  using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
  using CertPtr = std::unique_ptr<X509, CertDeleter>;

 private:
  TestCertificate Write(const std::string& name, const X509& cert, const EVP_PKEY& key) const;

  std::string dir_;
  std::string caFile_;
  KeyPtr caKey_;
  CertPtr caCert_;
  long serial_ = 1;
  TestCertificate localhost_, otherName_, expired_, selfSigned_, untrusted_;
};

}  // namespace idtest
