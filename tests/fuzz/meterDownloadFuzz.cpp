// The file downloads over one meter whose answers are played from the input: a file by its path,
// the file being recorded, and several files as one ZIP archive. The input's first byte chooses
// the request and the meter's type, and whether the client goes after the first chunk; the next
// piece is the "Params" JSON, the rest are the meter's answers after it gave its serial. Whatever
// comes, the request gets a JSON answer or a file answer that ends (whole or failed) in time,
// holds no more than its queue allows, and leaves the meter's link free.
#include <memory>
#include <string>

#include "FuzzInput.h"
#include "PlayedMeter.h"
#include "ShippedSubtypes.h"
#include "UserInterface/requests/Request.h"

namespace {

using namespace tavrix;

const char* const requests[] = {"downloadCurrentFile", "downloadFile", "downloadFiles", "downloadFileList"};
const char* const types[] = {"677", "683", "612", "679"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    fuzz::useShippedSubtypeMap();
    fuzz::RequestTable& t = fuzz::requestTable();
    fuzz::FuzzInput input(data, size);
    const unsigned char choice = input.byte();
    const Json params = fuzz::paramsOf(input.piece());
    fuzz::PlayedMeter played(input.rest(), types[(choice >> 2) % std::size(types)]);

    Json command{{"Request", requests[choice % std::size(requests)]}, {"Params", params}, {"token", t.validToken()}};
    auto request = std::make_shared<Request>(command, std::string("127.0.0.1"));
    t.interpreter.interpret_Request(*request);
    fuzz::checkAnswer(*request, (choice & 0x40) != 0);
    FUZZ_CHECK(!played.link->held());
    return 0;
}
