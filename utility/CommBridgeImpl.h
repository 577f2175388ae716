// One end of a message link between two processes on this machine, made of two FIFOs in /tmp:
// "/tmp/" + name + "_OUT" (written by the launching side, contexts 1 and 2) and "/tmp/" + name + "_IN"
// (written by the launched side, contexts 3 and 4). Each side writes framed text packets into one
// FIFO (see PipePacketReader.h for the format) and a reader thread of its own reads the other,
// queues every packet and calls the owner's callback on that thread.
//
// The FIFOs are private to the linked user: a link name has GUID characters only (hexadecimal digits
// and "-", at most 64); the side that creates a FIFO makes it with mode 0600; an existing FIFO is
// used only when it is a FIFO, not a link (symbolic or hard), owned by the expected user and without
// group or other access: anything else makes initCommBridge answer -4 without opening it. Both sides
// open with O_NOFOLLOW and O_CLOEXEC and check the opened descriptor again. The expected user is the
// process's effective user; a root process also accepts FIFOs of the console user, and a FIFO it
// creates itself is handed to the console user when there is one, so a linked user process can open
// and accept it.
//
// The reader waits with poll on its FIFO and on an eventfd that closing signals, so closeBridge
// returns at once also while the reader waits, and the end of the peer (also a killed peer) is seen
// as soon as the kernel closes its descriptors. A reader stopped by closeBridge queues nothing.
//
// Result codes, error packets and log lines (component "CommBridge") are those the owners read:
// the texts "Error in reading data from the pipe", "Pipe is closed on other end or is invalid" and
// "Error in sending the data to the pipe" in error packets of kind 4.
//
// The destructor closes a bridge its owner left open (stopping and joining the reader), so the reader
// never outlives the object.
#pragma once

#include "utility/NativeCriticalSection.h"
#include "utility/NativeThread.h"
#include "utility/PipePacketReader.h"

#include <sys/types.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

namespace CommunicationBridge {
// The side of the link: 1 or 2 the launching side, 3 or 4 the launched side.
using PipeContext = int;
} // namespace CommunicationBridge

// A first-in, first-out queue of packets. All queues of a process share one lock.
class MsgQueue {
public:
    void push(const CommunicationBridge::CBPacket& packet);
    bool pop(CommunicationBridge::CBPacket& packet);
    void clearQueue();

private:
    std::deque<CommunicationBridge::CBPacket> packets_;
};

class CommBridgeImpl {
public:
    using Callback = void (*)(void*);

    CommBridgeImpl();
    ~CommBridgeImpl();

    CommBridgeImpl(const CommBridgeImpl&) = delete;
    CommBridgeImpl& operator=(const CommBridgeImpl&) = delete;

    // 0 connected; 5 already connected; -7 empty or invalid name, or invalid context; -4 a FIFO path
    // that is not a private FIFO of the expected user; -6 creating or opening a FIFO or starting the
    // reader failed; 4 the peer did not open its side in time. The last argument has no effect.
    int initCommBridge(CommunicationBridge::PipeContext context, const std::string& name, bool waitForPeer,
                       int timeoutMs, Callback callback, void* argument, bool unused = false);
    // The process that is to open the other end of the next link (0: none known, the default): while
    // initCommBridge waits for its peer, it gives up (4) as soon as that process has ended, instead of
    // waiting out its time-out. Read and cleared by the next initCommBridge.
    void setPeerProcess(pid_t pid) { peerProcess_.store(pid); }
    // 0 sent; -4 not connected; 2 text too long; -1 no write descriptor or write failure; 3 the header
    // could not be written within its retries. With onlyWhileConnected, a link that has ended is
    // expected: -4 without a warning. The check and the write hold the same lock, so a peer that ends
    // its side meanwhile cannot come between them.
    int CBWritePacket(const CommunicationBridge::CBPacket& packet, bool onlyWhileConnected = false);
    // 0 with the oldest packet; 1 with the empty marker when the queue is empty; -4 when the queue is
    // empty and the bridge is not connected.
    int CBReadPacket(CommunicationBridge::CBPacket& packet);
    // 0, or -3 when waiting for the reader thread failed. The FIFOs stay for a later link of the name.
    int closeBridge();
    // Removes the FIFOs this bridge created (those the peer created are the peer's), for an owner whose
    // link is over for good; call it after closeBridge.
    void removeCreatedFifos();
    bool closePipes();
    void insertErrorPacket(const std::string& text);
    void pushPacket(const CommunicationBridge::CBPacket& packet);

    const std::string& name() const { return name_; }
    // The owner of the FIFO this end reads from, recorded when the link was made: the account of the
    // peer (a private FIFO can be opened only by its owner and root). -1 before any link.
    uid_t peerFifoOwner() const { return peerFifoOwner_.load(); }
    // True when the current or last link ended because the peer sent a header announcing more than
    // the packet limit (reported with the closed-pipe packet, as a peer's end is).
    bool endedByMalformedFrame() const { return malformedFrame_.load(); }
    // True from a successful initCommBridge until the link ends: closeBridge, the peer's end, or a
    // failed read or write.
    bool isConnected() const { return initialised_.load(); }

private:
    static void ReaderEntry(void* self);
    void readerLoop(int readFd, int wakeFd);
    void endWithError(const char* text);
    void callCallback();
    // Joins a reader thread left from an earlier link; false when that fails.
    bool joinReader(int* error);
    int writeBuffer(int fd, const unsigned char* data, size_t size);

    std::string name_;
    std::atomic<pid_t> peerProcess_{0};
    std::atomic<uid_t> peerFifoOwner_{static_cast<uid_t>(-1)};
    std::atomic<bool> malformedFrame_{false};
    TavixUtils::NativeThread reader_{false};
    std::atomic<bool> readerStarted_{false};
    TavixUtils::NativeCriticalSection lock_{"CommBridgeImpl"};
    std::atomic<bool> running_{false};
    std::atomic<bool> initialised_{false};
    std::atomic<int> endingWithError_{0};  // error packets being queued after the link was marked ended
    Callback callback_ = nullptr;
    void* argument_ = nullptr;
    MsgQueue queue_;
    int readFd_ = -1;
    int writeFd_ = -1;
    int wakeFd_ = -1;
    int readerFd_ = -1;                         // the read descriptor as the reader thread got it
    std::atomic<bool> readerOwnsReadFd_{false}; // the reader thread closes it when it ends
    std::vector<std::string> createdFifos_;     // FIFO paths this bridge made
};
