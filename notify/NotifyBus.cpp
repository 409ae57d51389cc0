/*
 * Builds and sends the D-Bus messages that talk to the desktop notification server, through
 * sd-bus. NewCall addresses each method call to the same service, path and interface, and the
 * public functions add arguments and choose how to send. ServerCapabilities blocks for its answer,
 * while SendNotify hands the answer to a handler that runs when the bus is processed. Results are
 * sd-bus style, a negative errno on failure, so a step runs only while the result before it is not
 * negative.
 */
#include "notify/NotifyBus.h"

#include <system_error>

#include "notify/NotifyWords.h"

namespace inboxcount {

namespace words = notifywords;

namespace {

// How long a call waits for the server's answer: the capabilities at the start, a Notify's id.
constexpr uint64_t kCallTimeoutUsec = 5'000'000;

struct TMessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using TMessagePtr = std::unique_ptr<sd_bus_message, TMessageUnref>;

// An error of the bus, freed on every path.
struct TBusError {
  // The null initializer lets the destructor free an error that no call has filled.
  sd_bus_error Error = SD_BUS_ERROR_NULL;
  ~TBusError() { sd_bus_error_free(&Error); }
};

std::string ErrorText(int result, const TBusError& error) {
  // The bus error's own words win; a failure that left none, such as the -ENOMEM for a missing
  // call, gets the system's text for its errno.
  if (error.Error.message) return error.Error.message;
  return std::error_code(-result, std::generic_category()).message();
}

TMessagePtr NewCall(sd_bus* bus, const char* member) {
  sd_bus_message* call = nullptr;
  if (sd_bus_message_new_method_call(bus, &call, words::kService, words::kPath, words::kInterface,
                                     member) < 0) {
    return nullptr;
  }
  return TMessagePtr(call);
}

// The array of strings in a reply; negative where it holds none.
int ReadStrings(sd_bus_message* reply, std::vector<std::string>& strings) {
  int result = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "s");
  const char* item = nullptr;
  // The read gives a positive value for each string, 0 at the array's end and a negative errno on
  // failure. The item points into the reply, so it is copied before the reply is released.
  while (result >= 0 && (result = sd_bus_message_read(reply, "s", &item)) > 0) {
    strings.emplace_back(item);
  }
  return result < 0 ? result : sd_bus_message_exit_container(reply);
}

// Notify's arguments after the body: the actions, the hints, the expiry.
int AppendNotifyTail(sd_bus_message* call, bool defaultAction) {
  // The count comes first, then the key and label as a pair. Without an action an empty array is
  // still appended, because Notify's signature has a place for it.
  int result = defaultAction ? sd_bus_message_append(call, "as", 2, words::kDefaultAction,
                                                     words::kDefaultActionLabel)
                             : sd_bus_message_append(call, "as", 0);
  if (result >= 0) {
    // Three dictionary entries, each a key, its variant's type and the value.
    result = sd_bus_message_append(call, "a{sv}", 3, words::kHintCategory, "s",
                                   words::kCategoryEmailArrived, words::kHintDesktopEntry, "s",
                                   words::kDesktopEntry, words::kHintUrgency, "y",
                                   words::kUrgencyNormal);
  }
  return result < 0 ? result : sd_bus_message_append(call, "i", words::kExpireAsServerDecides);
}

}  // namespace

TBusPtr OpenSessionBus(std::string& problem) {
  sd_bus* bus = nullptr;
  const int result = sd_bus_open_user(&bus);
  if (result < 0) {
    problem = std::error_code(-result, std::generic_category()).message();
    return nullptr;
  }
  return TBusPtr(bus);
}

std::optional<std::vector<std::string>> ServerCapabilities(sd_bus* bus, std::string& problem) {
  TMessagePtr call = NewCall(bus, words::kGetCapabilities);
  TBusError error;
  sd_bus_message* raw = nullptr;
  int result = call ? sd_bus_call(bus, call.get(), kCallTimeoutUsec, &error.Error, &raw) : -ENOMEM;
  // A failed call leaves raw null, and the pointer then releases nothing.
  TMessagePtr reply(raw);
  std::vector<std::string> capabilities;
  if (result >= 0) result = ReadStrings(reply.get(), capabilities);
  if (result < 0) {
    problem = ErrorText(result, error);
    return std::nullopt;
  }
  return capabilities;
}

bool WatchServerSignals(sd_bus* bus, sd_bus_message_handler_t onAction,
                        sd_bus_message_handler_t onClosed, void* userdata, std::string& problem) {
  // With no slot asked for, the match lives as long as the bus, so userdata must stay valid until
  // then.
  int result = sd_bus_match_signal(bus, nullptr, words::kService, words::kPath, words::kInterface,
                                   words::kActionInvoked, onAction, userdata);
  if (result >= 0) {
    result = sd_bus_match_signal(bus, nullptr, words::kService, words::kPath, words::kInterface,
                                 words::kNotificationClosed, onClosed, userdata);
  }
  if (result < 0) problem = std::error_code(-result, std::generic_category()).message();
  return result >= 0;
}

uint64_t SendNotify(sd_bus* bus, const TNotificationText& text, bool defaultAction,
                    sd_bus_message_handler_t onReply, void* userdata) {
  TMessagePtr call = NewCall(bus, words::kNotify);
  if (!call) return 0;
  // The 0 is the id of a notification to replace, meaning none: each call shows a new one.
  int result = sd_bus_message_append(call.get(), "susss", words::kAppName, 0u, words::kIcon,
                                     text.Summary.c_str(), text.Body.c_str());
  if (result >= 0) result = AppendNotifyTail(call.get(), defaultAction);
  if (result >= 0) {
    // Again no slot is kept, so userdata must outlive the pending reply or the bus. When no reply
    // comes in time, onReply gets an error message instead.
    result = sd_bus_call_async(bus, nullptr, call.get(), onReply, userdata, kCallTimeoutUsec);
  }
  uint64_t cookie = 0;
  // The cookie exists only once the message has been sent, and is never 0, which leaves 0 free to
  // mean failure.
  if (result < 0 || sd_bus_message_get_cookie(call.get(), &cookie) < 0) return 0;
  return cookie;
}

void SendCloseNotification(sd_bus* bus, uint32_t id) {
  TMessagePtr call = NewCall(bus, words::kCloseNotification);
  if (!call || sd_bus_message_append(call.get(), "u", id) < 0) return;
  // Must come before the send, which seals the message against changes.
  sd_bus_message_set_expect_reply(call.get(), 0);
  sd_bus_send(bus, call.get(), nullptr);
}

}  // namespace inboxcount
