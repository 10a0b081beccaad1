/*
 * Checks what the credbox command line parser accepts, stores and refuses, working on argument
 * lists alone, so no store is opened. One table pairs accepted lines with the command and operand
 * count they must give, and another pairs refused lines with a piece of the error text. Between
 * them, single parses are checked field by field, including defaults and the request types derived
 * from the authentication options. The two raw scans for --json and --verbose are tested apart
 * from the parser, as they must also work on lines it would refuse.
 */
#include "tools/credbox/command_line.h"

#include <gtest/gtest.h>

#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

// A line that must parse. Only the command and the number of operands are compared here; the
// values of the options are checked in KeepsOptionValues.
struct AcceptCase {
  // The words after the program name. A row needs at least one, because the loop below labels
  // failures with arguments[0].
  std::vector<std::string> arguments;
  Command command;
  // The words left once the command, the options and the options' values are taken out: {"show",
  // "ID", "--json"} leaves 1, while {"--wait", "5", "list"} leaves 0 because 5 belongs to --wait.
  size_t operands;
};

TEST(CommandLineTest, AcceptsEachCommandWithOptionsAnywhere) {
  // Some counts look odd at first. --help turns the command into kHelp and leaves the command word
  // as an operand, so {"list", "--json", "--help"} counts 1. After "--", "-odd" is an operand
  // although it starts with a dash, and so is a lone "-". --pkcs12 takes the next word as its
  // value for add-client but none for export, where ID remains as the 1 operand.
  const AcceptCase cases[] = {
      {{"--help"}, Command::kHelp, 0},
      {{"list", "--json", "--help"}, Command::kHelp, 1},
      {{"--version"}, Command::kVersion, 0},
      {{"list"}, Command::kList, 0},
      {{"list", "--json", "--expiring-within", "7"}, Command::kList, 0},
      {{"show", "ID", "--json"}, Command::kShow, 1},
      {{"add-ca", "--allow-duplicate", "ca.pem"}, Command::kAddCa, 1},
      {{"add-client", "c.pem", "k.pem", "--password-file", "pw"}, Command::kAddClient, 2},
      {{"add-client", "--pkcs12", "b.p12", "--password-stdin"}, Command::kAddClient, 0},
      {{"add-client", "--pkcs12=b.p12", "--no-password"}, Command::kAddClient, 0},
      {{"check", "--store", "/data"}, Command::kCheck, 0},
      {{"remove", "--", "-odd"}, Command::kRemove, 1},
      {{"--store=/data", "dirs"}, Command::kDirs, 0},
      {{"dirs", "--json"}, Command::kDirs, 0},
      {{"usage", "--json"}, Command::kUsage, 0},
      {{"verify", "server.pem"}, Command::kVerify, 1},
      {{"export", "5DCB", "--der"}, Command::kExport, 1},
      {{"check", "--repair", "--dry-run", "--json"}, Command::kCheck, 0},
      {{"add-ca", "-", "--json"}, Command::kAddCa, 1},
      {{"add-client", "-", "k.pem", "--password-file", "pw"}, Command::kAddClient, 2},
      {{"--wait", "5", "list"}, Command::kList, 0},
      {{"request", "--subject", "/CN=x", "-o", "x.csr", "--san", "DNS:x", "--san", "IP:192.0.2.1"}, Command::kRequest, 0},
      {{"add-client", "--request", "req-0123456789abcdef", "c.pem", "--json"}, Command::kAddClient, 1},
      {{"list", "--pending", "--json"}, Command::kList, 0},
      {{"remove", "req-0123456789abcdef"}, Command::kRemove, 1},
      {{"--wait", "0", "list", "--type", "client", "--expiring=7"}, Command::kList, 0},
      {{"help", "show"}, Command::kHelp, 1},
      {{"export", "--help"}, Command::kHelp, 1},
      {{"remove", "A", "B", "C"}, Command::kRemove, 3},
      {{"remove", "--expired"}, Command::kRemove, 0},
      {{"export", "--bundle", "-o", "cas.pem"}, Command::kExport, 0},
      {{"export", "ID", "--pkcs12", "--password-file", "pw", "--output=c.p12"}, Command::kExport, 1},
      {{"verify", "ID", "--purpose", "server", "--hostname", "r.example", "--json"}, Command::kVerify, 1},
      {{"supplicant-config", "ID", "--identity", "me", "--wired", "--format", "networkmanager"},
       Command::kSupplicantConfig, 1},
      {{"enroll", "--server", "http://ca", "--secret", "s", "--reference", "r", "--subject", "/CN=x"}, Command::kEnroll, 0},
      {{"enroll", "--server", "http://ca", "--cert", "5DCB", "--request", "req-0123456789abcdef", "--request-type",
        "kur", "--json"},
       Command::kEnroll, 0},
      {{"renew", "5DCB", "--server", "http://ca", "--exec", "systemctl reload wpa"}, Command::kRenew, 1},
      {{"renew", "--due", "30", "--server", "http://ca", "--request-type", "cr"}, Command::kRenew, 0},
  };
  // The parse is not wrapped in a try: a row that is refused throws out of the test body, which
  // fails the test and leaves the rows after it unchecked.
  for (const AcceptCase& c : cases) {
    Options options = ParseCommandLine(c.arguments);
    // The label is just the first word, so several rows share "list", and a row that starts with
    // an option shows that option instead of the command.
    EXPECT_EQ(options.command, c.command) << c.arguments[0];
    EXPECT_EQ(options.operands.size(), c.operands) << c.arguments[0];
  }
}

