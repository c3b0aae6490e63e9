// The store's list of copies ("getFileListFromTavrix") over a real database: every meter with
// a row the page must show is listed, whatever state its rows are in.
#include <gtest/gtest.h>

#include "UserInterface/requests/Request.h"
#include "requestActions/GetDbFiles.h"
#include "support/AfdFixture.h"

namespace tavrix::test {
// Named: this file is compiled in one unit with the other tests of the folder.
namespace storeList {

class StoreList : public AfdFixture, public ::testing::Test {
protected:
    void SetUp() override { engine = makeStore(); }

    // Per listed meter: "serial: path status, path status".
    std::vector<std::string> listed() {
        GetDbFiles action(engine);
        Request request(Json{{"Request", "getFileListFromTavrix"}}, std::string("127.0.0.1"));
        action.execute(request, {});
        std::vector<std::string> out;
        for (const Json& meter : request.get_response()["Response"]) {
            std::string line = meter["serial"].get<std::string>() + ":";
            for (const Json& file : meter["files"])
                line += " " + file["path"].get<std::string>() + " " + file["status"].get<std::string>();
            out.push_back(line);
        }
        return out;
    }

    std::shared_ptr<TestStore> engine;
};

TEST_F(StoreList, AMeterIsListedWhateverStateItsOnlyRowIsIn) {
    struct Case {
        const char* status;
        bool listed;
    };
    // "failed" is also what a copy the store refused (too large, an unsafe name) is recorded as.
    const Case cases[] = {{"downloaded", true}, {"deleted", true},      {"downloading", true}, {"current", true},
                          {"failed", true},     {"disconnected", true}, {"skipped", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        sqlite3Cli(dbPath, "DELETE FROM file");
        insert({.path = "/ONE.KXL", .serial = "111", .status = c.status}, false);
        const std::vector<std::string> expected =
            c.listed ? std::vector<std::string>{std::string("111: /ONE.KXL ") + c.status} : std::vector<std::string>{};
        EXPECT_EQ(listed(), expected);
    }
}

TEST_F(StoreList, ARefusedRowIsListedBesideTheCopiesOfItsMeter) {
    insert({.path = "/A.KXL", .serial = "222", .size = 10});
    insert({.path = "/BIG.KXL", .serial = "222", .afdPath = "x", .size = 5000, .status = "failed",
            .downloaded = std::nullopt},
           false);
    insert({.path = "/R.KXL", .serial = "111", .afdPath = "y", .status = "failed", .downloaded = std::nullopt}, false);
    EXPECT_EQ(listed(), (std::vector<std::string>{"111: /R.KXL failed", "222: /A.KXL downloaded /BIG.KXL failed"}));
}

}  // namespace storeList
}  // namespace tavrix::test
