// The text of supplicant-config: each format's quoting at its boundaries,
// the values it must refuse, and the shape of the blocks. That the real
// parsers read these texts back is the end-to-end test's part
// (tests/eap/eap_tls_test.sh feeds them to eapol_test and nmcli).

#include "tools/credbox/supplicant_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/credbox/command_line.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

using namespace std::string_literals;

// One row of a quoting table, shared by three tests. The label appears only in the failure
// message. In the SSID test, expected is a whole keyfile line rather than just the quoted value.
struct QuotingCase {
  const char* label;
  std::string value;
  std::string expected;
};

// The rows sit on both sides of the switch from the simple to the P form. A backslash or a hash
// alone does not cause it; a double quote, a control character or a byte above 0x7E does. The
// expected strings are C++ literals, so the row for a\" reads P"a\\\x22" once the compiler has
// undone its own escapes.
TEST(SupplicantConfigTest, WpaSupplicantValuesKeepEveryByte) {
  const QuotingCase cases[] = {
      {"plain", "plain", "\"plain\""},
      {"empty", "", "\"\""},
      {"hash and spaces stay quoted", " a#b c ", "\" a#b c \""},
      {"backslash is literal in quotes", "back\\slash", "\"back\\slash\""},
      {"quote needs the escaped form", "q\"x", "P\"q\\x22x\""},
      {"quote and backslash", "a\\\"", "P\"a\\\\\\x22\""},
      {"quote and hash", "a\"#b", "P\"a\\x22#b\""},
      {"UTF-8", "caf\xc3\xa9", "P\"caf\\xc3\\xa9\""},
      {"not UTF-8", "\xe9", "P\"\\xe9\""},
      {"control characters", "a\tb\nc\x7f", "P\"a\\x09b\\x0ac\\x7f\""},
  };
  for (const QuotingCase& c : cases) EXPECT_EQ(WpaSupplicantValue("value", c.value), c.expected) << c.label;
}