// Each parse returns a new Options, so nothing carries over from the one before. The checks after
// an assignment to `options` refer to that assignment, so keep them together when adding cases.
TEST(CommandLineTest, KeepsOptionValues) {
  // Mixes both ways to give a value, the next argument and '='. The relative path must come back
  // as typed, not made absolute.
  Options options = ParseCommandLine({"list", "--store", "rel/dir", "--expiring-within=90", "--json"});
  // A flag of its own beside the path: RunCommand selects a directory and VerifyStoreSelection
  // compares it only when this is set.
  EXPECT_TRUE(options.storeGiven);
  EXPECT_EQ(options.store, "rel/dir");
  EXPECT_EQ(options.expiringDays, 90);
  EXPECT_TRUE(options.json);

  options = ParseCommandLine({"add-client", "c", "k", "--password-file=/run/pw"});
  EXPECT_EQ(options.password.source, PasswordSource::kFile);
  EXPECT_EQ(options.password.file, "/run/pw");
  // Without a password option the source must be kPrompt; leaving it out is no usage error.
  EXPECT_EQ(ParseCommandLine({"add-client", "c", "k"}).password.source, PasswordSource::kPrompt);
  EXPECT_EQ(ParseCommandLine({"list"}).expiringDays, 30);

  options = ParseCommandLine({"check", "--repair", "--wait=12"});
  EXPECT_TRUE(options.repair);
  // --repair alone must not switch on the dry run. The reverse, --dry-run without --repair, is
  // refused in the table below.
  EXPECT_FALSE(options.dryRun);
  EXPECT_EQ(options.waitSeconds, 12);
  EXPECT_EQ(ParseCommandLine({"list"}).waitSeconds, kWaitForever);
  // 0 is a real value, not a missing one: it means no waiting, while the default of -1 means
  // waiting without limit. A parser that took 0 for "not given" would turn one into the opposite.
  EXPECT_EQ(ParseCommandLine({"list", "--wait", "0"}).waitSeconds, 0);
  // The command word moves to the operands, so the line ends up in the same form as "help export":
  // command kHelp with one operand.
  EXPECT_EQ(ParseCommandLine({"export", "--help"}).operands, std::vector<std::string>{"export"});
  // export's --pkcs12 takes no file: the next word stays an option.
  options = ParseCommandLine({"export", "ID", "--pkcs12", "-o", "out.p12", "--password-stdin"});
  // For export the option sets this flag, not the `pkcs12` file name that add-client fills. Had it
  // taken "-o" as its value, out.p12 would have become a second operand and `output` would be
  // empty.
  EXPECT_TRUE(options.exportPkcs12);
  EXPECT_EQ(options.output, "out.p12");
  options = ParseCommandLine({"list", "--expiring", "9", "--type", "ca"});
  EXPECT_EQ(options.expiringFilter, 9);
  // --expiring sets the marking threshold along with the filter. List filters rows by
  // expiringFilter but marks them by expiringDays; if that stayed at 30, a certificate with 45
  // days left would pass --expiring 60 and yet be marked against 30 days. This is also why giving
  // both options is refused.
  EXPECT_EQ(options.expiringDays, 9);
  EXPECT_EQ(options.type, TypeFilter::kCa);
  EXPECT_TRUE(ParseCommandLine({"export", "ID", "--der"}).der);

  options = ParseCommandLine({"add-client", "--pkcs12", "b.p12", "--pkcs12-max-iterations", "2147483647"});
  // The largest accepted count. The field is an int64_t, so the next number, 2147483648, can still
  // be represented and refused, as the table below expects.
  EXPECT_EQ(options.pkcs12MaxIterations, 2147483647);
  EXPECT_EQ(ParseCommandLine({"add-client", "c", "k"}).pkcs12MaxIterations, kDefaultPkcs12MaxIterations);
  options = ParseCommandLine({"supplicant-config", "ID", "--identity", "x", "--output=eap.conf", "--verbose"});
  // supplicant-config puts its file in the same `output` field as export and request.
  EXPECT_EQ(options.output, "eap.conf");
  EXPECT_TRUE(options.verbose);
  options = ParseCommandLine({"request", "--subject=/CN=x", "--san", "DNS:a", "--san=DNS:b", "--key", "rsa-3072",
                              "-o", "x.csr"});
  EXPECT_EQ(options.enrollment.subject, "/CN=x");
  // A repeated --san adds to the list instead of replacing the value, and the order given is kept.
  // The outer parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the comma inside the braces.
  EXPECT_EQ(options.enrollment.sans, (std::vector<std::string>{"DNS:a", "DNS:b"}));
  EXPECT_EQ(options.enrollment.keyType, KeyType::kRsa3072);
  EXPECT_EQ(options.output, "x.csr");
  EXPECT_EQ(ParseCommandLine({"request", "--subject", "/CN=x"}).enrollment.keyType, KeyType::kEcP256);
  // The identifier is kept as typed; even this short one must get through the parser. The
  // certificate is then the only operand, with no key file beside it.
  EXPECT_EQ(ParseCommandLine({"add-client", "--request=req-1", "c"}).enrollment.requestId, "req-1");
  EXPECT_TRUE(ParseCommandLine({"list", "--pending"}).enrollment.pending);
  options = ParseCommandLine({"enroll", "--server=http://ca:8080/p", "--secret", "s", "--reference", "r", "--subject",
                              "/CN=x", "--server-ca", "ca.pem", "--timeout", "5"});
  // The port and the path stay part of the one string; the parser does not split the URL into
  // fields.
  EXPECT_EQ(options.enrollment.server, "http://ca:8080/p");
  // The value of --secret is the name of a file, not the secret itself.
  EXPECT_EQ(options.enrollment.secretFile, "s");
  EXPECT_EQ(options.enrollment.reference, "r");
  EXPECT_EQ(options.enrollment.serverCa, "ca.pem");
  EXPECT_EQ(options.enrollment.timeoutSeconds, 5);
  // The request type follows from the authentication unless it is given.
  EXPECT_EQ(EnrollRequestType(options.enrollment), CmpRequestType::kIr);
  options = ParseCommandLine({"enroll", "--server", "http://ca", "--cert", "5DCB", "--subject", "/CN=x"});
  // With --cert in place of --secret, the derived type changes from ir to cr.
  EXPECT_EQ(EnrollRequestType(options.enrollment), CmpRequestType::kCr);
  EXPECT_EQ(options.enrollment.timeoutSeconds, 60);
  options = ParseCommandLine({"enroll", "--server", "http://ca", "--cert", "5DCB", "--subject", "/CN=x",
                              "--request-type", "p10cr"});
  // The same line as before plus --request-type: the explicit choice wins over the derived cr.
  EXPECT_EQ(EnrollRequestType(options.enrollment), CmpRequestType::kP10cr);
  options = ParseCommandLine({"renew", "5DCB", "--server", "http://ca", "--exec", "true"});
  EXPECT_EQ(RenewRequestType(options.enrollment), CmpRequestType::kKur);
  // -1 stands for "no --due given". It cannot collide with a real value, since a negative number
  // of days is refused.
  EXPECT_EQ(options.enrollment.dueDays, -1);
  EXPECT_EQ(options.enrollment.exec, "true");
  options = ParseCommandLine({"renew", "--due=7", "--server", "http://ca", "--request-type", "cr"});
  EXPECT_EQ(RenewRequestType(options.enrollment), CmpRequestType::kCr);
  EXPECT_EQ(options.enrollment.dueDays, 7);
  EXPECT_TRUE(WantsVerbose({"--verbose", "list"}));
  // After "--" the same word is an operand, so the raw scan has to stop there just as the parser
  // does.
  EXPECT_FALSE(WantsVerbose({"list", "--", "--verbose"}));
}

