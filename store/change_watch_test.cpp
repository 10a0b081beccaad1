#include "store/change_watch.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace ka::credbox {
namespace {

// One change in the second directory after a watch has started.
struct WatchCase {
  const char* label;
  void (*change)(const std::string& directory);
  bool quiet;
};

void WriteNamed(const std::string& directory, const char* name) { test::WriteFile(directory + name, "x"); }

const WatchCase kCases[] = {
    {"nothing", [](const std::string&) {}, true},
    {"hash link created",
     [](const std::string& d) { ASSERT_EQ(symlink("/nowhere", (d + "0badcafe.0").c_str()), 0); }, true},
    {"pending link renamed over a hash link",
     [](const std::string& d) {
       ASSERT_EQ(symlink("/a", (d + ".0badcafe.1.pending").c_str()), 0);
       ASSERT_EQ(rename((d + ".0badcafe.1.pending").c_str(), (d + "0badcafe.1").c_str()), 0);
     },
     true},
    {"hidden partial file written", [](const std::string& d) { WriteNamed(d, ".{X}.ca.pem.partial"); }, true},
    {"trusted certificate written", [](const std::string& d) { WriteNamed(d, "{X}.ca.pem"); }, false},
    {"client certificate written", [](const std::string& d) { WriteNamed(d, "{X}.client.pem"); }, false},
    {"key written", [](const std::string& d) { WriteNamed(d, "{X}.key.pem"); }, false},
    {"password written", [](const std::string& d) { WriteNamed(d, "{X}.password"); }, false},
    {"partial file published",
     [](const std::string& d) {
       WriteNamed(d, ".{X}.ca.pem.partial");
       ASSERT_EQ(rename((d + ".{X}.ca.pem.partial").c_str(), (d + "{X}.ca.pem").c_str()), 0);
     },
     false},
    {"certificate renamed to a link's name",
     [](const std::string& d) {
       WriteNamed(d, "{Y}.ca.pem");
       ASSERT_EQ(rename((d + "{Y}.ca.pem").c_str(), (d + "0badcafe.2").c_str()), 0);
     },
     false},
};

TEST(ChangeWatchTest, OnlyChangesToFilesAPopulationReadsBreakTheQuiet) {
  for (const WatchCase& c : kCases) {
    test::TempDir root;
    std::string first = root.Path() + "/trusted/";
    std::string second = root.Path() + "/client/";
    ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
    ChangeWatch watch;
    tav::NarrowString a(first.c_str());
    tav::NarrowString b(second.c_str());
    EXPECT_FALSE(watch.Quiet(a, b)) << "a new watch has seen nothing yet";
    EXPECT_TRUE(watch.Quiet(a, b)) << c.label;
    c.change(second);
    EXPECT_EQ(watch.Quiet(a, b), c.quiet) << c.label;
  }
}

TEST(ChangeWatchTest, AnExpectedFileKeepsTheQuietForOneCall) {
  test::TempDir root;
  std::string first = root.Path() + "/trusted/";
  std::string second = root.Path() + "/client/";
  ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
  ChangeWatch watch;
  tav::NarrowString a(first.c_str());
  tav::NarrowString b(second.c_str());
  watch.Quiet(a, b);
  watch.Expect(tav::NarrowString((first + "{X}.ca.pem").c_str()));
  WriteNamed(first, "{X}.ca.pem");
  EXPECT_TRUE(watch.Quiet(a, b));
  EXPECT_TRUE(watch.WasExpected(tav::NarrowString((first + "{X}.ca.pem").c_str())));
  WriteNamed(first, "{X}.ca.pem");
  EXPECT_FALSE(watch.Quiet(a, b)) << "the expectation holds for one call only";
}

}  // namespace
}  // namespace ka::credbox