// A space is escaped only at the very start, so "a b " comes back unchanged. The last row is
// U+10FFFF, the highest code point accepted; the refusal test below has its neighbour U+110000.
TEST(SupplicantConfigTest, KeyfileStringsUseTheKeyfileEscapes) {
  const QuotingCase cases[] = {
      {"plain", "tls user", "tls user"},
      {"leading space", " x", "\\sx"},
      {"inner and trailing spaces stay", "a b ", "a b "},
      {"backslash", "a\\b", "a\\\\b"},
      {"line break, tab, carriage return", "a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"quote, hash and semicolon pass", "\"#;", "\"#;"},
      {"two-byte UTF-8", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"four-byte UTF-8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"largest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
  };
  for (const QuotingCase& c : cases) EXPECT_EQ(KeyfileString("value", c.value), c.expected) << c.label;
}

// A value that must make a quoting function throw. It is a std::string so that it can hold a NUL
// byte.
struct RefusalCase {
  const char* label;
  std::string value;
};

TEST(SupplicantConfigTest, ValuesAFormatCannotCarryAreRefused) {
  // The s suffix matters: it builds the string from the literal's full length, so the NUL and what
  // follows stay in the value. A plain literal would end at the NUL, and the call would be given
  // just "a", which is accepted.
  const RefusalCase wpa[] = {{"NUL", "a\0b"s}, {"NUL alone", "\0"s}};
  for (const RefusalCase& c : wpa) {
    try {
      WpaSupplicantValue("key password", c.value);
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const ToolError& error) {
      EXPECT_EQ(error.Code(), kExitInput) << c.label;
      // The message has to say which value was refused, so that the user knows which setting or
      // file to change.
      EXPECT_NE(std::string(error.what()).find("key password"), std::string::npos) << error.what();
    }
  }
  // The rows reach the separate checks of the UTF-8 decoder. C3 at the end fails the length check;
  // C0 AF and E0 80 AF both decode to 0x2F and are overlong; ED A0 80 is U+D800, a surrogate; F4
  // 90 80 80 is U+110000, one above the limit; 80 and F8 are no valid lead bytes.
  const RefusalCase keyfile[] = {
      {"NUL", "a\0b"s},
      {"Latin-1 byte", "caf\xe9"},
      {"lone continuation byte", "\x80"},
      {"truncated sequence at the end", "ab\xc3"},
      {"overlong slash", "\xc0\xaf"},
      {"overlong three-byte", "\xe0\x80\xaf"},
      {"surrogate", "\xed\xa0\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80"},
      {"five-byte lead", "\xf8\x88\x80\x80\x80"},
  };
  for (const RefusalCase& c : keyfile) {
    EXPECT_THROW(KeyfileString("key password", c.value), ToolError) << c.label;
  }
}

// Invented paths are enough, because the writers only format them and open nothing. Each call
// returns a fresh copy, so a test may change its own.
SupplicantFiles ExampleFiles() {
  SupplicantFiles files;
  files.certificateId = "{5DCB1616-8ADE-4496-8D70-895D84034A17}";
  files.caPath = "/store/trusted/";
  files.certificatePath = "/store/client/{5DCB1616-8ADE-4496-8D70-895D84034A17}.client.pem";
  files.keyPath = "/store/client/{5DCB1616-8ADE-4496-8D70-895D84034A17}.key.pem";
  files.password = "secret";
  return files;
}

// Compares the whole text, so it pins the order of the lines, the tabs and the absence of an ssid
// line when none is given. A new line in the block has to be added here too.
TEST(SupplicantConfigTest, WpaSupplicantBlockHasTheStoredFiles) {
  SupplicantSettings settings;
  settings.identity = "host@example.test";
  settings.domainSuffixMatch = "radius.example.test";
  EXPECT_EQ(WpaSupplicantNetwork(settings, ExampleFiles()),
            "network={\n"
            "\tkey_mgmt=WPA-EAP\n"
            "\teap=TLS\n"
            "\tidentity=\"host@example.test\"\n"
            "\tca_path=\"/store/trusted/\"\n"
            "\tdomain_suffix_match=\"radius.example.test\"\n"
            "\tclient_cert=\"/store/client/{5DCB1616-8ADE-4496-8D70-895D84034A17}.client.pem\"\n"
            "\tprivate_key=\"/store/client/{5DCB1616-8ADE-4496-8D70-895D84034A17}.key.pem\"\n"
            "\tprivate_key_passwd=\"secret\"\n"
            "}\n");
}

// A wired port: no scanning, IEEE 802.1X without WPA keys or EAPOL keys.
TEST(SupplicantConfigTest, WiredFormsHaveNoWirelessParts) {
  SupplicantSettings settings;
  settings.identity = "host";
  settings.wired = true;
  std::string block = WpaSupplicantNetwork(settings, ExampleFiles());
  // Compares just the first 40 characters, the exact length of this literal: 10 for ap_scan=0, 10
  // for the opening line and 20 for key_mgmt, newlines included. The number must change with the
  // text.
  EXPECT_EQ(block.compare(0, 40, "ap_scan=0\nnetwork={\n\tkey_mgmt=IEEE8021X\n"), 0) << block;
  EXPECT_NE(block.find("\n\teapol_flags=0\n\teap=TLS\n"), std::string::npos) << block;
  // Neither WPA-EAP nor another upper-case WPA keyword may appear in a wired block.
  EXPECT_EQ(block.find("WPA"), std::string::npos) << block;

  settings.format = SupplicantFormat::kNetworkManager;
  // The function called decides the format; the format field set above is not read by either
  // writer. In the expected text the [ethernet] section has no keys and is followed at once by
  // [802-1x].
  std::string keyfile = NetworkManagerKeyfile(settings, ExampleFiles());
  for (const char* expected : {"[connection]\nid=802.1X {5DCB1616-8ADE-4496-8D70-895D84034A17}\n",
                               "\ntype=ethernet\n\n[ethernet]\n\n[802-1x]\neap=tls;\n"})
    EXPECT_NE(keyfile.find(expected), std::string::npos) << expected << "\nin\n" << keyfile;
  EXPECT_EQ(keyfile.find("wifi"), std::string::npos) << keyfile;
}

// Absent options must produce no line. The last step then sets an SSID, to show that its line does
// appear when there is a value.
TEST(SupplicantConfigTest, WpaSupplicantBlockLeavesOutWhatIsNotGiven) {
  SupplicantSettings settings;
  settings.identity = "host";
  SupplicantFiles files = ExampleFiles();
  files.password.clear();  // an unencrypted key
  std::string block = WpaSupplicantNetwork(settings, files);
  EXPECT_EQ(block.find("ssid="), std::string::npos) << block;
  EXPECT_EQ(block.find("domain_suffix_match="), std::string::npos) << block;
  EXPECT_EQ(block.find("private_key_passwd="), std::string::npos) << block;
  settings.ssid = "net";
  EXPECT_NE(WpaSupplicantNetwork(settings, files).find("\n\tssid=\"net\"\n"), std::string::npos);
}

TEST(SupplicantConfigTest, WpaSupplicantLinesStayWithinWhatTheParserReads) {
  SupplicantSettings settings;
  // "\tidentity=" is 10 bytes and the quotes 2: 1998 bytes in all fit.
  settings.identity = std::string(1986, 'a');
  EXPECT_NO_THROW(WpaSupplicantNetwork(settings, ExampleFiles()));
  // One more byte makes 10 + 1987 + 2 = 1999, the first length that is refused.
  settings.identity += 'a';
  try {
    WpaSupplicantNetwork(settings, ExampleFiles());
    ADD_FAILURE() << "a 1999-byte line was accepted";
  } catch (const ToolError& error) {
    EXPECT_EQ(error.Code(), kExitInput);
    EXPECT_NE(std::string(error.what()).find("identity"), std::string::npos) << error.what();
  }
}

TEST(SupplicantConfigTest, KeyfileHasTheSectionsAndStoredFiles) {
  SupplicantSettings settings;
  settings.format = SupplicantFormat::kNetworkManager;
  settings.identity = "host";
  settings.ssid = "Office";
  settings.domainSuffixMatch = "example.test";
  std::string keyfile = NetworkManagerKeyfile(settings, ExampleFiles());
  // Fragments are searched for rather than the whole text, because the UUID is a computed value
  // with its own test. The leading newline ties a fragment to the start of a line. The three
  // slashes after file: are the two of the prefix and the first of the absolute path.
  for (const char* expected :
       {"[connection]\nid=Office\nuuid=", "\ntype=wifi\n", "\n[wifi]\nmode=infrastructure\nssid=Office\n",
        "\n[wifi-security]\nkey-mgmt=wpa-eap\n", "\n[802-1x]\neap=tls;\nidentity=host\n", "\nca-path=/store/trusted/\n",
        "\ndomain-suffix-match=example.test\n",
        "\nclient-cert=file:///store/client/{5DCB1616-8ADE-4496-8D70-895D84034A17}.client.pem\n",
        "\nprivate-key=file:///store/client/{5DCB1616-8ADE-4496-8D70-895D84034A17}.key.pem\n",
        "\nprivate-key-password=secret\n"}) {
    EXPECT_NE(keyfile.find(expected), std::string::npos) << expected << "\nin\n" << keyfile;
  }
}

// In the semicolon row the file really holds a\\;b: one backslash comes from the SSID rule and the
// second from the keyfile escaping. In the byte rows 0xE9 is 233 and the semicolon is 59, which
// needs no escape there as it is written as a number.
TEST(SupplicantConfigTest, KeyfileSsidIsAStringOrItsBytes) {
  const QuotingCase cases[] = {
      {"plain", "Office", "ssid=Office\n"},
      {"semicolon escaped for NetworkManager", "a;b", "ssid=a\\\\;b\n"},
      {"backslash", "a\\b", "ssid=a\\\\b\n"},
      {"leading space", " x", "ssid=\\sx\n"},
      {"not ASCII: byte values", "\xe9;", "ssid=233;59;\n"},
      {"UTF-8 as byte values too", "\xc3\xa9", "ssid=195;169;\n"},
  };
  SupplicantSettings settings;
  settings.identity = "host";
  for (const QuotingCase& c : cases) {
    settings.ssid = c.value;
    std::string keyfile = NetworkManagerKeyfile(settings, ExampleFiles());
    // The newline in front makes the match start at the beginning of the line, and each expected
    // value ends with one, so extra characters on either side would fail.
    EXPECT_NE(keyfile.find("\n" + c.expected), std::string::npos) << c.label << "\n" << keyfile;
  }
  settings.ssid = "\xe9";
  EXPECT_NE(NetworkManagerKeyfile(settings, ExampleFiles()).find("\nid={5DCB1616-8ADE-4496-8D70-895D84034A17}\n"),
            std::string::npos)
      << "a connection whose SSID is no text is named after the certificate";
}

// Skips the six characters of the newline and "uuid=", then takes the rest of the line. The
// keyfile must have a uuid line, which NetworkManagerKeyfile writes for wired and wireless
// connections alike.
std::string UuidOf(const std::string& keyfile) {
  size_t start = keyfile.find("\nuuid=") + 6;
  return keyfile.substr(start, keyfile.find('\n', start) - start);
}

// In the grouping 8-4-4-4-12, index 14 is the first digit of the third group, the version, and
// index 19 the first of the fourth, whose top bits 10 allow only 8, 9, a or b. The same input must
// give the same UUID again, and another SSID a different one.
TEST(SupplicantConfigTest, KeyfileUuidIsStableAndNamesTheConnection) {
  SupplicantSettings settings;
  settings.identity = "host";
  settings.ssid = "Office";
  std::string uuid = UuidOf(NetworkManagerKeyfile(settings, ExampleFiles()));
  ASSERT_EQ(uuid.size(), 36u) << uuid;
  EXPECT_EQ(uuid[14], '5') << "version 5 layout: " << uuid;
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << "RFC 4122 variant: " << uuid;
  EXPECT_EQ(UuidOf(NetworkManagerKeyfile(settings, ExampleFiles())), uuid);
  settings.ssid = "Lab";
  EXPECT_NE(UuidOf(NetworkManagerKeyfile(settings, ExampleFiles())), uuid);
}

TEST(SupplicantConfigTest, KeyfileRefusesWhatItCannotCarry) {
  SupplicantSettings settings;
  settings.identity = "host";
  // The settings default to wireless, so a missing SSID is refused before any text is built.
  EXPECT_THROW(NetworkManagerKeyfile(settings, ExampleFiles()), ToolError) << "no SSID";
  settings.ssid = "Office";
  SupplicantFiles files = ExampleFiles();
  files.password = "caf\xe9";
  EXPECT_THROW(NetworkManagerKeyfile(settings, files), ToolError) << "a password that is not UTF-8";
  files = ExampleFiles();
  files.keyPath = "/st\xe9re/k.key.pem";
  EXPECT_THROW(NetworkManagerKeyfile(settings, files), ToolError) << "a key path that is not UTF-8";
  // The same path that the keyfile refuses goes through here, because the P form can write any
  // byte except NUL as an escape.
  EXPECT_NE(WpaSupplicantNetwork(settings, files).find("\tprivate_key=P\"/st\\xe9re/k.key.pem\"\n"), std::string::npos)
      << "wpa_supplicant carries the same path";
}

TEST(SupplicantConfigTest, FormatNames) {
  // Starts as the other format, so that the first check proves the function wrote its result and
  // did not just leave the initial value.
  SupplicantFormat format = SupplicantFormat::kNetworkManager;
  EXPECT_TRUE(ParseSupplicantFormat("wpa_supplicant", format));
  EXPECT_EQ(format, SupplicantFormat::kWpaSupplicant);
  EXPECT_TRUE(ParseSupplicantFormat("networkmanager", format));
  EXPECT_EQ(format, SupplicantFormat::kNetworkManager);
  // Matching is exact: other capitals, a hyphen for the underscore or a short form are all
  // refused.
  for (const char* wrong : {"", "NetworkManager", "wpa-supplicant", "nm"})
    EXPECT_FALSE(ParseSupplicantFormat(wrong, format)) << wrong;
}

TEST(SupplicantConfigTest, CommandLineTakesTheSettings) {
  // Mixes both spellings of an option, the value as the next argument and the value after an
  // equals sign.
  Options options = ParseCommandLine({"supplicant-config", "{5DCB1616-8ADE-4496-8D70-895D84034A17}", "--identity",
                                      "host", "--ssid=Office", "--domain-suffix-match", "example.test", "--format",
                                      "networkmanager"});
  EXPECT_EQ(options.command, Command::kSupplicantConfig);
  ASSERT_EQ(options.operands.size(), 1u);
  EXPECT_EQ(options.supplicant.identity, "host");
  EXPECT_EQ(options.supplicant.ssid, "Office");
  EXPECT_EQ(options.supplicant.domainSuffixMatch, "example.test");
  EXPECT_EQ(options.supplicant.format, SupplicantFormat::kNetworkManager);
  // Without --format the wpa_supplicant form is the default. The operand "ID" is no GUID, yet
  // parsing accepts it, so its form is not checked at this stage.
  EXPECT_EQ(ParseCommandLine({"supplicant-config", "ID", "--identity", "h"}).supplicant.format,
            SupplicantFormat::kWpaSupplicant);
  // 32 bytes is the longest SSID that IEEE 802.11 allows and must pass; the next test has 33
  // refused.
  EXPECT_EQ(ParseCommandLine({"supplicant-config", "ID", "--identity", "h", "--ssid", std::string(32, 's')})
                .supplicant.ssid.size(),
            32u);
}

// Covers a missing or empty identity, an empty or too long SSID, a NetworkManager connection
// without SSID, an unknown format, a missing operand and an option without its value. The last two
// rows give this command's options to other commands, which must refuse them. Each case has to end
// with the usage exit code.
TEST(SupplicantConfigTest, CommandLineRefusesIncompleteSettings) {
  const std::vector<std::string> cases[] = {
      {"supplicant-config", "ID"},
      {"supplicant-config", "ID", "--identity="},
      {"supplicant-config", "ID", "--identity", "h", "--ssid="},
      {"supplicant-config", "ID", "--identity", "h", "--ssid", std::string(33, 's')},
      {"supplicant-config", "ID", "--identity", "h", "--format", "networkmanager"},
      {"supplicant-config", "ID", "--identity", "h", "--format", "ini"},
      {"supplicant-config", "--identity", "h"},
      {"supplicant-config", "ID", "--identity"},
      {"list", "--identity", "h"},
      {"show", "ID", "--format", "wpa_supplicant"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    std::string line;
    // Joins the arguments again so that a failure shows which command line was at fault.
    for (const std::string& argument : arguments) line += argument + " ";
    try {
      ParseCommandLine(arguments);
      ADD_FAILURE() << line << "was accepted";
    } catch (const ToolError& error) {
      EXPECT_EQ(error.Code(), kExitUsage) << line;
    }
  }
}

}  // namespace
}  // namespace ka::credbox::cli
