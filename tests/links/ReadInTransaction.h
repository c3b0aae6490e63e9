#pragma once
// One read of a link inside a transaction of its own, released however the read ends.
#include <string>

#include "links/ConnectionInterface.h"

namespace tavrix::test {

inline std::string readInTransaction(ConnectionInterface& link, int timeout) {
    link.begin_transaction();
    try {
        std::string s = link.read(timeout);
        link.end_transaction();
        return s;
    } catch (...) {
        link.end_transaction();
        throw;
    }
}

}  // namespace tavrix::test
