// Every test process gets a data folder of its own, so the process logger's files, databases
// and settings of parallel test processes never mix; the folder goes when the process ends.
// It also gets a network namespace of its own with only loopback up, so a test run by hand
// (`ctest -R ...`, or the program itself) sends nothing beyond this machine either.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/Paths.h"
#include "foundation/PlatformHelpers.h"
#include "support/OwnNetwork.h"

int main(int argc, char** argv) {
    // Asked by a test that starts this program through a link: which file runs.
    if (argc == 2 && std::string(argv[1]) == "--print-real-path") {
        std::printf("real=%s\n", tavrix::realExecutablePath().c_str());
        return 0;
    }
    // Listing the tests (the build does it to register them) runs none.
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::string(argv[i]) == "--gtest_list_tests";
    if (!listing) {
        const std::string why = tavrix::test::enterOwnNetwork();
        if (!why.empty()) {
            std::fprintf(stderr,
                         "%s: %s.\nTest programs run in a network namespace of their own with only loopback "
                         "up, so nothing they start reaches another machine: run this one as root or under "
                         "`unshare -rn`.\n",
                         argv[0], why.c_str());
            return 2;
        }
    }
    // A test program started by another test process (a child that may end with _Exit) makes
    // its folder inside its parent's, which the parent removes.
    const char* parent = std::getenv("TAVRIX_TEST_PROCESS_FOLDER");
    std::filesystem::path root = parent && *parent ? std::filesystem::path(parent)
                                                   : std::filesystem::temp_directory_path();
    std::string pattern = (root / "tavrix-proc-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 2;
    tavrix::setBasePath(pattern);
    if (!(parent && *parent)) {
        setenv("TAVRIX_TEST_PROCESS_FOLDER", pattern.c_str(), 1);
        // The update folder lies in XDG_DATA_HOME: the user's own stays untouched, by this
        // process and by the services it starts.
        setenv("XDG_DATA_HOME", (std::filesystem::path(pattern) / "data-home").c_str(), 1);
    }
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(pattern, ec);
    // Ends as the service does: background threads a test started (an update check starting
    // its HTTPS library, say) may still run, and the libraries' exit handlers must not tear
    // down what they use under them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}
