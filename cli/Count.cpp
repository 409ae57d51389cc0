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

// Logs in and writes the figures of each mailbox in turn (labelled with the account, if any)
// into all; step tells how far it got.
void CountInSession(TIdIMAP4& imap, const Options& options, const std::string& account,
                    std::vector<Figures>& all, Step& step) {
  step = Step::Login;
  imap.LogIn();
  for (const std::string& mailbox : options.mailboxes) {
    all.push_back(options.status ? ByStatus(imap, mailbox, step)
                                 : BySelect(imap, mailbox, NeedsUnseen(options), step));
    all.back().account = account;
    WriteMailbox(options, all.back());
  }
  step = Step::Logout;
}

// The mailboxes of an account whose count ended early, from the first not counted: not known,
// and out of date since the account's error (on standard error) stands in their way.
void NotCounted(const Account& account, size_t counted, std::vector<Figures>& all) {
  const Options& options = account.options;
  for (size_t i = counted; i < options.mailboxes.size(); ++i) {
    Figures figures;
    figures.account = account.name;
    figures.mailbox = options.mailboxes[i];
    figures.stale = true;
    figures.error = ServerName(options) + ": not counted";
    all.push_back(figures);
    WriteMailbox(options, figures);
  }
}

}  // namespace

int CountOnce(const Options& options) {
  std::vector<Figures> all;
  const int status = RunOneSession(options, [&](TIdIMAP4& imap, Step& step) {
    CountInSession(imap, options, {}, all, step);
    if (OneLineForAll(options)) WriteLine(OneLine(options, all));
  });
  return status;
}

int CountAccounts(const std::vector<Account>& accounts) {
  std::vector<Figures> all;
  int status = ExitOk;
  for (const Account& account : accounts) {
    const size_t before = all.size();
    const int own = RunOneSession(account.options, [&](TIdIMAP4& imap, Step& step) {
      CountInSession(imap, account.options, account.name, all, step);
    });
    // The figures of an account counted whole stand even if its logout failed.
    if (own != ExitOk) NotCounted(account, all.size() - before, all);
    if (status == ExitOk) status = own;
  }
  if (!accounts.empty() && OneLineForAll(accounts.front().options)) {
    WriteLine(OneLine(accounts.front().options, all));
  }
  return status;
}

}  // namespace inboxcount
