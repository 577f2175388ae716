// Setup's end of the pipe link to its client: it connects as the launched side, reads request packets on
// the link's listener thread and sends responses and pushed progress documents, one whole packet at a time.
#pragma once

#include <memory>
#include <string>

#include "utility/CommBridgeImpl.h"

class IPCInterface {
public:
    IPCInterface();
    ~IPCInterface();

    void setPipeName(const std::string& name) { pipeName_ = name; }
    bool init();
    void close();
    // One packet of kind 10 with the text; false (and the run ends) when the write fails.
    bool send(const std::string& text);

private:
    static void readPacket(void* self);
    void onPacket();

    std::string pipeName_;
    std::unique_ptr<CommBridgeImpl> bridge_;
};
