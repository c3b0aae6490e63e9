// The file downloads over one meter whose answers are played from the input: a file by its path,
// the file being recorded, and several files as one ZIP archive. The input's first byte chooses
// the request and the meter's type, and whether the client goes after the first chunk; the next
// piece is the "Params" JSON, the rest are the meter's answers after it gave its serial. Whatever
// comes, the request gets a JSON answer or a file answer that ends (whole or failed) in time,
// holds no more than its queue allows, and leaves the meter's link free.
#include <chrono>
#include <memory>
#include <string>

#include "FuzzInput.h"
#include "PlayedMeter.h"
#include "ShippedSubtypes.h"
#include "UserInterface/Request.h"
#include "requestActions/downloadFileAction.h"
#include "requestActions/downloadMultiple.h"

namespace {

using namespace tavrix;
using namespace std::chrono_literals;

const char* const requests[] = {"downloadCurrentFile", "downloadFile", "downloadFiles", "downloadFileList"};
const char* const types[] = {"677", "683", "612", "679"};

// The download actions over the meters registered with the service, without its device manager.
InterpretInterface::TableBuilder downloads(std::shared_ptr<EventManager>) {
    return [] {
        const LiveSources meters{&ConnectedDevices::instance()};
        return InterpretInterface::ActionList{std::make_shared<downloadFileAction>(FileServices{}, meters),
                                              std::make_shared<downloadMultiple>(FileServices{}, meters)};
    };
}

fuzz::RequestTable& table() {
    static fuzz::RequestTable* the = [] {
        fuzz::useServiceStore();
        return new fuzz::RequestTable(downloads);
    }();
    return *the;
}

// The chunks of a file answer, read as the front end reads them; the reader goes after the
// first chunk when `leave`. Returns once the transfer has ended.
void readFileAnswer(Request& request, bool leave) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::size_t index = 0;
    for (;;) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);  // the transfer never ended
        const Request::FileChunk chunk = request.waitFileChunk(index, 100ms);
        if (chunk.ended) return;
        if (!chunk.bytes) continue;
        FUZZ_CHECK(chunk.bytes->size() <= Request::fileQueueBytes);
        ++index;
        if (leave && !request.fileAbandoned()) {
            request.abandonFile();
            index = static_cast<std::size_t>(-1);  // only the end is waited for now
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    fuzz::useShippedSubtypeMap();
    fuzz::RequestTable& t = table();
    fuzz::FuzzInput input(data, size);
    const unsigned char choice = input.byte();
    const Json params = fuzz::paramsOf(input.piece());
    fuzz::PlayedMeter played(input.rest(), types[(choice >> 2) % std::size(types)]);

    Json command{{"Request", requests[choice % std::size(requests)]}, {"Params", params}, {"token", t.token}};
    auto request = std::make_shared<Request>(command, std::string("127.0.0.1"));
    t.interpreter.interpret_Request(*request);
    if (request->isFile()) {
        readFileAnswer(*request, (choice & 0x40) != 0);
    } else {
        const std::string answer = request->get_response_to_send();
        FUZZ_CHECK(answer.find('\n') == std::string::npos);
        FUZZ_CHECK(answer.empty() || !Json::parse(answer, nullptr, false).is_discarded());
    }
    FUZZ_CHECK(!played.link->held());
    return 0;
}
