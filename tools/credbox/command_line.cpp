/*
 * Turns the argument list into one checked Options value, or throws a usage error, and holds the
 * help and version texts. Parsing has two stages over shared state: the first walks the arguments,
 * collecting words and noting which command options were seen; the second, once the first word has
 * named the command, checks options and operands against it. Options may therefore come before the
 * command. The JSON and verbose queries scan the raw arguments without the parser. The help of one
 * command is cut out of the general help text, so the layout of that text matters to the code.
 */
#include "tools/credbox/command_line.h"

#include <cctype>
#include <cstddef>

#include "tools/credbox/tool_error.h"
#include "tools/credbox/validity.h"

#ifndef CREDBOX_VERSION
// Used when the build defines no version. A definition from the build must be a string literal,
// quotes included, because VersionText joins it to its neighbours by literal concatenation.
#define CREDBOX_VERSION "0.0.0"
#endif

namespace ka::credbox::cli {
namespace {

// Limit of both --expiring-within and --expiring; ParseCount accepts the limit itself and refuses
// 100001.
constexpr int64_t kMaxExpiringDays = 100000;
constexpr size_t kMaxSsidBytes = 32;
// One day (24 * 3600); --wait accepts 0 up to and including this.
constexpr int64_t kMaxWaitSeconds = 86400;
// Ten digits, exactly the longest text ParseCount reads. A limit with more digits could not be
// reached without changing the length check there.
constexpr int64_t kMaxPkcs12Iterations = 2147483647;  // the largest count a bundle can carry

// One row of the command table. The operand count is the rule without options: CheckOperands
// adjusts it when an option such as --bundle or --due replaces the operands. The operand names
// serve only its error text.
struct CommandDefinition {
  const char* name;
  Command command;
  size_t operands;  // the number required
  const char* operandNames;
  // Lifts the upper limit, not the lower one; for help, CheckOperands still stops at one operand.
  bool more = false;  // takes more operands than `operands`
};

// A command added here also needs its cases in Allows, and head lines in UsageText if
// CommandHelpText is to find it. There is no row for the version, which is reached only through
// the option --version.
const CommandDefinition kCommands[] = {
    {"list", Command::kList, 0, ""},
    {"show", Command::kShow, 1, "ID"},
    {"add-ca", Command::kAddCa, 1, "FILE"},
    {"add-client", Command::kAddClient, 2, "CERT KEY"},
    {"verify", Command::kVerify, 1, "CERT"},
    {"export", Command::kExport, 1, "ID"},
    {"check", Command::kCheck, 0, ""},
    {"remove", Command::kRemove, 1, "ID...", true},
    {"dirs", Command::kDirs, 0, ""},
    {"supplicant-config", Command::kSupplicantConfig, 1, "ID"},
    {"request", Command::kRequest, 0, ""},
    {"enroll", Command::kEnroll, 0, ""},
    {"renew", Command::kRenew, 1, "ID"},
    {"usage", Command::kUsage, 0, ""},
    {"help", Command::kHelp, 0, "[COMMAND]", true},
};

// FindCommand depends on [[noreturn]]: it ends in this call with no return statement after it.
// Elsewhere the code after a call can rely on the tested condition being false.
[[noreturn]] void Usage(const std::string& reason) { throw ToolError(kExitUsage, reason); }

// Shared by Allows and by the list of value-taking options in Option. --wired belongs to the set
// but takes no value, so Option has to exclude it there.
bool IsSupplicantOption(const std::string& option) {
  return option == "--identity" || option == "--ssid" || option == "--domain-suffix-match" || option == "--format" ||
         option == "--wired";
}

// Which command may carry which option.
bool Allows(Command command, const std::string& option) {
  // Whatever no test below names is treated as a password option by the last return. A new command
  // option therefore needs its own line, or add-ca, add-client and export would accept it and
  // other commands refuse it. Options that suit every command, such as --store, --wait and
  // --verbose, are not recorded in given_ and do not come here.
  bool enrollmentTakesValue = false;
  // Asked first, so a name that the enrollment options claim is decided entirely by their own rule
  // and the tests below are not reached. The flag about a value is needed only for the call.
  if (IsEnrollmentOption(option, enrollmentTakesValue)) return AllowsEnrollmentOption(command, option);
  if (option == "--json" && (command == Command::kRequest || command == Command::kEnroll)) return true;
  bool listing = command == Command::kList || command == Command::kShow;
  bool adding = command == Command::kAddCa || command == Command::kAddClient;
  if (option == "--json")
    return listing || adding || command == Command::kCheck || command == Command::kDirs ||
           command == Command::kUsage || command == Command::kVerify;
  if (option == "--expiring-within") return listing;
  if (option == "--wide") return command == Command::kList;
  if (option == "--type" || option == "--expiring") return command == Command::kList;
  if (option == "--bundle") return command == Command::kExport;
  if (option == "--output")
    return command == Command::kExport || command == Command::kSupplicantConfig || command == Command::kRequest;
  if (option == "--expired") return command == Command::kRemove;
  if (option == "--purpose" || option == "--hostname") return command == Command::kVerify;
  if (option == "--pkcs12") return command == Command::kAddClient || command == Command::kExport;
  if (option == "--import-cas") return command == Command::kAddClient;
  if (option == "--allow-duplicate") return adding;
  if (IsSupplicantOption(option)) return command == Command::kSupplicantConfig;
  if (option == "--der") return command == Command::kExport;
  if (option == "--repair" || option == "--dry-run") return command == Command::kCheck;
  if (option == "--pkcs12-max-iterations") return adding;
  // The password options: of a key or a PKCS#12 bundle to read, or of one
  // to make.
  return adding || command == Command::kExport;
}

// Good for one run: words_, given_ and options_ are filled by appending and assigning and are not
// cleared, so a second Run would mix in the results of the first.
class Parser {
public:
  // Only a reference is kept, so the vector must outlive the parser and stay unchanged while it
  // runs.
  explicit Parser(const std::vector<std::string>& arguments) : arguments_(arguments) {}

