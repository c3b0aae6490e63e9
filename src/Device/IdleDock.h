#pragma once
// Stands in for the docking station until the station itself is built: it keeps its link and
// its poll period, asks nothing and finds no meters.
#include <atomic>
#include <memory>
#include <utility>

#include "Device/Dock.h"

namespace tavrix {

class IdleDock : public Dock {
public:
    IdleDock(std::shared_ptr<ConnectionInterface> inter, double period)
        : inter_(std::move(inter)), period_(period) {}

    std::shared_ptr<ConnectionInterface> inter() const override { return inter_; }
    void startPeriodicDock() override { started_ = true; }
    void disconnected() override { claimDisconnect(); }

    double period() const { return period_; }
    bool started() const { return started_; }

private:
    std::shared_ptr<ConnectionInterface> inter_;
    double period_;
    std::atomic<bool> started_{false};
};

}  // namespace tavrix
