/// \file
/// The message client: reads one message from its connection in two steps, a header step and a
/// body step, which protocol clients may replace.
#pragma once

#include "IdTCPClient.h"

namespace idimap {

class TIdMessage;

/// A TLS-capable client that reads whole messages from its connection, through the message
/// model's readers.
class TIdMessageClient : public TIdExplicitTLSClient {
 public:
  using TIdExplicitTLSClient::TIdExplicitTLSClient;

  /// Reads one message from the connection into msg (only when an IO handler is attached):
  /// ReportWorkBegin(wmRead, 0); the header step with an empty terminator; when that step ended
  /// on an empty line and headerOnly is off, the body step with "."; ReportWorkEnd(wmRead), also
  /// when a step fails.
  void ProcessMessage(TIdMessage& msg, bool headerOnly = false);

  /// The header step: reads header lines up to the terminator (an empty terminator: up to an
  /// empty line or "."), each with its stuffed dot removed and taken as UTF-8 when it is
  /// well-formed UTF-8, into msg's Headers, then runs msg.ProcessHeaders; gives the line that
  /// ended the header. Raises EIdNotConnected without an IO handler, and the handler's errors.
  virtual String ReadMessageHeader(TIdMessage& msg, const String& terminator);
  /// The body step: reads the body (decoding MIME parts unless msg.NoDecode) up to a line equal
  /// to the terminator. With msg.NoDecode the body lines are kept as they came, decoded with
  /// msg.CharSet. Raises EIdNotConnected without an IO handler, and the handler's and the
  /// decoders' errors.
  virtual void ReadMessageBody(TIdMessage& msg, const String& terminator);
};

}  // namespace idimap
