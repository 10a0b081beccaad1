#include "store/hash_links.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ka::credbox {
namespace {

TEST(HashLinkNamesTest, FormAndPendingForm) {
  EXPECT_EQ(HashLinkName(0x0badf00d, 0), "0badf00d.0");
  EXPECT_EQ(HashLinkName(0xffffffff, 4294967295u), "ffffffff.4294967295");
  EXPECT_EQ(PendingLinkName("0badf00d.12"), ".0badf00d.12.pending");
  struct Case {
    const char* name;
    bool link;
    bool pending;
  };
  const Case cases[] = {
      {"0badf00d.0", true, false},      {"0badf00d.1234", true, false},  {"0BADF00D.0", false, false},
      {"0badf00d.", false, false},      {"0badf00d.0x", false, false},   {"badf00d.0", false, false},
      {"0badf00d-0", false, false},     {".0badf00d.0.pending", false, true}, {".0badf00d.pending", false, false},
      {"0badf00d.0.pending", false, false}, {".0badf00d.0.pendinG", false, false}, {"{ID}.ca.pem", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsHashLinkName(c.name), c.link) << c.name;
    EXPECT_EQ(IsPendingLinkName(c.name), c.pending) << c.name;
    EXPECT_EQ(IsLinkChangeName(c.name), c.link || c.pending) << c.name;
  }
}

// Steps on a directory held in memory, which fail as a case says and check
// after every step that each CA that had a link still has one.
class FakeSteps : public LinkSteps {
public:
  struct Faults {
    const char* what;
    int failAt = -1;         // the step that fails, counted from 0
    bool exchange = true;    // the file system exchanges names
    bool room = true;        // a new symbolic link can be made
    bool hardLinks = true;   // a hard link can be made
  };

  FakeSteps(std::map<std::string, std::string> links, std::set<std::string> mustStay, Faults faults)
      : links_(std::move(links)), mustStay_(std::move(mustStay)), faults_(faults) {}

  bool Place(const std::string& name, const std::string& target, const std::string& sameTarget) override {
    if (!Step()) return false;
    bool viaHardLink = !sameTarget.empty() && faults_.hardLinks;
    if (viaHardLink) {
      EXPECT_EQ(links_.at(sameTarget), target) << "a hard link of another target";
    }
    if (!viaHardLink && !faults_.room) return false;
    links_[name] = target;
    return Check("place " + name);
  }
  bool Move(const std::string& from, const std::string& to) override {
    if (!Step()) return false;
    links_[to] = links_.at(from);
    links_.erase(from);
    return Check("move " + from + " to " + to);
  }
  bool Exchange(const std::string& first, const std::string& second) override {
    if (!faults_.exchange || !Step()) return false;
    std::swap(links_.at(first), links_.at(second));
    return Check("exchange " + first + " and " + second);
  }
  bool Remove(const std::string& name) override {
    if (!Step()) return false;
    links_.erase(name);
    pendingRemoved_.insert(name);
    return Check("remove " + name);
  }

  const std::map<std::string, std::string>& Links() const { return links_; }
  int Steps() const { return steps_; }
  const std::set<std::string>& PendingRemoved() const { return pendingRemoved_; }

private:
  bool Step() { return steps_++ != faults_.failAt; }

  bool Check(const std::string& step) {
    std::set<std::string> linked;
    for (const auto& [name, target] : links_) linked.insert(target);
    for (const std::string& target : mustStay_)
      EXPECT_EQ(linked.count(target), 1u) << target << " lost its last link at " << step;
    return true;
  }

  std::map<std::string, std::string> links_;
  std::set<std::string> mustStay_;
  Faults faults_;
  int steps_ = 0;
  std::set<std::string> pendingRemoved_;
};

// The orders of change a store sees, each run clean, with each of its steps
// failing in turn, and on file systems that lack what the changes may use.
// Whatever fails, every CA that had a link keeps one; a run that reports
// success leaves exactly the wanted links.
TEST(HashLinkChangesTest, EveryCaKeepsALinkWhicheverStepFails) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> links;  // before
    WantedLinks wanted;
  };
  const Case cases[] = {
      {"an import in front shifts its hash up",
       {{"0000000a.0", "B"}, {"0000000a.1", "C"}, {"0000000a.2", "N"}},
       {{"0000000a.0", "N"}, {"0000000a.1", "B"}, {"0000000a.2", "C"}}},
      {"two links swapped", {{"0000000a.0", "B"}, {"0000000a.1", "A"}}, {{"0000000a.0", "A"}, {"0000000a.1", "B"}}},
      {"a removal shifts its hash down",
       {{"0000000a.0", "A"}, {"0000000a.1", "B"}, {"0000000a.2", "C"}},
       {{"0000000a.0", "B"}, {"0000000a.1", "C"}}},
      {"an unlinked CA in front of a linked one", {{"0000000a.0", "B"}}, {{"0000000a.0", "A"}, {"0000000a.1", "B"}}},
      {"two hashes, a foreign link and a wrong one",
       {{"0000000a.0", "B"}, {"0000000a.1", "A"}, {"0000000b.0", "/elsewhere"}, {"0000000b.3", "X"}},
       {{"0000000a.0", "A"}, {"0000000a.1", "B"}, {"0000000b.0", "X"}, {"0000000b.1", "Y"}}},
  };
  for (const Case& c : cases) {
    std::set<std::string> mustStay;
    for (const auto& [name, target] : c.links)
      for (const auto& [wantedName, wantedTarget] : c.wanted)
        if (target == wantedTarget) mustStay.insert(target);
    bool needsNewLink = false;
    for (const auto& [name, target] : c.wanted) needsNewLink |= mustStay.count(target) == 0;

    std::vector<FakeSteps::Faults> plans = {{"clean"}, {"no exchange", -1, false}, {"no room", -1, true, false},
                                            {"no exchange, no room", -1, false, false},
                                            {"only exchanges", -1, true, false, false},
                                            {"nothing can be made", -1, false, false, false}};
    TrustedLinkState cleanState{c.links, {".0000000a.0.pending"}, {}};
    FakeSteps clean(c.links, mustStay, plans[0]);
    ASSERT_TRUE(ChangeHashLinks(clean, c.wanted, cleanState)) << c.what;
    for (int step = 0; step < clean.Steps(); ++step) plans.push_back({"one step fails", step});

    for (const FakeSteps::Faults& faults : plans) {
      SCOPED_TRACE(std::string(c.what) + ", " + faults.what + " " + std::to_string(faults.failAt));
      TrustedLinkState state{c.links, {".0000000a.0.pending"}, {}};
      FakeSteps steps(c.links, mustStay, faults);
      bool complete = ChangeHashLinks(steps, c.wanted, state);
      EXPECT_EQ(state.links, steps.Links()) << "the state is the directory's";
      // A target that no link names yet needs a new symbolic link; a cycle
      // needs an exchange or an extra name.
      if (faults.failAt < 0 && (faults.room || !needsNewLink) && (faults.exchange || faults.hardLinks || faults.room)) {
        EXPECT_TRUE(complete);
      }
      if (complete) {
        EXPECT_EQ(steps.Links(), c.wanted);
      }
      EXPECT_EQ(state.pending.empty(), steps.PendingRemoved().count(".0000000a.0.pending") == 1);
    }
  }
}

}  // namespace
}  // namespace ka::credbox