  // The first failing check throws, so the order of the steps decides which message the user sees
  // when several things are wrong.
  Options Run() {
    bool optionsEnded = false;
    // The header advances nothing. next_ moves by one here and by one more in Value when an option
    // takes the following argument: with `--store d list`, it goes from 0 to 1, then Value takes
    // `d` and leaves 2, and `list` becomes the first word.
    for (next_ = 0; next_ < arguments_.size();) {
      const std::string& argument = arguments_[next_++];
      // A lone '-' is shorter than two characters and so counts as a word, which is how it can
      // stand for standard input. An empty argument is a word too, and after '--' even `--json` is
      // an operand.
      if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
        words_.push_back(argument);
      } else if (argument == "--") {
        optionsEnded = true;
      } else {
        Option(argument);
      }
    }
    // Answered before operands and the applicability of options are checked, so `export --help`
    // works without an ID. The loop has already parsed each option, though, so a malformed one has
    // been refused by now. With both --help and --version, help wins.
    if (help_) {
      // COMMAND --help: the help of that command.
      options_.command = Command::kHelp;
      // An unknown first word throws here. When that word is `help` itself the operands stay
      // empty, even for `help list --help`.
      if (!words_.empty() && words_[0] != "help") options_.operands = {FindCommand(words_[0]).name};
      return options_;
    }
    if (version_) {
      options_.command = Command::kVersion;
      return options_;
    }
    if (words_.empty()) Usage("no command given");
    const CommandDefinition& definition = FindCommand(words_[0]);
    options_.command = definition.command;
    options_.operands.assign(words_.begin() + 1, words_.end());
    // This waits until now because an option may stand before the command: in `--json dirs`,
    // --json is recorded first and tested against dirs here. The message names the first option,
    // in command-line order, that does not apply.
    for (const std::string& option : given_) {
      if (!Allows(definition.command, option)) Usage(std::string(option) + " does not apply to " + definition.name);
    }
    // Comes after the applicability test because it reads options such as --bundle and --expired
    // to set its limits. By now a misplaced option has been reported as such, not as a wrong
    // operand count.
    CheckOperands(definition);
    CheckEnrollmentOptions(definition.command, options_.enrollment);
    CheckSupplicantSettings(definition.command);
    CheckExport(definition.command);
    // Called only for its error: `help nosuch` is refused here, and the row found for a known name
    // is not used.
    if (options_.command == Command::kHelp && !options_.operands.empty()) FindCommand(options_.operands[0]);
    // Both options write expiringDays, the later one overwriting the earlier, so the value cannot
    // show that both were given; the recorded names can. A filter of 0 is a real request, hence
    // the comparison with >= 0.
    if (options_.expiringFilter >= 0 && Given("--expiring-within"))
      Usage("--expiring DAYS and --expiring-within cannot be combined: --expiring also marks within DAYS");
    if (options_.dryRun && !options_.repair) Usage("--dry-run goes with --repair");
    if (options_.importCas && options_.pkcs12.empty()) Usage("--import-cas goes with --pkcs12");
    CheckStandardInput();
    return options_;
  }

private:
  // Matches the whole name, case included, with no abbreviations. The reference points into the
  // constant table and stays valid for the life of the program.
  static const CommandDefinition& FindCommand(const std::string& name) {
    for (const CommandDefinition& definition : kCommands) {
      if (name == definition.name) return definition;
    }
    Usage("unknown command '" + name + "'");
  }

