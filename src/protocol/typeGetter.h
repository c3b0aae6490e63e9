#pragma once
// Asking whatever answers on a new link for its type ("#1,U?;") and subtype ("#7,US;"). Each
// getter makes at most 10 tries: a failed exchange is logged and tried again at once; a
// refusal, a foreign answer (after emptying the link's input) or no answer waits 1 s first.
// After 10 tries without a value it fails with "Failed to get dev type" / "... subtype".
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "links/ConnectionInterface.h"

namespace tavrix {

using TypeGetterSleep = std::function<void(std::chrono::nanoseconds)>;

// The texts between the answer's head and its final ";", neither trimmed nor read as numbers.
std::string _get_type(const std::shared_ptr<ConnectionInterface>& interface, const TypeGetterSleep& sleep = {});
std::string _get_subtype(const std::shared_ptr<ConnectionInterface>& interface, const TypeGetterSleep& sleep = {});

}  // namespace tavrix
