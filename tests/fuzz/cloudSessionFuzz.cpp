// A cloud session with one meter, played from the input: the meter's answer to the serial
// question, then cloud messages, each followed by what the meter and the cloud answer while it
// runs (a "#9,6,<n>;" payload is read from the cloud as the next piece). The session ends as
// the data loop ends it: at a message that is not UTF-8 or one that fails. A message that is
// refused sends nothing to the meter, and the meter's link is free after every message.
#include <memory>
#include <stdexcept>

#include "MeterOperations.h"
#include "PlayedLink.h"
#include "UserInterface/requests/Utf8Text.h"
#include "links/Disconnected.h"
#include "network/KelvoraHandler.h"

namespace {

using namespace tavrix;

class PlayedCloud : public CloudSocket {
public:
    explicit PlayedCloud(fuzz::FuzzInput& input) : input_(input) {}
    std::string recvExact(std::size_t n) override {
        const std::string_view piece = input_.piece();
        if (piece.size() < n) throw std::runtime_error("the cloud closed the connection");
        return std::string(piece.substr(0, n));
    }
    void sendAll(std::string_view bytes) override { sent += bytes; }
    std::string sent;

private:
    fuzz::FuzzInput& input_;
};

const char* const meterTypes[] = {"677", "679", "612", "614", "683"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    fuzz::FuzzInput input(data, size);
    const unsigned char choice = input.byte();
    auto link = std::make_shared<fuzz::PlayedLink>(input);
    PlayedCloud cloud(input);
    try {
        auto meter = std::make_shared<connectionHelper>(link, nullptr, fuzz::playedTiming());
        CloudIdentity identity{(choice & 0x80) ? "U77" : "", "linux", "2.1.0",
                               (choice & 0x40) ? "0123456789abcdefghijklmno" : ""};
        KelvoraHandler handler(meter, "12345", meterTypes[(choice & 0x3f) % std::size(meterTypes)], identity);
        for (int message = 0; message < 16 && !input.empty(); ++message) {
            const std::string request(input.piece());
            if (!decodeUtf8(request)) break;
            const std::size_t writesBefore = link->written.size();
            try {
                (void)handler.handleRequest(request, &cloud);
            } catch (const CloudProtocolError&) {
                FUZZ_CHECK(link->written.size() == writesBefore);
                FUZZ_CHECK(!link->held());
                break;
            } catch (const Disconnected&) {
                throw;
            } catch (const std::exception&) {
                FUZZ_CHECK(!link->held());
                break;
            }
            FUZZ_CHECK(!link->held());
        }
    } catch (const Disconnected&) {
        FUZZ_CHECK(!link->held());
    }
    return 0;
}
