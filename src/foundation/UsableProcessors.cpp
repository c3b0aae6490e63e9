/*
 * Starts from the CPUs in the affinity mask and lowers that count to the tightest quota among the
 * process's cgroups. The overload without arguments gathers the mask and the quota texts from the
 * system; the other does the arithmetic on what it is given and touches no files. A file that
 * cannot be opened or a text that does not parse is skipped, so the mask alone then decides.
 */
#include "foundation/UsableProcessors.h"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tavrix {
namespace {

// The CPUs a "cpu.max" text allows, as a fraction; none for "max" or a text not understood.
std::optional<double> quotaOf(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view quota = text.substr(0, space);
    const std::string_view period = text.substr(space + 1);
    long long q = 0;
    long long p = 0;
    auto [qEnd, qErr] = std::from_chars(quota.data(), quota.data() + quota.size(), q);
    auto [pEnd, pErr] = std::from_chars(period.data(), period.data() + period.size(), p);
    // Both numbers must parse to their last character. "max 100000" fails here because "max" has
    // no digits, which is how an unlimited cgroup comes to give no quota.
    if (qErr != std::errc{} || pErr != std::errc{} || qEnd != quota.data() + quota.size() ||
        pEnd != period.data() + period.size() || q <= 0 || p <= 0)
        return std::nullopt;
    return static_cast<double>(q) / static_cast<double>(p);
}

std::optional<std::string> fileText(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

unsigned usableProcessors(const cpu_set_t& mask, const std::vector<std::string_view>& cpuMaxTexts) {
    unsigned count = static_cast<unsigned>(CPU_COUNT(&mask));
    if (count == 0) count = 1;
    for (const auto text : cpuMaxTexts) {
        const auto quota = quotaOf(text);
        if (!quota) continue;
        // Part of a CPU still needs a whole thread: "150000 100000" is 1.5 and gives 2. The small
        // subtraction keeps a rounding error just above a whole number from adding one more.
        const double ceiling = std::ceil(*quota - 1e-9);
        // Compared as doubles before the cast, so a huge quota is never converted to unsigned.
        if (ceiling < count) count = ceiling < 1 ? 1u : static_cast<unsigned>(ceiling);
    }
    return count;
}

unsigned usableProcessors() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::string> texts;
    // "0::/some/path": the process's cgroup in the unified hierarchy.
    if (const auto membership = fileText("/proc/self/cgroup")) {
        std::istringstream lines(*membership);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("0::/")) continue;
            const std::filesystem::path root = "/sys/fs/cgroup";
            // Dropping "0::/" leaves a relative path; an absolute one would replace `root` when
            // joined. "0::/a/b" reads a/b/cpu.max, then a/cpu.max.
            std::filesystem::path below = std::filesystem::path(line.substr(4)).lexically_normal();
            // Every cgroup from the process's own up to the root's child may set a quota.
            for (; !below.empty() && !below.native().starts_with('.'); below = below.parent_path()) {
                if (auto text = fileText(root / below / "cpu.max")) texts.push_back(std::move(*text));
                if (below.parent_path() == below) break;
            }
        }
    }
    // The views are taken only once `texts` has stopped growing, as growth could move the
    // characters they point to.
    return usableProcessors(mask, std::vector<std::string_view>(texts.begin(), texts.end()));
}

}  // namespace tavrix
