/*
 * Plays a desktop notification service on the D-Bus bus at a given address, so that tests can see
 * what a client sent and send signals back. Once the constructor is done, one thread drives the
 * connection: it runs the method handlers and the jobs other threads post, and an eventfd wakes it
 * from its poll. Handlers append to a record under a mutex, and waiting test threads get copies of
 * it. Signals go out as jobs, so the connection is not used from two threads at once.
 */
#include "notify/NotificationServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <future>
#include <stdexcept>

namespace idtest {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

RecordedCall Call(std::string member) {
  RecordedCall call;
  call.Member = std::move(member);
  return call;
}

// One hint's value as "TYPE:VALUE", for the types a notifier sends; other types are skipped.
int ReadHintValue(sd_bus_message* call, std::string& value) {
  char type = 0;
  const char* contents = nullptr;
  // Peeking doesn't move the read position, so the branch taken below still has to consume the
  // whole variant.
  int r = sd_bus_message_peek_type(call, &type, &contents);
  if (r < 0) return r;
  const std::string signature = contents ? contents : "";
  if (signature == "s") {
    const char* text = nullptr;
    r = sd_bus_message_read(call, "v", "s", &text);
    value = "s:" + std::string(text ? text : "");
  } else if (signature == "y") {
    uint8_t byte = 0;
    r = sd_bus_message_read(call, "v", "y", &byte);
    value = "y:" + std::to_string(byte);
  } else {
    r = sd_bus_message_skip(call, "v");
    // The hint still gets an entry: an "i" value is recorded as "i:?".
    value = signature + ":?";
  }
  return r;
}

int ReadHints(sd_bus_message* call, std::map<std::string, std::string>& hints) {
  int r = sd_bus_message_enter_container(call, SD_BUS_TYPE_ARRAY, "{sv}");
  // Entering gives 0 at the end of the array, which ends the loop without an error; a negative
  // result ends it too and is returned below.
  while (r >= 0 && (r = sd_bus_message_enter_container(call, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
    const char* name = nullptr;
    std::string value;
    r = sd_bus_message_read(call, "s", &name);
    if (r >= 0) r = ReadHintValue(call, value);
    if (r >= 0) r = sd_bus_message_exit_container(call);
    if (r >= 0) hints[name] = value;
  }
  return r < 0 ? r : sd_bus_message_exit_container(call);
}

int ReadStrings(sd_bus_message* call, std::vector<std::string>& strings) {
  int r = sd_bus_message_enter_container(call, SD_BUS_TYPE_ARRAY, "s");
  const char* item = nullptr;
  while (r >= 0 && (r = sd_bus_message_read(call, "s", &item)) > 0) strings.emplace_back(item);
  return r < 0 ? r : sd_bus_message_exit_container(call);
}

// The reads follow the argument order of the signature "susssasa{sv}i". The strings read point
// into the message, so they are copied.
int ReadNotify(sd_bus_message* call, RecordedCall& recorded) {
  const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  int r = sd_bus_message_read(call, "susss", &app, &recorded.ReplacesId, &icon, &summary, &body);
  if (r < 0) return r;
  recorded.AppName = app;
  recorded.Icon = icon;
  recorded.Summary = summary;
  recorded.Body = body;
  r = ReadStrings(call, recorded.Actions);
  if (r >= 0) r = ReadHints(call, recorded.Hints);
  if (r >= 0) r = sd_bus_message_read(call, "i", &recorded.ExpireTimeout);
  return r;
}

}  // namespace

// Each step runs only if those before it succeeded. The object is registered before the name is
// requested, so a client that finds the name also finds the methods. A constructor that throws
// gets no destructor call, hence the clean-up by hand.
NotificationServer::NotificationServer(const std::string& address, Options options)
    : options_(std::move(options)) {
  int r = sd_bus_new(&bus_);
  if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
  if (r >= 0) r = sd_bus_start(bus_);
  if (r >= 0) r = sd_bus_add_object_vtable(bus_, nullptr, kPath, kInterface, Vtable(), this);
  if (r >= 0) r = sd_bus_request_name(bus_, kService, 0);
  // Non-blocking, because Run reads it on every pass, posted job or not; a blocking read would
  // hold up the bus.
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (r < 0 || wake_ < 0) {
    sd_bus_flush_close_unref(bus_);
    if (wake_ >= 0) ::close(wake_);
    throw std::runtime_error("the test's notification server could not start on " + address);
  }
  thread_ = std::thread([this] { Run(); });
}

NotificationServer::~NotificationServer() {
  // The flag is set on the bus thread itself, between two of its steps. The join must come before
  // the messages and the bus are released, since that thread uses both.
  Post([this] { stopping_ = true; });
  thread_.join();
  for (sd_bus_message* call : unanswered_) sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus_);
  ::close(wake_);
}

void NotificationServer::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  // Written after the job is queued, so the woken thread finds it. Several writes add up in the
  // counter and one read clears them.
  const uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
}

