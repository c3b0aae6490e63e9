/*
 * Lists the serial ports in a class folder while looking up as few entries as it can. list walks
 * the folder under the mutex, calls examine for entries not yet settled and answers the rest from
 * entries_. An entry found to be a port is not looked up again while its inode stays the same; one
 * found not to be is looked up twice at most.
 */
#include "links/SysfsSerialPorts.h"

#include <dirent.h>

#include <algorithm>
#include <set>

namespace tavrix {

namespace fs = std::filesystem;

SysfsSerialPorts::SysfsSerialPorts(fs::path classFolder, std::string devices)
    : folder_(std::move(classFolder)), devices_(std::move(devices)) {}

void SysfsSerialPorts::examine(const std::string& name, Entry& entry) const {
    auto info = sysfsSerialPort(folder_ / name, devices_ + name);
    entry.isPort = info.has_value();
    if (!info) {
        ++entry.misses;
        return;
    }
    entry.info = std::move(*info);
}

std::vector<SerialPortInfo> SysfsSerialPorts::list() {
    std::lock_guard lock(mutex_);
    std::vector<SerialPortInfo> ports;
    DIR* dir = ::opendir(folder_.c_str());
    if (!dir) {
        entries_.clear();
        return ports;
    }
    std::set<std::string> seen;
    while (const dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        seen.insert(name);
        auto [it, added] = entries_.try_emplace(name);
        Entry& entry = it->second;
        // Another inode under the same name is another device: nothing known of it holds.
        if (!added && entry.inode != d->d_ino) entry = Entry{};
        entry.inode = d->d_ino;
        if (!entry.isPort && entry.misses < 2) examine(name, entry);
        if (entry.isPort) ports.push_back(entry.info);
    }
    ::closedir(dir);
    // A name that has gone is forgotten, so entries_ does not grow and a port that returns is
    // examined anew.
    std::erase_if(entries_, [&](const auto& e) { return !seen.count(e.first); });
    // The order is by character: /dev/ttyS10 comes before /dev/ttyS2.
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.device < b.device; });
    return ports;
}

}  // namespace tavrix
