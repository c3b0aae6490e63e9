#pragma once
// The built service as a test peer: a copy of the program in a temporary data folder, with
// free ports written into its settings, started, waited for until "Tavrix is ready!", stopped
// and cleaned up. Also a raw HTTP client for its request port.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/JsonText.h"
#include "support/TestFolder.h"

namespace tavrix::test {

// A TCP port that nothing on 127.0.0.1 uses at this moment.
int freeTcpPort();

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The text of an HTTP/1.1 POST with `body`, its Content-Length and the given headers.
std::string postRequest(std::string_view body, const HeaderList& headers = {});

struct RawAnswer {
    std::string bytes;   // everything received
    bool reset = false;  // the connection ended with a reset, not with a clean close
    bool timedOut = false;
};

// One TCP connection to 127.0.0.1:`port`, from `bindAddress` when given (e.g. "127.0.0.2").
class RawConnection {
public:
    explicit RawConnection(int port, const std::string& bindAddress = "");
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(std::string_view bytes);
    // Reads until what was received holds `marker`; false on time-out or end.
    bool readUntil(std::string_view marker, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads until the server ends the connection; the answer holds everything received.
    RawAnswer readToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Closes this side at once.
    void close();
    const std::string& received() const { return answer_.bytes; }
    // True once a read has met the end of the connection.
    bool ended() const { return ended_; }

private:
    // One read; false at the end of the connection or on time-out.
    bool readSome(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    RawAnswer answer_;
    bool ended_ = false;
};

// Sends `request` as it is on a new connection and reads until the server ends it.
RawAnswer rawExchange(int port, std::string_view request, const std::string& bindAddress = "",
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The body of an answer: what follows the first blank line.
std::string answerBody(const std::string& answer);

class ServiceProcess {
public:
    struct Options {
        // Laid into the "app" section of config.json; the ports and the TCP dial-in switch
        // are added unless given here.
        Json settings = Json::object();
        // Variables added to the program's environment (replacing inherited ones).
        HeaderList environment;
    };

    // Copies `executable` and the "assets" folder beside it into a temporary folder and
    // writes config.json there. Starts nothing.
    explicit ServiceProcess(const std::filesystem::path& executable);
    ServiceProcess(const std::filesystem::path& executable, Options options);
    // Kills the program when it still runs; the folder goes with the object.
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Gateway-unit tests: the program runs in a mount namespace of its own where /etc is an
    // overlay whose changes land in `etcOverlay`, and each (folder, path) of `binds` is bound
    // over that path (made when missing). Without this call it sees the real /etc.
    void privateSystemFolders(std::string etcOverlay, HeaderList binds);

    // Every start refuses (throws) in the network namespace the test program started in: the
    // service runs beside the test, in the namespace of its own that the test's main made.
    //
    // Starts the copy in its folder and waits until its log says "Tavrix is ready!" (once
    // more than before: a service may be started again after stop()).
    // Throws with the program's standard error when it ends or does not get ready in time.
    void start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Sends SIGTERM and waits; returns the exit status (-1 when it had to be killed).
    int stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Starts the copy in its folder without waiting for it to get ready.
    void launch();
    // Sends `signal` and waits as stop() does.
    int stopWith(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    struct Run {
        int status = -1;
        std::string out;
        std::string err;
    };
    // Runs another copy of the program from the same folder until it ends.
    Run runAgain(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    int tcpPort() const { return tcpPort_; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& folder() const { return folder_.path(); }
    std::filesystem::path executable() const { return folder_ / "tavrix"; }
    // The program's debug log (with its rolled-over parts) and its standard streams so far.
    std::string log() const;
    std::string standardOutput() const;
    std::string standardError() const;

private:
    pid_t spawn(const std::string& outFile, const std::string& errFile) const;

    TestFolder folder_;
    Options options_;
    std::string etcOverlay_;
    HeaderList binds_;
    int tcpPort_ = 0;
    pid_t pid_ = -1;
};

// A server in this process met by clients while its descriptors run out.
// The descriptors this process has open.
long openDescriptors();

// Six clients in a child process connect to 127.0.0.1:`port` while this process may open only
// `room` descriptors more than it has; they hang up once the server has closed one of them
// unserved. The limit is back when this returns. Empty when all went so; else what did not.
std::string clientsWhileDescriptorsRunOut(int port, long room);

}  // namespace tavrix::test
