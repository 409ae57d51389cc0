#include "Save.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "Protocols/IdIMAP4SessionScope.h"
#include "Secret.h"
#include "Session.h"
#include "platform/tls/IdSSLOpenSSL.h"

using namespace idimap;

namespace inboxcount {

namespace {

// A message the mailbox does not hold, or that the server would not give.
class MessageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool IsWritableFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         ::access(path.c_str(), W_OK | X_OK) == 0;
}

void SaveMessage(TIdIMAP4& imap, const Options& options, int32_t number,
                 TIdAttachmentFolderSink& sink) {
  const int32_t total = imap.Mailbox().TotalMessageCount;
  if (number > total) {
    throw MessageError(options.mailboxes.front() + " has no message " + std::to_string(number) +
                       " (it holds " + std::to_string(total) + ")");
  }
  const size_t before = sink.Saved().size();
  TIdMessage message;
  if (!imap.FetchMessageStreamed(number, false, true, message, sink)) {
    const TIdReplyIMAP4& reply = imap.LastReply();
    std::string why = ToUtf8(reply.Code());
    if (!reply.ExtraLines().Empty()) why += " " + ToUtf8(reply.ExtraLines()[0]);
    throw MessageError("the message " + std::to_string(number) + " was not given: " + why);
  }
  for (size_t i = before; i < sink.Saved().size(); ++i) {
    std::fputs(sink.Saved()[i].c_str(), stdout);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
}

void SaveInSession(TIdIMAP4& imap, const Options& options, Step& step) {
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
  const std::atomic<bool> never{false};
  SecretSource secrets(options, never);
  Step step = Step::Connect;
  try {
    secrets.Prepare();
    SignIn signIn;
    TIdIMAP4 imap;
    // Declared after the client, so it is destroyed first and detaches itself from the client.
    TIdSSLIOHandlerSocketOpenSSL tls;
    tls.ConnectTimeout = options.timeoutSeconds * 1000;
    imap.SetIOHandler(&tls);
    imap.SetHost(FromUtf8(options.host));
    imap.SetUseTLS(utUseImplicitTLS);
    imap.SetPort(options.port);
    ConfigurePace(imap);
    ConfigureSignIn(imap, signIn, options, FromUtf8(secrets.Next()));
    WithSession(imap, false, [&] { SaveInSession(imap, options, step); });
    return ExitOk;
  } catch (const SecretError& error) {
    std::cerr << ForStandardError(error.what());
    return ExitArguments;
  } catch (const MessageError& error) {
    std::cerr << ServerName(options) << ": " << ForStandardError(error.what());
    return ExitMailbox;
  } catch (const std::exception& error) {
    std::cerr << ServerName(options) << ": " << ForStandardError(error.what());
    return ExitStatusFor(error, step);
  }
}

}  // namespace inboxcount
