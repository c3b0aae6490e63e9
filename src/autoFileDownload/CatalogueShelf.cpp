/*
 * Lends database connections from a mutex-guarded stack and takes each back when its lease is
 * destroyed, so the shelf must outlive its leases.
 */
#include "autoFileDownload/CatalogueShelf.h"

namespace tavrix {

CatalogueShelf::CatalogueShelf(std::string dbPath) : path_(std::move(dbPath)) {
    idle_.push_back(std::make_unique<StoreCatalogue>(path_));
}

CatalogueShelf::Lease CatalogueShelf::take() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto catalogue = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(catalogue));
        }
    }
    // Opened after the mutex is released, so a slow open does not hold up other threads.
    return Lease(*this, std::make_unique<StoreCatalogue>(path_));
}

void CatalogueShelf::giveBack(std::unique_ptr<StoreCatalogue> catalogue) {
    // A connection left inside a transaction (a rollback that failed) is not handed on.
    if (!catalogue || catalogue->inTransaction()) return;
    std::lock_guard lock(mutex_);
    if (idle_.size() < keptIdle) idle_.push_back(std::move(catalogue));
}

CatalogueShelf::Lease::~Lease() {
    // A moved-from lease has a null catalogue and gives nothing back.
    if (shelf_ && catalogue_) shelf_->giveBack(std::move(catalogue_));
}

}  // namespace tavrix