  // Takes the limits from the table, lets options shift them, then tests the count once against
  // the range from `wanted` to `most`. For add-client the range is 2 to 2 by default, 0 to 0 with
  // --pkcs12 and 1 to 1 with --request.
  void CheckOperands(const CommandDefinition& definition) {
    size_t wanted = definition.operands;
    // SIZE_MAX makes the upper test hold for any count, so remove takes as many IDs as are given.
    size_t most = definition.more ? (definition.command == Command::kHelp ? 1 : SIZE_MAX) : wanted;
    std::string names = definition.operandNames;
    if (definition.command == Command::kAddClient && !options_.pkcs12.empty()) {
      wanted = most = 0;
      names = "--pkcs12 FILE";
    }
    // passwordOption_ is also set by --no-password, so that option is refused beside --request as
    // well.
    if (definition.command == Command::kAddClient && !options_.enrollment.requestId.empty()) {
      // The key and its password are the pending request's own.
      if (!options_.pkcs12.empty() || !passwordOption_.empty())
        Usage("--request ID takes the key and password of the pending request: no --pkcs12 or password with it");
      wanted = most = 1;
      names = "--request ID CERT";
    }
    // Only the minimum drops: `remove --expired` needs no ID, but IDs may still stand beside it.
    if (definition.command == Command::kRemove && options_.expired) wanted = 0;
    if (definition.command == Command::kExport && options_.bundle) {
      wanted = most = 0;
      names = "no ID with --bundle";
    }
    // 0 counts as given, so `renew --due 0` takes no ID either.
    if (definition.command == Command::kRenew && options_.enrollment.dueDays >= 0) {
      wanted = most = 0;
      names = "--due DAYS and no ID";
    }
    if (options_.operands.size() >= wanted && options_.operands.size() <= most) return;
    // `list x` ends here with "list takes no operands, not 1 operand(s)"; where an option changed
    // the limits, `names` was replaced above so that the message describes the form actually used.
    std::string expected = names.empty() ? "no operands" : names;
    Usage(std::string(definition.name) + " takes " + expected + ", not " + std::to_string(options_.operands.size()) +
          " operand(s)");
  }

  void CheckSupplicantSettings(Command command) const {
    if (command != Command::kSupplicantConfig) return;
    const SupplicantSettings& settings = options_.supplicant;
    // An empty identity can only mean that the option is missing, because SupplicantValue has
    // refused an empty value.
    if (settings.identity.empty()) Usage("supplicant-config needs --identity NAME");
    // size() counts bytes, not characters: a name of 16 two-byte UTF-8 letters just fits and a
    // 17th is refused.
    if (settings.ssid.size() > kMaxSsidBytes)
      Usage("--ssid takes at most " + std::to_string(kMaxSsidBytes) + " bytes, the length of an 802.11 SSID");
    if (settings.wired && !settings.ssid.empty()) Usage("--ssid does not apply to a wired connection (--wired)");
    // Only this format insists on an SSID; a wpa_supplicant configuration without one passes these
    // checks.
    if (settings.format == SupplicantFormat::kNetworkManager && settings.ssid.empty() && !settings.wired)
      Usage("a NetworkManager wireless connection needs --ssid SSID");
  }

  void CheckExport(Command command) const {
    if (command != Command::kExport) return;
    // Tested before the pair below, so with --bundle, --pkcs12 and --der all given, the message is
    // the one about --bundle.
    if (options_.bundle && (options_.exportPkcs12 || options_.der))
      Usage("--bundle is PEM; it cannot be combined with --pkcs12 or --der");
    if (options_.exportPkcs12 && options_.der) Usage("--pkcs12 and --der cannot be combined");
    // passwordOption_ holds the name of the option that was used, so one test covers the three
    // password options and the message can name the right one.
    if (!options_.exportPkcs12 && !passwordOption_.empty())
      Usage(passwordOption_ + " goes with --pkcs12 (the password of the bundle)");
  }

  // Takes the long name: Option turns -o into --output before recording it. Options for every
  // command, such as --store or --wait, are not recorded and are not found here.
  bool Given(const std::string& option) const {
    for (const std::string& given : given_) {
      if (given == option) return true;
    }
    return false;
  }

  // A value of supplicant-config that must not be empty.
  std::string SupplicantValue(const std::string& name, const std::string* inlineValue) {
    std::string value = Value(name, inlineValue);
    if (value.empty()) Usage(name + " needs a value");
    // Recorded here, so the branches of Option that call this method do not record the name
    // themselves.
    given_.push_back(name);
    return value;
  }

  // Standard input can be read once: by one file operand or the password.
  void CheckStandardInput() {
    // Counts the inputs that would read standard input. `add-ca - --password-stdin` gives 2 and is
    // refused, as is `--pkcs12 - --password-file -`; `add-client - key.pem` gives 1 and passes.
    int readers = options_.password.source == PasswordSource::kStandardInput ? 1 : 0;
    if (options_.pkcs12 == "-") ++readers;
    if (options_.password.source == PasswordSource::kFile && options_.password.file == "-") ++readers;
    // Only the operands of these commands can name files. For a command such as show, a '-'
    // operand is an identifier and reads nothing, so it must not count.
    if (options_.command == Command::kAddCa || options_.command == Command::kAddClient ||
        options_.command == Command::kVerify) {
      for (const std::string& operand : options_.operands) readers += operand == "-" ? 1 : 0;
    }
    if (readers > 1) Usage("standard input can be read only once: give '-' or --password-stdin for one input");
  }

