#pragma once
// The measurement store: the latest measurement of every meter and one hour of per-second
// history per meter, kept across restarts in "buffer.db".
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Measurement/HistoryBuffer.h"
#include "Measurement/HistorySample.h"
#include "Measurement/HistoryDatabase.h"
#include "Measurement/HistoryQueue.h"
#include "Measurement/HistoryWindow.h"

namespace tavrix {

class Measurement;
class StartupRows;

class LastValueContainer {
public:
    using MeasurementPtr = std::shared_ptr<const Measurement>;
    // Seconds since 1970 as float64.
    using Clock = std::function<double()>;

    struct Options {
        // Folder of "buffer.db"; empty: basePath().
        std::filesystem::path dataFolder;
        // The local wall clock; empty: the system clock.
        Clock localClock;
        // The trusted clock for gap filling and clean-up; empty: CurrentTime (no meter clocks).
        Clock trustedClock;
        // Wait before the start-up replay. None by default: the history is read back in
        // seconds, and a request meanwhile is answered from what is read so far.
        std::chrono::milliseconds replayDelay{0};
        std::chrono::milliseconds flushInterval{5000};
        std::chrono::milliseconds cleanupInterval{60000};
        // Longest wait of a window read for the history items queued before it.
        std::chrono::milliseconds windowWaitLimit{30000};
        // How long after the store is made history reads wait for the start-up read; later
        // ones answer at once from what is read so far.
        std::chrono::milliseconds replayWaitLimit{1000};
        // Longest wait of the exit flush for the measurements and items queued before it.
        std::chrono::milliseconds exitFlushLimit{12000};
        int ttl = 3600;
        int db_ttl = 3600;
    };

    // One second for the history writer, or upkeep the writer does between seconds.
    struct HistoryItem {
        enum class Upkeep { none, departed, sweep };
        MeasurementPtr value;  // null: a second without data
        std::string serial;
        double timestamp = 0.0;
        // departed: serial's meter left, its buffer shrinks to the seconds it holds;
        // sweep: the buffers of meters gone longer than the hour are dropped.
        Upkeep upkeep = Upkeep::none;
    };

    // The store of the service, created with its threads by the first call.
    static LastValueContainer& instance();
    // The same; the options serve only the call that creates the store.
    static LastValueContainer& instance(const Options& options);

    // A store of its own (tests, benchmarks): checks the file, starts the replay and the
    // threads. Throws when the file cannot be prepared or opened.
    explicit LastValueContainer(Options options);
    ~LastValueContainer();
    LastValueContainer(const LastValueContainer&) = delete;
    LastValueContainer& operator=(const LastValueContainer&) = delete;

    // Ends the threads (waiting for the item in hand); queued items are dropped.
    void stop();

    // The input: the producers hand each new measurement over here. It is queued for the
    // history writer and becomes the serial's latest value on the producer's own thread, at
    // once and in the order handed over: that step is short, and a thread hop would cost a
    // wake-up a meter-second. Never waits for the writer.
    class Inlet {
    public:
        explicit Inlet(LastValueContainer& store) : store_(store) {}
        void put(MeasurementPtr m) { store_.take(std::move(m)); }
        // Number of the last measurement handed over (0 before the first).
        std::uint64_t lastSequence() const;

    private:
        LastValueContainer& store_;
    };
    Inlet Queue{*this};

    // The latest measurement of a serial; std::out_of_range when it has none.
    MeasurementPtr operator[](const std::string& serial) const;
    MeasurementPtr get(std::string_view device) const { return (*this)[std::string(device)]; }
    template <std::integral T>
    MeasurementPtr get(T device) const {
        return (*this)[std::to_string(device)];
    }
    // Replaces the latest measurement of a serial (the sessions' markers).
    void set(const std::string& serial, MeasurementPtr m);
    // Counts the changes of the latest measurements: what was made from them while the count
    // stood still holds (read it before reading them).
    std::uint64_t latestChanges() const { return latestChanges_.load(std::memory_order_acquire); }

    // Queues one history second (value null: a second without data), stamped with timestamp
    // or, without one, the local clock now; never blocks.
    void putBuffer(MeasurementPtr value, const std::string& serial,
                   std::optional<double> timestamp = std::nullopt);
    // The serial's next history second fills the gap since its newest one; until it comes, its
    // history keeps only the seconds it holds, and none once they are older than the hour.
    void disconnected(const std::string& device);

