/// \file
/// One session of the client around a piece of work: opened before it, closed with LOGOUT after
/// it on every path.
#pragma once

#include <utility>

#include "IdIMAP4.h"
#include "platform/rtl/IdFinally.h"

namespace idimap {

/// Opens a session with OpenSession(autoLogin), runs work and closes the session with
/// CloseSession(true) (LOGOUT while the connection is up), whether work returned or raised; gives
/// what work gives. A failed OpenSession has closed the connection itself, without LOGOUT, and
/// work does not run. A LOGOUT that fails raises its own error, which replaces an error of work
/// on its way out (a destructor could not let it out, so this is a scoped call, not a guard).
template <class Work>
auto WithSession(TIdIMAP4& client, bool autoLogin, Work&& work) {
  client.OpenSession(autoLogin);
  return RunThenAlways(std::forward<Work>(work), [&] { client.CloseSession(true); });
}

}  // namespace idimap
