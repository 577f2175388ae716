// Pipe link round trip and throughput: our bridge between two processes (an echo peer forked from
// here) against the same echo over a plain pair of FIFOs with blocking reads and writes of the same
// framed bytes. Usage: bench_pipe_link [small round trips] [largest-packet round trips]
#include "utility/CommBridgeImpl.h"
#include "utility/EventUtils.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using CommunicationBridge::CBPacket;
using TavixUtils::EventUtils;
using Clock = std::chrono::steady_clock;

namespace {

// Callback given to the bridge with the event as its context; setting the event wakes Next.
void OnPacket(void* event) { EventUtils::SetEvnt(event); }

// Kind 10 is the only kind the echo peer answers.
CBPacket Message(const std::string& text) {
    CBPacket packet;
    packet.kind = 10;
    packet.text = text;
    return packet;
}

// CBReadPacket 0 means a packet was read; 1 means none yet, so it waits up to 30000 ms for the
// callback's event and tries again. Any other code, or a timeout, returns false.
bool Next(CommBridgeImpl& bridge, Tavix_Event_t event, CBPacket& packet) {
    for (;;) {
        int rc = bridge.CBReadPacket(packet);
        if (rc == 0) return true;
        if (rc != 1 || EventUtils::WaitforEvent(event, 30000) == TavixUtils::kWaitTimeout) return false;
    }
}

// Forked echo side, bridge id 3 against the parent's 1 under the same name. It echoes until a read
// fails, a packet is not kind 10, or "quit" arrives. The result is 0 whenever the bridge started,
// however the loop ended.
int BridgePeer(const std::string& name) {
    Tavix_Event_t event = EventUtils::CreateEvnt();
    int code = 1;
    {
        CommBridgeImpl bridge;
        if (bridge.initCommBridge(3, name, true, 20000, OnPacket, event) == 0) {
            CBPacket packet;
            while (Next(bridge, event, packet) && packet.kind == 10 && packet.text != "quit")
                bridge.CBWritePacket(packet);
            code = 0;
        }
        bridge.closeBridge();
    }
    // Destroyed only after the bridge scope ends, so the callback's event outlives the bridge.
    EventUtils::DestroyEvent(event);
    return code;
}

// Seconds for `count` echoes of `text` over the bridge.
double BridgeRun(CommBridgeImpl& bridge, Tavix_Event_t event, const std::string& text, int count) {
    // Returns -1 at the first failed write, missing reply or reply of another length; contents are
    // not compared.
    auto start = Clock::now();
    CBPacket packet;
    for (int i = 0; i < count; ++i) {
        if (bridge.CBWritePacket(Message(text)) != 0 || !Next(bridge, event, packet) || packet.text.size() != text.size())
            return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Loops because a pipe read may return fewer bytes than asked; 0 (end of file) or -1 ends it with
// false.
bool ReadAll(int fd, char* data, size_t size) {
    while (size > 0) {
        ssize_t n = read(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Same loop for partial writes; 0 or -1 ends it with false.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One framed packet over plain FIFOs: the 12-byte header then the text with its zero.
bool PlainSend(int fd, const std::string& text) {
    // Bytes 8 to 11 hold the length in host byte order, counting the trailing zero; "quit" gives
    // length 5 and a 17-byte frame.
    std::string frame(12, '\0');
    uint32_t length = static_cast<uint32_t>(text.size() + 1);
    memcpy(&frame[8], &length, 4);
    frame += text;
    frame.push_back('\0');
    return WriteAll(fd, frame.data(), frame.size());
}

bool PlainReceive(int fd, std::string& text) {
    char header[12];
    if (!ReadAll(fd, header, 12)) return false;
    uint32_t length = 0;
    memcpy(&length, header + 8, 4);
    // The length is checked before resize, so a bad header never allocates; pop_back then drops
    // the trailing zero.
    if (length == 0 || length > CommunicationBridge::kMaxPacketLength) return false;
    text.resize(length);
    if (!ReadAll(fd, text.data(), length)) return false;
    text.pop_back();
    return true;
}

// Each open of a FIFO blocks until the other end opens. The peer opens out then in, and the parent
// does the same, so the two sides meet instead of blocking each other.
int PlainPeer(const std::string& out, const std::string& in) {
    int rfd = open(out.c_str(), O_RDONLY);
    int wfd = open(in.c_str(), O_WRONLY);
    std::string text;
    while (PlainReceive(rfd, text) && text != "quit") PlainSend(wfd, text);
    return 0;
}

double PlainRun(int wfd, int rfd, const std::string& text, int count) {
    auto start = Clock::now();
    std::string back;
    for (int i = 0; i < count; ++i)
        if (!PlainSend(wfd, text) || !PlainReceive(rfd, back) || back.size() != text.size()) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Report(const char* what, int count, size_t bytes, double ours, double plain) {
    if (ours < 0 || plain < 0) {
        printf("%-22s failed\n", what);
        return;
    }
    // Microseconds per round trip; MB/s counts the bytes in both directions, e.g. 5000 × 100 bytes
    // in 0.5 s is 2 × 500000 / 0.5 / 1e6 = 2.0.
    printf("%-22s %10.1f %10.1f %12.1f %12.1f %7.2f\n", what, ours / count * 1e6, plain / count * 1e6,
           2.0 * count * bytes / ours / 1e6, 2.0 * count * bytes / plain / 1e6, ours / plain);
}

} // namespace

int main(int argc, char** argv) {
    const int small = argc > 1 ? atoi(argv[1]) : 5000;
    const int large = argc > 2 ? atoi(argv[2]) : 200;
    char name[64];
    // The pid makes the name unique per run, as 12 hex digits: pid 4660 gives ...-000000001234.
    snprintf(name, sizeof name, "BE4C4000-0000-0000-0000-%012X", static_cast<unsigned>(getpid()));
    const std::string smallText(100, 's');
    // One byte less than the maximum, so with its trailing zero the frame's length field equals
    // kMaxPacketLength.
    const std::string largeText(CommunicationBridge::kMaxPacketLength - 1, 'L');

    pid_t peer = fork();
    if (peer == 0) _exit(BridgePeer(name));
    Tavix_Event_t event = EventUtils::CreateEvnt();
    double oursSmall = -1, oursLarge = -1;
    {
        CommBridgeImpl bridge;
        if (bridge.initCommBridge(1, name, true, 20000, OnPacket, event) == 0) {
            oursSmall = BridgeRun(bridge, event, smallText, small);
            oursLarge = BridgeRun(bridge, event, largeText, large);
            bridge.CBWritePacket(Message("quit"));
        }
        bridge.closeBridge();
    }
    EventUtils::DestroyEvent(event);
    waitpid(peer, nullptr, 0);
    // Removes the /tmp paths named after the link once both ends have closed.
    const std::string base = std::string("/tmp/") + name;
    unlink((base + "_OUT").c_str());
    unlink((base + "_IN").c_str());

    // Separate FIFO names, so the plain run never meets the bridge's paths.
    const std::string out = base + "_plainOUT", in = base + "_plainIN";
    mkfifo(out.c_str(), 0600);
    mkfifo(in.c_str(), 0600);
    peer = fork();
    if (peer == 0) _exit(PlainPeer(out, in));
    int wfd = open(out.c_str(), O_WRONLY);
    int rfd = open(in.c_str(), O_RDONLY);
    double plainSmall = PlainRun(wfd, rfd, smallText, small);
    double plainLarge = PlainRun(wfd, rfd, largeText, large);
    PlainSend(wfd, "quit");
    close(wfd);
    close(rfd);
    waitpid(peer, nullptr, 0);
    unlink(out.c_str());
    unlink(in.c_str());

    printf("%-22s %10s %10s %12s %12s %7s\n", "echo", "ours us", "plain us", "ours MB/s", "plain MB/s", "ratio");
    Report("100-byte packets", small, smallText.size(), oursSmall, plainSmall);
    Report("409,599-byte packets", large, largeText.size(), oursLarge, plainLarge);
    // The exit status reflects only the bridge runs; plain failures show only as "failed" in the
    // table.
    return oursSmall < 0 || oursLarge < 0 ? 1 : 0;
}
