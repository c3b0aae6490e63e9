#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "links/EndPoint.h"

namespace tavrix {

// An endpoint that fails on every call: it stands in for a broken one.
class FailingEncpoint : public EndPoint {
public:
    void write(std::string_view data, std::optional<int> timeout = std::nullopt) override;
    std::string read(int size, std::optional<int> timeout = std::nullopt) override;
};

}  // namespace tavrix
