#pragma once
// A self-signed certificate and its key, made by openssl for a harness's TLS peer.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzInput.h"

namespace tavrix::fuzz {

inline void makeSelfSignedCertificate(const std::filesystem::path& key, const std::filesystem::path& cert,
                                      const std::string& commonName) {
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                                key.string() + "' -out '" + cert.string() + "' -days 2 -subj /CN=" + commonName +
                                " 2>/dev/null";
    FUZZ_CHECK(std::system(command.c_str()) == 0);
}

}  // namespace tavrix::fuzz
