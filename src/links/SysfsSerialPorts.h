#pragma once
// The host's serial ports as /sys/class/tty shows them (the same list as listSerialPorts), for
// a monitor that lists them every second. Each entry's findings are kept by its inode, so a
// pass over unchanged ports reads only the folder: most entries there (virtual consoles) are
// no ports, and looking each one up every second was most of what an idle service did.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/PlatformHelpers.h"

namespace tavrix {

class SysfsSerialPorts {
public:
    // `devices`: the folder the port names are given in.
    explicit SysfsSerialPorts(std::filesystem::path classFolder = "/sys/class/tty",
                              std::string devices = "/dev/");

    // The ports, sorted by device; empty when the folder cannot be read.
    std::vector<SerialPortInfo> list();

private:
    struct Entry {
        ino_t inode = 0;
        bool isPort = false;
        // Passes that found no "device" link: an entry is taken for no port only after two,
        // so one read while the kernel was still making it is looked at again.
        int misses = 0;
        SerialPortInfo info;
    };

    // Reads what the folder tells of one entry now.
    void examine(const std::string& name, Entry& entry) const;

    std::filesystem::path folder_;
    std::string devices_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;  // by entry name
};

}  // namespace tavrix
