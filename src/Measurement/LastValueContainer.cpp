#include "Measurement/LastValueContainer.h"

#include <algorithm>
#include <cmath>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <stdexcept>
#include <utility>

#include "Measurement/HistoryCodec.h"
#include "Measurement/HistoryRowDecoder.h"
#include "Measurement/HistorySample.h"
#include "Measurement/Measurement.h"
#include "foundation/CurrentTime.h"
#include "foundation/ErrorMessage.h"
#include "foundation/FinishProgramManager.h"
#include "foundation/LoggerClass.h"
#include "foundation/Paths.h"

namespace tavrix {
namespace {

double secondsOf(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

double wallClockNow() { return secondsOf(std::chrono::system_clock::now()); }

double trustedNow() { return secondsOf(CurrentTime{}.getCurrentTime(false)); }

// Hands the allocator's free pages back to the system. The address sanitizer brings its own
// allocator: there the trim only walks arenas nothing uses, and it was seen to leave the
// store's threads unable to end.
void trimAllocator() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
    ::malloc_trim(0);
#endif
}

}  // namespace

LastValueContainer& LastValueContainer::instance() { return instance(Options{}); }

LastValueContainer& LastValueContainer::instance(const Options& options) {
    // Held across the whole initialisation: no caller ever sees a half-built store.
    static std::mutex creationLock;
    static LastValueContainer* _instance = nullptr;
    std::lock_guard lock(creationLock);
    if (!_instance) {
        // Never destroyed: its threads run until the process ends.
        _instance = new LastValueContainer(options);
        LastValueContainer* store = _instance;
        finishProgramManager().addFinishCallback([store] { store->flushPendingRows(); });
    }
    return *_instance;
}

LastValueContainer::LastValueContainer(Options options)
    : ttl(options.ttl),
      db_ttl(options.db_ttl),
      options_(std::move(options)),
      localClock_(options_.localClock ? options_.localClock : Clock(wallClockNow)),
      trustedClock_(options_.trustedClock ? options_.trustedClock : Clock(trustedNow)) {
    const auto folder = options_.dataFolder.empty() ? basePath() : options_.dataFolder;
    db_ = std::make_unique<HistoryDatabase>(folder / "buffer.db");
    std::unique_ptr<StartupRows> rows;
    try {
        rows = db_->startupRows(localClock_() - db_ttl);
    } catch (...) {
        // The service runs on without the last hour rather than not at all.
        logger().error("Error loading startup buffer: " + errorMessage(std::current_exception()));
    }
    // A request in the read's first moments waits for it; later ones answer at once.
    replayWaitUntil_ = std::chrono::steady_clock::now() + options_.replayWaitLimit;
    loaderThread_ = std::thread([this, r = std::move(rows)]() mutable { loadObjects(std::move(r)); });
    try {
        logger().info("init _cleanup lvc start");
        _cleanup();
        logger().info("init _cleanup lvc end");
        _cleanup_thread = std::thread([this] { _cleanup_loop(); });
        _db_flush_thread = std::thread([this] { _db_flush_loop(); });
    } catch (...) {
        stop();
        throw;
    }
}

LastValueContainer::~LastValueContainer() { stop(); }

void LastValueContainer::stop() {
    {
        std::lock_guard lock(stopLock_);
        stopping_ = true;
    }
    stopCv_.notify_all();
    {
        std::lock_guard lock(lastvalLock_);
        inletClosed_ = true;
    }
    putBufferQueue.close();
    {
        std::lock_guard lock(writtenLock_);
    }
    writtenCv_.notify_all();
    for (std::thread* t : {&loaderThread_, &_cleanup_thread, &_db_flush_thread})
        if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
}

bool LastValueContainer::waitStop(std::chrono::milliseconds d) {
    std::unique_lock lock(stopLock_);
    return stopCv_.wait_for(lock, d, [&] { return stopping_; });
}

// ---- latest values ----

LastValueContainer::MeasurementPtr LastValueContainer::operator[](const std::string& serial) const {
    std::shared_lock lock(lastvalLock_);
    auto it = _lastval.find(serial);
    if (it == _lastval.end()) throw std::out_of_range("'" + serial + "'");
    return it->second;
}

void LastValueContainer::set(const std::string& serial, MeasurementPtr m) {
    std::lock_guard lock(lastvalLock_);
    if (m && m->disconnected) markerAfter_[serial] = handedOver_;
    else markerAfter_.erase(serial);
    _lastval[serial] = std::move(m);
    latestChanges_.fetch_add(1, std::memory_order_release);
}

std::uint64_t LastValueContainer::Inlet::lastSequence() const { return store_.handedOver_.load(); }

void LastValueContainer::take(MeasurementPtr m) {
    std::uint64_t number = 0;
    std::exception_ptr failure;
    {
        // Numbered, queued and made the latest value in one step: a marker stored meanwhile
        // comes after the whole of it, and the history gets each meter's seconds in order.
        std::lock_guard lock(lastvalLock_);
        if (inletClosed_) return;
        number = ++handedOver_;
        try {
            if (!m) throw std::invalid_argument("queued item is no measurement");
            const std::string& serial = m->context.deviceInfo.serial;
            // The history item goes first, then the latest value.
            putBuffer(m, serial);
            auto marker = markerAfter_.find(serial);
            if (marker == markerAfter_.end() || number > marker->second) {
                if (marker != markerAfter_.end()) markerAfter_.erase(marker);
                _lastval[serial] = m;
                latestChanges_.fetch_add(1, std::memory_order_release);
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) logger().error(errorMessage(failure));
    {
        std::lock_guard lock(writtenLock_);
        drained_ = std::max(drained_, number);
    }
    writtenCv_.notify_all();
}

// ---- history ----

void LastValueContainer::putBuffer(MeasurementPtr value, const std::string& serial,
                                   std::optional<double> timestamp) {
    putBufferQueue.put(HistoryItem{std::move(value), serial, timestamp ? *timestamp : localClock_()});
}

bool LastValueContainer::isInitialized(const std::string& serial) const {
    std::lock_guard lock(initLock_);
    return std::find(devicesInitiallized.begin(), devicesInitiallized.end(), serial) != devicesInitiallized.end();
}

void LastValueContainer::markInitialized(const std::string& serial) {
    std::lock_guard lock(initLock_);
    devicesInitiallized.push_back(serial);
}

void LastValueContainer::disconnected(const std::string& device) {
    // Taken by the writer after the seconds queued so far: they are the meter's last ones.
    putBufferQueue.put(HistoryItem{nullptr, device, 0.0, HistoryItem::Upkeep::departed});
}

void LastValueContainer::forgetInitialized(const std::string& device) {
    std::lock_guard lock(initLock_);
    auto it = std::find(devicesInitiallized.begin(), devicesInitiallized.end(), device);
    if (it != devicesInitiallized.end()) devicesInitiallized.erase(it);
}

std::shared_ptr<DeviceBuffer> LastValueContainer::bufferOf(const std::string& serial) const {
    std::lock_guard lock(_dev_buf_lock);
    auto it = _device_buffers.find(serial);
    return it == _device_buffers.end() ? nullptr : it->second;
}

// The caller holds _dev_buf_lock.
std::shared_ptr<DeviceBuffer> LastValueContainer::bufferFor(const std::string& serial) {
    auto& slot = _device_buffers[serial];
    if (!slot) {
        slot = std::make_shared<DeviceBuffer>(deviceBuffer::CAPACITY, ttl, localClock_);
        bufferOrder_.push_back(serial);
    }
    return slot;
}

void LastValueContainer::_put_buffer() {
    while (auto item = putBufferQueue.takeNumbered()) {
        try {
            writeItem(item->first);
        } catch (...) {
            logger().error("Error writing buffer data: " + errorMessage(std::current_exception()));
        }
        {
            std::lock_guard lock(writtenLock_);
            written_ = item->second;
        }
        writtenCv_.notify_all();
    }
}

// On the writer thread, which alone adds seconds to the buffers: a departed meter's buffer grows
// again with its next seconds, nothing it held lost.
void LastValueContainer::keepUp(const HistoryItem& item) {
    std::size_t freed = 0;
    auto shrink = [&](DeviceBuffer& buffer) { freed += buffer.shrinkToHeld(); };
    if (item.upkeep == HistoryItem::Upkeep::departed) {
        forgetInitialized(item.serial);
        departedAt_[item.serial] = localClock_();
        if (auto buffer = bufferOf(item.serial)) shrink(*buffer);
    } else {
        std::optional<double> now;
        if (!departedAt_.empty()) {
            now = localClock_();
            for (auto it = departedAt_.begin(); it != departedAt_.end();)
                it = *now - it->second >= ttl && forgetMark(it->first) ? departedAt_.erase(it) : std::next(it);
        }
        // The sweep: also the buffers the start-up replay made for meters not back since.
        std::vector<std::shared_ptr<DeviceBuffer>> dropped;
        std::lock_guard lock(_dev_buf_lock);
        for (auto it = bufferOrder_.begin(); it != bufferOrder_.end();) {
            if (isInitialized(*it)) {
                ++it;
                continue;
            }
            auto buffer = _device_buffers.find(*it);
            if (buffer != _device_buffers.end()) {
                const auto last = buffer->second->last_timestamp();
                if (last && !now) now = localClock_();
                // Seconds newer than the hour are kept. Right after the start-up read the
                // meters are still dialling in: what it read stays as it is until the next sweep.
                if (last && !(*now - *last >= ttl)) {
                    if (!firstSweepDone_ && item.upkeep == HistoryItem::Upkeep::sweep) {
                        ++it;
                        continue;
                    }
                    shrink(*buffer->second);
                    ++it;
                    continue;
                }
                freed += buffer->second->memoryBytes();
                dropped.push_back(std::move(buffer->second));
                _device_buffers.erase(buffer);
            }
            it = bufferOrder_.erase(it);
        }
    }
    if (item.upkeep == HistoryItem::Upkeep::sweep) {
        firstSweepDone_ = true;
        // Once a minute every thread's free pages go back, not only the history's: a busy
        // stretch (the start-up read, meters dialling in together and their first copies)
        // leaves megabytes of them that the allocator would keep resident for good.
        freedSinceTrim_ = 0;
        trimAllocator();
        return;
    }
    giveBack(freed);
}

bool LastValueContainer::forgetMark(const std::string& serial) {
    std::uint64_t drained = 0;
    {
        std::lock_guard lock(writtenLock_);
        drained = drained_;
    }
    std::lock_guard lock(lastvalLock_);
    auto mark = markerAfter_.find(serial);
    if (mark != markerAfter_.end() && mark->second > drained) return false;
    auto latest = _lastval.find(serial);
    if (latest != _lastval.end() && latest->second && latest->second->disconnected) {
        _lastval.erase(latest);
        latestChanges_.fetch_add(1, std::memory_order_release);
        if (mark != markerAfter_.end()) markerAfter_.erase(mark);
    }
    return true;
}

// The columns are freed in pieces of a few kilobytes among the allocator's other chunks, which
// it keeps resident; a meter's hour is worth handing back to the system.
void LastValueContainer::giveBack(std::size_t freed) {
    constexpr std::size_t worthATrim = 256 * 1024;
    freedSinceTrim_ += freed;
    if (freedSinceTrim_ < worthATrim) return;
    freedSinceTrim_ = 0;
    trimAllocator();
}

void LastValueContainer::writeItem(const HistoryItem& item) {
    if (item.upkeep != HistoryItem::Upkeep::none) {
        keepUp(item);
        return;
    }
    if (!isInitialized(item.serial)) {
        deviceConnected(item.serial);
        markInitialized(item.serial);
        departedAt_.erase(item.serial);
    }
    std::shared_ptr<DeviceBuffer> buffer;
    {
        std::lock_guard lock(_dev_buf_lock);
        buffer = bufferFor(item.serial);
    }
    const HistorySample* sample = nullptr;
    if (item.value) {
        HistorySample::readInto(*item.value, writerSample_);
        sample = &writerSample_;
    }
    try {
        db_->queueRow(PendingRow{item.serial, item.timestamp,
                                 sample ? HistoryCodec::encode(*sample) : HistoryCodec::encodeNone()});
    } catch (...) {
        logger().error("Error preparing buffer data: " + errorMessage(std::current_exception()));
    }
    if (sample)
        buffer->appendSample(*sample, item.timestamp);
    else
        buffer->append_none(item.timestamp);
}

void LastValueContainer::deviceConnected(const std::string& device) {
    logger().info("lvc add device", device);
    try {
        _cleanup();
    } catch (...) {
        // The history of the returning meter does not depend on the file's upkeep.
        logger().error("Error cleaning buffer db: " + errorMessage(std::current_exception()));
    }
    auto buffer = bufferOf(device);
    if (!buffer) return;
    auto last = buffer->last_timestamp();
    if (!last) return;
    const double now = trustedClock_();
    // Whole seconds since the newest slot, at most ttl; a meter back after longer than ttl
    // gets the last ttl seconds before now, on the grid of its own seconds.
    const double whole = std::clamp(std::trunc(now - *last), -1e15, 1e15);
    const auto missing = static_cast<std::int64_t>(std::min<double>(whole, ttl));
    logger().info("missing ", missing, " in buffer for ", device, ", dbg vals n:", now, " lts:", *last);
    if (missing <= 0) return;
    const double base = *last + (whole - static_cast<double>(missing));
    std::vector<PendingRow> rows;
    rows.reserve(static_cast<std::size_t>(missing));
    const std::string none = HistoryCodec::encodeNone();
    for (std::int64_t i = 0; i < missing; ++i) {
        const double ts = base + static_cast<double>(i + 1);
        buffer->append_none(ts);
        rows.push_back(PendingRow{device, ts, none});
    }
    db_->queueRows(std::move(rows));
}

bool LastValueContainer::partialRead(const std::string* serial) {
    if (!replaying_.load(std::memory_order_acquire)) return false;
    {
        std::unique_lock lock(writtenLock_);
        if (writtenCv_.wait_until(lock, replayWaitUntil_,
                                  [&] { return !replaying_.load(std::memory_order_acquire); }))
            return false;
    }
    if (serial) logger().info("History of " + *serial + " answered during the start-up read: partial");
    return true;
}

std::shared_ptr<const BufferWindow> LastValueContainer::get_buffer_window(const std::string& serial, int max_count) {
    if (!partialRead(&serial)) waitForQueuedHistory();
    auto buffer = bufferOf(serial);
    if (!buffer) return nullptr;
    return buffer->get_window(max_count);
}

std::shared_ptr<const ColumnWindow> LastValueContainer::get_buffer_columns(const std::string& serial, int max_count,
                                                                           ColumnWindow::Group group) {
    if (!partialRead(&serial)) waitForQueuedHistory();
    auto buffer = bufferOf(serial);
    if (!buffer) return nullptr;
    return buffer->get_columns(max_count, group);
}

void LastValueContainer::waitForQueuedHistory() {
    const std::uint64_t queued = putBufferQueue.lastSequence();
    {
        std::unique_lock lock(writtenLock_);
        writtenCv_.wait_for(lock, options_.windowWaitLimit, [&] {
            if (written_ >= queued) return true;
            std::lock_guard stopLock(stopLock_);
            return stopping_;
        });
    }
}

std::vector<std::string> LastValueContainer::known_serials() {
    if (!partialRead(nullptr)) waitForQueuedHistory();
    std::lock_guard lock(_dev_buf_lock);
    return bufferOrder_;
}

// ---- the file ----

void LastValueContainer::loadObjects(std::unique_ptr<StartupRows> rows) {
    bool replayed = false;
    try {
        {
            // An exit flush cuts the wait short: the items it must write wait for the replay.
            std::unique_lock lock(stopLock_);
            stopCv_.wait_for(lock, options_.replayDelay, [&] { return stopping_ || hurry_; });
            if (stopping_) return;
        }
        if (rows) {
            replay(*rows);
            replayed = true;
        }
    } catch (...) {
        logger().error("Error loading startup buffer: " + errorMessage(std::current_exception()));
    }
    rows.reset();
    {
        std::lock_guard lock(writtenLock_);
        replaying_.store(false, std::memory_order_release);
    }
    writtenCv_.notify_all();
    if (replayed) logger().info("objets loaded into buffer db");
    // The read's scratch and the file's pages it went through go back before the seconds
    // queued meanwhile are written.
    trimAllocator();
    _put_buffer();
}

// Each row is decoded into its meter's reused sample and appended to the meter's buffer, whose
// blocks pack as they fill: the hour is never held twice. Readers meanwhile see what is read
// so far.
void LastValueContainer::replay(StartupRows& rows) {
    // Per meter: its rows interleave with the others', and its header repeats from row to row.
    struct Meter {
        std::shared_ptr<DeviceBuffer> buffer;
        HistoryRowDecoder decoder;
        HistorySample sample;
    };
    std::unordered_map<std::string, Meter> meters;
    const auto& counts = rows.counts();
    StoredRow row;
    // The columns grow in steps as their blocks come, each step leaving its old room free in
    // pieces of a few kilobytes among the others: handed back now and then, they are not
    // resident through the read.
    constexpr std::size_t rowsATrim = 8192;
    std::size_t sinceTrim = 0;
    while (rows.next(row)) {
        if (++sinceTrim == rowsATrim) {
            sinceTrim = 0;
            trimAllocator();
        }
        if (!row.problem.empty()) {
            logger().error("Failed to unpickle startup buffer entry for " + row.serial + ": " + row.problem);
            continue;
        }
        Meter& meter = meters[row.serial];
        bool hasValue = false;
        try {
            hasValue = meter.decoder.decodeInto(row.value, meter.sample);
        } catch (...) {
            logger().error("Failed to unpickle startup buffer entry for " + row.serial + ": " +
                           errorMessage(std::current_exception()));
            continue;
        }
        try {
            if (!meter.buffer) {
                std::lock_guard lock(_dev_buf_lock);
                const bool made = _device_buffers.find(row.serial) == _device_buffers.end();
                meter.buffer = bufferFor(row.serial);
                auto count = counts.find(row.serial);
                if (made && count != counts.end())
                    meter.buffer->reserveSlots(
                        static_cast<int>(std::min<std::size_t>(count->second, deviceBuffer::CAPACITY)));
            }
            if (hasValue)
                meter.buffer->appendSample(meter.sample, row.timestamp);
            else
                meter.buffer->append_none(row.timestamp);
        } catch (...) {
            logger().error("Error loading startup buffer entry for " + row.serial + ": " +
                           errorMessage(std::current_exception()));
        }
    }
}

void LastValueContainer::_cleanup() { db_->cleanup(trustedClock_() - db_ttl); }

void LastValueContainer::_cleanup_loop() {
    do {
        try {
            _cleanup();
        } catch (...) {
            logger().error("Error cleaning buffer db: " + errorMessage(std::current_exception()));
        }
        putBufferQueue.put(HistoryItem{nullptr, {}, 0.0, HistoryItem::Upkeep::sweep});
    } while (!waitStop(options_.cleanupInterval));
}

void LastValueContainer::_db_flush_loop() {
    while (!waitStop(options_.flushInterval)) {
        try {
            // The seconds that left the hour make room for the new ones in the same write.
            db_->_flush_pending_db_rows(trustedClock_() - db_ttl);
        } catch (...) {
            logger().error("Error batch saving to database: " + errorMessage(std::current_exception()));
        }
    }
}

void LastValueContainer::flushPendingRows() {
    const auto deadline = std::chrono::steady_clock::now() + options_.exitFlushLimit;
    {
        std::lock_guard lock(stopLock_);
        hurry_ = true;
    }
    stopCv_.notify_all();
    auto waitFor = [&](const std::uint64_t& progress, std::uint64_t target) {
        std::unique_lock lock(writtenLock_);
        return writtenCv_.wait_until(lock, deadline, [&] {
            if (progress >= target) return true;
            std::lock_guard stopLock(stopLock_);
            return stopping_;
        });
    };
    // Every measurement queued so far becomes a history item, every item a row; then the
    // rows are written. A writer stuck beyond the limit leaves the rest unwritten, logged.
    bool complete = waitFor(drained_, Queue.lastSequence());
    complete = waitFor(written_, putBufferQueue.lastSequence()) && complete;
    if (!complete) logger().error("History items still queued at the exit flush were not written");
    db_->_flush_pending_db_rows();
}

}  // namespace tavrix
