#include "setup/IPCInterface.h"

#include <algorithm>

#include "platform/PlatformSettings.h"

#include "setup/AppContext.h"
#include "setup/SetupLogger.h"

namespace {

constexpr int kLaunchedSideContext = 3;
// How long the client has to open its side; the timing key shortens it for tests.
constexpr int kConnectTimeoutMs = 60000;
constexpr const char* kConnectTimeoutKey = "setup_pipe_connect_timeout_ms";
constexpr int kMessagePacketKind = 10;
constexpr int kAnyWord = 0xFFFF;
constexpr int kErrorPacketKind = 4;
// The bridge's error text for a link broken by a read error (a malformed frame is told by the bridge).
constexpr const char* kReadErrorText = "Error in reading data from the pipe";

} // namespace

IPCInterface::IPCInterface() : bridge_(std::make_unique<CommBridgeImpl>()) {}

IPCInterface::~IPCInterface() { close(); }

bool IPCInterface::init() {
    const long long setting =
        tavix::platform::PlatformSettings::instance().getInt(kConnectTimeoutKey, kConnectTimeoutMs);
    const int timeoutMs = static_cast<int>(std::clamp<long long>(setting, 0, kConnectTimeoutMs));
    int rc = bridge_->initCommBridge(kLaunchedSideContext, pipeName_, true, timeoutMs, &IPCInterface::readPacket, this,
                                     false);
    if (rc != 0) {
        SETUP_LOG(tavix::ERROR, "IPCInterface", "ZRM Helper: Problem initializing Communication Channel. Quitting.");
        return false;
    }
    return true;
}

void IPCInterface::close() {
    closed_ = true;
    bridge_->closeBridge();
    // The link is over for good: the FIFOs this end made go with it.
    bridge_->removeCreatedFifos();
}

bool IPCInterface::send(const std::string& text) {
    // After close nobody listens: engine records that still arrive while the sessions end are dropped.
    if (closed_) return false;
    CommunicationBridge::CBPacket packet;
    packet.kind = kMessagePacketKind;
    packet.secondWord = kAnyWord;
    packet.length = static_cast<uint32_t>(text.size() + 1);
    packet.text = text;
    int rc = bridge_->CBWritePacket(packet);
    if (rc != 0) {
        // Any failure of the write ends the run: the client cannot be told anything more.
        if (!text.empty()) SETUP_LOG(tavix::ERROR, "IPCInterface", "Error sending IPC packet to OLV: %d", rc);
        AppContext::getInstance()->signalFinish();
        return false;
    }
    return true;
}

void IPCInterface::readPacket(void* self) { static_cast<IPCInterface*>(self)->onPacket(); }

void IPCInterface::onPacket() {
    CommunicationBridge::CBPacket packet;
    int rc = bridge_->CBReadPacket(packet);
    if (rc < 0) {
        SETUP_LOG(tavix::ERROR, "IPCInterface", "readPacket: Failed to ReadPacket. Error code: %d", rc);
        AppContext::getInstance()->signalFinish();
        return;
    }
    if (rc != 0) return;  // empty queue
    const std::string& text = packet.text;
    // Every error packet of the bridge means the link is gone, not only the peer-closed one; waiting on
    // would leave the run without a client for ever.
    if (text == "Terminate channel" || text == "Pipe is closed on other end or is invalid" ||
        packet.kind == kErrorPacketKind) {
        SETUP_LOG(tavix::DEBUG, "IPCInterface", "readPacket: Received Termination Message. Breaking from the loop");
        if (packet.kind == kErrorPacketKind && (text == kReadErrorText || bridge_->endedByMalformedFrame())) {
            SETUP_LOG(tavix::ERROR, "IPCInterface", "readPacket: the link to the client broke: %s", text.c_str());
            AppContext::getInstance()->noteBrokenLink();
        }
        AppContext::getInstance()->signalFinish();
    }
    AppContext::getInstance()->engine().handleRequest(text);
}
