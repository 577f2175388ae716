// A process with one message gateway, for the pipe-link tests: gateway_probe parent|helper NAME.
// It opens the link as the launching side (parent) or the launched side (helper) with a 20 s wait,
// sends "hello" with markup in its data to the peer, answers "echo" from the peer with "echoed" and
// the same data, and ends when the broken link reaches it ("genericError" to the view in the parent,
// "quit" to the workflow in the helper). Every delivery is printed as "DELIVER <target> <name> <data>";
// log lines go to standard error. Exit codes: 0 ended by a broken link, 3 the link did not open,
// 4 nothing ended the link within 30 s.
#include "core/ApplicationMode.h"
#include "core/CoreLog.h"
#include "core/MessageGateway.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

MessageGateway* gGateway = nullptr;
std::mutex gLock;
std::condition_variable gEnded;
bool gDone = false;

int PrintLog(int level, const char*, const char* component, const char*, const char*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "LOG %d %s ", level, component);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    return 0;
}

void Deliver(MessageTarget target, const std::string& envelope) {
    std::string name, data;
    if (!MessageGateway::ParseEnvelope(envelope, name, data)) throw KSBSException("", 1);
    if (target == IPC_PEER) {
        gGateway->sendIPCMessage(envelope);
        return;
    }
    std::printf("DELIVER %d %s %s\n", static_cast<int>(target), name.c_str(), data.c_str());
    std::fflush(stdout);
    if (name == "echo") gGateway->sendMessage(IPC_PEER, "echoed", data);
    if (name == "genericError" || name == "quit") {
        std::lock_guard<std::mutex> hold(gLock);
        gDone = true;
        gEnded.notify_all();
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    bool parent = std::string(argv[1]) == "parent";
    kLogMessageFnPtr = &PrintLog;
    MessageGateway::SetTiming({20000});
    MessageGateway gateway;
    gGateway = &gateway;
    gateway.initialize(argv[2], &Deliver);
    if (!gateway.connectOverIPC(parent)) {
        std::printf("CONNECT FAILED\n");
        return 3;
    }
    std::printf("CONNECTED\n");
    std::fflush(stdout);
    gateway.sendMessage(IPC_PEER, "hello", "<messageData><a>1&amp;2</a></messageData>");
    bool done = false;
    {
        std::unique_lock<std::mutex> hold(gLock);
        done = gEnded.wait_for(hold, std::chrono::seconds(30), [] { return gDone; });
    }
    gateway.finalize();
    gGateway = nullptr;
    return done ? 0 : 4;
}
