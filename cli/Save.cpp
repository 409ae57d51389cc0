/*
 * Saves the attachments of the chosen messages within one session and prints the resulting file
 * names. The folder is checked before the session starts; then the mailbox is selected and the
 * messages are fetched in turn, all into one shared sink. A message that is missing or refused
 * throws, which ends the run, while names already printed stay.
 */
#include "Save.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "Session.h"
#include "platform/mime/IdAttachmentSink.h"
#include "platform/mime/IdMessage.h"

using namespace idimap;

namespace inboxcount {

namespace {

bool IsWritableFolder(const std::string& path) {
  // Creating files in a folder takes both write and search permission, hence W_OK and X_OK
  // together. stat follows symbolic links, so a link to a folder passes.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         ::access(path.c_str(), W_OK | X_OK) == 0;
}

void SaveMessage(TIdIMAP4& imap, const Options& options, int32_t number,
                 TIdAttachmentFolderSink& sink) {
  // Needs the mailbox to be selected already. With 10 messages, number 12 is refused here without
  // a fetch.
  const int32_t total = imap.Mailbox().TotalMessageCount;
  if (number > total) {
    throw MailboxError(options.mailboxes.front() + " has no message " + std::to_string(number) +
                       " (it holds " + std::to_string(total) + ")");
  }
  // The sink gathers names over all messages. If it holds 3 and this message adds 2, only indexes
  // 3 and 4 are printed below.
  const size_t before = sink.Saved().size();
  TIdMessage message;
  if (!imap.FetchMessageStreamed(number, false, true, message, sink)) {
    const TIdReplyIMAP4& reply = imap.LastReply();
    std::string why = ToUtf8(reply.Code());
    if (!reply.ExtraLines().Empty()) why += " " + ToUtf8(reply.ExtraLines()[0]);
    throw MailboxError("the message " + std::to_string(number) + " was not given: " + why);
  }
  for (size_t i = before; i < sink.Saved().size(); ++i) {
    std::fputs(sink.Saved()[i].c_str(), stdout);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
}

void SaveInSession(TIdIMAP4& imap, const Options& options, Step& step) {
  // Each step is set before the work it names, so that a failure finds the right one in place.
  step = Step::Login;
  imap.LogIn();
  step = Step::Mailbox;
  if (!imap.OpenMailbox(FromUtf8(options.mailboxes.front()))) imap.RaiseLastReplyError();
  TIdAttachmentFolderSink sink(options.saveAttachments);
  for (const int32_t number : options.messages) SaveMessage(imap, options, number, sink);
  step = Step::Logout;
}

}  // namespace

int SaveAttachmentsOnce(const Options& options) {
  if (!IsWritableFolder(options.saveAttachments)) {
    std::cerr << "inbox-count: " << options.saveAttachments
              << ": not a folder that can be written to\n";
    return ExitArguments;
  }
  return RunOneSession(options,
                       [&](TIdIMAP4& imap, Step& step) { SaveInSession(imap, options, step); });
}

}  // namespace inboxcount