  // The value of an option: after '=' or the next argument.
  std::string Value(const std::string& name, const std::string* inlineValue) {
    // The text after '=' may be empty, as in `--store=`, which is why several callers test the
    // result for emptiness.
    if (inlineValue) return *inlineValue;
    // The next argument is taken as it stands, even when it begins with '-': `--output --json`
    // names a file called --json. Moving next_ keeps Run from parsing that argument again.
    if (next_ >= arguments_.size()) Usage(name + " needs a value");
    return arguments_[next_++];
  }

  void SetPasswordSource(const std::string& name, PasswordSource source) {
    // Repeating the same option is accepted, and with --password-file the last file counts. Two
    // different password options are refused, whichever comes first.
    if (passwordOption_.size() && passwordOption_ != name)
      Usage(name + " and " + passwordOption_ + " cannot be combined");
    passwordOption_ = name;
    options_.password.source = source;
  }

  void Option(const std::string& argument) {
    // Splits at the first '=', so a value may contain more of them: `--store=/a=b` gives the value
    // /a=b. Without '=' the result is npos, and substr then returns the whole argument.
    size_t equals = argument.find('=');
    std::string name = argument.substr(0, equals);
    // Done before anything looks at the name, so the later tests, the messages and given_ know
    // only --output.
    if (name == "-o") name = "--output";
    bool enrollmentTakesValue = false;
    bool enrollment = IsEnrollmentOption(name, enrollmentTakesValue);
    std::string inlineText = equals == std::string::npos ? std::string() : argument.substr(equals + 1);
    // A null pointer means no '=' was written, while a pointer to an empty string means nothing
    // followed it. Value needs the difference: only in the first case may it take the next
    // argument.
    const std::string* inlineValue = equals == std::string::npos ? nullptr : &inlineText;
    // export's --pkcs12 is a form of output; add-client's names a file.
    bool exporting = !words_.empty() && words_[0] == "export";
    // Serves only to refuse `--flag=value` for options without a value; the branches below decide
    // on their own whether to call Value. The two must agree: a value option missing here would
    // accept `--name value` but refuse `--name=value`. Whether --pkcs12 takes a value depends on
    // the words read so far, so `export` has to stand before it.
    bool takesValue = name == "--store" || name == "--expiring-within" || (name == "--pkcs12" && !exporting) ||
                      name == "--password-file" || name == "--wait" || name == "--pkcs12-max-iterations" ||
                      name == "--type" || name == "--expiring" ||
                      name == "--output" || name == "--purpose" || name == "--hostname" ||
                      (IsSupplicantOption(name) && name != "--wired") || enrollmentTakesValue;
    // Catches names that begin with --pass, such as --password or --passphrase, and -p. It runs
    // before the test for an unwanted value, so `--password=x` gets the explanation below, whose
    // text does not repeat what was typed.
    bool passwordGuess = (name.compare(0, 6, "--pass") == 0 && name != "--password-file" &&
                          name != "--password-stdin") ||
                         name == "-p";
    if (passwordGuess)
      Usage("credbox takes no password on the command line, where other users could read it; use "
            "--password-file FILE or --password-stdin");
    if (inlineValue && !takesValue) Usage(name + " takes no value");

    // Only a flag is set. The rest of the line is still parsed, so the command may follow, as in
    // `--help list`.
    if (name == "--help" || name == "-h") {
      help_ = true;
    } else if (name == "--version") {
      version_ = true;
    } else if (name == "--store") {
      options_.store = Value(name, inlineValue);
      if (options_.store.empty()) Usage("--store needs a directory");
      options_.storeGiven = true;
    } else if (name == "--json") {
      options_.json = true;
      given_.push_back(name);
    } else if (name == "--verbose") {
      options_.verbose = true;
    } else if (name == "--expiring-within") {
      options_.expiringDays = ParseCount(name, Value(name, inlineValue), "days", 0, kMaxExpiringDays);
      given_.push_back(name);
    } else if (name == "--wait") {
      // Not recorded in given_, since waiting for the lock is not tied to particular commands. 0
      // is a valid value.
      options_.waitSeconds = ParseCount(name, Value(name, inlineValue), "seconds", 0, kMaxWaitSeconds);
    } else if (name == "--der" || name == "--repair" || name == "--dry-run") {
      (name == "--der" ? options_.der : name == "--repair" ? options_.repair : options_.dryRun) = true;
      // The conditional just above yields the chosen member itself, not a copy, so a single
      // assignment sets one of the three flags. The same form is used below for other pairs of
      // flags.
      given_.push_back(name);
    } else if (name == "--wide") {
      options_.wide = true;
      given_.push_back(name);
    } else if (name == "--allow-duplicate" || name == "--import-cas") {
      (name == "--import-cas" ? options_.importCas : options_.allowDuplicate) = true;
      given_.push_back(name);
    } else if (name == "--pkcs12" && exporting) {
      // Kept apart from options_.pkcs12, the file add-client reads, so the checks that test that
      // file name for emptiness are not affected by an export.
      options_.exportPkcs12 = true;
      given_.push_back(name);
    } else if (name == "--type") {
      std::string type = Value(name, inlineValue);
      // After this test the value is one of two words, so below, anything other than ca means
      // client.
      if (type != "ca" && type != "client") Usage("--type takes ca or client, not '" + type + "'");
      options_.type = type == "ca" ? TypeFilter::kCa : TypeFilter::kClient;
      given_.push_back(name);
    } else if (name == "--expiring") {
      options_.expiringFilter = ParseCount(name, Value(name, inlineValue), "days", 0, kMaxExpiringDays);
      // The filter also sets the range for marking, so the rows it selects and the rows marked as
      // expiring follow the same number of days.
      options_.expiringDays = options_.expiringFilter;
      given_.push_back(name);
    } else if (name == "--bundle" || name == "--expired") {
      (name == "--bundle" ? options_.bundle : options_.expired) = true;
      given_.push_back(name);
    } else if (name == "--output") {
      options_.output = Value(name, inlineValue);
      if (options_.output.empty()) Usage("--output needs a file");
      given_.push_back(name);
    } else if (name == "--purpose") {
      std::string purpose = Value(name, inlineValue);
      if (purpose != "client" && purpose != "server")
        Usage("--purpose takes client or server, not '" + purpose + "'");
      options_.purpose = purpose == "client" ? VerifyPurpose::kClient : VerifyPurpose::kServer;
      given_.push_back(name);
    } else if (name == "--hostname") {
      options_.hostname = Value(name, inlineValue);
      if (options_.hostname.empty()) Usage("--hostname needs a name");
      given_.push_back(name);
    } else if (name == "--wired") {
      options_.supplicant.wired = true;
      given_.push_back(name);
    } else if (name == "--pkcs12") {
      options_.pkcs12 = Value(name, inlineValue);
      // CheckOperands and Run take an empty file name to mean that --pkcs12 was not given, so an
      // explicit empty one has to be refused here.
      if (options_.pkcs12.empty()) Usage("--pkcs12 needs a file");
      given_.push_back(name);
    } else if (name == "--pkcs12-max-iterations") {
      // The least count is 1, so 0 cannot be used to ask for no limit.
      options_.pkcs12MaxIterations = ParseCount(name, Value(name, inlineValue), "iterations", 1, kMaxPkcs12Iterations);
      given_.push_back(name);
    } else if (name == "--password-file") {
      // Set before the value is read, so a clash with another password option is reported ahead of
      // a missing file name.
      SetPasswordSource(name, PasswordSource::kFile);
      options_.password.file = Value(name, inlineValue);
      given_.push_back(name);
    } else if (name == "--password-stdin") {
      SetPasswordSource(name, PasswordSource::kStandardInput);
      given_.push_back(name);
    } else if (name == "--no-password") {
      SetPasswordSource(name, PasswordSource::kNone);
      given_.push_back(name);
    } else if (name == "--identity") {
      options_.supplicant.identity = SupplicantValue(name, inlineValue);
    } else if (name == "--ssid") {
      options_.supplicant.ssid = SupplicantValue(name, inlineValue);
    } else if (name == "--domain-suffix-match") {
      options_.supplicant.domainSuffixMatch = SupplicantValue(name, inlineValue);
    } else if (name == "--format") {
      // The name is already recorded by SupplicantValue. ParseSupplicantFormat stores the format
      // in the settings and returns false for a word it does not know.
      std::string format = SupplicantValue(name, inlineValue);
      if (!ParseSupplicantFormat(format, options_.supplicant.format))
        Usage("--format takes wpa_supplicant or networkmanager, not '" + format + "'");
    } else if (enrollment) {
      // Passing a function leaves the next argument unread unless the option asks for its value;
      // calling Value up front would swallow an argument after a plain flag. This branch comes
      // after the names above, so an enrollment option sharing one of them would not get here.
      ParseEnrollmentOption(name, [&] { return Value(name, inlineValue); }, options_.enrollment);
      given_.push_back(name);
    } else {
      Usage("unknown option " + name);
    }
  }

