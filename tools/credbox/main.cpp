// credbox: look at and change the controller's certificate store by hand,
// through libkacredbox.so.1 like any other caller. See UsageText() in
// command_line.cpp for the commands and exit codes.

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "tav/exception.h"
#include "tools/credbox/command_line.h"
#include "tools/credbox/commands.h"
#include "tools/credbox/output.h"
#include "tools/credbox/tool_error.h"

namespace cli = ka::credbox::cli;

namespace {

// The results are only complete once they reached the file: a full disk or
// /dev/full must not pass as success with the new identifier lost.
int Finish(int code) {
  if (cli::FinishResults()) return code;
  int error = errno;
  std::string stored = cli::StoredSoFar();
  cli::PrintError(std::string("cannot write the results: ") + (error != 0 ? std::strerror(error) : "write error") +
                  (stored.empty() ? std::string() : "; this run stored " + stored));
  return code == cli::kExitOk ? cli::kExitOutput : code;
}

int Run(const std::vector<std::string>& arguments, bool& json) {
  try {
    cli::Options options = cli::ParseCommandLine(arguments);
    json = options.json;
    if (options.command == cli::Command::kHelp) {
      // "help help" gives the whole text, as "help" does.
      std::string text = options.operands.empty() ? std::string() : cli::CommandHelpText(options.operands[0]);
      if (text.empty()) text = cli::UsageText();
      std::fputs(text.c_str(), cli::Results());
      return cli::kExitOk;
    }
    if (options.command == cli::Command::kVersion) {
      std::fputs(cli::VersionText().c_str(), cli::Results());
      return cli::kExitOk;
    }
    return cli::RunCommand(options);
  } catch (const cli::ToolError& error) {
    cli::ReportError(error.what(), error.Code(), json, error.StoredAs());
    if (error.Code() == cli::kExitUsage) std::fputs("Try 'credbox --help' for more information.\n", stderr);
    return error.Code();
  } catch (const ka::tav::exception::Exception& error) {
    cli::ReportError("the store library failed: " + cli::DescribeLibraryError(error) +
                         "; 'credbox check' examines the store on disk",
                     cli::kExitException, json);
    return cli::kExitException;
  } catch (const std::bad_alloc&) {
    cli::ReportError("out of memory", cli::kExitStoreUnavailable, json);
    return cli::kExitStoreUnavailable;
  } catch (const std::exception& error) {
    // A thread or another resource of the tool itself could not be had.
    cli::ReportError(std::string("cannot run: ") + error.what(), cli::kExitStoreUnavailable, json);
    return cli::kExitStoreUnavailable;
  }
}

}  // namespace

int main(int argc, char** argv) {
  cli::OpenStandardDescriptors();
  // The library converts paths and names with the locale's character set,
  // so file names outside ASCII need the user's locale, not "C". The C and
  // POSIX locales know only ASCII, and systemd units, cron jobs and serial
  // consoles run in them: there, names are taken as UTF-8 (the character
  // type of C.UTF-8; the rest of the locale stays).
  std::setlocale(LC_ALL, "");
  const char* characters = std::setlocale(LC_CTYPE, nullptr);
  if (characters && (std::strcmp(characters, "C") == 0 || std::strcmp(characters, "POSIX") == 0))
    std::setlocale(LC_CTYPE, "C.UTF-8");
  std::vector<std::string> arguments(argv + 1, argv + argc);
  cli::SeparateLibraryDiagnostics(cli::WantsVerbose(arguments));
  bool json = cli::WantsJson(arguments);
  return Finish(Run(arguments, json));
}