void NotificationServer::Run() {
  while (!stopping_) {
    uint64_t count = 0;
    // Cleared before the jobs are taken: a job posted after the swap leaves the counter set, and
    // the poll returns at once.
    [[maybe_unused]] const auto read = ::read(wake_, &count, sizeof count);
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex_);
      // Swapped out so that jobs run without the mutex, which Post and Record take.
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
    if (stopping_) break;
    // A positive result means progress was made and more may be waiting, so it goes round again
    // without polling.
    if (sd_bus_process(bus_, nullptr) > 0) continue;
    pollfd fds[2] = {{wake_, POLLIN, 0}, {sd_bus_get_fd(bus_), short(sd_bus_get_events(bus_)), 0}};
    ::poll(fds, 2, 1000);
  }
}

void NotificationServer::Record(RecordedCall call) {
  call.At = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  changed_.notify_all();
}

std::vector<RecordedCall> NotificationServer::Calls(const std::string& member) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedCall> calls;
  for (const RecordedCall& call : calls_) {
    if (call.Member == member) calls.push_back(call);
  }
  return calls;
}

// Gives up after ten seconds and returns what has come, which may be fewer than count, or more;
// callers check the size. The lock is released before Calls takes it again.
std::vector<RecordedCall> NotificationServer::WaitForCalls(const std::string& member,
                                                           size_t count) const {
  const auto counted = [&] {
    size_t n = 0;
    for (const RecordedCall& call : calls_) n += call.Member == member;
    return n >= count;
  };
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), counted);
  }
  return Calls(member);
}

// Blocks until the job has run and its output is flushed, which is why jobs may capture locals by
// reference. Called on the bus thread, it would wait for itself.
void NotificationServer::RunOnThread(std::function<void()> job) {
  std::promise<void> done;
  Post([&] {
    job();
    sd_bus_flush(bus_);
    done.set_value();
  });
  done.get_future().wait();
}

void NotificationServer::InvokeAction(uint32_t id, const std::string& key) {
  RunOnThread(
      [&] { sd_bus_emit_signal(bus_, kPath, kInterface, "ActionInvoked", "us", id, key.c_str()); });
}

void NotificationServer::CloseFromServer(uint32_t id, uint32_t reason) {
  RunOnThread(
      [&] { sd_bus_emit_signal(bus_, kPath, kInterface, "NotificationClosed", "uu", id, reason); });
}

int NotificationServer::OnGetCapabilities(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto& server = *static_cast<NotificationServer*>(userdata);
  server.Record(Call("GetCapabilities"));
  std::vector<char*> capabilities;
  for (std::string& capability : server.options_.Capabilities) {
    capabilities.push_back(capability.data());
  }
  // The list must end in a null pointer: two capabilities make three entries. The pointers borrow
  // the strings in options_.
  capabilities.push_back(nullptr);
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0) r = sd_bus_message_append_strv(reply, capabilities.data());
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int NotificationServer::OnNotify(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto& server = *static_cast<NotificationServer*>(userdata);
  RecordedCall recorded = Call("Notify");
  const int r = ReadNotify(call, recorded);
  if (r < 0) return r;
  // The id is set before recording, so a waiting test reads the final one, possibly before the
  // client has its answer.
  recorded.Id = server.nextId_++;
  server.Record(recorded);
  if (!server.options_.AnswerNotify) {
    // The reference keeps the call until the destructor; returning 1 reports it handled, where a
    // negative result would send the client an error.
    server.unanswered_.push_back(sd_bus_message_ref(call));
    return 1;
  }
  return sd_bus_reply_method_return(call, "u", recorded.Id);
}

// As the interface asks: a notification closed on request is reported closed (reason 3).
int NotificationServer::OnCloseNotification(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto& server = *static_cast<NotificationServer*>(userdata);
  RecordedCall recorded = Call("CloseNotification");
  int r = sd_bus_message_read(call, "u", &recorded.Id);
  if (r < 0) return r;
  server.Record(recorded);
  r = sd_bus_reply_method_return(call, "");
  if (r >= 0) {
    r = sd_bus_emit_signal(server.bus_, kPath, kInterface, "NotificationClosed", "uu", recorded.Id,
                           3u);
  }
  return r;
}

// Answers without recording, so Calls never lists this method.
int NotificationServer::OnGetServerInformation(sd_bus_message* call, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(call, "ssss", "test-server", "inbox-count tests", "1", "1.2");
}

const sd_bus_vtable* NotificationServer::Vtable() {
  // Static because sd-bus keeps a pointer to the table instead of copying it.
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetCapabilities", "", "as", OnGetCapabilities, 0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", OnNotify, 0),
      SD_BUS_METHOD("CloseNotification", "u", "", OnCloseNotification, 0),
      SD_BUS_METHOD("GetServerInformation", "", "ssss", OnGetServerInformation, 0),
      SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
      SD_BUS_SIGNAL("ActionInvoked", "us", 0),
      SD_BUS_VTABLE_END,
  };
  return vtable;
}

}  // namespace idtest
