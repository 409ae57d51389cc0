/*
 * Turns new-mail notices into summary and body strings fit for D-Bus. MessageText words one notice
 * and GroupText several; both fill in fallbacks for empty fields first, then pass the finished
 * text through BusText, and escape the body last when the server reads markup. The summary is not
 * escaped. The functions share no state.
 */
#include "notify/NotifyText.h"

#include <algorithm>

#include "platform/rtl/IdString.h"

namespace inboxcount {

namespace {

// What a notification shows where the message gives nothing.
constexpr std::string_view kNoSender = "Unknown sender";
constexpr std::string_view kNoSubject = "(no subject)";

std::string OrElse(std::string_view text, std::string_view fallback) {
  return std::string(text.empty() ? fallback : text);
}

// The body's text for the bus, escaped where the server reads markup.
std::string BodyText(std::string_view text, bool markup) {
  std::string body = BusText(text);
  return markup ? EscapeMarkup(body) : body;
}

// The senders of messages, each once, in the order they came: at most kSendersNamed, and
// whether there were more.
std::vector<std::string> FirstSenders(const std::vector<TNewMailNotice>& messages, bool& more) {
  std::vector<std::string> senders;
  more = false;
  for (const TNewMailNotice& message : messages) {
    // The fallback is applied before the search, so several messages without a sender count as
    // one.
    std::string sender = OrElse(message.From, kNoSender);
    if (std::find(senders.begin(), senders.end(), sender) != senders.end()) continue;
    // Tested after the duplicate check, so only a further distinct sender sets more: A, B, A, C
    // leaves it false, and a following D sets it.
    if (senders.size() == kSendersNamed) {
      more = true;
      break;
    }
    senders.push_back(std::move(sender));
  }
  return senders;
}

}  // namespace

std::string BusText(std::string_view text) {
  std::string valid = idimap::ToUtf8(idimap::FromUtf8(text));
  // NUL is valid UTF-8, so the conversion keeps it, but a D-Bus string may not contain it.
  std::erase(valid, '\0');
  return valid;
}

std::string EscapeMarkup(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  // One pass over the source, so the ampersands it writes are not escaped again: a<b gives a&lt;b.
  // Bytes of multi-byte characters match no case and pass unchanged.
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string PlainLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    const auto byte = static_cast<unsigned char>(c);
    // Line breaks and tabs are replaced too, and a two-byte UTF-8 character becomes two question
    // marks.
    if (byte < 0x20 || byte > 0x7E) c = '?';
  }
  return line;
}

std::string ShownMailbox(const TNewMailNotice& message) {
  return message.Account.empty() ? message.Mailbox : message.Account + ": " + message.Mailbox;
}

TNotificationText MessageText(const TNewMailNotice& message, bool nameMailbox, bool markup) {
  std::string body = OrElse(message.Subject, kNoSubject);
  if (nameMailbox) body += "\nin " + ShownMailbox(message);
  return {BusText(OrElse(message.From, kNoSender)), BodyText(body, markup)};
}

TNotificationText GroupText(const std::vector<TNewMailNotice>& messages, bool markup) {
  // The first message names the mailbox for the whole group; an empty list has no front to read.
  const std::string mailbox = messages.empty() ? std::string() : ShownMailbox(messages.front());
  std::string summary = std::to_string(messages.size()) + " new messages in " + mailbox;
  bool more = false;
  std::string body = "From ";
  const std::vector<std::string> senders = FirstSenders(messages, more);
  // With senders A, B, C and a fourth, the body reads "From A, B, C and others".
  for (size_t i = 0; i < senders.size(); ++i) body += (i == 0 ? "" : ", ") + senders[i];
  if (more) body += " and others";
  return {BusText(summary), BodyText(body, markup)};
}

}  // namespace inboxcount
