/*
 * Checks that a notifier list forwards messages and show calls to its members in order, and that a
 * member which throws ends up in the log instead of stopping the rest. The recording members all
 * append to one journal vector owned by the test, so the order of its entries is the order of the
 * calls, even across nested lists. What the list itself logs is read back through the fixture's
 * capture.
 */
#include <gtest/gtest.h>

#include "foundation/LoggerClass.h"
#include "foundation/NotifierList.h"
#include "support/LogCapture.h"
#include "support/TestFolder.h"

using tavrix::NotifierInterface;
using tavrix::NotifierList;

namespace {

// Borrows the journal, which must outlive it. With failing set, addMessage throws before it
// writes, so a broken recorder leaves no message entry.
struct Recorder : NotifierInterface {
    std::string name;
    std::vector<std::string>* journal;
    bool failing = false;
    Recorder(std::string n, std::vector<std::string>* j, bool f = false) : name(std::move(n)), journal(j), failing(f) {}
    void addMessage(const std::string& m) override {
        if (failing) throw std::runtime_error(name + " is broken");
        journal->push_back(name + ":" + m);
    }
    void showNotifier() override { journal->push_back(name + ":show"); }
};

// Leaves showNotifier to the base class, so it relies on the interface giving that method a
// default body.
struct Silent : NotifierInterface {
    void addMessage(const std::string&) override {}
};

using LogFixture = tavrix::test::TestLog;

}  // namespace

TEST(NotifierList, PassesEveryCallOnInOrder) {
    LogFixture f;
    std::vector<std::string> journal;
    Recorder a("A", &journal), b("B", &journal), c("C", &journal), d("D", &journal);
    // A list is itself a notifier, so B and C must land between A and D when the outer list calls
    // its second member.
    NotifierList inner({&b, &c}, f.log);
    NotifierList outer({&a, &inner, &d, &a}, f.log);
    outer.addMessage("Starting");
    outer.showNotifier();
    EXPECT_EQ(journal, (std::vector<std::string>{"A:Starting", "B:Starting", "C:Starting", "D:Starting", "A:Starting",
                                                 "A:show", "B:show", "C:show", "D:show", "A:show"}));
    // The nested list counts as one entry and the repeated recorder is kept, hence 4.
    EXPECT_EQ(outer.notifiers.size(), 4u);
    EXPECT_EQ(outer.notifiers[1], &inner);
}

TEST(NotifierList, EmptyListsAndDefaultShow) {
    LogFixture f;
    NotifierList empty({}, f.log);
    EXPECT_NO_THROW(empty.addMessage("x"));
    EXPECT_NO_THROW(empty.showNotifier());
    Silent s;
    NotifierList quiet({&s, &s}, f.log);
    EXPECT_NO_THROW(quiet.showNotifier());
    EXPECT_TRUE(f.capture.lines().empty());
}

TEST(NotifierList, AFailingMemberIsLoggedAndTheOthersStillGetTheLine) {
    LogFixture f;
    std::vector<std::string> journal;
    Recorder a("A", &journal), broken("B", &journal, true), c("C", &journal);
    NotifierList list({&a, &broken, &c}, f.log);
    EXPECT_NO_THROW(list.addMessage("Tavrix is ready!"));
    EXPECT_EQ(journal, (std::vector<std::string>{"A:Tavrix is ready!", "C:Tavrix is ready!"}));
    EXPECT_EQ(f.capture.messages("ERROR"), std::vector<std::string>{"Status line sink failed: B is broken"});
}

TEST(NotifierList, TheLoggerAsAMemberWritesInfoLines) {
    LogFixture f;
    NotifierList list({&f.log}, f.log);
    list.addMessage("Version 1.0");
    auto entries = f.capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "INFO");
    EXPECT_EQ(entries[0].message, "Version 1.0");
}
