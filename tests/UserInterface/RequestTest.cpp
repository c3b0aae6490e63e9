/*
 * Follows a Request through its life: construction from a command, collecting of response parts,
 * warnings and errors, completion into the text sent to the client, and the masked text for the
 * log. Completion is the step that joins the collected texts, sets the status and adds the echo,
 * so most tests fill a Request first and complete it afterwards. The last tests cover file
 * answers, where one thread appends chunks and another reads them by index through a bounded
 * queue, until the writer reports the end or a failure or the reader gives up.
 */
#include "UserInterface/requests/Request.h"
#include "UserInterface/requests/ResponseTextLength.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include <atomic>

#include <thread>

#include "foundation/Config.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;

// Returns a copy of the answer after completion, since the echo, the joined messages and the final
// status are put in only by process_response.
Json completed(Request& request) {
    request.process_response();
    return request.get_response();
}

void setEcho(bool on) {
    config().edit([&](Json& tree) { tree["app"]["echo"] = on; });
}

// The echo setting outlives the fixture object, so it is put back after each test as well; a test
// that ends with the echo off would otherwise change the answers of later ones.
class RequestTest : public ::testing::Test {
protected:
    void SetUp() override { setEcho(true); }
    void TearDown() override { setEcho(true); }
};

TEST_F(RequestTest, ParamsThatAreNotAnObjectAreOneErrorAndLeaveOnlyTheEcho) {
    // An explicit null counts as a wrong type too, unlike a command that has no "Params" at all,
    // which is accepted.
    for (Json params : {Json::array({1}), Json("text"), Json(nullptr), Json(5)}) {
        SCOPED_TRACE(params.dump());
        Json sent = {{"Request", "getStatus"}, {"Params", params}};
        Request request(sent, "127.0.0.1");
        EXPECT_EQ(request.errors, std::vector<std::string>{"The \"Params\" must be an object"});
        EXPECT_FALSE(request.command.contains("Params"));
        EXPECT_EQ(sent["Params"], params) << "the caller's object stays as it was";
        Json response = completed(request);
        EXPECT_EQ(response["Status"], "error");
        // The bad value is removed from the command that actions read, yet the echo still shows
        // what the client really sent.
        EXPECT_EQ(response["Echo"], sent);
    }
}

// One stored command serves many requests. If construction removed the bad "Params" from the
// stored entry, the second round would find nothing wrong and answer "ok".
TEST_F(RequestTest, EveryRequestBuiltFromOneStoredEntryReportsTheBadParamsAgain) {
    const Json stored = {{"Request", "getResults"}, {"Params", "oops"}};
    for (int round = 0; round < 2; ++round) {
        Request request(stored, std::nullopt, true, true);
        EXPECT_EQ(completed(request)["StatusMessage"], "The \"Params\" must be an object");
    }
}

TEST_F(RequestTest, ConstructionFailsWithoutRequestOrForNonObjects) {
    for (Json command : {Json{{"Params", Json::object()}}, Json::array({1}), Json("getVersion")}) {
        SCOPED_TRACE(command.dump());
        // The braces are needed: as a statement, Request(command) would declare a new variable
        // named command instead of building a Request from the existing one.
        EXPECT_THROW(Request{command}, std::invalid_argument);
    }
}

TEST_F(RequestTest, StartsAsRequestAndErrorStatus) {
    Request request(Json{{"Request", "getStatus"}});
    EXPECT_TRUE(request.errors.empty());
    // The status is "error" from the start, so an answer that is never completed cannot pass for a
    // success. Completion turns it into "ok" when no errors were collected.
    EXPECT_EQ(toJsonText(request.get_response()), R"({"Request": "getStatus", "Status": "error"})");
}

