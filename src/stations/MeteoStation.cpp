/*
 * Brings a weather station from port lookup to a running read loop and turns its lines into
 * measurements. The constructor opens the port and finishes the set-up dialogue before it starts
 * the thread, so the two do not compete for the station's bytes. From there readLoop collects
 * bytes through _read, and handleLine parses each finished line and queues the result in the
 * store. Stopping goes through the port's wake; the thread then closes the port and clears
 * running_, which the destructor waits for.
 */
#include "stations/MeteoStation.h"

#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Measurement/LastValueContainer.h"
#include "Measurement/Measurement.h"
#include "foundation/ErrorMessage.h"
#include "foundation/LogText.h"
#include "foundation/LoggerClass.h"
#include "foundation/Paths.h"
#include "foundation/PlatformHelpers.h"
#include "foundation/Utf8.h"
#include "links/ConnectionInterface.h"
#include "links/LinkErrors.h"
#include "stations/MeteoFileWriter.h"

namespace tavrix {

namespace {

constexpr std::size_t kAnswerBytes = 100;
constexpr const char* kModel = "MAXIMET GMX600";
constexpr const char* kReport =
    "REPORT NODE DIR SPEED PRESS RH TEMP DEWPOINT PRECIPT PRECIPI PRECIPS WINDSTAT STATUS\r\n";

}  // namespace

MeteoStation::MeteoStation() : MeteoStation(Options{}) {}

MeteoStation::MeteoStation(Options options) : options_(std::move(options)) {
    if (!options_.findPort) options_.findPort = [] { return find_ftdi_port(); };
    if (!options_.store) options_.store = &LastValueContainer::instance();
    if (options_.dataFolder.empty()) options_.dataFolder = basePath();
    if (!options_.sleep) options_.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };

    port_ = options_.findPort();
    if (!port_) {
        logger().warning("Meteo no port");
        return;
    }
    logger().info("Found meteo device on port " + *port_);
    connection_ = std::make_unique<MeteoPort>(*port_);
    setup();
    logger().info("Meteo serial: " + serial_);
    isConnected = true;
    {
        std::lock_guard lock(mutex_);
        // Set before the thread exists. Were the thread to set it, a destructor running early
        // could find it false and free the object under the loop.
        running_ = true;
    }
    // The thread owns a reference only through the raw pointer; the destructor waits for it.
    std::thread([this] { readLoop(); }).detach();
    valid_ = true;
}

MeteoStation::~MeteoStation() {
    if (connection_) connection_->wake();
    waitStopped(std::chrono::seconds(10));
}

std::string MeteoStation::readSingle(const std::string& command) {
    const std::string sent = command + "\r\n";
    connection_->write(sent);
    // The read ends at 100 bytes or at the time-out, so a shorter answer takes the whole
    // exchangeTimeout: 2 s by default, and up to 20 s for the ten tries of enterSetupMode.
    const std::string answer = connection_->read(kAnswerBytes, options_.exchangeTimeout);
    if (!isUtf8(answer)) {
        logger().error("Meteo read error", "'utf-8' codec can't decode " + bytesRepr(answer));
        return {};
    }
    logger().info("Meteo " + bytesRepr(sent) + " -> " + bytesRepr(answer));
    return answer;
}

void MeteoStation::enterSetupMode() {
    for (int i = 0; i < 10; ++i) {
        const std::string answer = readSingle("*");
        if (answer.find("SETUP MODE") != std::string::npos || answer.find("UNNECESSARY COMMAND") != std::string::npos)
            return;
    }
    throw std::runtime_error("Meteo enter setup mode");
}

void MeteoStation::setup() {
    // Holds the error so that Q is still sent after a failed step; it is thrown on afterwards.
    std::exception_ptr failure;
    try {
        enterSetupMode();
        logger().info("Meteo in setup mode");
        readSingle("ECHO OFF");
        logger().info(bytesRepr(readSingle("%%")));
        type_ = readSingle("%%").find(kModel) != std::string::npos ? kModel : "unknown";
        const std::string answer = readSingle("SERIAL");
        static const std::regex digits("[0-9]+");
        std::smatch m;
        // The first run of digits counts: "SN 123-45" would give 123. An answer without digits
        // gives nine zeros.
        serial_ = std::regex_search(answer, m, digits) ? m.str() : "000000000";
        logger().info("Meteo serial: " + serial_);
        connection_->write(kReport);
    } catch (...) {
        failure = std::current_exception();
    }
    readSingle("Q");  // leaves set-up mode in every case
    if (failure) std::rethrow_exception(failure);
}

// An empty result means either a time-out or a byte in mid-line; readBuffer_ keeps the part
// received between calls.
std::optional<std::string> MeteoStation::_read() {
    std::string byte;
    try {
        byte = connection_->read(1, options_.exchangeTimeout);
    } catch (...) {
        logger().error("Meteo read error", errorMessage(std::current_exception()));
        throw;
    }
    if (byte.empty()) return std::nullopt;
    readBuffer_ += byte;
    if (byte[0] != '\n') {
        // The 4097th byte without a line feed drops the buffer, which bounds its growth; the rest
        // of that line is then collected as a new one.
        if (readBuffer_.size() > kMaxLine) {
            readBuffer_.clear();
            logger().warning("Meteo line too long");
        }
        return std::nullopt;
    }
    // The station sends one character ahead of the node letter.
    std::string line = readBuffer_.substr(1);
    // Cleared before the check, so an undecodable line is not glued to the front of the next one.
    readBuffer_.clear();
    if (!isUtf8(line)) throw DecodeError("'utf-8' codec can't decode " + bytesRepr(line));
    return line;
}

void MeteoStation::handleLine(const std::string& line) {
    logger().info("got from q " + bytesRepr(line));
    // A field that is no number throws here, before anything is queued; readLoop logs it and goes
    // on.
    ValueList values = parser_.parse(line);
    DeviceInfo info;
    info.serial = serial_;
    info.name = type_;
    Measurement m(Measurement::Args{.deviceInfo = info, .status = "1", .measurementType = MeasurementType::METEO});
    m.values = ProfileMap{};
    m.values[1] = std::move(values);
    options_.store->Queue.put(std::make_shared<const Measurement>(std::move(m)));
}

void MeteoStation::readLoop() {
    try {
        std::unique_ptr<MeteoFileWriter> writer;
        try {
            writer = std::make_unique<MeteoFileWriter>(options_.dataFolder / "meteo.kxn");
        } catch (...) {
            logger().error("Meteo data file", errorMessage(std::current_exception()));
        }
        while (isConnected.load() && !connection_->woken()) {
            try {
                if (auto line = _read()) handleLine(*line);
            } catch (...) {
                logger().error("Meteo readLoop error", errorMessage(std::current_exception()));
                // Tested ahead of the pause, so that stopping does not cost another second.
                if (connection_->woken()) break;
                options_.sleep(std::chrono::seconds(1));
            }
        }
        // Closed on the thread that reads, so the descriptor cannot go away beneath its poll.
        connection_->close();
    } catch (...) {
        logger().error("Meteo readLoop error", errorMessage(std::current_exception()));
    }
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    stopped_.notify_all();
}

void MeteoStation::disconnected() {
    // valid_ comes first: without a port connection_ is null and must not be reached.
    if (!valid_ || !claimDisconnect()) return;
    logger().info("Meteo disconnected");
    connection_->wake();
}

bool MeteoStation::waitStopped(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // True at once when the thread has ended or was never started; false when the time runs out
    // first.
    return stopped_.wait_for(lock, timeout, [&] { return !running_; });
}

}  // namespace tavrix
