// Test peer for the pipe link: connects one side of a link and answers packets, so tests can run the
// link between two real processes.
//
//   tavix_pipe_peer CONTEXT NAME
//
// Every message packet is echoed back, except the commands "largest" (answers with a text of the
// largest size the link carries), "stream" (sends numbered packets until the link breaks) and "quit"
// (answers "bye" and closes). Exit codes: 0 after "quit", 3 when the link broke, 4 when connecting
// failed (the code is printed), 5 when nothing came for 30 seconds.
#include "utility/CommBridgeImpl.h"
#include "utility/EventUtils.h"
#include "PipeMessage.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using CommunicationBridge::CBPacket;
using utility_tests::Message;
using TavixUtils::EventUtils;

namespace {

void OnPacket(void* event) { EventUtils::SetEvnt(event); }

int Serve(int context, const char* name, Tavix_Event_t event) {
    CommBridgeImpl bridge;
    int rc = bridge.initCommBridge(context, name, true, 20000, OnPacket, event);
    if (rc != 0) {
        printf("connect %d\n", rc);
        return 4;
    }
    for (;;) {
        if (EventUtils::WaitforEvent(event, 30000) != TavixUtils::kWaitSignaled) return 5;
        CBPacket packet;
        while (bridge.CBReadPacket(packet) == 0) {
            if (packet.kind != 10) {
                printf("link broke: %s\n", packet.text.c_str());
                bridge.closeBridge();
                return 3;
            }
            if (packet.text == "quit") {
                bridge.CBWritePacket(Message("bye"));
                bridge.closeBridge();
                return 0;
            }
            if (packet.text == "largest") {
                std::string text(CommunicationBridge::kMaxPacketLength - 1, 'L');
                text.front() = '<';
                text.back() = '>';
                bridge.CBWritePacket(Message(text));
            } else if (packet.text == "stream") {
                for (unsigned long n = 0; bridge.CBWritePacket(Message("packet " + std::to_string(n))) == 0; ++n) {
                }
                bridge.closeBridge();
                return 3;
            } else {
                bridge.CBWritePacket(Message(packet.text));
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    Tavix_Event_t event = EventUtils::CreateEvnt();
    int code = Serve(atoi(argv[1]), argv[2], event);
    EventUtils::DestroyEvent(event);
    return code;
}
