/*
 * Runs an HTTPS file server as a python3 child process and steers it through files in a temporary
 * folder. The constructor makes the CA and the server certificate, starts the script and waits for
 * its port file; serve(), stall(), endless() and trickle() then change the answers by writing
 * files below the root, which the script looks up anew on each GET. The request log goes the other
 * way, from the child to requests(). The free functions build ZIP archives, digests and shell
 * scripts.
 */
#include "support/UpdateServer.h"

#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "foundation/ProcessRunner.h"

namespace tavrix::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const serverScript = R"PY(
import http.server, os, ssl, sys, threading, time
root, cert, key, portfile, logfile = sys.argv[1:6]
lock = threading.Lock()
class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)
    def log_message(self, *a):
        pass
    def do_GET(self):
        with lock:
            with open(logfile, "a") as f:
                f.write(self.path + "\n")
        local = os.path.join(root, self.path.lstrip("/"))
        if os.path.exists(local + ".endless") or os.path.exists(local + ".trickle"):
            # No length: the answer ends only when the client leaves.
            trickle = os.path.exists(local + ".trickle")
            piece = b"x" * int(open(local + ".trickle").read()) if trickle else b"x" * 65536
            self.send_response(200)
            self.end_headers()
            try:
                while True:
                    self.wfile.write(piece)
                    if trickle:
                        time.sleep(1)
            except OSError:
                pass
            return
        if os.path.exists(local + ".stall"):
            with open(local + ".stall") as f:
                time.sleep(int(f.read().strip() or "0"))
        return super().do_GET()
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
)PY";

// Zeros are written in pieces of at most 1 MiB, so a huge member is never held in memory as a
// whole. The upper 16 bits of external_attr carry the Unix mode; 0o120777 marks a symbolic link,
// whose data is its target. Members without zeros are stored uncompressed.
const char* const zipScript = R"PY(
import json, sys, zipfile
members = json.load(open(sys.argv[1]))
with zipfile.ZipFile(sys.argv[2], "w") as z:
    for m in members:
        info = zipfile.ZipInfo(m["name"])
        if m["zeros"]:
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o100644 << 16
            with z.open(info, "w", force_zip64=True) as f:
                left = m["zeros"]
                while left:
                    n = min(left, 1 << 20)
                    f.write(bytes(n))
                    left -= n
            continue
        if m["symlink"]:
            info.create_system = 3
            info.external_attr = 0o120777 << 16
        else:
            info.external_attr = 0o100644 << 16
        z.writestr(info, bytes.fromhex(m["hex"]))
)PY";

// Turns a failed command into an exception that carries its error output.
void mustRun(const ProcessRunner::Command& cmd) {
    auto r = ProcessRunner::run(cmd, 60s);
    if (!r.ok()) throw std::runtime_error(cmd[0] + " failed: " + r.err);
}

std::string hexOf(const std::string& data) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

UpdateServer::UpdateServer() {
    const std::string dir = folder_.path().string();
    fs::create_directories(folder_ / "root");
    mustRun({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA",
             "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem"});
    mustRun({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
             dir + "/server.key", "-out", dir + "/server.csr"});
    writeFile(folder_ / "san.ext", "subjectAltName=IP:127.0.0.1\n");
    mustRun({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
             dir + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", dir + "/san.ext", "-out",
             dir + "/server.pem"});
    writeFile(folder_ / "server.py", serverScript);
    writeFile(folder_ / "requests.log", "");
    pid_ = ProcessRunner::startDetached({"python3", dir + "/server.py", dir + "/root", dir + "/server.pem",
                                         dir + "/server.key", dir + "/port", dir + "/requests.log"},
                                        folder_ / "server.out");
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // The script renames the port file into place only after its socket is listening, so a client
    // may connect as soon as the file exists.
    while (!fs::exists(folder_ / "port")) {
        // A child that ended early is noticed here without waiting out the 20 s. The destructor
        // does not run when the constructor throws, so the child has to be killed and reaped on
        // this path as well.
        if (std::chrono::steady_clock::now() > deadline || ProcessRunner::endedStatus(pid_)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            throw std::runtime_error("the update server did not start: " + readFile(folder_ / "server.out"));
        }
        std::this_thread::sleep_for(20ms);
    }
    port_ = std::stoi(readFile(folder_ / "port"));
}

UpdateServer::~UpdateServer() {
    // The child is gone before folder_ is destroyed, which happens after this body, so nothing
    // writes to the folder while it is being removed.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string UpdateServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void UpdateServer::serve(const std::string& path, const std::string& content) {
    // relative_path() drops the leading slash; joined with it, the absolute path would replace the
    // root folder.
    fs::path file = folder_ / "root" / fs::path(path).relative_path();
    fs::create_directories(file.parent_path());
    writeFile(file, content);
}

void UpdateServer::endless(const std::string& path) {
    // The marker is enough by itself: the script checks for it before it looks for a file to
    // serve.
    fs::path file = folder_ / "root" / fs::path(path).relative_path();
    fs::create_directories(file.parent_path());
    writeFile(file.string() + ".endless", "");
}

void UpdateServer::trickle(const std::string& path, int bytesPerSecond) {
    fs::path file = folder_ / "root" / fs::path(path).relative_path();
    fs::create_directories(file.parent_path());
    // The script takes this number as the size of one piece and sleeps a second after each.
    writeFile(file.string() + ".trickle", std::to_string(bytesPerSecond));
}

void UpdateServer::stall(const std::string& path, int seconds) {
    fs::path file = folder_ / "root" / fs::path(path).relative_path();
    fs::create_directories(file.parent_path());
    // This adds only the delay: the content still comes from serve(), and without it the late
    // answer is a 404. An .endless or .trickle marker for the same path wins, as the script tests
    // those first.
    writeFile(file.string() + ".stall", std::to_string(seconds));
}

std::vector<std::string> UpdateServer::requests() const {
    std::vector<std::string> paths;
    std::string text = readFile(folder_ / "requests.log");
    std::size_t start = 0;
    // For "/a\n/b\n" the start moves from 0 to 3 to 6, which is the size, and two paths are
    // returned.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        paths.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return paths;
}

std::string makeZip(const std::vector<ZipMember>& members) {
    TestFolder dir;
    std::string list = "[";
    for (const auto& m : members) {
        if (list.size() > 1) list += ",";
        std::string name;
        // Only quotes and backslashes are escaped, so a name must not hold control characters,
        // which JSON forbids inside a string. The data goes as hex and may hold any byte.
        for (char c : m.name) name += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
        list += "{\"name\": \"" + name + "\", \"hex\": \"" + hexOf(m.data) + "\", \"symlink\": " +
                (m.symlink ? "true" : "false") + ", \"zeros\": " + std::to_string(m.zeros) + "}";
    }
    list += "]";
    writeFile(dir / "members.json", list);
    writeFile(dir / "zip.py", zipScript);
    mustRun({"python3", (dir / "zip.py").string(), (dir / "members.json").string(), (dir / "out.zip").string()});
    return readFile(dir / "out.zip");
}

std::string sha256Hex(const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
    // SHA-256 sets len to 32, so the result has 64 digits.
    return hexOf(std::string(reinterpret_cast<char*>(out), len));
}

void writeScript(const fs::path& file, const std::string& body) {
    writeFile(file, "#!/bin/sh\n" + body);
    // Replacing the permissions gives exactly this mode, whatever the umask left on the new file.
    fs::permissions(file, fs::perms(0755), fs::perm_options::replace);
}

}  // namespace tavrix::test
