#include "tools/credbox/enrollment_options.h"

#include "tools/credbox/command_line.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

struct OptionDefinition {
  const char* name;
  bool takesValue;
};

const OptionDefinition kOptions[] = {
    {"--subject", true}, {"--san", true}, {"--key", true}, {"--request", true}, {"--pending", false},
};

[[noreturn]] void Usage(const std::string& reason) { throw ToolError(kExitUsage, reason); }

std::string NonEmpty(const std::string& name, const std::string& value) {
  if (value.empty()) Usage(name + " needs a value");
  return value;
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
  }
}

bool AllowsEnrollmentOption(Command command, const std::string& name) {
  switch (command) {
    case Command::kRequest: return name == "--subject" || name == "--san" || name == "--key";
    case Command::kAddClient: return name == "--request";
    case Command::kList: return name == "--pending";
    default: return false;
  }
}

void CheckEnrollmentOptions(Command command, const EnrollmentOptions& options) {
  if (command == Command::kRequest && options.subject.empty()) Usage("request needs --subject DN");
}

}  // namespace ka::credbox::cli
