#include "shell/PrintNotifier.h"

#include <iostream>
#include <stdexcept>

namespace tavrix {

PrintNotifier::PrintNotifier() : PrintNotifier(std::cout) {}

PrintNotifier::PrintNotifier(std::ostream& out) : out_(out) {}

void PrintNotifier::addMessage(const std::string& m) {
    // One write of the whole line: other threads that print never split it.
    const std::string line = m + "\n";
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
    if (!out_) {
        // The next line tries again.
        out_.clear();
        throw std::runtime_error("Could not write the status line to standard output");
    }
}

}  // namespace tavrix
