/*
 * Generates keys and certificates in memory with OpenSSL and writes each pair as PEM files into
 * one temporary directory. A leaf goes from a fresh key through MakeCert, which fills in and signs
 * it, to Write, which returns the two paths. The CA's key and certificate must exist before Issue
 * runs, because Issue signs with them. The directory goes with the object, or at once when
 * construction fails.
 */
#include "support/TestCA.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace idtest {
namespace {

// Reports the oldest error in OpenSSL's queue, then empties the queue so that a later failure
// cannot pick up a leftover. With nothing queued the default text stays.
[[noreturn]] void Fail(const std::string& what) {
  char reason[256] = "no OpenSSL error";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, reason, sizeof reason);
  ERR_clear_error();
  throw std::runtime_error("TestCA: " + what + ": " + reason);
}

TestCA::KeyPtr NewKey() {
  TestCA::KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Fail("EVP_EC_gen");
  return key;
}

void AddExtension(X509& cert, X509V3_CTX& ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Fail("extension " + value);
  // X509_add_ext stores a copy, so ext is freed whatever the result, and before the check that may
  // throw.
  const int added = X509_add_ext(&cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (added != 1) Fail("X509_add_ext");
}

std::string SubjectAltNames(const CertificateRequest& request) {
  std::string names;
  for (const auto& dns : request.DnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : request.IpAddresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  return names;
}

struct Subject {
  std::string commonName{};
  bool ca = false;
  std::string altNames{};  // empty: none
  long notBefore = -3600;
  long notAfter = 30L * 24 * 3600;
};

// Builds and signs one certificate. Without an issuer it is self-signed with key.
TestCA::CertPtr MakeCert(const Subject& subject, EVP_PKEY& key, X509* issuer, EVP_PKEY& issuerKey,
                         long serial) {
  TestCA::CertPtr cert(X509_new());
  if (!cert) Fail("X509_new");
  X509* x = cert.get();
  if (X509_set_version(x, X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(x), serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(x), subject.notBefore) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(x), subject.notAfter) == nullptr ||
      X509_set_pubkey(x, &key) != 1) {
    Fail("certificate fields");
  }
  X509_NAME* name = X509_get_subject_name(x);
  const auto* cn = reinterpret_cast<const unsigned char*>(subject.commonName.c_str());
  // The entry is added to the certificate's own name in place. It must be there before the issuer
  // is set, since a self-signed certificate copies the same name as its issuer.
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1 ||
      X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) != 1) {
    Fail("certificate names");
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  AddExtension(*x, ctx, NID_basic_constraints, subject.ca ? "critical,CA:TRUE" : "CA:FALSE");
  AddExtension(*x, ctx, NID_key_usage,
               subject.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  // Must come before the authority identifier: in a self-signed certificate the issuer is x
  // itself, and "keyid:always" fails when the issuer has no subject key identifier.
  AddExtension(*x, ctx, NID_subject_key_identifier, "hash");
  AddExtension(*x, ctx, NID_authority_key_identifier, "keyid:always");
  if (!subject.ca) AddExtension(*x, ctx, NID_ext_key_usage, "serverAuth");
  if (!subject.altNames.empty()) {
    AddExtension(*x, ctx, NID_subject_alt_name, subject.altNames);
  }
  // Signing comes last because the signature covers the fields and extensions set above. Success
  // returns the signature's size, not 1.
  if (X509_sign(x, &issuerKey, EVP_sha256()) <= 0) Fail("X509_sign");
  return cert;
}

struct FileCloser {
  void operator()(FILE* file) const noexcept { std::fclose(file); }
};

std::unique_ptr<FILE, FileCloser> OpenForWriting(const std::string& path) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "w"));
  if (!file) throw std::runtime_error("TestCA: cannot write " + path);
  return file;
}

std::string MakeTempDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "idtestca-XXXXXX").string();
  // mkdtemp replaces the X's in the string itself, so pattern then holds the new directory's path.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "TestCA: mkdtemp");
  }
  return pattern;
}

}  // namespace

TestCA::TestCA() : dir_(MakeTempDirectory()) {
  // The destructor does not run when the constructor throws, so the catch has to remove the
  // directory made in the initializer.
  try {
    caKey_ = NewKey();
    // Serials follow the order of creation: this CA takes 1, the three Issue calls 2 to 4, the
    // self-signed leaf 5, the second CA 6 and its leaf 7.
    caCert_ = MakeCert({.commonName = "Test CA", .ca = true}, *caKey_, nullptr, *caKey_, serial_++);
    caFile_ = Write("ca", *caCert_, *caKey_).CertFile;

    localhost_ = Issue("localhost", {});
    otherName_ = Issue(
        "other", {.CommonName = "other.example", .DnsNames = {"other.example"}, .IpAddresses = {}});
    expired_ = Issue("expired", {.NotBefore = -2 * 24 * 3600, .NotAfter = -24 * 3600});

    const CertificateRequest localhost;
    KeyPtr selfKey = NewKey();
    CertPtr self = MakeCert({.commonName = "localhost", .altNames = SubjectAltNames(localhost)},
                            *selfKey, nullptr, *selfKey, serial_++);
    selfSigned_ = Write("selfsigned", *self, *selfKey);

    KeyPtr rogueKey = NewKey();
    // Only the leaf signed by this CA is written out; the CA's own certificate and key stay in
    // memory and are freed when the block ends.
    CertPtr rogue = MakeCert({.commonName = "Untrusted CA", .ca = true}, *rogueKey, nullptr,
                             *rogueKey, serial_++);
    KeyPtr leafKey = NewKey();
    CertPtr leaf = MakeCert({.commonName = "localhost", .altNames = SubjectAltNames(localhost)},
                            *leafKey, rogue.get(), *rogueKey, serial_++);
    untrusted_ = Write("untrusted", *leaf, *leafKey);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

TestCA::~TestCA() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

TestCertificate TestCA::Issue(const std::string& name, const CertificateRequest& request) {
  KeyPtr key = NewKey();
  CertPtr cert = MakeCert({.commonName = request.CommonName,
                           .altNames = SubjectAltNames(request),
                           .notBefore = request.NotBefore,
                           .notAfter = request.NotAfter},
                          *key, caCert_.get(), *caKey_, serial_++);
  return Write(name, *cert, *key);
}

TestCertificate TestCA::Write(const std::string& name, const X509& cert,
                              const EVP_PKEY& key) const {
  // A name used before overwrites the earlier pair. Each block closes its file before the paths
  // are returned, so no text is left waiting in a buffer.
  TestCertificate files{dir_ + "/" + name + ".crt", dir_ + "/" + name + ".key"};
  {
    auto file = OpenForWriting(files.CertFile);
    if (PEM_write_X509(file.get(), &cert) != 1) Fail("PEM_write_X509");
  }
  {
    auto file = OpenForWriting(files.KeyFile);
    if (PEM_write_PrivateKey(file.get(), &key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      Fail("PEM_write_PrivateKey");
    }
  }
  return files;
}

}  // namespace idtest
