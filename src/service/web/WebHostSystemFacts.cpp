/*
 * Reads facts about the Linux host from /proc, /sys and system calls at the time of each call,
 * keeping no cache. The small file helpers report a missing file as an empty text or no value, and
 * each method decides what that means: some throw, others fall back to 0 or to another source.
 * Processor load is the exception to quick reads, as it compares two samples and sleeps between
 * them.
 */
#include "service/web/WebHostSystemFacts.h"

#include <arpa/inet.h>
#include <gnu/libc-version.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "foundation/PlatformHelpers.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be read gives an empty line, which callers treat as "not
// known".
std::string readFirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The value of "key" in a "key : value" file such as /proc/cpuinfo; the first one found.
std::string cpuinfoValue(const std::string& key) {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // The names are padded with tabs before the colon, so "model name\t: X" has to be trimmed
        // before it equals "model name".
        std::string name = line.substr(0, colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        if (name != key) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
    }
    return "";
}

// Busy and total jiffies of all processors from /proc/stat.
std::pair<unsigned long long, unsigned long long> cpuTimes() {
    std::ifstream in("/proc/stat");
    std::string label;
    in >> label;
    if (label != "cpu") throw std::runtime_error("/proc/stat cannot be read");
    std::vector<unsigned long long> fields;
    // Only the first eight fields count; the guest times after them are already contained in user
    // and nice time and would be added twice.
    for (unsigned long long v; fields.size() < 8 && in >> v;) fields.push_back(v);
    if (fields.size() < 5) throw std::runtime_error("/proc/stat cannot be read");
    unsigned long long total = 0;
    for (auto v : fields) total += v;
    // For "cpu 100 0 50 800 50 0 0 0" the total is 1000 and idle 850, which leaves 150 busy.
    const unsigned long long idle = fields[3] + fields[4];  // idle and iowait
    return {total - idle, total};
}

// No value comes back when the file is missing, unreadable or does not start with a number, so
// callers can tell that from a real 0.
std::optional<double> readNumber(const fs::path& file) {
    std::ifstream in(file);
    double v = 0;
    if (in >> v) return v;
    return std::nullopt;
}

}  // namespace

WebHostSystemFacts::WebHostSystemFacts(std::function<std::string()> localAddress)
    : localAddress_(std::move(localAddress)) {}

WebSystemFacts::Identity WebHostSystemFacts::identity() {
    utsname u{};
    if (::uname(&u) != 0) throw std::runtime_error("uname failed");
    Identity id{u.sysname, u.release, u.version, u.machine, cpuinfoValue("model name")};
    // The lookup is case-sensitive; this second name serves systems whose cpuinfo has no "model
    // name" entry.
    if (id.processor.empty()) id.processor = cpuinfoValue("Model");
    return id;
}

std::string WebHostSystemFacts::platformLine() {
    // Gives a line such as "Linux-6.1.0-x86_64-with-glibc2.36". A failing uname yields "unknown"
    // here, whereas identity() throws.
    utsname u{};
    if (::uname(&u) != 0) return "unknown";
    return std::string(u.sysname) + "-" + u.release + "-" + u.machine + "-with-glibc" + gnu_get_libc_version();
}

int WebHostSystemFacts::bitWidth() { return static_cast<int>(sizeof(void*) * 8); }

std::string WebHostSystemFacts::executablePath() { return realExecutablePath().string(); }

WebSystemFacts::Memory WebHostSystemFacts::memory() {
    std::ifstream in("/proc/meminfo");
    if (!in) throw std::runtime_error("/proc/meminfo cannot be read");
    std::map<std::string, std::uint64_t> kb;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string name;
        std::uint64_t value = 0;
        // The key keeps its colon: "MemTotal: 2048 kB" is stored as 2048 under "MemTotal:" and
        // becomes 2097152 bytes below. Lines without a number are left out.
        if (fields >> name >> value) kb[name] = value;
    }
    Memory m;
    m.total = kb["MemTotal:"] * 1024;
    // count() tells a missing entry from one that is 0, so free memory stands in only when the
    // kernel gives no estimate. Other missing entries read as 0.
    m.available = (kb.count("MemAvailable:") ? kb["MemAvailable:"] : kb["MemFree:"]) * 1024;
    m.swapTotal = kb["SwapTotal:"] * 1024;
    return m;
}

std::string WebHostSystemFacts::localAddress() { return localAddress_ ? localAddress_() : get_local_address(); }

std::vector<WebSystemFacts::Interface> WebHostSystemFacts::interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) throw std::runtime_error("the network interfaces cannot be listed");
    std::vector<Interface> out;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        std::string name = entry->ifa_name ? entry->ifa_name : "";
        // The system lists one entry per address, so the same interface name comes up repeatedly
        // and its addresses are gathered under one element.
        auto it = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == name; });
        if (it == out.end()) {
            out.push_back(Interface{name, {}});
            // push_back may move the elements, so the iterator has to be taken again.
            it = std::prev(out.end());
        }
        // An interface without an address stays in the result with an empty list.
        if (!entry->ifa_addr) continue;
        Address address;
        // Sized for the longest IPv6 text, which also holds IPv4. For other address families it
        // stays empty, and the entry is still added.
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            address.family = Address::Family::ipv4;
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            address.family = Address::Family::ipv6;
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text, sizeof text);
        }
        address.address = text;
        it->addresses.push_back(address);
    }
    ::freeifaddrs(list);
    return out;
}

