// credbox: look at and change the controller's certificate store by hand,
// through libkacredbox.so.1 like any other caller. See UsageText() in
// command_line.cpp for the commands and exit codes.

#include <clocale>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "tav/exception.h"
#include "tools/credbox/command_line.h"
#include "tools/credbox/commands.h"
#include "tools/credbox/output.h"
#include "tools/credbox/tool_error.h"

namespace cli = ka::credbox::cli;

int main(int argc, char** argv) {
  // The library converts paths and names with the locale's character set.
  std::setlocale(LC_CTYPE, "");
  cli::SeparateLibraryDiagnostics();
  try {
    cli::Options options = cli::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (options.command == cli::Command::kHelp) {
      std::fputs(cli::UsageText().c_str(), cli::Results());
      return cli::kExitOk;
    }
    if (options.command == cli::Command::kVersion) {
      std::fputs(cli::VersionText().c_str(), cli::Results());
      return cli::kExitOk;
    }
    int code = cli::RunCommand(options);
    std::fflush(nullptr);
    return code;
  } catch (const cli::ToolError& error) {
    std::fflush(cli::Results());
    cli::PrintError(error.what());
    if (error.Code() == cli::kExitUsage) std::fprintf(stderr, "\n%s", cli::UsageText().c_str());
    return error.Code();
  } catch (const ka::tav::exception::Exception& error) {
    std::fflush(cli::Results());
    cli::PrintError("the store library failed: " + cli::DescribeLibraryError(error) +
                    "; 'credbox check' examines the store on disk");
    return cli::kExitException;
  } catch (const std::bad_alloc&) {
    cli::PrintError("out of memory");
    return cli::kExitStoreUnavailable;
  }
}
