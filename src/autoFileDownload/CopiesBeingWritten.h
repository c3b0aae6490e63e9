#pragma once
// The store copies being written right now. A copy has one writer: a second download of the
// same file is refused, and no removal touches a copy while it is written.
#include <compare>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace tavrix {

// A meter file as the store knows it: meter serial, meter path and creation time (form A).
struct CopyKey {
    std::string serial;
    std::string meterPath;
    std::string dateCreated;
    auto operator<=>(const CopyKey&) const = default;
};

class CopiesBeingWritten {
public:
    // Holds one copy while it lives; movable, releases the copy when it goes.
    class Claim {
    public:
        Claim(Claim&& other) noexcept;
        Claim& operator=(Claim&&) = delete;
        Claim(const Claim&) = delete;
        ~Claim();

    private:
        friend class CopiesBeingWritten;
        Claim(CopiesBeingWritten* owner, CopyKey key) : owner_(owner), key_(std::move(key)) {}
        CopiesBeingWritten* owner_;
        CopyKey key_;
    };

    // A claim on the copy; none when another writer holds it.
    std::optional<Claim> tryClaim(const CopyKey& key);
    bool contains(const CopyKey& key) const;

private:
    void release(const CopyKey& key);
    mutable std::mutex mutex_;
    std::set<CopyKey> keys_;
};

}  // namespace tavrix
