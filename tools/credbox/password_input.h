// Where the key password of add-client comes from. Never from the command
// line, where every user of the machine could read it in the process list.
//
//   --password-file FILE  the first line of FILE ('-': standard input)
//   --password-stdin      the first line of standard input
//   --no-password         the empty password (an unencrypted key)
//   (none of them)        a prompt without echo when standard input is a
//                         terminal; otherwise a usage error
//
// The line break that ends the line ("\n" or "\r\n") is not part of the
// password, as with openssl's -passin file: and stdin. A password longer
// than 1023 bytes is refused: OpenSSL's password callbacks take no more.
//
// Errors: ToolError (kExitInput for unreadable input, kExitUsage when no
// source is given and there is no terminal). The returned text is the
// caller's; it is never printed.
#pragma once

#include <string>

namespace ka::credbox::cli {

enum class PasswordSource { kPrompt, kFile, kStandardInput, kNone };

constexpr size_t kMaxPasswordLength = 1023;

struct PasswordRequest {
  PasswordSource source = PasswordSource::kPrompt;
  std::string file;    // for kFile
  std::string prompt;  // for kPrompt, for example "Key password: "
};

std::string ReadPassword(const PasswordRequest& request);

// The first line of the text read from `fd`, without its line break; reads
// no further than that line. Throws ToolError(kExitInput), naming `what`,
// when reading fails or the line is too long.
std::string ReadPasswordLine(int fd, const std::string& what);

// Overwrites a password before its memory is given back.
void WipePassword(std::string& password);

// A secret (a password, a text that holds one or a key) that is
// overwritten when it goes, on every path.
struct WipedText {
  std::string text;
  ~WipedText() { WipePassword(text); }
};

// While one lives, the process is not dumpable (prctl PR_SET_DUMPABLE 0):
// no core file, and no other user's ptrace or /proc/PID/mem, holds the
// passwords and keys it has in memory. The previous setting comes back
// when it goes. For the main thread.
class NotDumpable {
public:
  NotDumpable();
  ~NotDumpable();
  NotDumpable(const NotDumpable&) = delete;
  NotDumpable& operator=(const NotDumpable&) = delete;

private:
  int previous_;
};

}  // namespace ka::credbox::cli
