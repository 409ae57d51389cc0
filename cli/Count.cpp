#include "Count.h"

#include <cstdio>
#include <iostream>
#include <vector>

#include "Output.h"
#include "Session.h"

using namespace idimap;

namespace inboxcount {

namespace {

// STATUS of the mailbox, nothing selected.
Figures ByStatus(TIdIMAP4& imap, const std::string& mailbox, Step& step) {
  step = Step::Status;
  TIdIMAP4MailboxStatus status;
  if (!imap.StatusMailbox(FromUtf8(mailbox), status)) imap.RaiseLastReplyError();
  Figures figures;
  figures.mailbox = mailbox;
  figures.messages = status.Messages;
  figures.unseen = status.Unseen;
  return figures;
}

// SELECT of the mailbox and, when asked, SEARCH UNSEEN in it.
Figures BySelect(TIdIMAP4& imap, const std::string& mailbox, bool unseen, Step& step) {
  step = Step::Select;
  if (!imap.OpenMailbox(FromUtf8(mailbox))) imap.RaiseLastReplyError();
  Figures figures;
  figures.mailbox = mailbox;
  figures.messages = imap.Mailbox().TotalMessageCount;
  if (unseen) {
    step = Step::Search;
    figures.unseen = imap.CountUnseen();
  }
  return figures;
}

void WriteLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The line of one mailbox, where the format has one per mailbox.
void WriteMailbox(const Options& options, const Figures& figures) {
  if (OneLineForAll(options)) return;
  WriteLine(options.format == Format::Json ? JsonLine(figures) : TableLine(figures));
}

// Logs in and writes the figures of each mailbox in turn; step tells how far it got.
void CountInSession(TIdIMAP4& imap, const Options& options, Step& step) {
  step = Step::Login;
  imap.LogIn();
  std::vector<Figures> all;
  for (const std::string& mailbox : options.mailboxes) {
    all.push_back(options.status ? ByStatus(imap, mailbox, step)
                                 : BySelect(imap, mailbox, NeedsUnseen(options), step));
    WriteMailbox(options, all.back());
  }
  if (OneLineForAll(options)) WriteLine(OneLine(options, all));
  step = Step::Logout;
}

}  // namespace

int CountOnce(const Options& options) {
  return RunOneSession(options,
                       [&](TIdIMAP4& imap, Step& step) { CountInSession(imap, options, step); });
}

}  // namespace inboxcount
