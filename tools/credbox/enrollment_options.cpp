/*
 * Takes the enrollment options from raw words to a checked EnrollmentOptions in stages. A table
 * says which names exist and whether a value follows, the parser checks each value by itself and
 * stores it, and a filter says which command may carry it. The last stage judges combinations.
 * Empty strings and a negative day count stand for options not given, and the later checks rely on
 * that.
 */
#include "tools/credbox/enrollment_options.h"

#include "tools/credbox/command_line.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

struct OptionDefinition {
  const char* name;
  bool takesValue;
};

constexpr int64_t kMaxTimeoutSeconds = 3600;
constexpr int64_t kMaxDueDays = 100000;

// A new option needs a row here, a branch in ParseEnrollmentOption and a decision in
// AllowsEnrollmentOption; with the row alone it is recognised but nothing is stored.
const OptionDefinition kOptions[] = {
    {"--subject", true}, {"--san", true},       {"--key", true},     {"--request", true},
    {"--pending", false}, {"--server", true},   {"--secret", true},  {"--reference", true},
    {"--cert", true},    {"--server-ca", true}, {"--timeout", true}, {"--request-type", true},
    {"--due", true},     {"--exec", true},
};

[[noreturn]] void Usage(const std::string& reason) { throw ToolError(kExitUsage, reason); }

// Refuses an empty argument such as --subject "", because the later checks would read it as an
// option that was not given.
std::string NonEmpty(const std::string& name, const std::string& value) {
  if (value.empty()) Usage(name + " needs a value");
  return value;
}

}  // namespace

namespace {

// The scheme must match the first seven characters exactly, in lower case: an https URL differs at
// the fifth character and is refused.
void CheckServer(const char* command, const EnrollmentOptions& options) {
  if (options.server.empty()) Usage(std::string(command) + " needs --server URL");
  // CMP protects its messages itself; OpenSSL's client speaks plain HTTP here.
  if (options.server.compare(0, 7, "http://") != 0)
    Usage("--server takes http://host[:port][/path], not '" + options.server + "'");
}

void CheckRenewOptions(const EnrollmentOptions& options) {
  CheckServer("renew", options);
  // Tests the resolved type, not the requestType field: that field starts as kIr, which would be
  // refused here whenever --request-type is absent.
  CmpRequestType type = RenewRequestType(options);
  if (type != CmpRequestType::kKur && type != CmpRequestType::kCr) Usage("renew sends kur (the default) or cr");
  if (options.dueDays >= 0 && !options.requestId.empty())
    Usage("--request REQ-ID renews one client: give its ID, not --due");
}

}  // namespace

bool IsEnrollmentOption(const std::string& name, bool& takesValue) {
  for (const OptionDefinition& option : kOptions) {
    if (name == option.name) {
      takesValue = option.takesValue;
      return true;
    }
  }
  return false;
}

