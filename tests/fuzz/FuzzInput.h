#pragma once
// What every harness shares: the input cut into the pieces of an exchange, a check that aborts
// when a reader's property fails, and a data folder of the process for the logger's files.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "foundation/Paths.h"

namespace tavrix::fuzz {

// The pieces of an input played as an exchange (answers, messages, lines) are separated by the
// byte 0x1e (record separator): the seed files stay readable text.
constexpr char pieceSeparator = '\x1e';

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size)
        : rest_(reinterpret_cast<const char*>(data), size) {}

    bool empty() const { return rest_.empty(); }
    std::string_view rest() const { return rest_; }

    // The next piece (up to the next separator or the end); empty at the end.
    std::string_view piece() {
        const auto cut = rest_.find(pieceSeparator);
        const std::string_view p = rest_.substr(0, cut);
        rest_ = cut == std::string_view::npos ? std::string_view() : rest_.substr(cut + 1);
        return p;
    }

    // One byte as a small choice; 0 at the end.
    unsigned char byte() {
        if (rest_.empty()) return 0;
        const auto c = static_cast<unsigned char>(rest_.front());
        rest_.remove_prefix(1);
        return c;
    }

private:
    std::string_view rest_;
};

// A property of the reader that failed: the input that shows it is kept by the fuzzer.
[[noreturn]] inline void propertyFailed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(...) \
    ((__VA_ARGS__) ? static_cast<void>(0) : ::tavrix::fuzz::propertyFailed(#__VA_ARGS__, __FILE__, __LINE__))

// Points the process's data folder (log files, settings) at a folder of its own, once; the
// folder goes when the process ends normally.
inline void useOwnDataFolder() {
    static const bool done = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrix-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        static std::filesystem::path folder;
        folder = pattern;
        setBasePath(folder);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        });
        return true;
    }();
    (void)done;
}

// An empty folder `name` in the process's data folder, made afresh for each input.
inline std::filesystem::path freshFolder(const std::string& name) {
    const std::filesystem::path folder = basePath() / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace tavrix::fuzz
