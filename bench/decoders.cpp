// The transfer decoders alone, before and after: base64 and quoted-printable bodies decoded by
// the per-byte decoders the message model had (tests/support/PerByteCoders.h), by its block
// decoders, and for base64 by OpenSSL's streaming decoder (EVP_DecodeInit, EVP_DecodeUpdate,
// EVP_DecodeFinal), in MB/s of encoded text.
//
//   build/bench/bench_decoders [--mb N] [--runs R]
//
// The body is N MB (default 64) of lines as mailers write them, fed in pieces of 64 KiB as the
// message reader hands them over; the runs (default 5) alternate the decoders, and each figure
// is the best of its runs. Every decoder's output is checked against the per-byte one's.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/mime/IdCoders.h"
#include "tests/support/PerByteCoders.h"

using namespace idimap;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPiece = 64 * 1024;

std::string RandomBytes(size_t n) {
  std::mt19937_64 random(7);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string Base64Body(const std::string& bytes) {
  const std::string text = EncodeBase64(bytes);
  std::string body;
  body.reserve(text.size() / 76 * 78 + 80);
  for (size_t i = 0; i < text.size(); i += 76) body.append(text, i, 76).append("\r\n");
  return body;
}

// Text with an escape in about every eighth character, in soft-broken lines of 76.
std::string QuotedPrintableBody(size_t size) {
  std::mt19937 random(11);
  std::string body;
  body.reserve(size + 100);
  size_t column = 0;
  while (body.size() < size) {
    const unsigned r = random() % 64;
    std::string piece = r < 8 ? "=C3" : std::string(1, static_cast<char>('a' + r % 26));
    if (column + piece.size() > 75) {
      body += "=\r\n";
      column = 0;
    }
    body += piece;
    column += piece.size();
  }
  return body + "\r\n";
}

// Each line of the pieces, as the message reader gives the body lines of a part.
template <class Decode>
std::string ByLines(const std::string& body, Decode decode) {
  std::string out;
  out.reserve(body.size());
  size_t start = 0;
  bool lineBreakDue = false;
  while (start < body.size()) {
    size_t lf = body.find('\n', start);
    if (lf == std::string::npos) lf = body.size();
    size_t end = lf > start && body[lf - 1] == '\r' ? lf - 1 : lf;
    if (lineBreakDue) out += "\r\n";
    lineBreakDue = !decode(std::string_view(body).substr(start, end - start), out);
    start = lf + 1;
  }
  return out;
}

template <class Decoder>
std::string InPieces(const std::string& body) {
  Decoder decoder;
  std::string out;
  out.reserve(body.size());
  for (size_t at = 0; at < body.size(); at += kPiece)
    decoder.Update(std::string_view(body).substr(at, kPiece), out);
  decoder.Final(out);
  return out;
}

std::string OpenSSLStreaming(const std::string& body) {
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  if (ctx == nullptr) throw std::runtime_error("EVP_ENCODE_CTX_new failed");
  std::string out(body.size() / 4 * 3 + 80, '\0');
  EVP_DecodeInit(ctx);
  size_t used = 0;
  bool failed = false;
  for (size_t at = 0; at < body.size() && !failed; at += kPiece) {
    int n = 0;
    const int in = static_cast<int>(std::min(kPiece, body.size() - at));
    failed = EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char*>(out.data() + used), &n,
                              reinterpret_cast<const unsigned char*>(body.data() + at), in) < 0;
    used += static_cast<size_t>(n);
  }
  int n = 0;
  failed =
      failed || EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char*>(out.data() + used), &n) < 0;
  EVP_ENCODE_CTX_free(ctx);
  if (failed) throw std::runtime_error("EVP_DecodeUpdate refused the body");
  out.resize(used + static_cast<size_t>(n));
  return out;
}

struct Contender {
  const char* name;
  std::function<std::string(const std::string&)> decode;
  double best = 1e9;
};

void Race(const char* title, const std::string& body, std::vector<Contender>& contenders,
          int runs) {
  const std::string expected = contenders.front().decode(body);
  for (int r = 0; r < runs; ++r) {
    for (Contender& c : contenders) {
      const auto start = Clock::now();
      const std::string out = c.decode(body);
      c.best = std::min(c.best, std::chrono::duration<double>(Clock::now() - start).count());
      if (out != expected) throw std::runtime_error(std::string(c.name) + " decoded otherwise");
    }
  }
  std::printf("%s, %.1f MB of text:\n", title, static_cast<double>(body.size()) / 1e6);
  for (const Contender& c : contenders) {
    std::printf("  %-28s %8.1f MB/s  (%.3f s)  %5.1fx the per-byte decoder\n", c.name,
                static_cast<double>(body.size()) / 1e6 / c.best, c.best,
                contenders.front().best / c.best);
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 64;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mb") == 0) mb = static_cast<size_t>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  if (mb < 1 || runs < 1 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: bench_decoders [--mb N] [--runs R]\n");
    return 2;
  }
  try {
    const std::string base64 = Base64Body(RandomBytes(mb * 1000000 / 78 * 57));
    std::vector<Contender> b64{
        {"per-byte (before)", InPieces<perbyte::Base64Decoder>},
        {"table, block (after)", InPieces<TIdBase64Decoder>},
        {"OpenSSL EVP_DecodeUpdate", OpenSSLStreaming},
    };
    Race("base64", base64, b64, runs);
    const std::string qp = QuotedPrintableBody(mb * 1000000);
    std::vector<Contender> q{
        {"per-byte (before)",
         [](const std::string& b) { return ByLines(b, perbyte::DecodeQuotedPrintableLine); }},
        {"table, block (after)",
         [](const std::string& b) { return ByLines(b, DecodeQuotedPrintableLine); }},
    };
    Race("quoted-printable", qp, q, runs);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_decoders: %s\n", e.what());
    return 1;
  }
}
