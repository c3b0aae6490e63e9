// The console printer and the status-window sink, alone and in the main entry's notifier list.
#include <gtest/gtest.h>

#include <sstream>

#include "foundation/NotifierList.h"
#include "shell/PrintNotifier.h"
#include "shell/StatusWidget.h"
#include "shell/WindowToolkit.h"
#include "ShellFakes.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakeWindowToolkit;

// Keeps what was flushed apart from what is still buffered.
class FlushRecorder : public std::stringbuf {
public:
    // Text of the whole buffer as it stood at the last sync. It falls behind str() as soon as
    // something is written without a flush.
    std::string flushed;

protected:
    // Flushing the ostream ends up here. str() copies the buffer without emptying it, so flushed
    // is cumulative: after a second line it holds both. Returning 0 reports success, while -1
    // would set badbit on the stream.
    int sync() override {
        flushed = str();
        return 0;
    }
};

// A stream whose every write fails, as standard output closed under the service.
class BrokenBuf : public std::streambuf {
protected:
    // End-of-file from here means the character was not taken, and xsputn below reports 0
    // characters written. With both overridden, single characters and whole strings fail alike,
    // and the ostream turns that into badbit.
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(PrintNotifier, EachLineIsWrittenWholeAndFlushedAtOnce) {
    FlushRecorder buf;
    std::ostream out(&buf);
    PrintNotifier printer(out);
    printer.addMessage("Tavrix is starting...");
    EXPECT_EQ(buf.flushed, "Tavrix is starting...\n");
    printer.addMessage("two\nlines");
    printer.addMessage("");
    // A newline inside a message passes through unchanged, and the empty message still produces a
    // line of its own, hence the two newlines at the end.
    EXPECT_EQ(buf.flushed, "Tavrix is starting...\ntwo\nlines\n\n");
    printer.showNotifier();  // nothing to show, nothing written
    EXPECT_EQ(buf.str(), buf.flushed);
}

TEST(PrintNotifier, AFailedWriteIsReportedAndTheNextLineTriesAgain) {
    BrokenBuf broken;
    std::ostream out(&broken);
    PrintNotifier printer(out);
    EXPECT_THROW(printer.addMessage("lost"), std::runtime_error);
    // A stream with badbit set refuses later output before it reaches the buffer, so the printer
    // has to clear the state as well as throw.
    EXPECT_TRUE(out.good()) << "a later line must get its own try";
}

// The callback holds the log by shared pointer, so an error reported late from a window's thread
// still finds a live log.
StatusWidget widgetOn(const std::string& system, std::shared_ptr<WindowToolkit> toolkit,
                      std::shared_ptr<test::CallLog> errors) {
    return StatusWidget(system, std::move(toolkit), [errors](const std::string& e) { errors->add(e); });
}

// The text joins messages with newlines, so "b\nb2" can no longer be told from two messages there;
// messages() keeps the boundaries. The placeholder sentence appears only while there are no
// messages.
TEST(StatusWidget, StatusTextWithAndWithoutLines) {
    auto errors = std::make_shared<test::CallLog>();
    StatusWidget widget = widgetOn("linux", std::make_shared<FakeWindowToolkit>(), errors);
    EXPECT_EQ(widget.get_status_text(), "Tavrix is running\nNo status messages available.");
    widget.addMessage("a");
    widget.addMessage("b\nb2");
    widget.addMessage("c");
    EXPECT_EQ(widget.get_status_text(), "a\nb\nb2\nc");
    EXPECT_EQ(widget.messages(), (std::vector<std::string>{"a", "b\nb2", "c"}));
}

TEST(StatusWidget, AStatusRequestBuildsTheWindowOnAThreadOfItsOwn) {
    struct Case {
        std::vector<std::string> lines;
        std::string shown;
    };
    // The second case has no messages: the window then gets an empty text, not the placeholder
    // that get_status_text() would give.
    for (const Case& c : {Case{{"a", "b", "c"}, "a\nb\nc"}, Case{{}, ""}}) {
        auto toolkit = std::make_shared<FakeWindowToolkit>();
        auto errors = std::make_shared<test::CallLog>();
        StatusWidget widget = widgetOn("windows", toolkit, errors);
        for (const auto& line : c.lines) widget.addMessage(line);
        EXPECT_EQ(widget.root(), nullptr);
        widget.showNotifier();
        // The loop is the last call the window's thread records, so waiting for it means the full
        // call list can be compared without racing that thread.
        ASSERT_TRUE(eventually([&] { return toolkit->s->log.has("root1 loop"); }));
        EXPECT_EQ(toolkit->s->log.calls(),
                  (std::vector<std::string>{"root1 created", "root1 hide", "root1 window", "root1 title Tavrix status",
                                            "root1 size 400x300", "root1 scrolledText wrapWords",
                                            "root1 insert " + c.shown, "root1 readOnly", "root1 fill 10 10",
                                            "root1 loop"}));
        EXPECT_NE(widget.root(), nullptr);
        EXPECT_TRUE(errors->calls().empty());
    }
}

TEST(StatusWidget, TwoWindowsLiveTogetherAndShowTheLinesOfTheirMoment) {
    auto toolkit = std::make_shared<FakeWindowToolkit>();
    // Keeps both window loops from returning until loopGate opens, so that the two windows are
    // certain to overlap.
    toolkit->s->blockLoops = true;
    auto errors = std::make_shared<test::CallLog>();
    StatusWidget widget = widgetOn("linux", toolkit, errors);
    widget.addMessage("a");
    widget.run();
    // Once the first loop runs, its text has been inserted. Adding "late" any earlier could let
    // that line slip into the first window.
    ASSERT_TRUE(eventually([&] { return toolkit->s->loopsRunning == 1; }));
    auto first = widget.root();
    widget.addMessage("late");
    widget.showNotifier();
    // The first window's thread is still in its loop while the second one opens.
    ASSERT_TRUE(eventually([&] { return toolkit->s->loopsRunning == 2; }));
    EXPECT_TRUE(toolkit->s->log.has("root1 insert a"));
    EXPECT_TRUE(toolkit->s->log.has("root2 insert a\nlate"));
    EXPECT_NE(widget.root(), first) << "root is the most recent thread's";
    // One opening releases both loops. Waiting for the count to reach zero keeps the widget and
    // its toolkit in place until the windows are done with them.
    toolkit->s->loopGate.open();
    EXPECT_TRUE(eventually([&] { return toolkit->s->loopsRunning == 0; }));
}

// Both ways of asking for a window, showNotifier() and run(), must leave the toolkit untouched
// here, while messages are still kept and readable.
TEST(StatusWidget, OnMacOSNoWindowIsOpened) {
    auto toolkit = std::make_shared<FakeWindowToolkit>();
    auto errors = std::make_shared<test::CallLog>();
    StatusWidget widget = widgetOn("darwin", toolkit, errors);
    widget.addMessage("a");
    widget.showNotifier();
    widget.run();
    std::this_thread::sleep_for(200ms);  // a thread, if one had been started, would have run by now
    EXPECT_TRUE(toolkit->s->log.calls().empty());
    EXPECT_EQ(widget.get_status_text(), "a");
}

TEST(StatusWidget, WithoutAWindowToolkitTheRequestEndsOnStandardError) {
    auto errors = std::make_shared<test::CallLog>();
    // This build's own toolkit: Linux has none.
    StatusWidget widget = widgetOn("linux", nativeWindowToolkit(), errors);
    widget.addMessage("a");
    widget.showNotifier();
    // The error may arrive after showNotifier() has returned, so the log is polled instead of read
    // at once.
    ASSERT_TRUE(eventually([&] { return !errors->calls().empty(); }));
    EXPECT_EQ(errors->calls(), std::vector<std::string>{"No status window on this platform"});
    EXPECT_EQ(widget.messages(), std::vector<std::string>{"a"});
}

TEST(StatusSinks, TheMainEntrysListKeepsPrintsAndLogsEveryLine) {
    test::TestLog log;
    auto errors = std::make_shared<test::CallLog>();
    StatusWidget widget = widgetOn("linux", std::make_shared<FakeWindowToolkit>(), errors);
    BrokenBuf broken;
    std::ostream out(&broken);
    PrintNotifier printer(out);
    // Order matters for the test: the failing printer sits between the widget and the logger, so a
    // list that stopped at the first exception would leave the logger without the line. The same
    // log also serves the list for reporting the printer's failure.
    NotifierList notifiers({&widget, &printer, &log.log}, log.log);
    notifiers.addMessage("Tavrix is ready!");
    // The printer fails; the widget before it and the logger after it still get the line.
    EXPECT_EQ(widget.messages(), std::vector<std::string>{"Tavrix is ready!"});
    EXPECT_TRUE(log.capture.contains("INFO", "Tavrix is ready!"));
    EXPECT_TRUE(log.capture.contains("ERROR", "Could not write the status line to standard output"));
}

}  // namespace
}  // namespace tavrix
