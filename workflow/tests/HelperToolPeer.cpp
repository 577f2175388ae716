// A caller of the privileged helper tool for its tests: sends the request document of a file as one
// frame and prints the reply. Built as the Install of a signed bundle of its own, so a test can run a
// signed installer-shaped caller as another user. Usage: Install SOCKET REQUEST-FILE. Exit 0 when a
// reply came, 2 when none did, 3 on bad arguments.
#include "platform/LocalSocket.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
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