  const std::vector<std::string>& arguments_;
  // Index of the next unread argument, shared by Run, which takes options and words, and Value,
  // which takes option values.
  size_t next_ = 0;
  std::vector<std::string> words_;  // the command and its operands
  Options options_;
  // Holds long names in the order given, with repeats kept; Run reports the first that does not
  // fit.
  std::vector<std::string> given_;  // command options, checked once the command is known
  // The password option seen, empty when there was none; used to detect clashes and to name the
  // option in messages.
  std::string passwordOption_;
  bool help_ = false;
  bool version_ = false;
};

}  // namespace

// Reads a plain decimal count within `least` and `most`, both inclusive, and throws a usage error
// otherwise. "30" goes through 3 to 30; leading zeros are accepted, but signs, spaces and
// fractions are not.
int64_t ParseCount(const std::string& option, const std::string& text, const char* unit, int64_t least,
                   int64_t most) {
  std::string wrong = option + " takes a number of " + unit + ", not '" + text + "'";
  // Ten digits give at most 9999999999, far below the int64_t limit, so the multiplication below
  // cannot overflow and the range can be tested after the loop.
  if (text.empty() || text.size() > 10) Usage(wrong);
  int64_t value = 0;
  for (char c : text) {
    // The cast is required: passing a negative char, as a non-ASCII byte can be, to isdigit is
    // undefined behaviour.
    if (!std::isdigit(static_cast<unsigned char>(c))) Usage(wrong);
    value = value * 10 + (c - '0');
  }
  if (value > most) Usage(option + " takes at most " + std::to_string(most) + " " + unit);
  if (value < least) Usage(option + " takes at least " + std::to_string(least) + " " + unit);
  return value;
}