// The first line holds an unknown option that ParseCommandLine refuses, yet --json must still be
// found in it, or the error could not be reported as JSON.
TEST(CommandLineTest, FindsJsonForErrorsBeforeParsing) {
  EXPECT_TRUE(WantsJson({"list", "--json", "--bogus"}));
  EXPECT_FALSE(WantsJson({"list", "--", "--json"}));
  EXPECT_FALSE(WantsJson({"list"}));
}

// A line that must be refused, with the text that tells its error from the others.
struct RejectCase {
  std::vector<std::string> arguments;
  // A fragment of the message, not the whole of it, so the wording around it may change. Choose
  // one specific enough that a refusal for another cause does not match.
  const char* reason;
};

TEST(CommandLineTest, RejectsWithAReason) {
  // Many rows sit just past a limit: 100001 days, 86401 seconds of --wait, a --timeout of 0 or
  // 3601. "-1" after --expiring-within must be taken as its value, so the reason speaks of a
  // number and not of an unknown option. The password rows expect a reason of their own instead of
  // "unknown option". The standard input rows name two readers for one stream, such as "-" for the
  // certificate with --password-stdin.
  const RejectCase cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"list", "--bogus"}, "unknown option --bogus"},
      {{"list", "extra"}, "list takes no operands"},
      {{"show"}, "show takes ID"},
      {{"add-client", "c.pem"}, "add-client takes CERT KEY"},
      {{"add-client", "--pkcs12", "b.p12", "c.pem"}, "add-client takes --pkcs12 FILE"},
      {{"list", "--allow-duplicate"}, "--allow-duplicate does not apply to list"},
      {{"remove", "ID", "--json"}, "--json does not apply to remove"},
      {{"verify", "f", "--password-stdin"}, "--password-stdin does not apply to verify"},
      {{"add-client", "c", "k", "--import-cas"}, "--import-cas goes with --pkcs12"},
      {{"add-ca", "f", "--import-cas"}, "--import-cas does not apply to add-ca"},
      {{"add-client", "c", "k", "--password", "secret"}, "no password on the command line"},
      {{"add-client", "c", "k", "--pass=secret"}, "no password on the command line"},
      {{"add-client", "c", "k", "-p", "secret"}, "no password on the command line"},
      {{"add-client", "c", "k", "--password-stdin", "--no-password"}, "cannot be combined"},
      {{"list", "--expiring-within", "-1"}, "takes a number of days"},
      {{"list", "--expiring-within", "1e3"}, "takes a number of days"},
      {{"list", "--expiring-within", "100001"}, "at most 100000 days"},
      {{"list", "--expiring-within"}, "--expiring-within needs a value"},
      {{"--store=", "list"}, "--store needs a directory"},
      {{"list", "--json=yes"}, "--json takes no value"},
      {{"remove", "ID", "--json"}, "--json does not apply to remove"},
      {{"check", "--dry-run"}, "--dry-run goes with --repair"},
      {{"list", "--repair"}, "--repair does not apply to list"},
      {{"show", "ID", "--der"}, "--der does not apply to show"},
      {{"help", "frobnicate"}, "unknown command 'frobnicate'"},
      {{"help", "list", "show"}, "help takes [COMMAND], not 2"},
      {{"remove"}, "remove takes ID..."},
      {{"list", "--type", "server"}, "--type takes ca or client"},
      {{"list", "--expiring", "3", "--expiring-within", "4"}, "cannot be combined"},
      {{"show", "ID", "--type", "ca"}, "--type does not apply to show"},
      {{"export", "--bundle", "ID"}, "no ID with --bundle"},
      {{"export", "--bundle", "--pkcs12"}, "--bundle is PEM"},
      {{"export", "ID", "--pkcs12", "--der"}, "cannot be combined"},
      {{"export", "ID", "--password-stdin"}, "--password-stdin goes with --pkcs12"},
      {{"export", "ID", "-o="}, "--output needs a file"},
      {{"verify", "f", "--purpose", "any"}, "--purpose takes client or server"},
      {{"remove", "--expired", "--json"}, "--json does not apply to remove"},
      {{"supplicant-config", "ID", "--identity", "me", "--wired", "--ssid", "x"}, "--ssid does not apply"},
      {{"list", "--wired"}, "--wired does not apply to list"},
      {{"list", "--wait", "86401"}, "--wait takes at most 86400 seconds"},
      {{"list", "--wait", "soon"}, "--wait takes a number of seconds"},
      {{"add-client", "-", "k", "--password-stdin"}, "standard input can be read only once"},
      {{"add-client", "-", "-", "--no-password"}, "standard input can be read only once"},
      {{"add-client", "--pkcs12", "-", "--password-file", "-"}, "standard input can be read only once"},
      {{"add-client", "c", "k", "--pkcs12-max-iterations", "0"}, "takes at least 1 iterations"},
      {{"add-client", "c", "k", "--pkcs12-max-iterations", "2147483648"}, "takes at most 2147483647 iterations"},
      {{"show", "f", "--pkcs12-max-iterations", "9"}, "--pkcs12-max-iterations does not apply to show"},
      {{"list", "--output", "f"}, "--output does not apply to list"},
      {{"supplicant-config", "ID", "--identity", "x", "--output="}, "--output needs a file"},
      {{"request"}, "request needs --subject DN"},
      {{"request", "--subject="}, "--subject needs a value"},
      {{"request", "--subject", "/CN=x", "--san="}, "--san needs a value"},
      {{"request", "--subject", "/CN=x", "--key", "ed25519"}, "--key takes ec-p256, rsa-2048 or rsa-3072"},
      {{"request", "--subject", "/CN=x", "--allow-duplicate"}, "--allow-duplicate does not apply to request"},
      {{"request", "--subject", "/CN=x", "--pending"}, "--pending does not apply to request"},
      {{"add-client", "--request", "req-0123456789abcdef"}, "add-client takes --request ID CERT"},
      {{"add-client", "--request", "req-0123456789abcdef", "c", "--pkcs12", "b"}, "no --pkcs12 or password"},
      {{"add-client", "--request", "req-0123456789abcdef", "c", "--password-stdin"}, "no --pkcs12 or password"},
      {{"add-client", "c", "k", "--key", "ec-p256"}, "--key does not apply to add-client"},
      {{"list", "--pending=yes"}, "--pending takes no value"},
      {{"show", "ID", "--pending"}, "--pending does not apply to show"},
      {{"enroll", "--secret", "s", "--reference", "r", "--subject", "/CN=x"}, "enroll needs --server URL"},
      {{"enroll", "--server", "https://ca", "--cert", "5DCB", "--subject", "/CN=x"}, "--server takes http://host"},
      {{"enroll", "--server", "http://u", "--secret", "s", "--reference", "r"}, "enroll needs --subject DN for a new key"},
      {{"enroll", "--server", "http://u", "--secret", "s", "--reference", "r", "--subject", "/CN=x", "--request", "req-1"},
       "enroll needs --subject DN for a new key, or --request"},
      {{"enroll", "--server", "http://u", "--secret", "s", "--reference", "r", "--request", "req-1", "--san", "DNS:x"},
       "no --san or --key with it"},
      {{"enroll", "--server", "http://u", "--subject", "/CN=x"}, "enroll needs one of --secret FILE"},
      {{"enroll", "--server", "http://u", "--subject", "/CN=x", "--secret", "s", "--reference", "r", "--cert", "5DCB"},
       "enroll needs one of --secret FILE"},
      {{"enroll", "--server", "http://u", "--subject", "/CN=x", "--secret", "s"}, "--secret FILE goes with --reference REF"},
      {{"enroll", "--server", "http://u", "--subject", "/CN=x", "--cert", "5DCB", "--reference", "r"},
       "--secret FILE goes with --reference REF"},
      {{"enroll", "--server", "http://u", "--subject", "/CN=x", "--secret", "s", "--reference", "r", "--request-type", "cr"},
       "--secret enrolls with ir or p10cr"},
      {{"enroll", "--server", "http://u", "--subject", "/CN=x", "--secret", "s", "--reference", "r", "--request-type", "kur"},
       "--secret enrolls with ir or p10cr"},
      {{"enroll", "--server", "http://u", "--subject", "/CN=x", "--cert", "5DCB", "--request-type", "ir"},
       "--cert enrolls with cr, p10cr or kur"},
      {{"enroll", "--server", "http://u", "--subject", "/CN=x", "--cert", "5DCB", "--request-type", "rr"},
       "--request-type takes ir, cr, p10cr or kur"},
      {{"enroll", "--server", "http://u", "--subject", "/CN=x", "--cert", "5DCB", "--timeout", "0"},
       "--timeout takes at least 1 seconds"},
      {{"enroll", "--server", "http://u", "--subject", "/CN=x", "--cert", "5DCB", "--timeout", "3601"},
       "--timeout takes at most 3600 seconds"},
      {{"enroll", "--server", "http://u", "--subject", "/CN=x", "--cert", "5DCB", "--pending"},
       "--pending does not apply to enroll"},
      {{"request", "--subject", "/CN=x", "--server", "http://u"}, "--server does not apply to request"},
      {{"enroll", "--server", "http://u", "--subject", "/CN=x", "--cert", "5DCB", "-o", "f"}, "--output does not apply to enroll"},
      {{"enroll", "--server", "http://u", "--subject", "/CN=x", "--cert", "5DCB", "--due", "3"}, "--due does not apply to enroll"},
      {{"renew", "5DCB"}, "renew needs --server URL"},
      {{"renew", "--server", "http://u"}, "renew takes ID"},
      {{"renew", "5DCB", "--due", "3", "--server", "http://u"}, "renew takes --due DAYS and no ID"},
      {{"renew", "5DCB", "--server", "http://u", "--request-type", "ir"}, "renew sends kur (the default) or cr"},
      {{"renew", "5DCB", "--server", "http://u", "--request-type", "p10cr"}, "renew sends kur (the default) or cr"},
      {{"renew", "--due", "3", "--server", "http://u", "--request", "req-1"}, "--request REQ-ID renews one client"},
      {{"renew", "--due", "-1", "--server", "http://u"}, "--due takes a number of days"},
      {{"renew", "5DCB", "--server", "http://u", "--exec="}, "--exec needs a value"},
      {{"renew", "5DCB", "--server", "http://u", "--secret", "s"}, "--secret does not apply to renew"},
      {{"renew", "5DCB", "--server", "http://u", "--subject", "/CN=x"}, "--subject does not apply to renew"},
  };
  for (const RejectCase& c : cases) {
    // The try stands inside the loop, so a row that throws as expected does not keep the following
    // rows from being checked. An exception of another type is not caught here and ends the test.
    try {
      ParseCommandLine(c.arguments);
      // Reached only when nothing was thrown. It records a failure without leaving the loop. The
      // label is the reason and not arguments[0], because the first row has no arguments at all.
      ADD_FAILURE() << "accepted: " << c.reason;
    } catch (const ToolError& error) {
      EXPECT_EQ(error.Code(), kExitUsage) << c.reason;
      // find gives npos when the fragment is missing. On failure the message actually thrown is
      // printed, which shows which check refused the line instead.
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace ka::credbox::cli
