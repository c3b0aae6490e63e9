#pragma once
// Test programs keep every packet on loopback: each one moves into a network namespace of its
// own with only loopback up before any test runs, and whatever starts the service checks that
// it runs there.
#include <string>

namespace tavrix::test {

// Moves this process into a new network namespace and brings its loopback up; call before any
// thread starts. Empty on success, otherwise why it could not.
std::string enterOwnNetwork();

// Why the calling thread must not start the service or anything that reaches the network:
// it is still in the namespace this program started in (or in the first process's, when the
// program never called enterOwnNetwork). Empty when it is safe.
std::string ownNetworkRefusal();

// The namespace this program started in, as an open descriptor (-1 before enterOwnNetwork).
int startNetworkNamespace();

}  // namespace tavrix::test
