/// \file
/// The words of the freedesktop notification interface that the notifier speaks: names on the
/// bus, members, capabilities, hints, and what it says of itself.
#pragma once

namespace inboxcount::notifywords {

/// The notification server's well-known name, its object and its interface.
inline constexpr const char* kService = "org.freedesktop.Notifications";
inline constexpr const char* kPath = "/org/freedesktop/Notifications";
inline constexpr const char* kInterface = "org.freedesktop.Notifications";

/// Its methods and signals.
inline constexpr const char* kGetCapabilities = "GetCapabilities";
inline constexpr const char* kNotify = "Notify";
inline constexpr const char* kCloseNotification = "CloseNotification";
inline constexpr const char* kActionInvoked = "ActionInvoked";
inline constexpr const char* kNotificationClosed = "NotificationClosed";

/// The capabilities that change what the notifier sends.
inline constexpr const char* kCapabilityActions = "actions";
inline constexpr const char* kCapabilityBodyMarkup = "body-markup";

/// The hints of every notification, and the urgency "normal" as the interface's byte.
inline constexpr const char* kHintCategory = "category";
inline constexpr const char* kHintDesktopEntry = "desktop-entry";
inline constexpr const char* kHintUrgency = "urgency";
inline constexpr const char* kCategoryEmailArrived = "email.arrived";
inline constexpr unsigned char kUrgencyNormal = 1;

/// The action a click on the notification's body invokes, and its label.
inline constexpr const char* kDefaultAction = "default";
inline constexpr const char* kDefaultActionLabel = "Open";

/// What the notifier says of itself: its name (also its desktop entry) and its icon; an expiry
/// of -1 leaves the time shown to the server.
inline constexpr const char* kAppName = "inbox-count";
inline constexpr const char* kDesktopEntry = "inbox-count";
inline constexpr const char* kIcon = "mail-unread";
inline constexpr int kExpireAsServerDecides = -1;

}  // namespace inboxcount::notifywords
