/*
 * Makes a throwaway certificate authority by running openssl in a temporary folder, and signs
 * server certificates with it on request; a Base64 encoder stands beside it. The constructor
 * writes the CA's key and certificate first, because each later signing reads both from that
 * folder.
 */
#include "support/TestCertificates.h"

#include "support/ChildProcess.h"

namespace tavrix::test {

TestCertificates::TestCertificates() {
    runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", (folder_ / "ca.key").string(), "-out", ca().string(), "-days", "2", "-subj",
                "/CN=Tavrix Test CA"});
}

void TestCertificates::server(const std::string& name, const std::string& host) {
    const std::string csr = (folder_ / (name + ".csr")).string();
    const std::string ext = (folder_ / (name + ".ext")).string();
    writeFile(ext, "subjectAltName=DNS:" + host + ",IP:127.0.0.1\n");
    runProgram({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                key(name).string(), "-out", csr, "-subj", "/CN=" + host});
    runProgram({"openssl", "x509", "-req", "-in", csr, "-CA", ca().string(), "-CAkey", (folder_ / "ca.key").string(),
                "-CAcreateserial", "-out", cert(name).string(), "-days", "2", "-extfile", ext});
}

std::string base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Three bytes make 24 bits, cut from the top into four 6-bit indexes: "Man" is 0x4d616e,
        // which gives 19, 22, 5, 46 and so "TWFu".
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 3; k >= 0; --k) out.push_back(alphabet[(v >> (6 * k)) & 63]);
    }
    // One byte left over gives two characters and "==", two give three and "=".
    if (i + 1 == bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
    }
    return out;
}

}  // namespace tavrix::test
