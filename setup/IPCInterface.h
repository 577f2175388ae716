// Setup's end of the pipe link to its client: it connects as the launched side, reads request packets on
// the link's listener thread and sends responses and pushed progress documents, one whole packet at a time.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "utility/CommBridgeImpl.h"

class IPCInterface {
public:
    IPCInterface();
    ~IPCInterface();

    void setPipeName(const std::string& name) { pipeName_ = name; }
    // Connects, waiting for the client up to 60 s (the platform setting "setup_pipe_connect_timeout_ms"
    // shortens the wait); false when the link cannot be set up.
    bool init();
    // Ends the link for good and removes the FIFOs this end created.
    void close();
    // One packet of kind 10 with the text; false (and the run ends) when the write fails. After close
    // it sends nothing and returns false.
    bool send(const std::string& text);
    // The client's account: the owner of the FIFO this end reads from; -1 before a link was made.
    uid_t clientUid() const { return bridge_->peerFifoOwner(); }

private:
    static void readPacket(void* self);
    void onPacket();

    std::string pipeName_;
    std::unique_ptr<CommBridgeImpl> bridge_;
    std::atomic<bool> closed_{false};
};
