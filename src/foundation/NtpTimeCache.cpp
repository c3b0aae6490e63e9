/*
 * Keeps one server reading and moves it forward by the monotonic clock, so a change of the system
 * clock does not disturb it. ntpTime answers from the cache while that is fresh; otherwise refresh
 * asks the servers in parallel and picks the latest time.
 */
#include "foundation/NtpTimeCache.h"

#include <thread>

#include "foundation/Constants.h"
#include "foundation/NtpClient.h"

namespace tavrix {
namespace {
constexpr auto cacheLifetime = std::chrono::seconds(3600);
}

NtpTimeCache::NtpTimeCache(Sources sources) : sources_(std::move(sources)) {}

std::optional<NtpTimeCache::TimePoint> NtpTimeCache::ntpTime() {
    const auto started = sources_.mono();
    {
        std::lock_guard lock(mutex_);
        // Age counts from the start of the refresh: one begun at 100 s serves until just before
        // 3700 s. If its reading dates from 101 s, a call at 3699 s adds 3598 s.
        if (cached_ && started - refreshStarted_ < cacheLifetime)
            return cached_->time + std::chrono::duration_cast<std::chrono::system_clock::duration>(started - cached_->received);
    }
    auto reading = refresh();
    // A failed refresh stores nothing, so the next call tries again.
    if (!reading) return std::nullopt;
    {
        std::lock_guard lock(mutex_);
        cached_ = reading;
        refreshStarted_ = started;
    }
    return reading->time +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(sources_.mono() - reading->received);
}

std::optional<NtpTimeCache::Reading> NtpTimeCache::refresh() {
    const std::vector<NtpServer> servers = sources_.servers ? sources_.servers() : std::vector<NtpServer>{};
    // Sized before the threads start: each writes only its own slot, and the joins come before the
    // reads, so no lock is needed.
    std::vector<std::optional<Reading>> answers(servers.size());
    {
        // All servers at once: a refresh costs the slowest query, not the sum.
        std::vector<std::thread> workers;
        workers.reserve(servers.size());
        for (std::size_t i = 0; i < servers.size(); ++i) {
            workers.emplace_back([&, i] {
                auto time = NtpClient::query(servers[i].host, servers[i].port, sources_.answerTimeout);
                if (time) answers[i] = Reading{*time, sources_.mono()};
            });
        }
        for (auto& w : workers) w.join();
    }
    // Answers arrived at different moments: compare them as of one moment.
    const auto reference = sources_.mono();
    std::optional<Reading> latest;
    for (const auto& a : answers) {
        if (!a) continue;
        // With the reference at 6 s, 10:00:00.0 received at 5 s becomes 10:00:01.0 and beats
        // 10:00:00.3 received at 5.5 s, which becomes 10:00:00.8.
        TimePoint asOfReference =
            a->time + std::chrono::duration_cast<std::chrono::system_clock::duration>(reference - a->received);
        if (!latest || asOfReference > latest->time) latest = Reading{asOfReference, reference};
    }
    return latest;
}

NtpTimeCache& NtpTimeCache::shared() {
    static NtpTimeCache* const the = new NtpTimeCache(Sources{
        [] {
            std::vector<NtpServer> servers;
            for (const auto& host : constants().ntpServers) servers.push_back(NtpServer{host, 123});
            return servers;
        },
        std::chrono::milliseconds(1300)});
    return *the;
}

}  // namespace tavrix
