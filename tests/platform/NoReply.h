// Test helper: the reply record of a connection that reads no replies (it only has to exist).
#pragma once

#include "platform/client/IdReply.h"

class NoReply : public idimap::TIdReply {
 public:
  bool IsValidCode(const idimap::String&) const override { return true; }
  void SetFormattedReply(const idimap::TStringList&) override {}
  void RaiseErrorForReply() override {}
};