WebSystemFacts::InterfaceStats WebHostSystemFacts::stats(const std::string& name) {
    const fs::path folder = fs::path("/sys/class/net") / name;
    std::error_code ec;
    // The name becomes part of a path, so an empty one or one with a slash is refused, just like
    // an interface that does not exist. The error text is the quoted name.
    if (name.empty() || name.find('/') != std::string::npos || !fs::exists(folder, ec))
        throw std::runtime_error("'" + name + "'");
    InterfaceStats s;
    auto speed = readNumber(folder / "speed");
    // The kernel can report -1 for an unknown speed; that, like a missing value, becomes 0.
    s.speedMbps = speed && *speed > 0 ? static_cast<long long>(*speed) : 0;
    auto mtu = readNumber(folder / "mtu");
    s.mtu = mtu ? static_cast<long long>(*mtu) : 0;
    auto flags = readFirstLine(folder / "flags");
    unsigned long value = 0;
    try {
        // The flags are hexadecimal text: "0x1003" has the IFF_UP bit set. Unreadable text leaves
        // 0, so the interface counts as down.
        value = std::stoul(flags, nullptr, 16);
    } catch (const std::exception&) {
    }
    const std::string operstate = readFirstLine(folder / "operstate");
    // Only "down" overrules the flag, because interfaces such as loopback report "unknown" while
    // they work.
    s.up = (value & IFF_UP) != 0 && operstate != "down";
    return s;
}

std::optional<int> WebHostSystemFacts::physicalCores() {
    // Threads of one core name the same siblings, so the set counts cores: if cpu0 and cpu4 both
    // read "0,4", they add one entry.
    std::set<std::string> cores;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/devices/system/cpu", ec)) {
        const std::string n = entry.path().filename().string();
        // Accepts "cpu0" or "cpu12" but passes over folders such as "cpufreq" and "cpuidle".
        if (n.size() < 4 || n.compare(0, 3, "cpu") != 0 || n.find_first_not_of("0123456789", 3) != std::string::npos)
            continue;
        std::string siblings = readFirstLine(entry.path() / "topology" / "core_cpus_list");
        // Older kernels offer the list only under this name.
        if (siblings.empty()) siblings = readFirstLine(entry.path() / "topology" / "thread_siblings_list");
        if (!siblings.empty()) cores.insert(siblings);
    }
    if (cores.empty()) return std::nullopt;
    return static_cast<int>(cores.size());
}

int WebHostSystemFacts::logicalCpus() {
    // Counts the configured processors, including those that are offline; a failed query is
    // answered with 1.
    long n = ::sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? static_cast<int>(n) : 1;
}

std::optional<WebSystemFacts::Frequency> WebHostSystemFacts::frequency() {
    // Averaged over the processors that report one, in MHz.
    double cur = 0, min = 0, max = 0;
    int count = 0;
    std::error_code ec;
    for (int i = 0;; ++i) {
        const fs::path folder = fs::path("/sys/devices/system/cpu") / ("cpu" + std::to_string(i)) / "cpufreq";
        // The first missing processor folder ends the loop, while one without a frequency is
        // merely skipped and not counted.
        if (!fs::exists(folder.parent_path(), ec)) break;
        auto c = readNumber(folder / "scaling_cur_freq");
        if (!c) c = readNumber(folder / "cpuinfo_cur_freq");
        if (!c) continue;
        // The files hold kHz, so 1800000 becomes 1800 MHz. A missing limit goes into its average
        // as 0.
        cur += *c / 1000.0;
        min += readNumber(folder / "scaling_min_freq").value_or(0) / 1000.0;
        max += readNumber(folder / "scaling_max_freq").value_or(0) / 1000.0;
        ++count;
    }
    if (count > 0) return Frequency{cur / count, min / count, max / count};
    // Without frequency scaling the processors still tell their clock.
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("cpu MHz", 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        try {
            // The sum and the count are still 0 here, since any counted processor would have
            // returned above.
            cur += std::stod(line.substr(colon + 1));
            ++count;
        } catch (const std::exception&) {
        }
    }
    // This source gives no limits, so minimum and maximum are reported as 0.
    if (count > 0) return Frequency{cur / count, 0, 0};
    return std::nullopt;
}

double WebHostSystemFacts::cpuPercent(std::chrono::milliseconds interval) {
    // Blocks the caller for the whole interval. If busy time goes from 150 to 180 while the total
    // goes from 1000 to 1100, the result is 30 percent.
    const auto [busy1, total1] = cpuTimes();
    std::this_thread::sleep_for(interval);
    const auto [busy2, total2] = cpuTimes();
    // An interval too short for the counters to advance gives 0 instead of a division by zero.
    if (total2 <= total1) return 0.0;
    return 100.0 * static_cast<double>(busy2 - busy1) / static_cast<double>(total2 - total1);
}

double WebHostSystemFacts::bootTime() {
    std::ifstream in("/proc/stat");
    // The value after the six characters of "btime " is in seconds since the Unix epoch, the same
    // scale as now(), so the two can be subtracted.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
    throw std::runtime_error("the boot time cannot be read");
}

double WebHostSystemFacts::now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace tavrix
