#pragma once
// The store's connections to its database, kept with their compiled statements.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "autoFileDownload/StoreCatalogue.h"

namespace tavrix {

// The catalogues of one prepared file, kept for reuse: each is taken by one thread for an
// operation or a few in a row and given back with its statements compiled. As many are open
// as threads use the file at once; up to `keptIdle` stay open between uses.
class CatalogueShelf {
public:
    static constexpr std::size_t keptIdle = 8;

    // A catalogue taken off the shelf, given back when the lease goes.
    class Lease {
    public:
        Lease(Lease&& other) noexcept : shelf_(other.shelf_), catalogue_(std::move(other.catalogue_)) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        StoreCatalogue& operator*() const { return *catalogue_; }
        StoreCatalogue* operator->() const { return catalogue_.get(); }

    private:
        friend class CatalogueShelf;
        Lease(CatalogueShelf& shelf, std::unique_ptr<StoreCatalogue> catalogue)
            : shelf_(&shelf), catalogue_(std::move(catalogue)) {}
        CatalogueShelf* shelf_;
        std::unique_ptr<StoreCatalogue> catalogue_;
    };

    // Opens the first connection to the prepared file `dbPath` and keeps it: the last
    // connection to close would write the log back and remove it, with disk flushes, at the
    // end of every operation. SQLite::Exception when the file cannot be opened.
    explicit CatalogueShelf(std::string dbPath);
    CatalogueShelf(const CatalogueShelf&) = delete;
    CatalogueShelf& operator=(const CatalogueShelf&) = delete;

    // A kept catalogue, or one on a new connection when every kept one is in use.
    Lease take();

private:
    void giveBack(std::unique_ptr<StoreCatalogue> catalogue);

    const std::string path_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<StoreCatalogue>> idle_;
};

}  // namespace tavrix
