// Names, meanings and exit codes of the statuses the store returns.
//
// Each status has its own exit code, 10 and up, so that a script can tell
// them apart; a status the table does not know gets the last one.
#pragma once

#include <cstdint>
#include <string>

namespace ka::credbox::cli {

struct StatusDescription {
  int32_t status;
  const char* name;     // short name, for example "key mismatch"
  const char* meaning;  // what it means for the operation
  int exitCode;
};

// The entry for `status`; for an unknown status an entry with that status,
// name "unknown status" and exit code kUnknownStatusExitCode.
StatusDescription DescribeStatus(int32_t status);

constexpr int kUnknownStatusExitCode = 20;

// One line: status -225788 (0xFFFC8E04, key mismatch): the private key ...
std::string StatusMessage(int32_t status);

}  // namespace ka::credbox::cli
