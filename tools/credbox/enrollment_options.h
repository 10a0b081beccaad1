// The options of request, enroll and renew, and of the pending-request forms of
// add-client (--request) and list (--pending). ParseCommandLine (command_line.h) hands
// each option it does not know itself to ParseEnrollmentOption and asks
// AllowsEnrollmentOption which command may carry it; CheckEnrollmentOptions
// runs once the command is known.
//
// Errors: ToolError(kExitUsage) with the reason.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/credbox/cmp_exchange.h"
#include "tools/credbox/key_request.h"

namespace ka::credbox::cli {

enum class Command;

struct EnrollmentOptions {
  std::string subject;                 // --subject DN
  std::vector<std::string> sans;       // --san NAME, repeatable
  KeyType keyType = KeyType::kEcP256;  // --key TYPE
  std::string requestId;               // --request ID (add-client, enroll)
  bool pending = false;                // --pending (list)
  std::string server;                  // --server URL
  std::string secretFile;              // --secret FILE
  std::string reference;               // --reference REF (with --secret)
  std::string certId;                  // --cert ID
  std::string serverCa;                // --server-ca FILE
  int64_t timeoutSeconds = 60;         // --timeout SECONDS
  bool requestTypeGiven = false;       // --request-type TYPE
  CmpRequestType requestType = CmpRequestType::kIr;
  int64_t dueDays = -1;                // --due DAYS (renew); -1: not given
  std::string exec;                    // --exec CMD (renew)
};

// The request type enroll sends: --request-type, else ir with a secret and
// cr with a certificate; renew sends kur unless --request-type says cr.
CmpRequestType EnrollRequestType(const EnrollmentOptions& options);
CmpRequestType RenewRequestType(const EnrollmentOptions& options);

// Whether `name` is one of these options, and whether it takes a value.
bool IsEnrollmentOption(const std::string& name, bool& takesValue);

// Stores the option; `value` is called for the value of one that takes one.
void ParseEnrollmentOption(const std::string& name, const std::function<std::string()>& value,
                           EnrollmentOptions& options);

bool AllowsEnrollmentOption(Command command, const std::string& name);

// The checks that need the command.
void CheckEnrollmentOptions(Command command, const EnrollmentOptions& options);

}  // namespace ka::credbox::cli