// Calls value() once in a branch that needs it and not at all for --pending, so a callback that
// advances through the arguments stays in step. A repeated --san adds to the list; a repeat of
// another option that takes a value replaces the earlier one.
void ParseEnrollmentOption(const std::string& name, const std::function<std::string()>& value,
                           EnrollmentOptions& options) {
  if (name == "--subject") {
    options.subject = NonEmpty(name, value());
  } else if (name == "--san") {
    options.sans.push_back(NonEmpty(name, value()));
  } else if (name == "--key") {
    std::string text = value();
    if (!ParseKeyType(text, options.keyType)) Usage("--key takes ec-p256, rsa-2048 or rsa-3072, not '" + text + "'");
  } else if (name == "--request") {
    options.requestId = NonEmpty(name, value());
  } else if (name == "--pending") {
    options.pending = true;
  } else if (name == "--server") {
    options.server = NonEmpty(name, value());
  } else if (name == "--secret") {
    options.secretFile = NonEmpty(name, value());
  } else if (name == "--reference") {
    options.reference = NonEmpty(name, value());
  } else if (name == "--cert") {
    options.certId = NonEmpty(name, value());
  } else if (name == "--server-ca") {
    options.serverCa = NonEmpty(name, value());
  } else if (name == "--timeout") {
    options.timeoutSeconds = ParseCount(name, value(), "seconds", 1, kMaxTimeoutSeconds);
  } else if (name == "--request-type") {
    std::string text = value();
    const CmpRequestType types[] = {CmpRequestType::kIr, CmpRequestType::kCr, CmpRequestType::kP10cr,
                                    CmpRequestType::kKur};
    bool known = false;
    for (CmpRequestType type : types) {
      if (text != CmpRequestTypeName(type)) continue;
      options.requestType = type;
      known = true;
    }
    if (!known) Usage("--request-type takes ir, cr, p10cr or kur, not '" + text + "'");
    // Tells an explicit ir from the field's initial kIr, which the two functions below must not
    // take for a choice.
    options.requestTypeGiven = true;
  } else if (name == "--due") {
    options.dueDays = ParseCount(name, value(), "days", 0, kMaxDueDays);
  } else if (name == "--exec") {
    options.exec = NonEmpty(name, value());
  }
}

CmpRequestType EnrollRequestType(const EnrollmentOptions& options) {
  if (options.requestTypeGiven) return options.requestType;
  return options.secretFile.empty() ? CmpRequestType::kCr : CmpRequestType::kIr;
}

CmpRequestType RenewRequestType(const EnrollmentOptions& options) {
  return options.requestTypeGiven ? options.requestType : CmpRequestType::kKur;
}

bool AllowsEnrollmentOption(Command command, const std::string& name) {
  switch (command) {
    case Command::kRequest: return name == "--subject" || name == "--san" || name == "--key";
    // Enroll works by exclusion: a name added to the table is accepted here unless listed, while
    // the other commands refuse it until they name it.
    case Command::kEnroll: return name != "--pending" && name != "--due" && name != "--exec";
    case Command::kRenew:
      return name == "--server" || name == "--server-ca" || name == "--timeout" || name == "--request-type" ||
             name == "--request" || name == "--due" || name == "--exec";
    case Command::kAddClient: return name == "--request";
    case Command::kList: return name == "--pending";
    default: return false;
  }
}

void CheckEnrollmentOptions(Command command, const EnrollmentOptions& options) {
  if (command == Command::kRequest && options.subject.empty()) Usage("request needs --subject DN");
  if (command == Command::kRenew) CheckRenewOptions(options);
  if (command != Command::kEnroll) return;
  CheckServer("enroll", options);
  // Equal emptiness means both or neither: --subject alone gives false == true and passes, neither
  // gives true == true and is refused.
  if (options.subject.empty() == options.requestId.empty())
    Usage("enroll needs --subject DN for a new key, or --request REQ-ID for a pending one");
  // Compares with the initial keyType of EnrollmentOptions, so a new default there has to be
  // repeated here.
  if (!options.requestId.empty() && (!options.sans.empty() || options.keyType != KeyType::kEcP256))
    Usage("--request REQ-ID enrolls the pending request as it is: no --san or --key with it");
  if (options.secretFile.empty() == options.certId.empty())
    Usage("enroll needs one of --secret FILE (first enrollment) or --cert ID (signed by a stored client)");
  if (options.secretFile.empty() != options.reference.empty())
    Usage("--secret FILE goes with --reference REF, the server's name for the secret");
  // Exactly one of --secret and --cert got this far, so an empty secretFile now means --cert. The
  // defaults, ir and cr respectively, pass both tests below.
  CmpRequestType type = EnrollRequestType(options);
  if (!options.secretFile.empty() && (type == CmpRequestType::kCr || type == CmpRequestType::kKur))
    Usage("--secret enrolls with ir or p10cr");
  if (options.secretFile.empty() && type == CmpRequestType::kIr) Usage("--cert enrolls with cr, p10cr or kur");
}

}  // namespace ka::credbox::cli