    // Waits until the writer has taken every history item queued before the call (at most
    // windowWaitLimit), then reads the serial's window; null when it has no history. A start-up
    // read still running replayWaitLimit after the store was made is not waited for: the
    // answer holds what is read so far (the log says so).
    std::shared_ptr<const BufferWindow> get_buffer_window(const std::string& serial, int max_count = 3600);
    // The same wait, then one column group of the serial's window; null when it has no history.
    std::shared_ptr<const ColumnWindow> get_buffer_columns(const std::string& serial, int max_count,
                                                           ColumnWindow::Group group);
    // The same wait, then the serials with a history, in the order their histories were made:
    // a meter whose first seconds are still queued is among them.
    std::vector<std::string> known_serials();

    // Writes to the file now every measurement and history item queued before the call (the
    // orderly exit path; waits for the writer at most exitFlushLimit, and ends the start-up
    // replay's wait).
    void flushPendingRows();

    const int ttl;
    const int db_ttl;

private:
    std::shared_ptr<DeviceBuffer> bufferOf(const std::string& serial) const;
    std::shared_ptr<DeviceBuffer> bufferFor(const std::string& serial);
    bool isInitialized(const std::string& serial) const;
    // Waits until the writer has taken every history item queued before the call.
    void waitForQueuedHistory();
    void markInitialized(const std::string& serial);
    void forgetInitialized(const std::string& serial);

    void loadObjects(std::unique_ptr<StartupRows> rows);
    void replay(StartupRows& rows);
    // Waits for the start-up read until replayWaitUntil_; true when it still runs (logged as a
    // partial answer for serial, when one is named).
    bool partialRead(const std::string* serial);
    void _put_buffer();
    void writeItem(const HistoryItem& item);
    void keepUp(const HistoryItem& item);
    // Hands freed history memory back to the system once enough of it came together.
    void giveBack(std::size_t freed);
    // Drops the serial's "disconnected" mark, unless its latest value is no mark (it came
    // back); false while a poll queued before the mark is still to be drained.
    bool forgetMark(const std::string& serial);
    // Writer thread only: when each meter that is still away left (local clock). Its mark goes
    // an hour later, as its history does, so meters that came and went leave nothing behind.
    std::unordered_map<std::string, double> departedAt_;
    std::size_t freedSinceTrim_ = 0;  // writer thread only
    bool firstSweepDone_ = false;     // writer thread only
    // The writer thread's sample, read anew every second into the same storage.
    HistorySample writerSample_;
    void deviceConnected(const std::string& device);
    void take(MeasurementPtr m);
    void _cleanup();
    void _cleanup_loop();
    void _db_flush_loop();
    // Waits for stop up to d; true when stopping.
    bool waitStop(std::chrono::milliseconds d);

    Options options_;
    Clock localClock_;
    Clock trustedClock_;

    mutable std::shared_mutex lastvalLock_;  // readers (every live request) share it
    std::unordered_map<std::string, MeasurementPtr> _lastval;
    std::atomic<std::uint64_t> latestChanges_{0};  // raised under lastvalLock_ with each change
    // Per serial: the number of the last measurement handed over before its disconnected
    // marker was stored. A poll handed over before the marker must not replace it.
    std::unordered_map<std::string, std::uint64_t> markerAfter_;
    // Counted under lastvalLock_, read without it (an exit flush never waits for the lock).
    std::atomic<std::uint64_t> handedOver_{0};
    bool inletClosed_ = false;  // under lastvalLock_: stop() was called, what comes is dropped

    HistoryQueue<HistoryItem> putBufferQueue;

    mutable std::mutex initLock_;
    std::vector<std::string> devicesInitiallized;

    mutable std::mutex _dev_buf_lock;
    std::unordered_map<std::string, std::shared_ptr<DeviceBuffer>> _device_buffers;
    std::vector<std::string> bufferOrder_;

    // Sequence number of the last history item the writer has finished with.
    std::mutex writtenLock_;
    std::condition_variable writtenCv_;
    std::uint64_t written_ = 0;
    // Number of the last measurement handed over whose history item and latest value are in.
    std::uint64_t drained_ = 0;

    std::unique_ptr<HistoryDatabase> db_;

    std::mutex stopLock_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
    bool hurry_ = false;  // an exit flush waits: the start-up replay starts at once

    // Until the start-up read has ended (or failed): history reads answer at once.
    std::atomic<bool> replaying_{true};
    std::chrono::steady_clock::time_point replayWaitUntil_;

    std::thread loaderThread_;
    std::thread _cleanup_thread;
    std::thread _db_flush_thread;
};

}  // namespace tavrix
