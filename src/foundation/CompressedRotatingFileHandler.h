#pragma once
// A rotating log file measured by its gzip-compressed size, with gzip-compressed backups
// "<name>.1.gz", "<name>.2.gz", ...
#include <optional>
#include <string>
#include <string_view>

#include "foundation/RotatingFileHandler.h"

namespace tavrix {

class CompressedRotatingFileHandler : public RotatingFileHandler {
public:
    using RotatingFileHandler::RotatingFileHandler;

    // Due when the whole file, gzip-compressed at level 9, reaches maxBytes. The new line
    // plays no part; a missing or unreadable file is never due.
    bool shouldRollover(const std::string& line) override;
    // Shifts the compressed backups, compresses the file into "<name>.1.gz" and removes it
    // (with backups), then opens the file again for appending.
    void doRollover() override;

    // RFC 1952 gzip data of `data` at compression level 9; none on failure.
    static std::optional<std::string> gzip(std::string_view data);
};

}  // namespace tavrix
