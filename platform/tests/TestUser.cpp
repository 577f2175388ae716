#include "platform/tests/TestUser.h"

#include "testing/TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace platform_test {

bool EnsureTestUser(tavix::platform::UserAccount& out) {
    if (geteuid() != 0) return false;
    const char* name = "tavixconsole";
    if (tavix::platform::LookupUserByName(name, out)) return true;
    // Several test processes may get here at once: useradd refuses while another holds the password
    // file's lock, and whoever loses the race finds the user afterwards.
    for (int attempt = 0; attempt < 20; ++attempt) {
        testing_support::RunChild({"/usr/sbin/useradd", "-M", "-d", "/home/tavixconsole", "-s", "/usr/sbin/nologin", name},
                                  std::chrono::seconds(30));
        if (tavix::platform::LookupUserByName(name, out)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool MakeHomeBelowRoot(const std::string& root, const tavix::platform::UserAccount& user) {
    std::string home = root + user.home;
    std::error_code ec;
    std::filesystem::create_directories(home, ec);
    if (ec) return false;
    return chown(home.c_str(), user.uid, user.gid) == 0 && chmod(home.c_str(), 0755) == 0;
}

} // namespace platform_test
