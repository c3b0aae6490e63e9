// The main of the harnesses in the ordinary builds: `fuzz_replay <harness> <folder or file>...`
// puts every file of the given folders (or the given files) once through the named harness, in
// name order. A property that fails aborts.
// Like every test program it first moves into a network namespace of its own with only
// loopback up: harnesses start clocks, look-ups and connections that must reach nothing else.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ReplayHarnesses.h"
#include "support/OwnNetwork.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const ReplayHarness* harness = nullptr;
    if (argc >= 2)
        for (const auto& known : replayHarnesses)
            if (std::strcmp(known.name, argv[1]) == 0) harness = &known;
    if (harness == nullptr) {
        std::fprintf(stderr, "usage: %s <harness> <folder or file>...\nharnesses:", argv[0]);
        for (const auto& known : replayHarnesses) std::fprintf(stderr, " %s", known.name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    if (const std::string why = tavrix::test::enterOwnNetwork(); !why.empty()) {
        std::fprintf(stderr,
                     "%s: %s.\nCorpus replays run in a network namespace of their own with only loopback up: "
                     "run this one as root or under `unshare -rn`.\n",
                     argv[0], why.c_str());
        return 2;
    }
    std::vector<fs::path> inputs;
    for (int i = 2; i < argc; ++i) {
        const fs::path given = argv[i];
        if (fs::is_directory(given)) {
            for (const auto& entry : fs::directory_iterator(given))
                if (entry.is_regular_file()) inputs.push_back(entry.path());
        } else if (fs::is_regular_file(given)) {
            inputs.push_back(given);
        } else {
            std::fprintf(stderr, "no such corpus: %s\n", given.c_str());
            return 2;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs\n");
        return 2;
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& input : inputs) {
        std::ifstream in(input, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "%s\n", input.filename().c_str());
        harness->run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::fprintf(stderr, "%zu inputs replayed (%s)\n", inputs.size(), harness->name);
    return 0;
}
