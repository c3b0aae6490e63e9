#pragma once
// One entry of a meter's directory: a file or a folder, with its first-cluster address.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/JsonText.h"

namespace tavrix {

// Calendar date-time as the meter records it: no time zone, whole seconds.
using MeterTime = std::chrono::sys_seconds;

// "YYYY-MM-DD HH:MM:SS", every field zero-padded.
std::string meterTimeText(MeterTime t);
// A date-time from its fields; std::invalid_argument when the calendar has no such moment.
MeterTime makeMeterTime(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second);

class DeviceFile {
public:
    DeviceFile(std::string name = "", long long size = 0, MeterTime creationDate = defaultDate(),
               long long address = -1, bool isFolder = false);
    virtual ~DeviceFile() = default;

    static MeterTime defaultDate();

    std::string name;
    long long size = 0;
    MeterTime creationDate;
    long long _address = -1;
    bool _isFolder = false;
    // The part after the dot when the name has exactly one dot; empty otherwise.
    std::string extension;
    // The folder that holds the entry, "/"-separated; a trailing "/" is not kept.
    std::string path;

    bool isFolder() const { return _isFolder; }
    virtual bool exists() const { return true; }
    // `path` joined with `folder` ("/..." replaces it).
    void addParentFolder(const std::string& folder);
    // `path` joined with the name: "X.TXT", "/X.TXT", "/SUB/X.TXT", "SUB/X.TXT".
    std::string meterPath() const;

    // Same name and address.
    bool operator==(const DeviceFile& other) const;
    // The meter path equals it, or else the name does.
    bool operator==(const std::string& text) const;

    // {"name": prefix + name, "size", "dateCreated", "type"}.
    Json asDict(const std::string& prefix = "") const;
    // "File: <name> size: <size>, created at: <date>".
    virtual std::string displayText() const;

    // Joins a folder path and a name by the POSIX rules.
    static std::string joinPath(const std::string& folder, const std::string& name);
    // The one spelling of a path of the working folder's files: "/" and the pieces that are
    // neither empty nor ".", so "/A", "//A", "/./A" and "A" are all "/A". ".." stays as it is.
    static std::string normalPath(std::string_view path);
};

// A deleted directory entry.
class NoneFile : public DeviceFile {
public:
    NoneFile();
    bool exists() const override { return false; }
    std::string displayText() const override { return "None file"; }
};

}  // namespace tavrix
