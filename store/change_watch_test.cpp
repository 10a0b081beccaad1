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

// The two directories of a store, watched.
class WatchedDirectories {
public:
  WatchedDirectories() : first_(root_.Path() + "/trusted/"), second_(root_.Path() + "/client/") {
    EXPECT_EQ(mkdir(first_.c_str(), 0700), 0);
    EXPECT_EQ(mkdir(second_.c_str(), 0700), 0);
  }
  const std::string& First() const { return first_; }
  const std::string& Second() const { return second_; }
  bool Quiet() { return watch_.Quiet(tav::NarrowString(first_.c_str()), tav::NarrowString(second_.c_str())); }
  ChangeWatch& Watch() { return watch_; }

private:
  test::TempDir root_;
  std::string first_;
  std::string second_;
  ChangeWatch watch_;
};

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
    WatchedDirectories store;
    EXPECT_FALSE(store.Quiet()) << "a new watch has seen nothing yet";
    EXPECT_TRUE(store.Quiet()) << c.label;
    c.change(store.Second());
    EXPECT_EQ(store.Quiet(), c.quiet) << c.label;
  }
}

TEST(ChangeWatchTest, AnExpectedFileKeepsTheQuietForOneCall) {
  WatchedDirectories store;
  store.Quiet();
  tav::NarrowString written((store.First() + "{X}.ca.pem").c_str());
  store.Watch().Expect(written);
  WriteNamed(store.First(), "{X}.ca.pem");
  EXPECT_TRUE(store.Quiet());
  EXPECT_TRUE(store.Watch().WasExpected(written));
  WriteNamed(store.First(), "{X}.ca.pem");
  EXPECT_FALSE(store.Quiet()) << "the expectation holds for one call only";
}

}  // namespace
}  // namespace ka::credbox
