/*
 * Carries every message of Install. sendMessage wraps a name and its data in a BootStrapMsg
 * envelope and hands it to the single delivery callback; sendIPCMessage writes a finished envelope
 * to the pipe bridge as one packet. connectOverIPC opens the bridge as context 1 or 3 and
 * registers Listener, which the bridge calls for received packets. readIPCMessage waits out the
 * set-up, reads one packet, and either passes it to the callback as a workflow message or turns a
 * broken link into genericError or quit. The atomic flags linking_, active_ and open_ are shared
 * between the caller's thread and the listener thread.
 */
#include "core/MessageGateway.h"

#include "core/CoreLog.h"
#include "utility/FileUtils.h"
#include "utility/ProcessUtils.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

#include <chrono>
#include <exception>
#include <thread>
#include <vector>

using orlex::core::CoreLog;

namespace {
const char* const kComponent = "MessageGateway";
// Shared by every gateway in the process: SetTiming writes them and connectOverIPC reads them each
// time it opens a link. The defaults match Timing's.
std::atomic<int> gConnectTimeoutMs{600000};
std::atomic<int> gSetUpPauseMs{0};

// The bridge reports a broken link as packet text, not only as a return code, so readIPCMessage
// compares the text with these four exact strings. Any other text, even one differing only in
// case, is handled as an ordinary message.
bool IsBrokenLinkText(const std::string& text) {
    return text == "Terminate channel" || text == "Pipe is closed on other end or is invalid" ||
           text == "Error in reading data from the pipe" || text == "Error in sending the data to the pipe";
}
} // namespace

void MessageGateway::SetTiming(const Timing& timing) {
    gConnectTimeoutMs = timing.connectTimeoutMs;
    gSetUpPauseMs = timing.setUpPauseMs;
}

// Each gateway starts with a fresh GUID as its pipe name, so two gateways only share a pipe when
// initialize or launchSelf passes one on.
MessageGateway::MessageGateway() { StringUtils::GUIDString(pipeName_); }

MessageGateway::~MessageGateway() {
    // Both flags are cleared before the close, so a listener that is still running sees the link
    // as inactive and returns without delivering anything.
    active_ = false;
    open_ = false;
    bridge_.closeBridge();
    bridge_.removeCreatedFifos();
}

bool MessageGateway::initialize(const std::string& pipeName, DeliveryCallback callback) {
    if (!pipeName.empty()) pipeName_ = pipeName;
    callback_ = callback;
    return true;
}

bool MessageGateway::BuildEnvelope(const std::string& name, const std::string& data, std::string& envelope) {
    // A NUL would cut the text short inside the XML library: such data is refused, never cut.
    if (name.find('\0') != std::string::npos || data.find('\0') != std::string::npos) return false;
    // Name and data are added as element text, so the XML library escapes any markup in the data;
    // ParseEnvelope reads them back by the same element paths.
    TavixUtils::XMLParser1 doc;
    void* root = nullptr;
    // Starting from a parsed empty root gives the fixed root name that ParseEnvelope's queries
    // expect.
    if (!doc.initWithXMLString("<BootStrapMsg/>") || !doc.getRootNode(root)) return false;
    if (!doc.addChildToNode("MsgName", name, root) || !doc.addChildToNode("MsgData", data, root)) return false;
    return doc.getXMLString(envelope);
}

bool MessageGateway::ParseEnvelope(const std::string& envelope, std::string& name, std::string& data) {
    TavixUtils::XMLParser1 doc;
    if (!doc.initWithXMLString(envelope)) return false;
    // The outputs are cleared only after the parse succeeds, so text that is not XML leaves the
    // caller's name and data as they were, while a missing element gives "".
    name.clear();
    data.clear();
    doc.stringValueForXQuery("/BootStrapMsg/MsgName", name);
    doc.stringValueForXQuery("/BootStrapMsg/MsgData", data);
    return true;
}

void MessageGateway::sendMessage(MessageTarget target, const std::string& name, const std::string& data) {
    std::string envelope;
    // A refused envelope (a NUL in the name or data, or a library failure) is logged and nothing
    // is delivered; the sender gets no result.
    if (!BuildEnvelope(name, data, envelope)) {
        CoreLog(50, kComponent, "Failed to build the message envelope for %s", name.c_str());
        return;
    }
    // Without a callback from initialize, the message is dropped without a log line.
    if (callback_) callback_(target, envelope);
}

int MessageGateway::sendIPCMessage(const std::string& envelope, bool onlyWhileConnected) {
    // open_ is set only by a successful connectOverIPC and cleared by finalize, so -4 covers both
    // before and after the link.
    if (!open_) return -4;
    CommunicationBridge::CBPacket packet;
    packet.kind = 10;
    packet.secondWord = 0xFFFF;
    // The length counts the zero byte that follows the text: a 10-byte envelope gives 11.
    packet.length = static_cast<uint32_t>(envelope.size() + 1);
    packet.text = envelope;
    return bridge_.CBWritePacket(packet, onlyWhileConnected);
}

int MessageGateway::sendToPeerWhileConnected(const std::string& name, const std::string& data) {
    std::string envelope;
    if (!BuildEnvelope(name, data, envelope)) {
        CoreLog(50, kComponent, "Failed to build the message envelope for %s", name.c_str());
        // -1 marks a failed build, kept apart from the bridge's own results and the -4 of a link
        // that is not open.
        return -1;
    }
    return sendIPCMessage(envelope, true);
}

