// The message gateway of Install: every message between the workflow, the view and the other process
// of the pipe link passes through it.
//
// A sender names a target, a message name and its data; the gateway wraps name and data in the
// envelope "<BootStrapMsg><MsgName>..</MsgName><MsgData>..</MsgData></BootStrapMsg>" (the data is
// carried as the text of MsgData, so markup inside it travels escaped and comes back unchanged) and
// hands the envelope to the one delivery callback, on the sender's thread. Targets: 0 the view, 1 the
// workflow, 2 the other process (the whole envelope goes over the pipe link as one packet: kind 10,
// second word 0xFFFF, length = envelope bytes + 1, the text and a zero byte).
//
// The link: the launching side (the parent) opens the bridge as pipe context 1, the launched side (the
// helper instance) as context 3, each waiting for its peer up to Timing::connectTimeoutMs. Every
// packet from the peer goes to the callback with target 1 (the receiving process's workflow). A broken
// link - a negative read result, the bridge's "Terminate channel" or "Pipe is closed on other end or is
// invalid" packets, and also its local "Error in reading data from the pipe" and "Error in sending the
// data to the pipe" packets - becomes "genericError" for the parent's view or "quit" for the helper's
// workflow. No exception leaves the pipe listener thread: a callback that throws is logged and the
// packet is dropped.
//
// Log lines go through kLogMessageFnPtr with the component "MessageGateway".
#pragma once

#include "utility/CommBridgeImpl.h"

#include <atomic>
#include <string>

enum MessageTarget : int {
    VIEW = 0,
    WORKFLOW = 1,
    IPC_PEER = 2,
};

class MessageGateway {
public:
    using DeliveryCallback = void (*)(MessageTarget target, const std::string& envelope);

    // The link's waits; tests shorten them.
    struct Timing {
        int connectTimeoutMs = 600000;
        // A pause between the start of the link's reader and the end of the set-up, as a loaded
        // machine may make it (tests).
        int setUpPauseMs = 0;
    };
    static void SetTiming(const Timing& timing);

    MessageGateway();
    ~MessageGateway();
    MessageGateway(const MessageGateway&) = delete;
    MessageGateway& operator=(const MessageGateway&) = delete;

    // A non-empty name replaces the pipe name (an empty one keeps it); the callback is stored. True.
    bool initialize(const std::string& pipeName, DeliveryCallback callback);
    // Builds the envelope and calls the callback with it on this thread.
    void sendMessage(MessageTarget target, const std::string& name, const std::string& data);
    // -4 when the link is not open (also after markInactive it stays open), else the bridge's write result (0 written).
    // With onlyWhileConnected, a link the peer has ended is left alone without a warning (-4).
    int sendIPCMessage(const std::string& envelope, bool onlyWhileConnected = false);
    // The message straight to the peer, only while the link is connected (checked as it is written,
    // so a peer ending at the same moment is not written to): the bridge's result, -1 when the
    // envelope cannot be built.
    int sendToPeerWhileConnected(const std::string& name, const std::string& data);
    // Opens the link as the launching side (context 1) or the launched side (context 3).
    bool connectOverIPC(bool launchingSide);
    // The bridge's listener: takes the oldest received packet and delivers it.
    void readIPCMessage();
    // Marks the link inactive and closes it (joins the listener; never call it from the listener).
    void finalize();
    // Marks the link inactive but keeps it open for sending: packets and link errors that arrive from
    // now on are ignored (the peer's exit after a "quit" is not reported), while a last "quit" still
    // goes out.
    void markInactive();
    // Starts a new Install: "<bundle>/Contents/MacOS/Install" (or the shared runtime's KSBox copy) with
    // "--pipename=" + (pipeName or the gateway's own), "--edtWorkFlow=1" when otherWorkflow, and
    // "--sourcePath=" + sourceFolder when it is not empty. Does not wait.
    bool launchSelf(bool fromSharedRuntime, const std::string& sourceFolder, const std::string& pipeName,
                    bool otherWorkflow);
    // Starts this program again with administrator rights as the helper instance ("--pipename=" with
    // this gateway's pipe name, and "--sourcePath=" + sourceFolder when it is not empty): through the
    // privileged helper tool, else through the elevation prompt. Does not wait for the new process; when
    // the tool names the process it started, the next connectOverIPC stops waiting once that process
    // has ended without opening its side of the link.
    // Defined with the elevation in the workflow library (workflow/MessageGatewayElevation.cpp).
    bool elevateAndLaunchSelf(const std::string& sourceFolder);

    const std::string& pipeName() const { return pipeName_; }
    DeliveryCallback deliveryCallback() const { return callback_; }
    bool isActive() const { return active_; }
    bool isOpen() const { return open_; }
    // Open and not ended from either side: the peer has not closed its end, no write has failed.
    bool isConnected() const { return open_ && bridge_.isConnected(); }

    // The envelope text of a message; false only when the document cannot be built.
    static bool BuildEnvelope(const std::string& name, const std::string& data, std::string& envelope);
    // Name and data of an envelope (a missing element gives ""); false when the text is not XML.
    static bool ParseEnvelope(const std::string& envelope, std::string& name, std::string& data);

private:
    static void Listener(void* self);

    std::string pipeName_;
    CommBridgeImpl bridge_;
    std::atomic<bool> launchingSide_{false};
    std::atomic<bool> active_{false};  // packets from the peer are delivered
    // A link being set up: its reader runs before the set-up returns, so a packet the peer sends as
    // soon as it is linked waits for the set-up's end and is then delivered, not left in the queue.
    std::atomic<bool> linking_{false};
    std::atomic<bool> open_{false};    // the link is open for sending
    DeliveryCallback callback_ = nullptr;
};
