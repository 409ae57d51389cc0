// Header parsing: the fields of a message header as mailers write them, each parser alone and the
// whole header as ProcessHeaders reads it, in time per call.
//
//   build/bench/bench_headers [--benchmark_repetitions=N ...]
//
// The inputs are fixed texts: a To line of 8 mailboxes (names quoted, with comments, a group), a
// Content-Type with boundary and charset removed as the model does, an RFC 2231 file name split
// over three sections and percent-encoded, a Subject of three encoded words, a Date, and a header
// of 14 lines with all of those.
#include <benchmark/benchmark.h>

#include "platform/mime/IdCoders.h"
#include "platform/mime/IdEMailAddress.h"
#include "platform/mime/IdHeaderList.h"
#include "platform/mime/IdMessage.h"

using namespace idimap;

namespace {

constexpr const char16_t* kAddresses =
    u"\"Smith, Anna\" <anna.smith@example.org>, Bob Jones <bob@example.com> (work), "
    u"carol@example.net, =?UTF-8?Q?Dani=C3=A9l?= <daniel@example.org>, "
    u"team: eve@example.com, \"Frank (ops)\" <frank@example.com>; "
    u"<grace@[192.0.2.7]>, \"Heidi \\\"H\\\" Kim\" <heidi@example.org>";
constexpr const char16_t* kContentType =
    u"multipart/mixed; boundary=\"----=_Part_1234_5678.1700000000000\"; charset=\"utf-8\"; "
    u"format=flowed";
constexpr const char16_t* kDisposition =
    u"attachment; filename*0*=UTF-8''Quartalsbericht%20%C3%BC; filename*1*=ber%20das%20Jahr; "
    u"filename*2=\"2026.pdf\"; size=123456";
constexpr const char16_t* kSubject =
    u"=?UTF-8?B?w4RuZGVydW5nIGRlcg==?= =?UTF-8?Q?_Pl=C3=A4ne?= =?ISO-8859-1?Q?f=FCr_2027?= (3)";
constexpr const char16_t* kDate = u"Tue, 1 Jul 2003 10:52:37 +0200 (CEST)";

String Header() {
  String text;
  text.append(u"Return-Path: <anna.smith@example.org>\r\n");
  text.append(u"Received: from mx.example.org by imap.example.com; Tue, 1 Jul 2003 10:52:40\r\n");
  text.append(u"From: \"Smith, Anna\" <anna.smith@example.org>\r\n");
  text.append(u"To: ").append(kAddresses).append(u"\r\n");
  text.append(u"Cc: Bob Jones <bob@example.com>, carol@example.net\r\n");
  text.append(u"Subject: ").append(kSubject).append(u"\r\n");
  text.append(u"Date: ").append(kDate).append(u"\r\n");
  text.append(u"Message-ID: <1234.5678@mx.example.org>\r\n");
  text.append(u"MIME-Version: 1.0\r\n");
  text.append(u"Content-Type: ").append(kContentType).append(u"\r\n");
  text.append(u"Content-Disposition: ").append(kDisposition).append(u"\r\n");
  text.append(u"X-Mailer: Example Mailer 4.2\r\n");
  text.append(u"X-Spam-Status: No, score=-1.0 required=5.0\r\n");
  text.append(u"Reply-To: team: eve@example.com;\r\n");
  return text;
}

void BM_AddressList(benchmark::State& state) {
  for (auto _ : state) {
    TIdEmailAddressList list;
    list.AddAddresses(kAddresses);
    benchmark::DoNotOptimize(list.Count());
  }
}
BENCHMARK(BM_AddressList);

void BM_ContentTypeParams(benchmark::State& state) {
  for (auto _ : state) {
    String boundary;
    String charset;
    String rest = RemoveHeaderParam(kContentType, u"boundary", boundary);
    rest = RemoveHeaderParam(rest, u"charset", charset);
    benchmark::DoNotOptimize(rest.size() + boundary.size() + charset.size());
  }
}
BENCHMARK(BM_ContentTypeParams);

void BM_SplitFileName(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(HeaderParam(kDisposition, u"filename").size());
}
BENCHMARK(BM_SplitFileName);

void BM_EncodedSubject(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DecodeHeaderWords(kSubject).size());
}
BENCHMARK(BM_EncodedSubject);

void BM_Date(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseMailDate(kDate));
}
BENCHMARK(BM_Date);

void BM_WholeHeader(benchmark::State& state) {
  const String header = Header();
  TIdMessage message;
  message.SetRawHeaders(header);
  for (auto _ : state) {
    message.ProcessHeaders();
    benchmark::DoNotOptimize(message.Recipients.Count());
  }
}
BENCHMARK(BM_WholeHeader);

}  // namespace
