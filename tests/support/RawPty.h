#pragma once
// A pseudo-terminal pair: the link opens the terminal side by its path, the test plays the
// meter on the controlling side.
#include <string>
#include <string_view>

namespace tavrix::test {

class RawPty {
public:
    RawPty();
    ~RawPty();
    RawPty(const RawPty&) = delete;
    RawPty& operator=(const RawPty&) = delete;

    // The terminal side's path, e.g. "/dev/pts/7".
    const std::string& path() const { return path_; }
    void send(std::string_view bytes);
    // What arrives within timeoutMs; empty on time-out.
    std::string receive(int timeoutMs);
    // Gathers bytes until `text` has arrived or timeoutMs have passed.
    std::string receiveUntil(std::string_view text, int timeoutMs);
    // Closes the controlling side: the terminal side hangs up.
    void hangUp();

private:
    int master_ = -1;
    int keepOpen_ = -1;  // the terminal side held open so early sends are not lost
    std::string path_;
};

}  // namespace tavrix::test
