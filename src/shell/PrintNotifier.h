#pragma once
// The console printer: every status line on standard output.
#include <iosfwd>
#include <string>

#include "foundation/NotifierInterface.h"

namespace tavrix {

class PrintNotifier : public NotifierInterface {
public:
    PrintNotifier();
    // Writes to `out` instead (tests).
    explicit PrintNotifier(std::ostream& out);

    void showNotifier() override {}
    // Writes the line whole with its line feed and flushes it at once, so a pipe or the journal
    // sees each line while the service starts and none is lost at exit. A failed write throws.
    void addMessage(const std::string& m) override;

private:
    std::ostream& out_;
};

}  // namespace tavrix
