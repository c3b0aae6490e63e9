/*
 * Carries one meter's commands and answers over its docking station's link, wrapped in tunnel
 * requests that name the meter's serial. A caller brackets write and read with begin_transaction
 * and end_transaction, which hold the station lock, the link's own transaction and dock_mutex
 * together. write asks for free space, announces the size, sends the bytes and waits for the
 * acknowledgement; read repeats its request and gathers the data. Both rely on readAnswer, which
 * joins chunks up to a semicolon, and readChunk, which turns a time-out into an empty string. The
 * constructor sends one read request to discard old output.
 */
#include "stations/dockedConnection.h"

#include <charconv>
#include <stdexcept>
#include <thread>
#include <utility>

#include "foundation/ErrorMessage.h"
#include "foundation/LoggerClass.h"
#include "links/Disconnected.h"
#include "links/LinkErrors.h"
#include "links/platform/WindowsHexlaneDevice.h"

namespace tavrix {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kBufferSize = 2048;
constexpr int kAnswerTimeout = 1000;
constexpr int kAckReads = 6;

// A count or free-space number of a station answer: decimal digits only.
long long decimal(std::string_view text) {
    long long value = 0;
    // from_chars stops at the first non-digit, so "12x" leaves end short of the text and is
    // refused; "-5" parses and fails the sign test instead.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0)
        throw std::invalid_argument("invalid literal for int() with base 10: '" + std::string(text) + "'");
    return value;
}

int msLeft(Clock::time_point deadline) {
    // Rounded down: 0.9 ms left counts as 0, which callers take as time over.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

dockedConnection::dockedConnection(std::shared_ptr<ConnectionInterface> interface, std::string serial,
                                   std::shared_ptr<std::timed_mutex> stationLock)
    : dockedConnection(std::move(interface), std::move(serial), std::move(stationLock), Options{}) {}

dockedConnection::dockedConnection(std::shared_ptr<ConnectionInterface> interface, std::string serial,
                                   std::shared_ptr<std::timed_mutex> stationLock, Options options)
    : ConnectionInterface(1000, kBufferSize),
      connectionInterface_(std::move(interface)),
      serial_(std::move(serial)),
      stationLock_(stationLock ? std::move(stationLock) : std::make_shared<std::timed_mutex>()),
      options_(std::move(options)) {
    logger().info("Creating docked connection for serial " + serial_);
    if (!connectionInterface_) throw std::invalid_argument("a docked meter needs its station's link");
    setConType(connectionEnum::USB);

    // Whatever the meter still had to say belongs to nobody: fetch and drop all of it.
    begin_transaction();
    try {
        connectionInterface_->write(LinkData("#@0,R," + serial_ + ",2048;"), 100, true);
        const auto deadline = Clock::now() + 4 * std::chrono::milliseconds(kAnswerTimeout);
        std::string answer = readAnswer(kAnswerTimeout);
        const std::string head = "#R," + serial_ + ",";
        const auto semi = answer.find(';');
        if (answer.starts_with(head) && semi != std::string::npos) {
            const auto header = std::string_view(answer).substr(0, semi);
            // For serial 17, "#R,17,300;" followed by 40 bytes gives count 300 and have 40, so the
            // loop drops the other 260 bytes or stops at the 4 s deadline.
            const long long count = decimal(header.substr(header.rfind(',') + 1));
            std::size_t have = answer.size() - semi - 1;
            while (static_cast<long long>(have) < count && msLeft(deadline) > 0) {
                const std::string more = readChunk(std::min(kAnswerTimeout, msLeft(deadline)));
                if (more.empty()) std::this_thread::sleep_for(10ms);
                have += more.size();
            }
        }
    } catch (...) {
        end_transaction();
        throw;
    }
    end_transaction();
}

void dockedConnection::pause(std::chrono::nanoseconds d) {
    if (options_.sleep) options_.sleep(d);
    else std::this_thread::sleep_for(d);
}

std::string dockedConnection::readChunk(int timeout) {
    if (timeout <= 0) return {};
    std::string chunk;
    try {
        chunk = connectionInterface_->read(timeout);
    } catch (const TimeoutError&) {
        return {};
    }
    // A TCP link reports silence as a time-out; nothing at all means the station hung up.
    if (chunk.empty() && connectionInterface_->con_type() == connectionEnum::TCP) throw Disconnected();
    return chunk;
}

std::string dockedConnection::readAnswer(int timeout) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    std::string answer = readChunk(timeout);
    // A chunk may split the header: "#R,17,3" then "00;ab" becomes "#R,17,300;ab". Bytes after the
    // semicolon are kept, as read needs them. At the deadline the text may still lack a semicolon,
    // so callers check for it.
    while (!answer.empty() && answer.find(';') == std::string::npos) {
        const int left = msLeft(deadline);
        if (left == 0) break;
        const std::string more = readChunk(left);
        if (more.empty()) std::this_thread::sleep_for(1ms);  // a link at its end gives empty at once
        answer += more;
    }
    return answer;
}

void dockedConnection::begin_transaction() {
    // The order is station lock, link transaction, dock_mutex. If the link cannot begin, the
    // station lock is given back before the error goes on.
    if (!stationLock_->try_lock_for(options_.lockWait)) throw std::runtime_error("dock link busy");
    try {
        connectionInterface_->begin_transaction();
    } catch (...) {
        stationLock_->unlock();
        throw;
    }
    dock_mutex.acquire();
}

void dockedConnection::end_transaction() {
    try {
        connectionInterface_->end_transaction();
    } catch (...) {
        // The link's failure is passed on, but both locks are released first, or later
        // transactions would find the station busy.
        dock_mutex.release();
        stationLock_->unlock();
        throw;
    }
    dock_mutex.release();
    stationLock_->unlock();
}

void dockedConnection::write(const LinkData& command, int timeout, bool add_to_Log) {
    dock_mutex.require("write without begin_transaction");
    connectionInterface_->write(LinkData("#@0,W," + serial_ + ",?;"), timeout, add_to_Log);
    const std::string space = readAnswer(kAnswerTimeout);
    // A question mark where the serial belongs is taken as the meter being gone.
    if (space == "#W,?;") throw Disconnected();
    if (!space.starts_with("#W," + serial_ + ",") || space.back() != ';') throw std::runtime_error("write dock fail");
    const std::string_view free = std::string_view(space).substr(space.rfind(',') + 1);
    // "#W,17,512;" leaves "512;" after the last comma; without the semicolon that gives room 512.
    // A command longer than the room is refused whole, not split.
    const long long room = decimal(free.substr(0, free.size() - 1));
    const std::size_t n = command.data.size();
    if (room < static_cast<long long>(n)) throw std::runtime_error("write dock fail");

    connectionInterface_->write(LinkData("#@0,W," + serial_ + "," + std::to_string(n) + ";"), timeout, add_to_Log);
    connectionInterface_->write(command, timeout, add_to_Log);

    const std::string ack = "#W," + serial_ + ";";
    // Answers other than the exact acknowledgement are skipped; after six reads of up to 1 s each
    // the write counts as failed.
    for (int i = 0; i < kAckReads; ++i)
        if (readAnswer(kAnswerTimeout) == ack) return;
    throw std::runtime_error("write dock fail");
}

std::string dockedConnection::read(int timeout) {
    dock_mutex.require("read without begin_transaction");
    const auto start = Clock::now();
    // One deadline spans all requests of this read: a timeout of 1000 gives 4 s. Widening first
    // keeps the product from overflowing int.
    const auto deadline = start + std::chrono::milliseconds(static_cast<long long>(timeout) * 4);
    const std::string request = "#@0,R," + serial_ + "," + std::to_string(kBufferSize) + ";";
    const std::string head = "#R," + serial_ + ",";
    std::string collected;
    long long totalInc = 0;
    int inc0counter = 0;

    while (true) {
        connectionInterface_->write(LinkData(request), timeout, true);
        logger().infoType("readWrite", "-> " + request);
        std::string answer;
        try {
            answer = readAnswer(timeout);
        } catch (const Disconnected&) {
            throw;
        } catch (...) {
            logger().error("dock read " + errorMessage(std::current_exception()));
            auto device = std::dynamic_pointer_cast<WindowsHexlaneDevice>(dev());
            if (!device) throw;
            // After the reset the answer is still empty, so the loop below goes on listening
            // without repeating the request. If rst throws, its error replaces the link's.
            rst(device->device_number);
        }
        while (answer.empty() && Clock::now() < deadline) {
            logger().info("no rr read more");
            answer = readAnswer(std::min(timeout, msLeft(deadline)));
            if (answer.empty()) std::this_thread::sleep_for(1ms);
        }
        if (answer.starts_with("#R,?")) {
            logger().error("docked Device disconnected", BytesText{answer});
            throw Disconnected();
        }
        const auto semi = answer.find(';');
        // An answer still empty at the deadline also ends up here: the read returns what was
        // collected so far.
        if (!answer.starts_with(head) || semi == std::string::npos) break;
        const std::string_view header = std::string_view(answer).substr(0, semi);
        const long long inc = decimal(header.substr(header.rfind(',') + 1));
        // Sizes add up over the requests: answers of 2048 and 100 bytes make 2148, the length that
        // collected must reach. Comparing with inc alone would cut the second answer short.
        totalInc += inc;
        logger().infoType("readWrite", "inc " + std::to_string(inc));
        if (inc > 0) {
            collected.append(answer, semi + 1, std::string::npos);
            while (static_cast<long long>(collected.size()) < totalInc) {
                const int left = msLeft(deadline);
                if (left == 0) return collected;  // the station stopped short: give what came
                const std::string more = readChunk(std::min(timeout, left));
                if (more.empty()) {
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                collected += more;
                logger().infoType("readWrite",
                                  "len " + std::to_string(collected.size()) + " inc " + std::to_string(inc));
            }
            inc0counter = 0;
        } else {
            ++inc0counter;
            // After data, the first size 0 ends the read. Before any data, the first two zeros
            // each bring a 500 ms pause and the third gives up with an empty string.
            if (!collected.empty() || inc0counter > 2) break;
            pause(500ms);
        }
    }
    return collected;
}

void dockedConnection::clear_queue() {
    if (!stationLock_->try_lock_for(options_.lockWait)) throw std::runtime_error("dock link busy");
    // Takes over the mutex already locked above, so it is released on every way out, exceptions
    // included.
    std::unique_lock station(*stationLock_, std::adopt_lock);
    connectionInterface_->clear_queue();
    connectionInterface_->begin_transaction();
    dock_mutex.acquire();
    try {
        pause(2s);
    } catch (...) {
        dock_mutex.release();
        connectionInterface_->end_transaction();
        throw;
    }
    dock_mutex.release();
    connectionInterface_->end_transaction();
}

void dockedConnection::rst(int id) {
    auto device = std::dynamic_pointer_cast<WindowsHexlaneDevice>(dev());
    // dev() gives none for a station on TCP or a serial line, and ResetUSB may be null; both end
    // in an error instead of a call through a null pointer.
    if (!device || !device->lib || !device->lib->ResetUSB) throw std::runtime_error("USB reset not available");
    device->lib->ResetUSB(static_cast<std::int32_t>(static_cast<std::uint32_t>(id)));
}

}  // namespace tavrix
