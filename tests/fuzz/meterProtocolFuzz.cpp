// A session with a meter of the model chosen by the input, played from the input: the helper
// asks the serial, then runs the operations the input chooses (identity, status, live and
// spectrum queries, setup and bulk reads) while each read of the link gives the next answer.
// Every operation gives a value or none (a lost meter is the only exception that reaches the
// caller), leaves the link's lock free, and a bulk or setup read holds no more bytes than asked.
#include <memory>

#include "MeterOperations.h"
#include "PlayedLink.h"
#include "links/Disconnected.h"
#include "protocol/KX612ConnectionHelper.h"
#include "protocol/KX614ConnectionHelper.h"
#include "protocol/KX621ConnectionHelper.h"
#include "protocol/KX633ConnectionHelper.h"
#include "protocol/KX671ConnectionHelper.h"
#include "protocol/KX673ConnectionHelper.h"
#include "protocol/KX677ConnectionHelper.h"
#include "protocol/KX679ConnectionHelper.h"
#include "protocol/KX683ConnectionHelper.h"
#include "protocol/KX684ConnectionHelper.h"

namespace {

using namespace tavrix;

template <class Helper>
std::unique_ptr<connectionHelper> make(std::shared_ptr<fuzz::PlayedLink> link, HelperTiming timing) {
    return std::make_unique<Helper>(std::move(link), nullptr, std::move(timing));
}

std::unique_ptr<connectionHelper> helperOf(unsigned char choice, std::shared_ptr<fuzz::PlayedLink> link,
                                           HelperTiming timing) {
    switch (choice % 11) {
        case 0: return make<KX612ConnectionHelper>(link, timing);
        case 1: return make<KX614ConnectionHelper>(link, timing);
        case 2: return make<KX621ConnectionHelper>(link, timing);
        case 3: return make<KX633ConnectionHelper>(link, timing);
        case 4: return make<KX671ConnectionHelper>(link, timing);
        case 5: return make<KX673ConnectionHelper>(link, timing);
        case 6: return make<KX677ConnectionHelper>(link, timing);
        case 7: return make<KX679ConnectionHelper>(link, timing);
        case 8: return make<KX683ConnectionHelper>(link, timing);
        case 9: return make<KX684ConnectionHelper>(link, timing);
        default: return make<connectionHelper>(link, timing);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    fuzz::FuzzInput input(data, size);
    const unsigned char model = input.byte();
    auto link = std::make_shared<fuzz::PlayedLink>(input);
    const HelperTiming timing = fuzz::playedTiming();
    try {
        auto meter = helperOf(model, link, timing);
        FUZZ_CHECK(!link->held());
        for (int step = 0; step < 64 && !input.empty(); ++step) {
            fuzz::meterOperation(*meter, input);
            FUZZ_CHECK(!link->held());
        }
    } catch (const Disconnected&) {
        FUZZ_CHECK(!link->held());
    }
    return 0;
}