// The temporary parser holds a reference to `arguments` only until this statement ends; the
// options are returned by value.
Options ParseCommandLine(const std::vector<std::string>& arguments) { return Parser(arguments).Run(); }

namespace {

// Compares raw arguments exactly and knows nothing of option values, so in `-o --json` the file
// name counts as the option. `--json=x` does not match.
bool HasOption(const std::vector<std::string>& arguments, const char* option) {
  for (const std::string& argument : arguments) {
    // Like Run, treats what follows '--' as operands.
    if (argument == "--") return false;
    if (argument == option) return true;
  }
  return false;
}

}  // namespace

// Does not depend on a successful parse, so it also answers for a command line that
// ParseCommandLine refuses, when the form of the error has to be chosen.
bool WantsJson(const std::vector<std::string>& arguments) { return HasOption(arguments, "--json"); }

bool WantsVerbose(const std::vector<std::string>& arguments) { return HasOption(arguments, "--verbose"); }

// CommandHelpText reads this text, so the command list must keep its shape: the heading
// "Commands:", head lines indented by exactly two spaces, other lines by more, and no blank line
// before the list ends. The defaults and limits quoted here are plain text and do not follow a
// change to the constants.
std::string UsageText() {
  return "Usage: credbox [--store DIR] [--wait SECONDS] [--verbose] COMMAND [OPTION...]\n"
         "\n"
         "Commands:\n"
         "  list [--json] [--wide] [--expiring-within DAYS] [--type ca|client]\n"
         "       [--expiring DAYS]\n"
         "                    one row per stored certificate, marking those that have\n"
         "                    expired, are not valid yet or expire within DAYS\n"
         "                    (default 30); entries on disk that do not load are\n"
         "                    listed as NOT LOADED. The rows fit 80 columns, with\n"
         "                    short identifiers; --wide shows every column in full.\n"
         "                    --type: only CA or only client certificates; --expiring\n"
         "                    DAYS: only those that have expired or expire within DAYS.\n"
         "                    The JSON names each entry's files\n"
         "  list --pending [--json]\n"
         "                    the pending requests (see request)\n"
         "  show ID [--json] [--expiring-within DAYS]\n"
         "                    every field of one certificate (never its password):\n"
         "                    names, validity, key type and size, subject alternative\n"
         "                    names, extended key usage, basic constraints, files, and\n"
         "                    whether the stored key is encrypted\n"
         "  add-ca FILE [PASSWORD] [--pkcs12-max-iterations N] [--allow-duplicate]\n"
         "         [--json]\n"
         "                    import the CA certificate(s) of FILE, PEM or DER, or the\n"
         "                    CA certificates of a PKCS#12 bundle; a PEM file may hold\n"
         "                    several, each imported on its own; prints one identifier\n"
         "                    per line and skips duplicates with a warning. The whole\n"
         "                    file is examined first: a block that is broken or no\n"
         "                    certificate, or a private key, refuses it all\n"
         "  add-client CERT KEY [PASSWORD] [--allow-duplicate] [--json]\n"
         "  add-client --pkcs12 FILE [PASSWORD] [--pkcs12-max-iterations N]\n"
         "             [--import-cas] [--allow-duplicate] [--json]\n"
         "  add-client --request REQ-ID CERT [--json]\n"
         "                    import a client certificate with its private key, or a\n"
         "                    PKCS#12 bundle; prints its identifier. A password is asked\n"
         "                    for only when the key is encrypted. A bundle asking for\n"
         "                    more than N iterations (default 5000000) is refused. A\n"
         "                    bundle's CA certificates are kept with the client\n"
         "                    certificate as its chain; --import-cas also imports them\n"
         "                    as trusted CAs. With --request, CERT is the certificate\n"
         "                    issued for the pending request REQ-ID and is imported\n"
         "                    with its key; one for another key is refused and the\n"
         "                    request stays\n"
         "  verify CERT|ID [--purpose client|server] [--hostname NAME] [--json]\n"
         "                    check CERT (and the intermediates after it in the file),\n"
         "                    or a stored certificate, against the trusted certificates\n"
         "                    as the hash links of the trusted directory find them;\n"
         "                    --purpose: as a TLS client or server certificate;\n"
         "                    --hostname: it must name NAME; prints the chain or why it\n"
         "                    failed; exit status 0 only when it verifies\n"
         "  export ID [--der] [-o FILE]\n"
         "  export --bundle [-o FILE]\n"
         "  export ID --pkcs12 [PASSWORD] [-o FILE]\n"
         "                    write the stored certificate, PEM or DER; with --bundle\n"
         "                    every trusted CA certificate as one PEM; with --pkcs12 a\n"
         "                    client certificate with its key and chain as a PKCS#12\n"
         "                    bundle under PASSWORD (--password-file or --password-stdin);\n"
         "                    -o FILE (--output) replaces FILE whole, mode 0600 for a\n"
         "                    bundle with a key; without it, standard output\n"
         "  check [--json] [--repair [--dry-run]]\n"
         "                    examine the store on disk under the store lock, naming\n"
         "                    why an entry does not load; with --repair rebuild the\n"
         "                    hash links as the library makes them, remove orphaned\n"
         "                    key or password files, and make key and password files\n"
         "                    mode 0600, listing each change (--dry-run: list them,\n"
         "                    change nothing)\n"
         "  remove ID... [--expired]\n"
         "  remove REQ-ID...\n"
         "                    delete stored certificates and their files, also ones that\n"
         "                    do not load; --expired: every certificate that has\n"
         "                    expired. Or delete pending requests with their keys; one\n"
         "                    command takes one kind. Every ID is looked up before\n"
         "                    anything is removed\n"
         "  dirs [--json]     the trusted, client and pac directories, one a line\n"
         "  usage [--json]    the bytes the store takes of its budget of 512000\n"
         "  supplicant-config ID --identity NAME [--ssid SSID]\n"
         "                    [--domain-suffix-match SUFFIX]\n"
         "                    [--format wpa_supplicant|networkmanager] [--wired]\n"
         "                    [-o FILE]\n"
         "                    the EAP-TLS configuration for a stored client certificate:\n"
         "                    a wpa_supplicant network block (the default) or a\n"
         "                    NetworkManager keyfile (needs --ssid); --wired: for an\n"
         "                    802.1X Ethernet port (no SSID). It CONTAINS THE KEY\n"
         "                    PASSWORD: -o FILE (--output) replaces FILE at once with a\n"
         "                    file of mode 0600; on standard output, a warning says so\n"
         "                    when it is a file that others can read. Without\n"
         "                    --domain-suffix-match the server's name is not checked,\n"
         "                    and a warning says so; warnings also name a client\n"
         "                    certificate outside its validity and an empty CA path\n"
         "  request --subject DN [--san NAME]... [--key ec-p256|rsa-2048|rsa-3072]\n"
         "          [-o FILE] [--json]\n"
         "                    make a key here (default ec-p256) and the PKCS#10 request\n"
         "                    for its certificate; DN is /CN=name/O=org or CN=name,O=org,\n"
         "                    NAME is DNS:name, IP:address, email:address or URI:uri.\n"
         "                    Prints the pending request's identifier (REQ-ID, req- and\n"
         "                    16 hex digits), then the request, or writes the request to\n"
         "                    FILE. The key waits in the store's pending/ directory,\n"
         "                    encrypted under a random password, until add-client\n"
         "                    --request imports its certificate\n"
         "  enroll --server URL (--secret FILE --reference REF | --cert ID)\n"
         "         (--subject DN [--san NAME]... [--key TYPE] | --request REQ-ID)\n"
         "         [--request-type ir|cr|p10cr|kur] [--server-ca FILE]\n"
         "         [--timeout SECONDS] [--json]\n"
         "                    have a new key (or a pending one) certified over CMP and\n"
         "                    import the certificate; prints its identifier. With a\n"
         "                    shared secret (the first line of FILE, REF the server's\n"
         "                    name for it) it sends ir (or p10cr); signed by the stored\n"
         "                    client ID, cr (or p10cr, or kur to update that client's\n"
         "                    key). The server and the issued certificate must verify\n"
         "                    against the trusted certificates, or against FILE of\n"
         "                    --server-ca. Each message and the whole exchange take at\n"
         "                    most SECONDS (default 60). When it fails (exit status 22:\n"
         "                    network, protection, rejected or mismatch) the key stays\n"
         "                    pending for --request REQ-ID\n"
         "  renew ID --server URL [--request-type kur|cr] [--request REQ-ID]\n"
         "  renew --due DAYS --server URL [--request-type kur|cr]\n"
         "        [--server-ca FILE] [--timeout SECONDS] [--exec CMD]\n"
         "                    renew the stored client ID (or every client that expires\n"
         "                    within DAYS) over CMP: a new key of the same kind, a\n"
         "                    key update (kur, the default) or cr signed with the\n"
         "                    current certificate and key. The new client is imported\n"
         "                    first, its identifier printed, and the old one removed\n"
         "                    once the new one loads; then CMD runs (/bin/sh) with\n"
         "                    CREDBOX_OLD_ID and CREDBOX_NEW_ID set\n"
         "\n"
         "ID is a certificate identifier or a unique prefix of it (braces optional),\n"
         "or a unique prefix of its SHA-256 fingerprint (colons optional).\n"
         "FILE, CERT and KEY may be '-' for standard input.\n"
         "\n"
         "PASSWORD (the key's, or the bundle's) is one of\n"
         "  --password-file FILE   the first line of FILE\n"
         "  --password-stdin       the first line of standard input\n"
         "  --no-password          the key is not encrypted\n"
         "Without one, credbox asks for it on the terminal without echo. A password\n"
         "is never taken on the command line, and one holding a NUL byte is refused.\n"
         "\n"
         "Options:\n"
         "  --store DIR       use the store below DIR (sets KAPUBAPPDATADIR) instead of\n"
         "                    the default /var/local/vantree/\n"
         "  --wait SECONDS    give up (exit status 8) when the store lock is not free\n"
         "                    within SECONDS; 0: as soon as credbox would wait for it;\n"
         "                    without it credbox waits as long as it takes and says so\n"
         "                    after a second; only the wait for the lock counts, not\n"
         "                    the command's own work\n"
         "  --json            results as JSON; an error as {\"error\": {...}}\n"
         "  --verbose         also show the store library's own diagnostic lines\n"
         "  -h, --help        show this text; help COMMAND or COMMAND --help: the text\n"
         "                    of one command\n"
         "  --version         show the version\n"
         "\n"
         "The store lock is the store's own credboxes/wireless directory (flock), so\n"
         "it follows --store, and only the store's users can take it.\n"
         "\n"
         "A certificate already stored with the same SHA-256 fingerprint is imported\n"
         "again only with --allow-duplicate: without it, a file of one certificate is\n"
         "refused with exit status 5, and a bundle's duplicates are skipped with a\n"
         "warning (exit status 0 when nothing else failed).\n"
         "\n"
         "Exit status: 0 success; 1 check found problems, or verify failed; 2 bad\n"
         "usage; 3 the store or its library is not available; 4 the library raised an\n"
         "error; 5 duplicate refused; 6 an input file, password, key or bundle is\n"
         "unusable; 7 check found the store consistent, but a certificate has expired\n"
         "or is not valid yet; 8 gave up waiting for the store lock (--wait); 9 the\n"
         "results could not be written; 10-20 the store returned a failing status\n"
         "(the message names it); 21 no store at the place chosen (only add-ca,\n"
         "add-client, request and enroll create a store); 22 enroll or renew: the\n"
         "exchange with the CMP server failed, or the --exec command did.\n";
}

