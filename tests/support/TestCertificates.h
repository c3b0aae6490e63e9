#pragma once
// A certificate authority made for one test by openssl, with server certificates it signs.
#include <filesystem>
#include <string>

#include "support/TestFolder.h"

namespace tavrix::test {

class TestCertificates {
public:
    TestCertificates();  // the CA
    // Makes "<name>.crt" and "<name>.key" for a server called `host` (also 127.0.0.1).
    void server(const std::string& name, const std::string& host);
    std::filesystem::path ca() const { return folder_ / "ca.crt"; }
    std::filesystem::path cert(const std::string& name) const { return folder_ / (name + ".crt"); }
    std::filesystem::path key(const std::string& name) const { return folder_ / (name + ".key"); }
    const std::filesystem::path& folder() const { return folder_.path(); }

private:
    TestFolder folder_;
};

std::string base64(const std::string& bytes);

}  // namespace tavrix::test
