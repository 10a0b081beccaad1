// The command line of credbox: one command, its operands, and options that
// may stand anywhere (before or after the command; "--" ends them). Options
// take their value as the next argument or after '=' (--store=DIR).
//
// Errors: ParseCommandLine throws ToolError(kExitUsage) with the reason for
// anything it cannot accept, including an option that does not belong to
// the command; main prints the reason and the usage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/credbox/enrollment_options.h"
#include "tools/credbox/password_input.h"
#include "tools/credbox/pkcs12_bundle.h"
#include "tools/credbox/supplicant_config.h"

namespace ka::credbox::cli {

enum class Command {
  kHelp,
  kVersion,
  kList,
  kShow,
  kAddCa,
  kAddClient,
  kVerify,
  kExport,
  kCheck,
  kRemove,
  kDirs,
  kUsage,
  kSupplicantConfig,
  kRequest,
  kEnroll,
  kRenew,
};

// list --type
enum class TypeFilter { kAny, kCa, kClient };
// verify --purpose
enum class VerifyPurpose { kAny, kClient, kServer };

// The value of --wait when it is not given: wait as long as it takes.
constexpr int64_t kWaitForever = -1;

struct Options {
  Command command = Command::kHelp;
  bool storeGiven = false;
  std::string store;                 // --store DIR
  bool json = false;                 // --json
  int64_t expiringDays = 30;         // --expiring-within DAYS
  bool wide = false;                 // --wide (list): every column, in full
  bool allowDuplicate = false;       // --allow-duplicate
  bool der = false;                  // --der (export)
  bool repair = false;               // --repair (check)
  bool dryRun = false;               // --dry-run (check --repair)
  int64_t waitSeconds = kWaitForever;  // --wait SECONDS; 0: do not wait
  std::string pkcs12;                // --pkcs12 FILE (add-client)
  int64_t pkcs12MaxIterations = kDefaultPkcs12MaxIterations;  // --pkcs12-max-iterations N
  bool importCas = false;            // --import-cas (add-client --pkcs12)
  bool verbose = false;              // --verbose: the store library's own lines as well
  TypeFilter type = TypeFilter::kAny;  // --type ca|client (list)
  int64_t expiringFilter = -1;       // --expiring DAYS (list); -1: not given
  bool bundle = false;               // --bundle (export)
  bool exportPkcs12 = false;         // --pkcs12 (export)
  std::string output;                // -o, --output FILE (export, supplicant-config)
  bool expired = false;              // --expired (remove)
  VerifyPurpose purpose = VerifyPurpose::kAny;  // --purpose client|server (verify)
  std::string hostname;              // --hostname NAME (verify)
  PasswordRequest password;          // --password-file, --password-stdin, --no-password
  SupplicantSettings supplicant;     // --identity, --ssid, --domain-suffix-match, --format, --output (-o)
  EnrollmentOptions enrollment;      // request, enroll, renew and the pending requests
  std::vector<std::string> operands;
};

Options ParseCommandLine(const std::vector<std::string>& arguments);

// A decimal number from `least` to `most` as the value of `option`; `unit`
// names it in the reason of the usage error.
int64_t ParseCount(const std::string& option, const std::string& text, const char* unit, int64_t least,
                   int64_t most);

// Whether --json stands among the options, for reporting an error in JSON
// also when the command line itself is wrong.
bool WantsJson(const std::vector<std::string>& arguments);
// Whether --verbose does, before the library is loaded.
bool WantsVerbose(const std::vector<std::string>& arguments);

std::string UsageText();
// The paragraph of UsageText that describes `command` ("help COMMAND");
// empty for a name that is no command.
std::string CommandHelpText(const std::string& command);
std::string VersionText();

}  // namespace ka::credbox::cli
