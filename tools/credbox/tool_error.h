// Exit codes of credbox and the error type that carries one to main.
//
// Every failure the tool detects itself is thrown as a ToolError holding the
// one-line message for standard error and the exit code. Statuses returned
// by the store have exit codes of their own (status_text.h), so that scripts
// can tell every kind of failure apart.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace ka::credbox::cli {

enum ExitCode : int {
  kExitOk = 0,
  kExitInconsistent = 1,      // check found problems
  kExitUsage = 2,             // bad arguments
  kExitStoreUnavailable = 3,  // library not loadable, store missing or out of memory
  kExitException = 4,         // the library raised a foundation exception
  kExitDuplicate = 5,         // the certificate is already stored
  kExitInput = 6,             // an input file, password or bundle is unusable
  kExitExpired = 7,           // check: consistent, but a certificate is expired or not valid yet
  kExitLockTimeout = 8,       // --wait SECONDS passed without the store lock
  kExitOutput = 9,            // the results could not be written
  // 10 to 20: store statuses, see status_text.h.
  kExitNoStore = 21,          // a command that only reads found no store
  kExitEnrollment = 22,       // enroll, renew: the CMP exchange or the --exec command failed
};

class ToolError : public std::runtime_error {
public:
  // `exitCode` is an ExitCode or the exit code of a store status.
  ToolError(int exitCode, const std::string& message) : std::runtime_error(message), exitCode_(exitCode) {}
  // `storedAs`: the identifiers of stored certificates the error is about
  // (a duplicate's), for the JSON form.
  ToolError(int exitCode, const std::string& message, std::vector<std::string> storedAs)
      : std::runtime_error(message), exitCode_(exitCode), storedAs_(std::move(storedAs)) {}
  int Code() const { return exitCode_; }
  const std::vector<std::string>& StoredAs() const { return storedAs_; }

private:
  int exitCode_;
  std::vector<std::string> storedAs_;
};

}  // namespace ka::credbox::cli
