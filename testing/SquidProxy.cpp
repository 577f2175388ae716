#include "testing/SquidProxy.h"

#include "testing/TestSupport.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testing_support {
namespace {

const char* const kSquid = "/usr/sbin/squid";
const char* const kHelpers = "/usr/lib/squid/";

// Squid logs that it accepts connections on a port before it calls listen() on it: a port is ready
// only once the kernel lists a listening socket there.
bool ListeningOnLoopback(int port) {
    char wanted[32];
    snprintf(wanted, sizeof(wanted), "0100007F:%04X", port);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (fields >> slot >> local >> remote >> state && local == wanted && state == "0A") return true;
    }
    return false;
}

} // namespace

SquidProxy::SquidProxy(const std::string& folder, Auth auth, const std::string& user, const std::string& password)
    : folder_(folder) {
    if (access(kSquid, X_OK) != 0) {
        skipReason_ = "squid is not installed";
        return;
    }
    const char* helper = auth == Auth::Basic ? "basic_ncsa_auth" : auth == Auth::Digest ? "digest_file_auth"
                         : auth == Auth::Ntlm  ? "ntlm_fake_auth" : nullptr;
    if (helper && access((std::string(kHelpers) + helper).c_str(), X_OK) != 0) {
        skipReason_ = std::string("squid helper ") + helper + " is not installed";
        return;
    }
    std::filesystem::create_directories(folder_);
    if (auth == Auth::Basic) {
        auto r = RunChild({"/usr/bin/htpasswd", "-bc", folder_ + "/passwd", user, password}, std::chrono::seconds(20));
        if (r.exitCode != 0) {
            skipReason_ = "htpasswd (apache2-utils) is missing or failed: " + r.output;
            return;
        }
    } else if (auth == Auth::Digest) {
        std::ofstream(folder_ + "/passwd") << user << ":" << password << "\n";
    }
    // Squid started as root drops to its own user: every folder on the way to its own must be passable
    // (the test's folders below /tmp are opened for it), else it cannot run here.
    if (geteuid() == 0) {
        if (struct passwd* pw = getpwnam("proxy")) {
            for (std::string dir = folder_; !dir.empty() && dir != "/"; dir = dir.substr(0, dir.rfind('/'))) {
                struct stat st {};
                if (stat(dir.c_str(), &st) == 0 && (st.st_mode & 0001) == 0 && dir.rfind("/tmp/", 0) == 0)
                    chmod(dir.c_str(), st.st_mode | 0055);
            }
            const std::string closed = FolderClosedTo(folder_, pw->pw_uid, pw->pw_gid);
            if (!closed.empty()) {
                skipReason_ = "squid runs as the account proxy, which cannot reach its folder " + folder_ +
                              " (" + closed + " is closed to it)";
                return;
            }
        }
    }
    // A free port can be taken by another test between the probe and squid's bind: a squid that ends
    // before it accepts connections is started again on another port.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (startOnFreePort(helper, auth)) return;
        process_.stop();
    }
    port_ = -1;  // the test fails: squid is there but would not serve
}

bool SquidProxy::startOnFreePort(const char* helper, Auth auth) {
    std::filesystem::remove(folder_ + "/cache.log");
    port_ = FreeLoopbackPort();
    std::ostringstream conf;
    conf << "http_port 127.0.0.1:" << port_ << "\n"
         << "pid_filename " << folder_ << "/squid.pid\n"
         << "access_log stdio:" << folder_ << "/access.log\n"
         << "cache_log " << folder_ << "/cache.log\n"
         << "cache_store_log none\ncache deny all\ncoredump_dir " << folder_ << "\n"
         << "dns_nameservers 127.0.0.1\nshutdown_lifetime 0 seconds\n";
    if (helper) {
        std::string scheme = auth == Auth::Basic ? "basic" : auth == Auth::Digest ? "digest" : "ntlm";
        conf << "auth_param " << scheme << " program " << kHelpers << helper
             << (auth == Auth::Ntlm ? "" : " " + folder_ + "/passwd") << "\n";
        if (auth != Auth::Ntlm) conf << "auth_param " << scheme << " realm tavix-test\n";
        conf << "acl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all\n";
    } else {
        conf << "http_access allow all\n";
    }
    std::ofstream(folder_ + "/squid.conf") << conf.str();

    // Squid drops to its own user when started as root: it must write its folder.
    if (geteuid() == 0) {
        struct passwd* pw = getpwnam("proxy");
        if (pw) {
            for (const auto& e : std::filesystem::directory_iterator(folder_))
                if (chown(e.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
                }
            if (chown(folder_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            }
        }
    }
    // Squid names its shared-memory segments after its service name: each proxy gets its own, so two
    // proxies started side by side never collide on "/squid-..." segments.
    const std::string service = "tavix" + std::to_string(getpid()) + "p" + std::to_string(port_);
    if (!process_.start({kSquid, "-N", "-n", service, "-f", folder_ + "/squid.conf"}, folder_ + "/squid.out")) {
        skipReason_ = "squid cannot be started";
        port_ = -1;
        return false;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (cacheLog().find("Accepting HTTP Socket connections") != std::string::npos && ListeningOnLoopback(port_))
            return true;
        if (!process_.running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port_ = -1;
    return false;
}

SquidProxy::~SquidProxy() { process_.stop(); }

std::vector<std::string> SquidProxy::accessLog() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(folder_ + "/access.log"));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string SquidProxy::cacheLog() const { return ReadFile(folder_ + "/cache.log"); }

} // namespace testing_support
