#pragma once
// What a link's write sends: a text command (the meter protocol is ASCII, sent UTF-8 encoded)
// or raw bytes (bulk uploads). Both are binary-safe strings; the flag only changes how the
// logging proxy shows them.
#include <string>
#include <string_view>
#include <utility>

namespace tavrix {

struct LinkData {
    LinkData(std::string text) : data(std::move(text)) {}
    LinkData(std::string_view text) : data(text) {}
    LinkData(const char* text) : data(text) {}

    static LinkData ofBytes(std::string bytes) {
        LinkData d{std::move(bytes)};
        d.isBytes = true;
        return d;
    }

    std::string data;
    bool isBytes = false;
};

}  // namespace tavrix
