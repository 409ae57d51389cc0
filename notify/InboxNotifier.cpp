#include "notify/InboxNotifier.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "notify/ClickCommand.h"
#include "notify/NotifyBus.h"
#include "notify/NotifyFd.h"
#include "notify/NotifyText.h"
#include "notify/NotifyWords.h"

namespace inboxcount {

namespace words = notifywords;

namespace {

// The notifications remembered for Seen and clicks, and the Notify calls awaiting their ids;
// past this the oldest are forgotten (a server that never says a notification was closed would
// otherwise make the list grow).
constexpr size_t kMostRemembered = 1000;
// How long the thread still tries to send what was queued when the notifier ends.
constexpr std::chrono::milliseconds kFlushGrace{1000};

struct TNoticeKey {
  std::string Account;
  std::string Mailbox;
  uint32_t Uid;
  bool operator==(const TNoticeKey&) const = default;
};

// One notification sent: the messages it shows that are not read yet, and the one a click opens.
struct TShown {
  std::vector<TNoticeKey> Unread;
  TNoticeKey Clicked;
};

bool Holds(const std::vector<std::string>& capabilities, const char* capability) {
  return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

// Milliseconds from now to the bus's next deadline (CLOCK_MONOTONIC, in µs), or -1 for none.
int MillisecondsUntil(uint64_t deadlineUsec) {
  if (deadlineUsec == UINT64_MAX) return -1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t nowUsec = uint64_t(now.tv_sec) * 1'000'000 + uint64_t(now.tv_nsec) / 1000;
  if (deadlineUsec <= nowUsec) return 0;
  return int(std::min<uint64_t>((deadlineUsec - nowUsec + 999) / 1000, 60'000));
}

}  // namespace

// The notifier's thread and everything it alone touches: the bus, the notifications shown and
// the commands started. The callers' threads only queue jobs under the mutex and wake it.
class TDesktopNotifier::TWorker {
 public:
  TWorker(const TNotifierOptions& options, TBusPtr bus,
          const std::vector<std::string>& capabilities);
  ~TWorker();
  TWorker(const TWorker&) = delete;
  TWorker& operator=(const TWorker&) = delete;

  // Whether the thread can start: its wake-up descriptor and the server's signals; else why not.
  bool Prepare(std::string& problem);
  void Start();
  void Post(std::function<void()> job);

  // On the thread.
  void ShowArrived(const std::vector<TNewMailNotice>& messages);
  void CloseRead(const TNoticeKey& key);

 private:
  void Run();
  bool RunJobs();
  bool ProcessBus();
  short BusEvents(int& fd);
  void Wait(std::chrono::steady_clock::time_point until);
  void Flush();
  void Show(const TNotificationText& text, std::vector<TNoticeKey> keys);
  void Remember(uint32_t id, TShown shown);
  static int OnNotifyReply(sd_bus_message* reply, void* userdata, sd_bus_error*);
  static int OnActionInvoked(sd_bus_message* signal, void* userdata, sd_bus_error*);
  static int OnNotificationClosed(sd_bus_message* signal, void* userdata, sd_bus_error*);

  const bool nameMailbox_;
  const bool markup_;
  const bool actions_;
  std::mutex mutex_;
  std::vector<std::function<void()>> jobs_;
  bool stopping_ = false;
  TOwnedFd wake_;
  std::map<uint64_t, TShown> pending_;  // sent, by the Notify call's cookie, awaiting the id
  std::map<uint32_t, TShown> shown_;    // by the server's notification id
  TClickCommands clicks_;
  // After what its callbacks touch, so the connection is closed before any of it goes.
  TBusPtr bus_;
  bool busLost_ = false;
  std::thread thread_;
};

TDesktopNotifier::TWorker::TWorker(const TNotifierOptions& options, TBusPtr bus,
                                   const std::vector<std::string>& capabilities)
    : nameMailbox_(options.NameMailbox),
      markup_(Holds(capabilities, words::kCapabilityBodyMarkup)),
      actions_(Holds(capabilities, words::kCapabilityActions) && !options.OnClick.empty()),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      clicks_(options.OnClick),
      bus_(std::move(bus)) {}

TDesktopNotifier::TWorker::~TWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_.Get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

bool TDesktopNotifier::TWorker::Prepare(std::string& problem) {
  if (wake_.Get() < 0) {
    problem =
        "no event descriptor (" + std::error_code(errno, std::generic_category()).message() + ")";
    return false;
  }
  if (WatchServerSignals(bus_.get(), OnActionInvoked, OnNotificationClosed, this, problem)) {
    return true;
  }
  problem = "the session bus refused the notification server's signals (" + problem + ")";
  return false;
}

// The thread takes no signal: those of the process go to the threads that wait for them.
void TDesktopNotifier::TWorker::Start() {
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  thread_ = std::thread([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void TDesktopNotifier::TWorker::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  const uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_.Get(), &one, sizeof one);
}

void TDesktopNotifier::TWorker::Run() {
  while (RunJobs()) {
    if (!ProcessBus()) continue;
    clicks_.Reap();
    Wait(std::chrono::steady_clock::time_point::max());
  }
  Flush();
}

// Runs the queued jobs; false once the notifier is ending (after the last jobs ran).
bool TDesktopNotifier::TWorker::RunJobs() {
  uint64_t count = 0;
  [[maybe_unused]] const auto read = ::read(wake_.Get(), &count, sizeof count);
  std::vector<std::function<void()>> jobs;
  bool stopping = false;
  {
    std::lock_guard lock(mutex_);
    jobs.swap(jobs_);
    stopping = stopping_;
  }
  for (auto& job : jobs) job();
  return !stopping;
}

// Handles what the bus has for us; false while it has more at once.
bool TDesktopNotifier::TWorker::ProcessBus() {
  if (busLost_) return true;
  const int result = sd_bus_process(bus_.get(), nullptr);
  // A lost connection ends the notifications; the watch goes on counting.
  if (result < 0) busLost_ = true;
  return result <= 0;
}

// The events the bus waits for, its descriptor in fd; 0 once the connection is lost.
short TDesktopNotifier::TWorker::BusEvents(int& fd) {
  const int events = busLost_ ? -1 : sd_bus_get_events(bus_.get());
  fd = busLost_ ? -1 : sd_bus_get_fd(bus_.get());
  if (events < 0 || fd < 0) busLost_ = true;
  return busLost_ ? 0 : short(events);
}

// Waits for a job, the bus, a command's end, the bus's own deadline or until.
void TDesktopNotifier::TWorker::Wait(std::chrono::steady_clock::time_point until) {
  std::vector<pollfd> fds{{wake_.Get(), POLLIN, 0}};
  int busFd = -1;
  const short events = BusEvents(busFd);
  uint64_t deadline = UINT64_MAX;
  if (events != 0) {
    fds.push_back({busFd, events, 0});
    if (sd_bus_get_timeout(bus_.get(), &deadline) < 0) deadline = UINT64_MAX;
  }
  int timeout = MillisecondsUntil(deadline);
  if (until != std::chrono::steady_clock::time_point::max()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int leftMs = int(std::max<int64_t>(left.count(), 0));
    timeout = timeout < 0 ? leftMs : std::min(timeout, leftMs);
  }
  clicks_.AppendPollFds(fds);
  ::poll(fds.data(), fds.size(), timeout);
}

// What is still queued for the bus goes out within the grace.
void TDesktopNotifier::TWorker::Flush() {
  const auto until = std::chrono::steady_clock::now() + kFlushGrace;
  int busFd = -1;
  while ((BusEvents(busFd) & POLLOUT) && std::chrono::steady_clock::now() < until) {
    if (ProcessBus()) Wait(until);
  }
}

void TDesktopNotifier::TWorker::ShowArrived(const std::vector<TNewMailNotice>& messages) {
  if (messages.size() > kMostSingleNotifications) {
    std::vector<TNoticeKey> keys;
    for (const TNewMailNotice& message : messages)
      keys.push_back({message.Account, message.Mailbox, message.Uid});
    Show(GroupText(messages, markup_), std::move(keys));
    return;
  }
  for (const TNewMailNotice& message : messages) {
    Show(MessageText(message, nameMailbox_, markup_),
         {{message.Account, message.Mailbox, message.Uid}});
  }
}

void TDesktopNotifier::TWorker::Show(const TNotificationText& text, std::vector<TNoticeKey> keys) {
  if (busLost_ || keys.empty()) return;
  const uint64_t cookie = SendNotify(bus_.get(), text, actions_, OnNotifyReply, this);
  if (cookie == 0) return;
  TNoticeKey clicked = keys.front();
  pending_[cookie] = {std::move(keys), std::move(clicked)};
  // A call unanswered ends with sd-bus's time-out error; the bound holds whatever a server does.
  if (pending_.size() > kMostRemembered) pending_.erase(pending_.begin());
}

// A read message leaves its notification; a notification with none left unread is closed (once
// its id is known, where the server has not answered Notify yet).
void TDesktopNotifier::TWorker::CloseRead(const TNoticeKey& key) {
  const auto drop = [&key](TShown& shown) { return std::erase(shown.Unread, key) > 0; };
  for (auto& [cookie, shown] : pending_) drop(shown);
  for (auto it = shown_.begin(); it != shown_.end(); ++it) {
    if (!drop(it->second) || !it->second.Unread.empty()) continue;
    if (!busLost_) SendCloseNotification(bus_.get(), it->first);
    shown_.erase(it);
    return;
  }
}

void TDesktopNotifier::TWorker::Remember(uint32_t id, TShown shown) {
  if (shown.Unread.empty()) {
    SendCloseNotification(bus_.get(), id);
    return;
  }
  shown_[id] = std::move(shown);
  if (shown_.size() > kMostRemembered) shown_.erase(shown_.begin());
}

int TDesktopNotifier::TWorker::OnNotifyReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto& worker = *static_cast<TWorker*>(userdata);
  uint64_t cookie = 0;
  if (sd_bus_message_get_reply_cookie(reply, &cookie) < 0) return 0;
  const auto it = worker.pending_.find(cookie);
  if (it == worker.pending_.end()) return 0;
  TShown shown = std::move(it->second);
  worker.pending_.erase(it);
  uint32_t id = 0;
  if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "u", &id) < 0) {
    return 0;
  }
  worker.Remember(id, std::move(shown));
  return 0;
}

int TDesktopNotifier::TWorker::OnActionInvoked(sd_bus_message* signal, void* userdata,
                                               sd_bus_error*) {
  auto& worker = *static_cast<TWorker*>(userdata);
  uint32_t id = 0;
  const char* action = nullptr;
  if (sd_bus_message_read(signal, "us", &id, &action) < 0) return 0;
  const auto it = worker.shown_.find(id);
  if (it == worker.shown_.end() || std::string_view(action) != words::kDefaultAction) return 0;
  const TNoticeKey& clicked = it->second.Clicked;
  worker.clicks_.Start(clicked.Account, clicked.Mailbox, clicked.Uid);
  return 0;
}

int TDesktopNotifier::TWorker::OnNotificationClosed(sd_bus_message* signal, void* userdata,
                                                    sd_bus_error*) {
  auto& worker = *static_cast<TWorker*>(userdata);
  uint32_t id = 0, reason = 0;
  if (sd_bus_message_read(signal, "uu", &id, &reason) >= 0) worker.shown_.erase(id);
  return 0;
}

TDesktopNotifier::TDesktopNotifier(std::unique_ptr<TWorker> worker) : worker_(std::move(worker)) {}

TDesktopNotifier::~TDesktopNotifier() = default;

std::unique_ptr<TDesktopNotifier> TDesktopNotifier::Connect(const TNotifierOptions& options,
                                                            std::ostream& warnings) {
  std::string problem;
  TBusPtr bus = OpenSessionBus(problem);
  if (!bus) {
    warnings << "No desktop notifications: no session bus (" << PlainLine(problem) << ")."
             << std::endl;
    return nullptr;
  }
  const auto capabilities = ServerCapabilities(bus.get(), problem);
  if (!capabilities) {
    warnings << "No desktop notifications: no notification server on the session bus ("
             << PlainLine(problem) << ")." << std::endl;
    return nullptr;
  }
  auto worker = std::make_unique<TWorker>(options, std::move(bus), *capabilities);
  if (!worker->Prepare(problem)) {
    warnings << "No desktop notifications: " << PlainLine(problem) << "." << std::endl;
    return nullptr;
  }
  worker->Start();
  return std::unique_ptr<TDesktopNotifier>(new TDesktopNotifier(std::move(worker)));
}

void TDesktopNotifier::Arrived(const std::vector<TNewMailNotice>& messages) {
  if (messages.empty()) return;
  worker_->Post([worker = worker_.get(), messages] { worker->ShowArrived(messages); });
}

void TDesktopNotifier::Seen(const std::string& mailbox, uint32_t uid) {
  Seen(std::string(), mailbox, uid);
}

void TDesktopNotifier::Seen(const std::string& account, const std::string& mailbox, uint32_t uid) {
  worker_->Post([worker = worker_.get(), key = TNoticeKey{account, mailbox, uid}] {
    worker->CloseRead(key);
  });
}

}  // namespace inboxcount
