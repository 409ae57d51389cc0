#include "List.h"

#include <cstdio>
#include <string>
#include <vector>

#include "Output.h"
#include "Session.h"

using namespace idimap;

namespace inboxcount {

namespace {

// Logs in and writes the names once the whole answer is in: a refused or broken LIST prints none.
void ListInSession(TIdIMAP4& imap, Step& step) {
  step = Step::Login;
  imap.LogIn();
  step = Step::List;
  std::vector<String> names;
  if (!imap.ListMailboxNames(names)) imap.RaiseLastReplyError();
  for (const String& name : names) {
    const std::string line = TerminalText(ToUtf8(name));
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
  step = Step::Logout;
}

}  // namespace

int ListMailboxesOnce(const Options& options) {
  return RunOneSession(options, [&](TIdIMAP4& imap, Step& step) { ListInSession(imap, step); });
}

}  // namespace inboxcount
