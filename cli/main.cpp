// inbox-count: counts the messages (and unseen ones) of mailboxes over implicit TLS, once or
// watching, as text, JSON or a status bar's lines (Waybar, i3blocks, polybar), lists the
// mailboxes, or saves the attachments of messages. Run with --help for the options.
#include <openssl/crypto.h>

#include <iostream>
#include <string_view>
#include <vector>

#include "Accounts.h"
#include "Count.h"
#include "IdVersion.h"
#include "List.h"
#include "Options.h"
#include "Output.h"
#include "Save.h"
#include "Watch.h"

using namespace inboxcount;

namespace {

int RunOne(const Options& options) {
  if (!options.saveAttachments.empty()) return SaveAttachmentsOnce(options);
  if (options.list) return ListMailboxesOnce(options);
  return options.watch ? WatchUntilStopped(options) : CountOnce(options);
}

// The accounts of the file; one alone runs as a command line with its settings would.
int RunAccounts(const Options& commandLine) {
  std::vector<Account> accounts;
  try {
    accounts = ReadAccounts(commandLine);
  } catch (const NoAccountsFile& error) {
    std::cerr << "inbox-count: " << ForStandardError(error.what()) << UsageText;
    return ExitArguments;
  } catch (const AccountsError& error) {
    std::cerr << "inbox-count: " << ForStandardError(error.what());
    return ExitArguments;
  }
  if (accounts.size() == 1) return RunOne(accounts.front().options);
  return commandLine.watch ? WatchAccounts(accounts) : CountAccounts(accounts);
}

}  // namespace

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
  if (command.options.fromFile) return RunAccounts(command.options);
  return RunOne(command.options);
}
