// A squid proxy on a free loopback port, started by a test with one authentication scheme (Basic
// through basic_ncsa_auth, Digest through digest_file_auth, NTLM through ntlm_fake_auth, or none),
// its files in a folder of the test. Its access log shows each request with the user it authenticated.
#pragma once

#include "testing/BackgroundProcess.h"

#include <string>
#include <vector>

namespace testing_support {

class SquidProxy {
public:
    enum class Auth { None, Basic, Digest, Ntlm };
    // folder: a fresh folder for squid's files; user/password: the one account (Basic, Digest).
    SquidProxy(const std::string& folder, Auth auth, const std::string& user = "alice",
               const std::string& password = "s3cret");
    ~SquidProxy();
    // Empty when squid can run; otherwise why not (the caller skips its test).
    const std::string& skipReason() const { return skipReason_; }
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    // Lines of the access log (fields: time, elapsed, client, result/status, bytes, method, URL, user...).
    std::vector<std::string> accessLog() const;
    std::string cacheLog() const;

private:
    bool startOnFreePort(const char* helper, Auth auth);

    std::string folder_;
    std::string skipReason_;
    int port_ = -1;
    BackgroundProcess process_;
};

} // namespace testing_support
