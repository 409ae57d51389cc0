/// \file
/// The notifier's calls on the session bus, over sd-bus: the connection, the capabilities, the
/// notifications sent and closed, and the server's signals. No thread of its own: its user keeps
/// one bus to one thread.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notify/NotifyText.h"

namespace inboxcount {

/// Closes the connection without waiting for what is still queued.
struct TBusClose {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
/// A connection to a bus, closed on every path.
using TBusPtr = std::unique_ptr<sd_bus, TBusClose>;

/// The session bus (DBUS_SESSION_BUS_ADDRESS, else the user's runtime folder); nullptr and the
/// reason in problem without one.
TBusPtr OpenSessionBus(std::string& problem);
/// The notification server's capabilities; nullopt and the reason in problem when no server
/// answers.
std::optional<std::vector<std::string>> ServerCapabilities(sd_bus* bus, std::string& problem);
/// Subscribes to the server's ActionInvoked and NotificationClosed, handed to the handlers with
/// userdata; false and the reason in problem when the bus refuses.
bool WatchServerSignals(sd_bus* bus, sd_bus_message_handler_t onAction,
                        sd_bus_message_handler_t onClosed, void* userdata, std::string& problem);

/// Sends Notify and returns at once: the reply (or its error) goes to onReply with userdata.
/// Gives the call's cookie, which the reply names; 0 when it could not be sent.
uint64_t SendNotify(sd_bus* bus, const TNotificationText& text, bool defaultAction,
                    sd_bus_message_handler_t onReply, void* userdata);
/// Sends CloseNotification for the notification id, wanting no reply.
void SendCloseNotification(sd_bus* bus, uint32_t id);

}  // namespace inboxcount
