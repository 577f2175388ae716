// A caller of the privileged helper tool for its tests: sends the request document of a file as one
// frame and prints the reply. Built as the Install of a signed bundle of its own, so a test can run a
// signed installer-shaped caller as another user. Usage: Install SOCKET REQUEST-FILE. Exit 0 when a
// reply came, 2 when none did, 3 on bad arguments.
//
// Install --start-tool TOOL UID SOCKET REQUEST-FILE, run as root, first starts TOOL as its own child the
// way the elevation tool starts a program for the user UID (PKEXEC_UID set, the tool's parent this
// process), waits until the tool listens on SOCKET, then becomes UID and sends the request as above.
// Exit 4 when the tool did not come up, 5 when the user could not be taken.
#include "platform/LocalSocket.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

namespace {

// The tool started as this process's child, for user uid.
bool StartTool(const char* tool, const char* uid, const char* socket) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        setenv("PKEXEC_UID", uid, 1);
        execl(tool, tool, static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = tavix::platform::ConnectLocalSocket(socket);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "--start-tool") == 0) {
        if (!StartTool(argv[2], argv[3], argv[4])) return 4;
        const uid_t uid = static_cast<uid_t>(std::strtoul(argv[3], nullptr, 10));
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) return 5;
        argv += 3;
        argc -= 3;
    }
    if (argc != 3) return 3;
    std::ifstream in(argv[2]);
    if (!in) return 3;
    const std::string request((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int fd = tavix::platform::ConnectLocalSocket(argv[1]);
    if (fd < 0) return 2;
    std::string reply;
    const bool answered = tavix::platform::WriteFrame(fd, request) &&
                          tavix::platform::ReadFrame(fd, reply, 60000) == tavix::platform::FrameRead::Ok;
    close(fd);
    if (!answered) return 2;
    std::fputs(reply.c_str(), stdout);
    return 0;
}
