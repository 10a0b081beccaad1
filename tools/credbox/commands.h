// The commands of credbox, each reaching the store through the library's
// public interfaces only (store_library.h). The listing and small commands
// are in commands.cpp, the imports in import_commands.cpp, verify and check
// in files of their own (command_support.h).
//
// Results go to Results() (output.h), warnings and errors to standard
// error. Errors: ToolError for everything the tool detects, including
// failing store statuses (with their exit codes); the library's foundation
// exceptions pass to main, which prints their what() text.
#pragma once

#include <string>

#include "tav/exception.h"
#include "tools/credbox/command_line.h"

namespace ka::credbox::cli {

// Runs the command of `options` (not help or version); returns the exit
// code of a command that succeeded or ran to its end (check).
int RunCommand(const Options& options);

// The what() text of a foundation exception with its class name, for
// example "No such file or directory (ka::tav::osdep::PosixError)".
std::string DescribeLibraryError(const tav::exception::Exception& error);

}  // namespace ka::credbox::cli