// The bridge takes a plain function and a void pointer, so this static function turns the pointer
// (the this passed in connectOverIPC) back into the gateway.
void MessageGateway::Listener(void* self) { static_cast<MessageGateway*>(self)->readIPCMessage(); }

bool MessageGateway::connectOverIPC(bool launchingSide) {
    launchingSide_ = launchingSide;
    // Raised before initCommBridge because the bridge may start the listener before it returns.
    // readIPCMessage spins on this flag, so a packet that arrives during the set-up waits until
    // active_ is set below instead of being ignored as inactive.
    linking_ = true;
    // The timeout is read once per call, so a later SetTiming only affects the next link.
    int rc = bridge_.initCommBridge(launchingSide ? 1 : 3, pipeName_, true, gConnectTimeoutMs.load(),
                                    &MessageGateway::Listener, this);
    if (rc != 0) {
        // Cleared on failure so that a listener started by the failed attempt stops waiting;
        // active_ is still false, so it ignores the packet.
        linking_ = false;
        if (kLogMessageFnPtr)
            kLogMessageFnPtr(50, kModuleName, kComponent, "", "IPCCommunications", "%s", "Error initializing IPC");
        // Nobody came: the FIFOs this end made for the link go with it.
        bridge_.removeCreatedFifos();
        return false;
    }
    // The pause comes before open_ and active_ are set, so the listener keeps waiting on linking_
    // for that long, as it would during a slow set-up.
    if (gSetUpPauseMs.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gSetUpPauseMs.load()));
    // open_ and active_ are set before linking_ is cleared, so a listener released by the clear
    // already sees the link as active.
    open_ = true;
    active_ = true;
    linking_ = false;
    return true;
}

void MessageGateway::readIPCMessage() {
    while (linking_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Checked only after the set-up has ended: after markInactive, finalize or a failed set-up the
    // call returns without reading.
    if (!active_) {
        CoreLog(10, kComponent, "Ignoring IPC message as currently not active");
        return;
    }
    CommunicationBridge::CBPacket packet;
    // Reads one packet per listener call. An rc of 0 is a message, a negative rc is a failure, and
    // any other value is neither delivered nor logged.
    int rc = bridge_.CBReadPacket(packet);
    try {
        if (rc < 0 || IsBrokenLinkText(packet.text)) {
            CoreLog(50, kComponent, "readPacket: Failed to ReadPacket. Error code: %d", rc);
            // The side decides the reaction: the parent shows an error in its view, and the helper
            // tells its own workflow to quit. Both go through sendMessage, so the callback runs on
            // this listener thread.
            if (launchingSide_)
                sendMessage(VIEW, "genericError", "");
            else
                sendMessage(WORKFLOW, "quit", "");
            return;
        }
        // Every peer packet goes to the workflow target as raw envelope text; parsing it is left
        // to the callback.
        if (rc == 0 && callback_) callback_(WORKFLOW, packet.text);
    } catch (const std::exception& e) {
        // Nothing above this thread could take the exception: the packet is dropped, the link stays.
        CoreLog(50, kComponent, "Dropped a message from the pipe that could not be delivered: %s", e.what());
    } catch (...) {
        CoreLog(50, kComponent, "%s", "Dropped a message from the pipe that could not be delivered");
    }
}

// open_ stays set, so sendIPCMessage can still send while readIPCMessage ignores everything from
// now on.
void MessageGateway::markInactive() { active_ = false; }

void MessageGateway::finalize() {
    // These are the same steps as the destructor. The flags drop first, so the listener stops
    // delivering before the bridge is closed.
    active_ = false;
    open_ = false;
    bridge_.closeBridge();
    // The link is over for good: the FIFOs this end made (for every peer it linked to) go with it.
    bridge_.removeCreatedFifos();
}

bool MessageGateway::launchSelf(bool fromSharedRuntime, const std::string& sourceFolder,
                                const std::string& pipeName, bool otherWorkflow) {
    using TavixUtils::FileUtils;
    std::string executable;
    if (fromSharedRuntime) {
        // The shared runtime's copy lives under the ODC folder in KSBox/Install.app. When that
        // folder is unknown, the path stays empty and the launch is refused below.
        if (FileUtils::GetDirectoryPath(FileUtils::kODCFolder, executable)) {
            FileUtils::AppendPath(executable, "KSBox");
            FileUtils::AppendPath(executable, "Install.app/Contents/MacOS/Install");
        } else {
            executable.clear();
        }
    } else if (FileUtils::GetDirectoryPath(FileUtils::kSelfPath, executable)) {
        FileUtils::AppendPath(executable, "Contents/MacOS/Install");
    } else {
        executable.clear();
    }
    std::vector<std::string> args;
    // An empty pipeName falls back to this gateway's own name, so by default the new process links
    // to this one.
    args.push_back("--pipename=" + (pipeName.empty() ? pipeName_ : pipeName));
    if (otherWorkflow) args.push_back("--edtWorkFlow=1");
    // The helper reads "sourcePath"; the copy would otherwise never learn the parent's source folder.
    if (!sourceFolder.empty()) args.push_back("--sourcePath=" + sourceFolder);
    uint64_t error = 0;
    int status = 0;
    // Only the launch's boolean result decides the outcome; error and status are not examined.
    if (executable.empty() || !TavixUtils::ProcessUtils::LaunchProcess(executable, args, error, false, status, false)) {
        CoreLog(50, kComponent, "Failed to launch self from path %s", executable.c_str());
        return false;
    }
    return true;
}