// Returns an empty string for a name without head lines in the list. `help` is such a name
// although the command table accepts it, so callers must be ready for an empty result.
std::string CommandHelpText(const std::string& command) {
  // The command's lines of UsageText: its head lines ("  NAME ...", two
  // for some commands) and the indented lines below them.
  std::string usage = UsageText();
  size_t start = usage.find("Commands:\n");
  // Searched from the heading on, because an earlier blank line separates the usage line from it.
  // The position found is the newline that ends the last line of the list, so that line is still
  // read whole.
  size_t end = usage.find("\n\n", start);
  std::string paragraph;
  bool inside = false;
  // 10 is the length of "Commands:\n", which puts `at` on the first line of the list.
  for (size_t at = start + 10; at < end;) {
    size_t next = usage.find('\n', at);
    std::string line = usage.substr(at, next - at);
    at = next + 1;
    // A third character other than a space marks a head line. Lines indented further leave
    // `inside` unchanged and so belong to the head line above them.
    if (line.size() > 2 && line[2] != ' ') {
      // For "  add-ca FILE" the space is found at 8, which gives 6 characters from position 2:
      // "add-ca". The whole name is compared, so a command that begins like another does not match
      // it. Without a space, the count is so large that substr takes the rest of the line.
      std::string name = line.substr(2, line.find(' ', 2) - 2);
      inside = name == command;
    }
    // Collects across several head lines of one command, such as the three forms of export, since
    // each sets `inside` again.
    if (inside) paragraph += line + "\n";
  }
  if (paragraph.empty()) return paragraph;
  return "Usage: credbox [--store DIR] [--wait SECONDS] [--verbose] " + command + " [OPTION...]\n\n" + paragraph +
         "\n'credbox --help' explains identifiers, passwords, the common options and the exit status.\n";
}

// The adjacent literals are joined at compile time; with the default above the text is "credbox
// 0.0.0 (libkacredbox.so.1)" and a newline.
std::string VersionText() { return "credbox " CREDBOX_VERSION " (libkacredbox.so.1)\n"; }

}  // namespace ka::credbox::cli
