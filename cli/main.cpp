// inbox-count: counts the messages (and unseen ones) of mailboxes over implicit TLS, once or
// watching, as text, JSON or a status bar's lines (Waybar, i3blocks, polybar), lists the
// mailboxes, or saves the attachments of messages. Run with --help for the options.
#include <openssl/crypto.h>

#include <iostream>
#include <string_view>
#include <vector>

#include "Count.h"
#include "IdVersion.h"
#include "List.h"
#include "Options.h"
#include "Output.h"
#include "Save.h"
#include "Watch.h"

using namespace inboxcount;

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const ParsedCommandLine command = ParseCommandLine(args);
  switch (command.kind) {
    case ParsedCommandLine::Help:
      std::cout << UsageText << HelpText;
      return ExitOk;
    case ParsedCommandLine::Version:
      std::cout << "inbox-count " << INBOXCOUNTER_VERSION << " ("
                << OpenSSL_version(OPENSSL_VERSION) << ")\n";
      return ExitOk;
    case ParsedCommandLine::Error:
      std::cerr << "inbox-count: " << command.error << '\n' << UsageText;
      return ExitArguments;
    case ParsedCommandLine::Run:
      break;
  }
  KeepStandardErrorOffTheBar(command.options);
  if (!command.options.saveAttachments.empty()) return SaveAttachmentsOnce(command.options);
  if (command.options.list) return ListMailboxesOnce(command.options);
  return command.options.watch ? WatchUntilStopped(command.options) : CountOnce(command.options);
}
