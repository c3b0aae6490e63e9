#pragma once
// Reads of a peer that run on threads of their own, at most one at a time per owner (a meter
// session's helper): a caller waits for one as long as its own deadline allows, later callers
// join the read under way, and a read that outlasts its callers goes on within its own bounds.
// The last read that succeeded stays known while its owner lives.
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tavrix {

template <class T>
class SharedReads {
public:
    // The read running for `owner`, or a new one of `read`. A read that throws gives its
    // failure to those who wait for it.
    std::shared_future<T> ask(const std::shared_ptr<const void>& owner, std::function<T()> read) {
        return *start(owner, std::nullopt, std::move(read));
    }

    // The same for a read of one kind (a command and its arguments): a read of that kind under
    // way is joined; while one of another kind runs for `owner`, nothing is started and none is
    // given, so an owner never has two at once.
    std::optional<std::shared_future<T>> askAs(const std::shared_ptr<const void>& owner, const std::string& kind,
                                               std::function<T()> read) {
        return start(owner, kind, std::move(read));
    }

    // The owner's last read that succeeded; none before the first.
    std::optional<T> last(const std::shared_ptr<const void>& owner) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(owner.get());
        if (it == entries_.end() || it->second.owner.expired()) return std::nullopt;
        return it->second.last;
    }

private:
    struct Entry {
        std::weak_ptr<const void> owner;
        std::shared_future<T> read;
        std::optional<std::string> kind;
        std::optional<T> last;
    };

    std::optional<std::shared_future<T>> start(const std::shared_ptr<const void>& owner,
                                               const std::optional<std::string>& kind, std::function<T()> read) {
        std::lock_guard lock(mutex_);
        prune();
        Entry& entry = entries_[owner.get()];
        if (entry.read.valid() && !entry.owner.expired() &&
            entry.read.wait_for(std::chrono::seconds::zero()) != std::future_status::ready) {
            if (kind && entry.kind != kind) return std::nullopt;
            return entry.read;
        }
        entry.owner = owner;
        entry.kind = kind;
        auto promise = std::make_shared<std::promise<T>>();
        entry.read = promise->get_future().share();
        // The read holds its owner until it ends; it writes only into its own shared state and,
        // once it succeeded, the owner's last known value.
        std::thread([this, owner, promise, read = std::move(read)] {
            try {
                T value = read();
                {
                    std::lock_guard lock(mutex_);
                    auto it = entries_.find(owner.get());
                    if (it != entries_.end()) it->second.last = value;
                }
                promise->set_value(std::move(value));
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        }).detach();
        return entry.read;
    }
    // Entries of owners gone: an address reused by a new owner starts afresh.
    void prune() {
        for (auto it = entries_.begin(); it != entries_.end();)
            it = it->second.owner.expired() && it->second.read.valid() &&
                         it->second.read.wait_for(std::chrono::seconds::zero()) == std::future_status::ready
                     ? entries_.erase(it)
                     : std::next(it);
    }

    std::mutex mutex_;
    std::map<const void*, Entry> entries_;
};

}  // namespace tavrix
