// A notification server of the test's own on a private session bus, over sd-bus as the notifier:
// it owns org.freedesktop.Notifications, answers with the capabilities it is given, records every
// call with the time it came, and emits ActionInvoked and NotificationClosed when told to, as a
// desktop's server does when the user clicks or a notification goes.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace idtest {

struct RecordedCall {
  std::string Member;  // GetCapabilities, Notify, CloseNotification
  // Notify's arguments.
  std::string AppName;
  uint32_t ReplacesId = 0;
  std::string Icon;
  std::string Summary;
  std::string Body;
  std::vector<std::string> Actions;
  std::map<std::string, std::string> Hints;  // name to "TYPE:VALUE": "s:email.arrived", "y:1"
  int32_t ExpireTimeout = 0;
  // Notify: the id given; CloseNotification: the id to close.
  uint32_t Id = 0;
  std::chrono::steady_clock::time_point At;
};

class NotificationServer {
 public:
  struct Options {
    std::vector<std::string> Capabilities{"body"};
    // False: Notify is never answered, as a hung server does.
    bool AnswerNotify = true;
  };
  // Connects to the bus at address and owns the name before it returns; throws
  // std::runtime_error when it cannot.
  NotificationServer(const std::string& address, Options options);
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  // The calls of member so far.
  std::vector<RecordedCall> Calls(const std::string& member) const;
  // Waits until count calls of member came (or ten seconds passed), and gives those so far.
  std::vector<RecordedCall> WaitForCalls(const std::string& member, size_t count) const;
  // Emits ActionInvoked(id, key), as a click does; returns once it is on the bus.
  void InvokeAction(uint32_t id, const std::string& key);
  // Emits NotificationClosed(id, reason), as for a notification that expired or was dismissed;
  // returns once it is on the bus.
  void CloseFromServer(uint32_t id, uint32_t reason);

 private:
  void Run();
  void Post(std::function<void()> job);
  void RunOnThread(std::function<void()> job);
  void Record(RecordedCall call);
  static const sd_bus_vtable* Vtable();
  static int OnGetCapabilities(sd_bus_message* call, void* userdata, sd_bus_error*);
  static int OnNotify(sd_bus_message* call, void* userdata, sd_bus_error*);
  static int OnCloseNotification(sd_bus_message* call, void* userdata, sd_bus_error*);
  static int OnGetServerInformation(sd_bus_message* call, void* userdata, sd_bus_error*);

  Options options_;
  sd_bus* bus_ = nullptr;
  int wake_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedCall> calls_;
  std::vector<std::function<void()>> jobs_;
  std::vector<sd_bus_message*> unanswered_;
  uint32_t nextId_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace idtest
