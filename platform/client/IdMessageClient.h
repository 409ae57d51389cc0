/// \file
/// The message client: reads one message from its connection in two steps, a header step and a
/// body step, which protocol clients may replace.
#pragma once

#include "../mime/IdMessage.h"
#include "IdTCPClient.h"

namespace idimap {

class TIdMessageClient : public TIdExplicitTLSClient {
 public:
  using TIdExplicitTLSClient::TIdExplicitTLSClient;

  /// Reads one message from the connection into msg (only when an IO handler is attached):
  /// ReportWorkBegin(wmRead, 0); the header step with an empty terminator; when that step ended
  /// on an empty line and headerOnly is off, the body step with "."; ReportWorkEnd(wmRead), also
  /// when a step fails.
  void ProcessMessage(TIdMessage& msg, bool headerOnly = false);

  /// The header step: reads header lines up to the terminator (an empty terminator: up to an
  /// empty line); gives the line that ended the header.
  virtual String ReadMessageHeader(TIdMessage& msg, const String& terminator);
  /// The body step: reads the body (decoding MIME parts unless msg.NoDecode) up to a line equal
  /// to the terminator.
  virtual void ReadMessageBody(TIdMessage& msg, const String& terminator);
};

}  // namespace idimap
