#include "Save.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>

#include "Session.h"
#include "platform/mime/IdAttachmentSink.h"
#include "platform/mime/IdMessage.h"

using namespace idimap;

namespace inboxcount {

namespace {

// The signals that end a save: Ctrl-C and a plain kill.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// SIGINT and SIGTERM wait while this lives: the folder sink's list of files does not change
// under the handler.
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t saved_{};
};

// The folder sink whose list of temporary files a signal handler may walk: every member that
// changes it runs with the stop signals held.
class SignalSafeFolderSink : public TIdAttachmentFolderSink {
 public:
  using TIdAttachmentFolderSink::TIdAttachmentFolderSink;

  TStream& Open(const String& name, const TIdHeaderList& headers) override {
    const StopSignalsHeld held;
    return TIdAttachmentFolderSink::Open(name, headers);
  }
  void Commit() override {
    const StopSignalsHeld held;
    TIdAttachmentFolderSink::Commit();
  }
  void Abandon() noexcept override {
    const StopSignalsHeld held;
    TIdAttachmentFolderSink::Abandon();
  }
};

// What the handler reaches: the sink in use and the handlers that were there before.
std::atomic<const SignalSafeFolderSink*> savingSink{nullptr};
static_assert(std::atomic<const SignalSafeFolderSink*>::is_always_lock_free);
struct sigaction savedInt {};
struct sigaction savedTerm {};

// Async-signal-safe: unlink(2), sigaction(2) and raise(3). The signal then ends the program as it
// would have without the save (the handler before comes back and gets it once this returns).
extern "C" void OnSaveStopSignal(int signal) {
  if (const SignalSafeFolderSink* sink = savingSink.load()) sink->RemoveTemporaryFiles();
  sigaction(signal, signal == SIGINT ? &savedInt : &savedTerm, nullptr);
  raise(signal);
}

// While this lives, SIGINT and SIGTERM remove the temporary files of the message that arrives
// before they end the program; a signal ignored before stays ignored. The handlers before it
// come back after.
class RemovePartsOnSignals {
 public:
  explicit RemovePartsOnSignals(const SignalSafeFolderSink& sink) {
    savingSink.store(&sink);
    Install(SIGINT, savedInt);
    Install(SIGTERM, savedTerm);
  }
  ~RemovePartsOnSignals() {
    sigaction(SIGINT, &savedInt, nullptr);
    sigaction(SIGTERM, &savedTerm, nullptr);
    savingSink.store(nullptr);
  }
  RemovePartsOnSignals(const RemovePartsOnSignals&) = delete;
  RemovePartsOnSignals& operator=(const RemovePartsOnSignals&) = delete;

 private:
  static void Install(int signal, struct sigaction& saved) {
    sigaction(signal, nullptr, &saved);
    if (saved.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = OnSaveStopSignal;
    action.sa_mask = StopSignals();  // one handler at a time
    sigaction(signal, &action, nullptr);
  }
};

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
  step = Step::Login;
  imap.LogIn();
  step = Step::Mailbox;
  if (!imap.OpenMailbox(FromUtf8(options.mailboxes.front()))) imap.RaiseLastReplyError();
  SignalSafeFolderSink sink(options.saveAttachments);
  const RemovePartsOnSignals removeParts(sink);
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