TEST_F(RequestTest, CompletionOrdersKeysAndJoinsTexts) {
    Json sent = {{"Request", "x"}, {"token", "t"}, {"Params", {{"a", 1}}}};
    Request request(sent);
    request.add_to_Response(Json{{"Response", {{"v", 1}}}});
    request.warnings = {"w1", "w2"};
    request.errors = {"e1", "e2"};
    // The order of the keys is part of the expectation: the action's response first, then
    // warnings, StatusMessage and Echo. Several texts are joined with a comma and a blank.
    EXPECT_EQ(request.get_response_to_send(),
              R"({"Request": "x", "Status": "error", "Response": {"v": 1}, "warnings": "w1, w2", )"
              R"("StatusMessage": "e1, e2", "Echo": {"Request": "x", "token": "t", "Params": {"a": 1}}})");
}

TEST_F(RequestTest, CompletionWithoutErrorsIsOkAndCanRunAgain) {
    Request request(Json{{"Request", "x"}});
    std::string first = request.get_response_to_send();
    EXPECT_EQ(first, R"({"Request": "x", "Status": "ok", "Echo": {"Request": "x"}})");
    EXPECT_EQ(request.get_response_to_send(), first);

    // Completion works the status out anew each time, so an error added later turns "ok" into
    // "error". Its message lands behind the echo, because keys already in the answer keep their
    // place.
    request.errors.push_back("late");
    EXPECT_EQ(request.get_response_to_send(),
              R"({"Request": "x", "Status": "error", "Echo": {"Request": "x"}, "StatusMessage": "late"})");
}

TEST_F(RequestTest, EchoFollowsTheSettingAndCanBeSwitchedOffPerRequest) {
    setEcho(false);
    Request off(Json{{"Request", "x"}});
    EXPECT_FALSE(completed(off).contains("Echo"));

    setEcho(true);
    Request dropped(Json{{"Request", "x"}});
    // Switches the echo off for this one request although the setting is on.
    dropped.disableEcho();
    EXPECT_FALSE(completed(dropped).contains("Echo"));
}

