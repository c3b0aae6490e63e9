// The JSON a client sends as a request (request-port body or WebSocket frame), read as the front
// ends read it: parsed within the limits, logged masked, made a request and interpreted (by a
// table with one action that puts its parameters into the answer). Text that is no JSON or too
// large is refused; a log line holds no secret member's value; the answer is one line of ASCII
// JSON text that parses back.
#include <cctype>
#include <stdexcept>

#include "EchoAction.h"
#include "FuzzInput.h"
#include "UserInterface/requests/ClientJson.h"
#include "UserInterface/webSocket/WebSocketLogText.h"
#include "foundation/JsonText.h"

namespace {

using namespace tavrix;

bool secretName(const std::string& key) {
    std::string lower;
    for (char c : key) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return key == "token" || key == "keyFile" || lower.find("password") != std::string::npos;
}

void checkMasked(const Json& value) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (secretName(key)) FUZZ_CHECK(member == "********");
            else checkMasked(member);
        }
    } else if (value.is_array()) {
        for (const auto& item : value) checkMasked(item);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    fuzz::FuzzInput input(data, size);
    const unsigned char choice = input.byte();
    Json message;
    try {
        message = parseClientJson(input.rest());
    } catch (const std::exception&) {
        return 0;  // refused with a fixed text
    }
    checkMasked(parseJson(maskedJsonText(message)));
    if (!message.is_object() || !message.contains("Request")) return 0;
    std::shared_ptr<Request> request;
    try {
        request = std::make_shared<Request>(message, std::string("127.0.0.1"), (choice & 1) != 0, (choice & 2) != 0);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    fuzz::echoInterpreter().interpret_Request(*request);
    const std::string answer = request->get_response_to_send();
    for (char c : answer) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80 && c != '\n');
    (void)parseJson(answer);
    return 0;
}
