// The helper factory: the model's class by its type text, the base helper otherwise.
#include <gtest/gtest.h>

#include "support/links/ScriptedConnection.h"
#include "protocol/connectionFactory.h"
#include "support/LogCapture.h"

namespace tavrix::test {
namespace {

// A single scripted reply is enough, because creating a helper takes its serial from one exchange.
// The serial "42" becomes the answer "#1,N42;".
std::shared_ptr<FakeConnection> meterWithSerial(const std::string& serial) {
    return std::make_shared<FakeConnection>(std::vector<std::string>{"#1,N" + serial + ";"});
}

TEST(HelperFactoryTest, EachModelGetsItsClass) {
    connectionFactory factory;
    auto logSwitch = std::make_shared<LogEnabler>();
    // The serial is derived from the type, so a helper that kept the serial of another link would
    // show up at once.
    for (const std::string type : {"614", "633", "677", "679", "621", "673", "671", "612", "683", "684"}) {
        SCOPED_TRACE(type);
        LogCapture log;
        auto link = meterWithSerial("S" + type);
        auto helper = factory.createConnection(type, link, logSwitch);
        // The factory returns its helpers through a common base, so the class is told apart by
        // name: "677" has to give "KX677ConnectionHelper".
        EXPECT_EQ(helper->className(), "KX" + type + "ConnectionHelper");
        EXPECT_EQ(helper->logCondition(), logSwitch);
        EXPECT_EQ(helper->serial(), "S" + type);
        EXPECT_EQ(helper->connectionInterface(), link);
        EXPECT_TRUE(log.contains("INFO", "helper_class: KX" + type + "ConnectionHelper"));
    }
}

TEST(HelperFactoryTest, UnknownTypesGetTheBaseHelper) {
    connectionFactory factory;
    auto logSwitch = std::make_shared<LogEnabler>();
    // The type text is matched exactly. A space on either side or a leading zero is enough to miss
    // "677", and the empty text is treated as one more unknown type rather than as an error.
    for (const std::string type : {"637", "", " 677", "677 ", "0677"}) {
        SCOPED_TRACE("'" + type + "'");
        LogCapture log;
        auto helper = factory.createConnection(type, meterWithSerial("1"), logSwitch);
        EXPECT_EQ(helper->className(), "connectionHelper");
        // A base helper keeps the base class's own switch, not the one passed.
        EXPECT_EQ(helper->logCondition(), connectionHelper::defaultLogEnabler());
        EXPECT_TRUE(log.contains("WARNING", "Unsupported device type: " + type + ", using base helper"));
    }
}

TEST(HelperFactoryTest, DefaultSwitches) {
    connectionFactory factory;
    auto a = factory.createConnection("677", meterWithSerial("1"));
    auto b = factory.createConnection("683", meterWithSerial("2"));
    // Without a switch argument a model helper takes the factory's default, and two helpers share
    // that same object. The last check keeps it apart from the base class's default, so switching
    // one does not switch the other.
    EXPECT_EQ(a->logCondition(), connectionFactory::defaultLogEnabler());
    EXPECT_EQ(b->logCondition(), connectionFactory::defaultLogEnabler());
    EXPECT_NE(connectionFactory::defaultLogEnabler(), connectionHelper::defaultLogEnabler());
}

TEST(HelperFactoryTest, DefaultConnectionIsAlwaysTheBaseHelper) {
    connectionFactory factory;
    LogCapture log;
    auto link = meterWithSerial("42");
    auto helper = factory.getDefaultConnection(link);
    EXPECT_EQ(helper->className(), "connectionHelper");
    EXPECT_EQ(helper->serial(), "42");
    // The one command written is the exchange that fetched the serial.
    EXPECT_EQ(link->written_commands.size(), 1u);
    // This path logs neither the chosen class nor a fallback warning, unlike createConnection,
    // since nothing was looked up by type.
    EXPECT_FALSE(log.contains("INFO", "helper_class"));
    EXPECT_FALSE(log.contains("WARNING", "Unsupported device type"));
}

}  // namespace
}  // namespace tavrix::test