TEST_F(RequestTest, MergingRules) {
    struct Case {
        const char* name;
        Json first;
        Json second;
        Json expectedResponse;
    };
    // Only two objects are merged, at each depth: {"a": {"x": 1}} followed by {"a": {"y": 2}}
    // gives an "a" with both keys. In the rows with an array or a text, the later value replaces
    // the earlier one.
    const Case cases[] = {
        {"objects merge", {{"Response", {{"version", 1}}}}, {{"Response", {{"status", 2}}}},
         {{"version", 1}, {"status", 2}}},
        {"arrays replace", {{"Response", Json::array({1})}}, {{"Response", Json::array({2})}}, Json::array({2})},
        {"object replaces text", {{"Response", "a"}}, {{"Response", {{"b", 1}}}}, {{"b", 1}}},
        {"deep merge keeps siblings", {{"Response", {{"a", {{"x", 1}}}}}}, {{"Response", {{"a", {{"y", 2}}}}}},
         {{"a", {{"x", 1}, {"y", 2}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request(Json{{"Request", "x"}});
        request.add_to_Response(c.first);
        request.add_to_Response(c.second);
        EXPECT_EQ(request.get_response()["Response"], c.expectedResponse);
        EXPECT_TRUE(request.errors.empty());
    }
}

TEST_F(RequestTest, KeyPathNestsAnyValueAndKeepsSiblings) {
    Request request(Json{{"Request", "x"}});
    request.add_to_Response(Json{{"Response", {{"version", 1}}}});
    // With a key path the value may be of any kind, here a plain text. It is put at
    // Response.status and leaves "version" beside it alone.
    request.add_to_Response("updating", {"Response", "status"});
    EXPECT_EQ(request.get_response()["Response"], (Json{{"version", 1}, {"status", "updating"}}));

    Request listed(Json{{"Request", "x"}});
    listed.add_to_Response(Json{{"Response", Json::array({1})}});
    // An array has no place for the key "status", so it gives way to a new object and its contents
    // are lost.
    listed.add_to_Response("updating", {"Response", "status"});
    EXPECT_EQ(listed.get_response()["Response"], (Json{{"status", "updating"}}));
}

TEST_F(RequestTest, MergingANonObjectWithoutPathBecomesAnErrorNotAThrow) {
    test::LogCapture log;
    Request request(Json{{"Request", "x"}});
    // A copy taken beforehand, to show that the failed merge changed nothing in the answer.
    Json before = request.get_response();
    request.add_to_Response(Json::array({1, 2}));
    EXPECT_EQ(request.get_response(), before);
    // Exactly one error must exist before its text is read by index below. The same text has to
    // reach both the client and the log.
    ASSERT_EQ(request.errors.size(), 1u);
    EXPECT_TRUE(log.contains("ERROR", "Error adding to reposnse " + request.errors[0]));
}

TEST_F(RequestTest, ExistingKeysKeepTheirPlace) {
    Request request(Json{{"Request", "x"}});
    // The action sets its own StatusMessage ahead of Response. Completion replaces the text "own"
    // by "e" but leaves the key where it was.
    request.add_to_Response(Json{{"StatusMessage", "own"}, {"Response", 1}});
    request.errors.push_back("e");
    EXPECT_EQ(request.get_response_to_send(),
              R"({"Request": "x", "Status": "error", "StatusMessage": "e", "Response": 1, "Echo": {"Request": "x"}})");
}

TEST_F(RequestTest, HeadersOfJsonAndFileAnswers) {
    Request json(Json{{"Request", "x"}});
    EXPECT_EQ(json.getHeader(), (Request::Header{"Content-type", "application/json"}));
    // getHeader hands out one header per call and returns nothing once they are used up, so a
    // caller can simply loop until it is empty.
    EXPECT_EQ(json.getHeader(), std::nullopt);

    Request file(Json{{"Request", "x"}});
    file.setResponseFile();
    EXPECT_TRUE(file.isFile());
    // A file answer is not ready until the transfer reports its end, although its headers can
    // already be read.
    EXPECT_FALSE(file.isReady());
    std::vector<Request::Header> headers;
    while (auto h = file.getHeader()) headers.push_back(*h);
    EXPECT_EQ(headers, (std::vector<Request::Header>{{"Content-Type", "application/octet-stream"},
                                                     {"Content-Disposition", "attachment; filename=\"file\""},
                                                     {"Cache-Control", "no-cache"},
                                                     {"Connection", "close"}}));
}

// A browser shows the kind of a download by its type and the time left by its length.
TEST_F(RequestTest, AFileAnswerIsTypedByItsNameAndCarriesItsLengthWhereKnown) {
    struct Case {
        std::string name;
        std::optional<std::uint64_t> length;
        std::string type;
    };
    // 5000000000 does not fit into 32 bits, so the length must be kept in 64. Zero is a known
    // length and is still sent; only an absent one drops the header. The type depends on the last
    // extension, whatever its case: "A.ZIP.KXL" is not a zip.
    const Case cases[] = {{"12345.zip", 5000000000ull, "application/zip"}, {"NOTES.TXT", 0, "text/plain"},
                          {"R0001.WAV", 17, "audio/wav"}, {"L0001.KXL", std::nullopt, "application/octet-stream"},
                          {"noextension", 3, "application/octet-stream"}, {"A.ZIP.KXL", 3, "application/octet-stream"}};
    for (const Case& c : cases) {
        Request file(Json{{"Request", "x"}});
        file.setResponseFile(c.name, c.length);
        std::map<std::string, std::string> headers;
        while (auto h = file.getHeader()) headers.insert(*h);
        EXPECT_EQ(headers["Content-Type"], c.type) << c.name;
        // Counted before it is read with [], because that operator would insert the missing key
        // and hide its absence.
        EXPECT_EQ(headers.count("Content-Length"), c.length ? 1u : 0u) << c.name;
        if (c.length) {
            EXPECT_EQ(headers["Content-Length"], std::to_string(*c.length)) << c.name;
        }
    }
}

TEST_F(RequestTest, FileNameCannotCarryControlCharacters) {
    Request file(Json{{"Request", "x"}});
    // A line break in the name would end the header and let the rest pass as a header of its own.
    // The carriage return, line feed, tab and 0x7f are dropped, and the remaining characters stay
    // as they are.
    file.setResponseFile("a\r\nSet-Cookie: x\t.zip\x7f");
    // Skips the Content-Type, which comes first; the second header carries the file name.
    file.getHeader();
    EXPECT_EQ(file.getHeader()->second, "attachment; filename=\"aSet-Cookie: x.zip\"");
}

// Names come from meters and clients: blanks, ";", quotes and characters outside ASCII.
TEST_F(RequestTest, FileNamesAreQuotedAndGetAUtf8FormOutsideAscii) {
    struct Case {
        std::string name;
        std::string header;
    };
    // In "A%20;B.TXT" the extended form writes "%" as %25 and ";" as %3B, giving A%2520%3BB.TXT.
    // Blanks, ";" and quotes alone do not bring in the extended form. A character of two, three or
    // four bytes becomes a single "_" in the quoted form, and line breaks are missing from both.
    const Case cases[] = {
        {"A.KXL", R"(attachment; filename="A.KXL")"},
        // Browsers decode "%XX" in the plain form: the extended one says the name as it is.
        {"A%20;B.TXT", R"(attachment; filename="A%20;B.TXT"; filename*=UTF-8''A%2520%3BB.TXT)"},
        {"A B;C=D.TXT", R"(attachment; filename="A B;C=D.TXT")"},
        {"say \"hi\"\\x.txt", R"(attachment; filename="say \"hi\"\\x.txt")"},
        {"", R"(attachment; filename="")"},
        // Outside ASCII: "_" per character in the quoted form, the UTF-8 bytes in the other.
        {"Gr\xC3\xBC\xC3\x9F" "e.KXL", R"(attachment; filename="Gr__e.KXL"; filename*=UTF-8''Gr%C3%BC%C3%9Fe.KXL)"},
        {"\xE6\xB8\xAC \"1\".wav", R"(attachment; filename="_ \"1\".wav"; filename*=UTF-8''%E6%B8%AC%20%221%22.wav)"},
        {"\xF0\x9F\x8E\xB5;%\r\n.txt", R"(attachment; filename="_;%.txt"; filename*=UTF-8''%F0%9F%8E%B5%3B%25.txt)"},
    };
    for (const Case& c : cases) {
        Request file(Json{{"Request", "x"}});
        file.setResponseFile(c.name);
        file.getHeader();
        EXPECT_EQ(file.getHeader()->second, c.header) << c.name;
    }
}

TEST_F(RequestTest, TextOutsideAsciiIsEscaped) {
    Request request(Json{{"Request", "caf\xC3\xA9"}});
    request.disableEcho();
    EXPECT_EQ(request.get_response_to_send(), R"({"Request": "caf\u00e9", "Status": "ok"})");
}

TEST_F(RequestTest, TextFormsMaskSecretsAndShortenFiles) {
    std::string file(1000, 'A');
    Request upload(Json{{"Request", "setSetup"}, {"Params", {{"file", file}}}});
    // The content is replaced by its size, 1000 characters giving "1000 bytes". An empty file,
    // tested next, stays an empty text.
    EXPECT_EQ(upload.text(), R"({"Request": "setSetup", "Params": {"file": "1000 bytes"}})");
    EXPECT_EQ(upload.command["Params"]["file"], file) << "the request itself is unchanged";

    Request empty(Json{{"Request", "setSetup"}, {"Params", {{"file", ""}}}});
    EXPECT_EQ(empty.text(), R"({"Request": "setSetup", "Params": {"file": ""}})");

    // The secrets sit where a simple comparison of names would miss them: in keys of mixed case,
    // in a longer key such as "oldPassword", in a nested object and in an object inside a list.
    Json login = {{"Request", "login"},
                  {"token", "secret-token"},
                  {"Params", {{"password", "pw1"}, {"MqttPassWord", "pw2"}, {"nested", {{"oldPassword", "pw3"}}},
                              {"keyFile", "-----BEGIN"}, {"list", Json::array({{{"password", "pw4"}}})}}}};
    Request request(login);
    request.add_to_Response(Json{{"Response", {{"token", "new-token"}, {"message", "Login successful"}}}});
    request.process_response();
    // Both log forms are checked, since secrets can enter by the command, by its echo and by the
    // response itself.
    for (const std::string& text : {request.text(), request.responseText()}) {
        SCOPED_TRACE(text);
        for (const char* secret : {"secret-token", "new-token", "pw1", "pw2", "pw3", "pw4", "BEGIN"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(request.responseText().find("Login successful"), std::string::npos);
    // Masking applies to the log text only; the client needs the real token from the answer.
    EXPECT_EQ(request.get_response()["Response"]["token"], "new-token") << "the answer itself keeps it";
}

TEST_F(RequestTest, ResponseTextShortensTheEchoedFile) {
    Request upload(Json{{"Request", "setSetup"}, {"Params", {{"file", Json::array({1, 2, 3})}}}});
    upload.process_response();
    // A file given as a list of numbers is measured by its elements, so three of them give "3
    // bytes".
    EXPECT_EQ(upload.responseText(),
              R"({"Request": "setSetup", "Status": "ok", "Echo": {"Request": "setSetup", "Params": {"file": "3 bytes"}}})");
}

TEST_F(RequestTest, ResponseTextLengthIsTheLengthOfTheMaskedText) {
    // Secrets at any depth, files shortened only in the echo, text outside ASCII, floats.
    const Json commands[] = {
        {{"Request", "login"}, {"token", "t"}, {"Params", {{"PassWord", "pw"}, {"deep", {{"x", {{"password", "p"}}}}}}}},
        {{"Request", "setSetup"}, {"Params", {{"file", std::string(3000, 'A')}}}},
        {{"Request", "setSetup"}, {"Params", {{"file", Json::array({1, 2})}, {"keyFile", "k"}}}},
        {{"Request", "setSetup"}, {"Params", {{"file", ""}}}},
        {{"Request", "getResults"}, {"Params", {{"name", "caf\u00e9 \U0001F600 \"q\" \\"}}}},
    };
    for (bool echo : {true, false}) {
        setEcho(echo);
        for (const Json& command : commands) {
            Request request(command);
            // A "file" in the response is kept in full, unlike the one in the echo. The numbers
            // and the control and invalid bytes are those whose written form differs most from
            // their plain value, where a separately computed length could drift from the text.
            request.add_to_Response(Json{{"Response", {{"token", "new"}, {"file", "not shortened"},
                                                       {"values", {1.5, -0.0, 1e-7, 12, -3}},
                                                       {"text", "\x01\x7f\xff"}}}});
            request.process_response();
            // The length and the text must follow the same rules: a change to masking, shortening
            // or escaping in one needs the same change in the other.
            EXPECT_EQ(responseTextLength(request), request.responseText().size()) << command.dump() << echo;
        }
    }
}

// A part of the answer written once for many answers (a meter's results) goes into the answer,
// its log text and that text's length as it stands.
TEST_F(RequestTest, PreWrittenPartsAreWrittenAsTheyStandInAnswerAndLogText) {
    const Json meter = {{"serial", "00123"}, {"unit", "m/s\u00b2"}, {"value", 1.5}};
    // The text is already escaped, including the character in "unit". Escaping it again would
    // double the backslash, which the comparisons below would show.
    const std::string written = toJsonText(meter);
    for (bool echo : {true, false}) {
        setEcho(echo);
        Request shared(Json{{"Request", "getResults"}, {"token", "t"}});
        Request built(Json{{"Request", "getResults"}, {"token", "t"}});
        // The same written text is used twice in one answer. The other request holds the plain
        // values, so each output can be compared with the one made in the ordinary way.
        shared.get_response()["Response"] = Json::array({preWrittenJson(written), preWrittenJson(written)});
        built.get_response()["Response"] = Json::array({meter, meter});
        shared.process_response();
        built.process_response();
        EXPECT_EQ(shared.responseText(), built.responseText()) << echo;
        EXPECT_EQ(responseTextLength(shared), built.responseText().size()) << echo;
        EXPECT_EQ(shared.get_response_to_send(), built.get_response_to_send()) << echo;
    }
}

TEST_F(RequestTest, FileChunksReachAReaderInOrderAndTheEndIsSeenLast) {
    Request request(Json{{"Request", "x"}});
    request.setResponseFile("f.txt");
    std::thread transfer([&] {
        for (int i = 0; i < 200; ++i) request.appendFileBytes(std::to_string(i) + ";");
        request.setReady();
    });
    std::string received;
    std::size_t index = 0;
    for (;;) {
        // The index moves on only when a chunk has arrived. A wait that times out returns neither
        // bytes nor an end, and the loop then asks for the same chunk again.
        auto chunk = request.waitFileChunk(index, 2s);
        if (chunk.bytes) {
            received += *chunk.bytes;
            ++index;
        } else if (chunk.ended) {
            EXPECT_FALSE(chunk.failed);
            break;
        }
    }
    transfer.join();
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += std::to_string(i) + ";";
    // An end reported while chunks were still unread would have left the loop early and made this
    // text shorter than expected.
    EXPECT_EQ(received, expected);
    EXPECT_TRUE(request.isReady());
}

TEST_F(RequestTest, AFailedTransferEndsTheFileAsFailedAndAWaitCanTimeOut) {
    Request request(Json{{"Request", "x"}});
    request.setResponseFile();
    // Nothing has been appended yet, so the wait runs out. A result with neither bytes nor an end
    // is how a reader tells a slow transfer from a finished one.
    auto nothing = request.waitFileChunk(0, 10ms);
    EXPECT_FALSE(nothing.bytes);
    EXPECT_FALSE(nothing.ended);

    request.appendFileBytes("part");
    request.setFailed();
    // Bytes appended before the failure are still delivered; the failure shows only at the index
    // after the last chunk.
    EXPECT_EQ(*request.waitFileChunk(0, 0ms).bytes, "part");
    auto end = request.waitFileChunk(1, 0ms);
    EXPECT_TRUE(end.ended);
    EXPECT_TRUE(end.failed);
}

// However large the file, an answer holds about its queue: the transfer waits for the reader,
// each chunk read is let go, and a reader that leaves releases a waiting transfer.
TEST_F(RequestTest, AFileAnswerHoldsOnlyTheChunksNotYetRead) {
    Request request(Json{{"Request", "x"}});
    request.setResponseFile();
    const std::string chunk(64 * 1024, 'c');
    // The number of whole chunks the queue takes before the transfer has to wait; a queue of 1
    // MiB, for example, would hold 16 chunks of 64 KiB.
    const std::size_t fit = Request::fileQueueBytes / chunk.size();
    std::atomic<std::size_t> appended{0};
    std::atomic<bool> lastAccepted{true};
    std::thread transfer([&] {
        for (int i = 0; i < 100 && lastAccepted; ++i) {
            // Blocks while the queue is full and returns false once the reader has left, which
            // ends the loop. The counter rises only for accepted chunks.
            lastAccepted = request.appendFileBytes(chunk);
            if (lastAccepted) ++appended;
        }
    });
    ASSERT_TRUE(test::eventually([&] { return appended == fit; }));
    // The transfer now waits; reading one chunk and asking for the next lets one more in.
    ASSERT_TRUE(request.waitFileChunk(0, 0ms).bytes);
    // Handing out chunk 0 frees no room yet. Only the request for chunk 1 shows that the reader is
    // done with it, and then one more chunk fits.
    EXPECT_EQ(appended, fit);
    ASSERT_TRUE(request.waitFileChunk(1, 0ms).bytes);
    EXPECT_TRUE(test::eventually([&] { return appended == fit + 1; }));
    // Has to come before the join: the transfer is waiting for room that no reader will make, and
    // this call wakes it with a refusal.
    request.abandonFile();
    transfer.join();
    EXPECT_FALSE(lastAccepted);
    // The append that was waiting when the reader left is refused, so it does not count as
    // accepted.
    EXPECT_EQ(appended, fit + 1);
    EXPECT_FALSE(request.appendFileBytes("more"));
    EXPECT_TRUE(request.fileAbandoned());

    request.setFailed("the meter was disconnected");
    // The first reason is kept, as later failures are often only a result of it.
    request.setFailed("a later failure");
    EXPECT_EQ(request.fileFailure(), "the meter was disconnected");
}

}  // namespace
}  // namespace tavrix
