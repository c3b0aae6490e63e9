#pragma once
// The Asio side of ChannelLoop, for the few sources that run coroutines on the loop.
// Not for inclusion by other parts: it pulls in Asio.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/wait_traits.hpp>

#include <functional>

#include "UserInterface/channels/ChannelClock.h"
#include "UserInterface/channels/ChannelLoop.h"
#include "UserInterface/channels/sendToChannelInterface.h"
#include "foundation/JsonText.h"

namespace tavrix {

namespace asio = boost::asio;

// In test mode the loop wakes every 2 ms to notice clock jumps; otherwise it sleeps until due.
struct ChannelWaitTraits {
    static ChannelClock::duration to_wait_duration(const ChannelClock::duration& d) {
        return cap(d);
    }
    static ChannelClock::duration to_wait_duration(const ChannelClock::time_point& t) {
        return cap(t - ChannelClock::now());
    }

private:
    static ChannelClock::duration cap(ChannelClock::duration d) {
        if (ChannelClock::testMode() && d > std::chrono::milliseconds(2))
            return std::chrono::milliseconds(2);
        return d;
    }
};

using ChannelTimer = asio::basic_waitable_timer<ChannelClock, ChannelWaitTraits>;

struct ChannelLoop::Impl {
    asio::io_context ioc{1};
};

// Completion of a coroutine spawned on the loop: a failure that escapes it is logged with
// `what` in front.
struct LoggedCompletion {
    const char* what;
    void operator()(std::exception_ptr failure) const;
};

// Hands `message` to `sender` and waits, without blocking the loop, until the sender reports
// it done (from any thread); a failure of the whole send is rethrown.
asio::awaitable<void> awaitSend(sendToChannelInterface& sender, ChannelMessage message,
                                std::string channel, std::stop_token stop);

// Waits `d` on the loop without blocking it; returns false when the wait was cancelled.
asio::awaitable<bool> loopSleep(ChannelTimer& timer, ChannelClock::duration d);
asio::awaitable<bool> loopSleepUntil(ChannelTimer& timer, ChannelClock::time_point t);

// Requests that may wait seconds on the update server: frames and channel rounds run them on
// a worker, so that the loop keeps serving every client and every other round meanwhile.
bool runsOnWorker(const Json& message);
// Runs `work` on a thread of its own and resumes the calling coroutine on its loop when it is
// done; a failure of `work` is rethrown there.
asio::awaitable<void> onWorker(std::function<void()> work);

}  // namespace tavrix
