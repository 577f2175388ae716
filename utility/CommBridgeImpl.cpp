/*
 * Links two processes through a pair of named FIFOs under /tmp. initCommBridge validates the name
 * and context, makes or checks both FIFOs (a FIFO, one link, no group or other access, expected
 * owner), opens the read end, then retries opening the write end until the peer has its read end
 * open, and finally starts a reader thread. The reader turns incoming frames into packets on the
 * queue and calls the registered callback after each one; a read error or the peer's closing ends
 * the link through endWithError, which closes the pipes and queues a kind-4 error packet.
 * CBWritePacket frames and writes under lock_, CBReadPacket never blocks, and closeBridge stops
 * and joins the reader.
 */
#include "utility/CommBridgeImpl.h"

#include <cstring>

#include "platform/ConsoleUser.h"
#include "platform/Spawn.h"
#include "utility/Logger.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using CommunicationBridge::CBPacket;
using CommunicationBridge::PacketReader;

namespace {

constexpr const char* kComponent = "CommBridge";
constexpr size_t kMaxNameLength = 64;
constexpr int kConnectPauseMs = 500;
// Each attempt is followed by at most a 10 ms poll, so a pipe that stays full makes writeBuffer
// give up with 3 after about 3000 × 10 ms = 30 s.
constexpr int kWriteAttempts = 3000;
constexpr int kWritePauseMs = 10;

constexpr const char* kReadErrorText = "Error in reading data from the pipe";
constexpr const char* kClosedText = "Pipe is closed on other end or is invalid";
constexpr const char* kSendErrorText = "Error in sending the data to the pipe";

// The one lock of all packet queues (and of the callback fields, which the reader reads).
std::mutex& QueueLock() {
    static std::mutex lock;
    return lock;
}

#define BRIDGE_LOG(level, ...) TavixUtils::LibLog(nullptr, level, kComponent, __VA_ARGS__)

// Accepts 1 to 64 characters, each a hex digit or '-': "3F2a-01" passes, while "../x" fails on '.'
// and '/', so the name never leaves /tmp.
bool ValidLinkName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) return false;
    return true;
}

bool ConsoleUserOf(uid_t& uid, gid_t& gid) {
    tavix::platform::UserAccount account;
    if (tavix::platform::GetConsoleUser(account) != tavix::platform::ConsoleState::User) return false;
    uid = account.uid;
    gid = account.gid;
    return true;
}

// A process accepts FIFOs it owns; root also accepts root's and the current console user's,
// because HandToConsoleUser gives the FIFOs root makes to that user. A non-root process accepts
// only its own.
bool ExpectedOwner(uid_t owner) {
    const uid_t self = geteuid();
    if (owner == self) return true;
    if (self != 0) return false;
    if (owner == 0) return true;
    uid_t consoleUid = 0;
    gid_t consoleGid = 0;
    return ConsoleUserOf(consoleUid, consoleGid) && consoleUid == owner;
}

// A FIFO of the expected user with one name and no group or other access.
bool PrivateFifo(const struct stat& st) {
    // st_nlink == 1 rejects a FIFO that has a second hard link; (mode & 077) == 0 demands no group
    // or other permission bits.
    return S_ISFIFO(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 077) == 0 && ExpectedOwner(st.st_uid);
}

bool PrivateFifoDescriptor(int fd) {
    struct stat st{};
    return fstat(fd, &st) == 0 && PrivateFifo(st);
}

// A root process hands a FIFO it made to the console user, whose processes take part in the link.
void HandToConsoleUser(const std::string& path) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (geteuid() != 0 || !ConsoleUserOf(uid, gid) || uid == 0) return;
    // O_NOFOLLOW refuses a symlink and O_NONBLOCK keeps opening a FIFO for reading from waiting
    // for a writer; fchown on the descriptor changes the object that was checked, not whatever the
    // path names later.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) return;
    struct stat st{};
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == 0) {
        if (fchown(fd, uid, gid) != 0)
            BRIDGE_LOG(tavix::WARN, "Handing pipe to the console user failed, errno = %i", errno);
    }
    close(fd);
}

// Makes the FIFO when nothing is at the path (created is then true), else checks what is there.
// 0, -4 or -6.
int PrepareFifo(const std::string& path, bool writeSide, bool& created) {
    const char* which = writeSide ? "Write" : "Read";
    created = false;
    // mkfifo fails with EEXIST for anything already at the path; that object is examined below
    // rather than accepted as it is.
    if (mkfifo(path.c_str(), 0600) == 0) {
        created = true;
        HandToConsoleUser(path);
    } else if (errno == EEXIST) {
        BRIDGE_LOG(tavix::INFO, "%s pipe already exists.", which);
    } else {
        int error = errno;
        int accessCode = access(path.c_str(), F_OK);
        if (writeSide)
            BRIDGE_LOG(tavix::ERROR, "Creating write pipe failed with access code %i and mkfifo code %i, errno = %i",
                       accessCode, -1, error);
        else
            BRIDGE_LOG(tavix::ERROR, "Creating read pipe failed with access code %i & mkfifo code %i, errno = %i",
                       accessCode, -1, error);
        return -6;
    }
    struct stat st{};
    // lstat does not follow symlinks, so a symlink at the path is not S_ISFIFO and is refused with
    // -4.
    if (lstat(path.c_str(), &st) != 0) {
        BRIDGE_LOG(tavix::ERROR, "%s pipe cannot be examined, errno = %i", which, errno);
        return -6;
    }
    if (!PrivateFifo(st)) {
        BRIDGE_LOG(tavix::ERROR, "%s pipe is not a private pipe of the expected user, refusing it.", which);
        return -4;
    }
    return 0;
}

} // namespace

// All three queue operations take the same QueueLock, which every bridge in the process shares.
void MsgQueue::push(const CBPacket& packet) {
    std::lock_guard<std::mutex> guard(QueueLock());
    packets_.push_back(packet);
}

bool MsgQueue::pop(CBPacket& packet) {
    std::lock_guard<std::mutex> guard(QueueLock());
    if (packets_.empty()) return false;
    packet = std::move(packets_.front());
    packets_.pop_front();
    return true;
}

void MsgQueue::clearQueue() {
    std::lock_guard<std::mutex> guard(QueueLock());
    packets_.clear();
}

CommBridgeImpl::CommBridgeImpl() = default;

CommBridgeImpl::~CommBridgeImpl() {
    // Either flag means a link or a reader thread may still be live; closeBridge joins the reader
    // before wakeFd_ is closed, since the reader waits on it.
    if (readerStarted_ || initialised_) closeBridge();
    if (wakeFd_ != -1) close(wakeFd_);
}

int CommBridgeImpl::initCommBridge(CommunicationBridge::PipeContext context, const std::string& name, bool waitForPeer,
                                   int timeoutMs, Callback callback, void* argument, bool) {
    int readFd = -1;
    // exchange(0) consumes the peer pid given before this call, so it applies to this one
    // initialisation only.
    const pid_t peerProcess = peerProcess_.exchange(0);
    {
        TavixUtils::AutoAcquireCriticalSection guard(lock_);
        BRIDGE_LOG(tavix::TRACE, "Inside initCommBridge, creating pipe %s", ValidLinkName(name) ? name.c_str() : "");
        // The callback is stored before the other checks, so a call that returns 5 for a live link
        // still replaces its callback; QueueLock guards it because the reader thread reads it.
        if (callback) {
            std::lock_guard<std::mutex> callbackGuard(QueueLock());
            callback_ = callback;
            argument_ = argument;
        }
        if (initialised_) {
            BRIDGE_LOG(tavix::INFO, "Pipe already initialized.");
            return 5;
        }
        if (name.empty()) {
            BRIDGE_LOG(tavix::WARN, "Pipe name is empty.");
            return -7;
        }
        if (!ValidLinkName(name)) {
            BRIDGE_LOG(tavix::WARN, "Pipe name is invalid.");
            return -7;
        }
        if (context < 1 || context > 4) {
            BRIDGE_LOG(tavix::WARN, "Pipe context is invalid with value %i", context);
            return -7;
        }
        // A reader left from an earlier link has ended or is ending: join it before starting anew.
        int joinError = 0;
        if (!joinReader(&joinError)) {
            BRIDGE_LOG(tavix::WARN, "pthread_join failed with return code %i", joinError);
            return -6;
        }
        name_ = "/tmp/" + name;
        // Contexts 1 and 2 write NAME_OUT and read NAME_IN, contexts 3 and 4 the reverse, so two
        // sides of opposite kinds share one pair: for "ab12", /tmp/ab12_OUT carries data from the
        // launching side to the other.
        const bool launching = context <= 2;
        const std::string writePath = name_ + (launching ? "_OUT" : "_IN");
        const std::string readPath = name_ + (launching ? "_IN" : "_OUT");

        for (const auto& [path, writeSide] : {std::pair{writePath, true}, std::pair{readPath, false}}) {
            bool created = false;
            int prepared = PrepareFifo(path, writeSide, created);
            // Recorded before the result is checked, so a FIFO this call made is still removed by
            // removeCreatedFifos when the second preparation fails.
            if (created) createdFifos_.push_back(path);
            if (prepared != 0) return prepared;
        }

        // Opening the read end first never waits for a writer, and once it is open the peer's
        // non-blocking open of this FIFO for writing can succeed.
        readFd = open(readPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        BRIDGE_LOG(tavix::TRACE, "Opening read pipe returned status %i", readFd);
        if (readFd == -1) {
            BRIDGE_LOG(tavix::ERROR, "Opening read pipe failed with return code %i, errno = %i", readFd, errno);
            return -6;
        }
        // Checked again on the descriptor, because the path may have been replaced between the
        // lstat and the open.
        if (!PrivateFifoDescriptor(readFd)) {
            BRIDGE_LOG(tavix::ERROR, "Read pipe is not a private pipe of the expected user, refusing it.");
            close(readFd);
            return -4;
        }
        struct stat readStat{};
        if (fstat(readFd, &readStat) == 0) peerFifoOwner_.store(readStat.st_uid);

        // With waitForPeer, timeoutMs 5000 gives 10 attempts of 500 ms; a timeout below 500 gives
        // none, so writeFd stays -1 and the call returns 4.
        int attempts = waitForPeer ? timeoutMs / kConnectPauseMs : 1;
        int writeFd = -1;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            writeFd = open(writePath.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            // errno is saved before the sleep, which could change it; every attempt sleeps 500 ms,
            // including the one that succeeds.
            int error = errno;
            std::this_thread::sleep_for(std::chrono::milliseconds(kConnectPauseMs));
            if (writeFd != -1) break;
            // ENXIO means no process has the FIFO open for reading yet, so another attempt
            // follows; any other error fails at once.
            if (error != ENXIO) {
                BRIDGE_LOG(tavix::ERROR, "Opening write pipe failed with errno %i", error);
                close(readFd);
                return -6;
            }
            // Stops waiting once the expected peer process has ended; writeFd is still -1, so the
            // call returns 4.
            if (peerProcess > 0 && !tavix::platform::ProcessRunning(peerProcess)) {
                BRIDGE_LOG(tavix::ERROR, "The process %i that was to open the other end has ended.",
                           static_cast<int>(peerProcess));
                break;
            }
        }
        BRIDGE_LOG(tavix::TRACE, "Opening write pipe returned status %i", writeFd);
        if (writeFd == -1) {
            BRIDGE_LOG(tavix::ERROR, "Opening write pipe failed. Errno couldn't be determined.");
            close(readFd);
            return 4;
        }
        if (!PrivateFifoDescriptor(writeFd)) {
            BRIDGE_LOG(tavix::ERROR, "Write pipe is not a private pipe of the expected user, refusing it.");
            close(writeFd);
            close(readFd);
            return -4;
        }

        if (wakeFd_ != -1) close(wakeFd_);
        // The eventfd gives closePipes a way to wake the reader thread out of its wait on the read
        // FIFO.
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ == -1) {
            BRIDGE_LOG(tavix::ERROR, "Creating new thread for read pipe failed with status %i.", errno);
            close(writeFd);
            close(readFd);
            return -6;
        }
        readFd_ = readFd;
        writeFd_ = writeFd;
        malformedFrame_.store(false);
        initialised_ = true;
        queue_.clearQueue();
        // SIGPIPE is ignored process-wide, so writing to a FIFO whose reader has gone yields an
        // error in writeBuffer instead of ending the process.
        signal(SIGPIPE, SIG_IGN);
        // Flags are set before the thread starts, so its loop condition holds from the start;
        // readerOwnsReadFd_ makes closePipes wake the reader instead of closing the descriptor
        // itself.
        running_ = true;
        readerFd_ = readFd;
        readerOwnsReadFd_ = true;
        readerStarted_ = true;
        if (!reader_.createNativeThread(&CommBridgeImpl::ReaderEntry, this)) {
            BRIDGE_LOG(tavix::ERROR, "Creating new thread for read pipe failed with status %i.", errno);
            // With the flags reset, closeBridge closes the read descriptor itself and does not try
            // to join a thread that never started.
            readerOwnsReadFd_ = false;
            readerStarted_ = false;
            running_ = false;
            closeBridge();
            return -6;
        }
    }
    return 0;
}

void CommBridgeImpl::ReaderEntry(void* self) {
    auto* bridge = static_cast<CommBridgeImpl*>(self);
    // The descriptors arrive through members set before the thread was created.
    bridge->readerLoop(bridge->readerFd_, bridge->wakeFd_);
}

void CommBridgeImpl::readerLoop(int readFd, int wakeFd) {
    PacketReader reader(readFd, wakeFd);
    while (running_ && initialised_) {
        CBPacket packet;
        PacketReader::Result result = reader.next(packet);
        // Closed here while waiting or in the middle of a packet: leave without a word.
        if (result.status == PacketReader::Status::Stopped || !running_ || !initialised_) break;
        if (result.status == PacketReader::Status::Packet) {
            pushPacket(packet);
            continue;
        }
        if (result.status == PacketReader::Status::Error) {
            if (result.inHeader)
                BRIDGE_LOG(tavix::WARN, "Error in reading packet info from the pipe %i, errno = %i", readFd, result.error);
            else
                BRIDGE_LOG(tavix::WARN, "Error in reading packet buffer from the pipe %i, errno = %i", readFd,
                           result.error);
            endWithError(kReadErrorText);
        } else {
            // A header announcing more than the format allows ends the link like a closed pipe; the
            // owner can still tell that the peer broke the format rather than left.
            if (result.error != 0) malformedFrame_.store(true);
            BRIDGE_LOG(tavix::INFO, "Pipe %i is closed on other end or is invalid", readFd);
            endWithError(kClosedText);
        }
        break;
    }
    // The reader owns the read descriptor and closes it on every way out of the loop; closePipes
    // never closes it while readerOwnsReadFd_ is true.
    close(readFd);
}

// The link is marked ended before the owner hears of it, so an owner that reacts to the error packet
// already sees -4 from CBReadPacket and CBWritePacket.
void CommBridgeImpl::endWithError(const char* text) {
    // The link is marked ended before its error packet is queued; a reader that finds the queue empty
    // in between must not take the link for finished without its packet (see CBReadPacket).
    endingWithError_.fetch_add(1);
    closePipes();
    CBPacket packet;
    // An error packet has kind 4 and secondWord 65535, and its length counts the terminating NUL
    // like a written packet's.
    packet.kind = 4;
    packet.secondWord = 65535;
    packet.length = static_cast<uint32_t>(std::strlen(text) + 1);
    packet.text = text;
    queue_.push(packet);
    endingWithError_.fetch_sub(1);
    callCallback();
}

// The callback is copied under QueueLock and called after the lock is released, so the callback
// can call CBReadPacket, whose pop takes that same non-recursive mutex.
void CommBridgeImpl::callCallback() {
    Callback callback;
    void* argument;
    {
        std::lock_guard<std::mutex> guard(QueueLock());
        callback = callback_;
        argument = argument_;
    }
    if (callback) callback(argument);
}

// Builds the same error packet as endWithError but leaves the pipes open and the link state
// unchanged.
void CommBridgeImpl::insertErrorPacket(const std::string& text) {
    CBPacket packet;
    packet.kind = 4;
    packet.secondWord = 65535;
    packet.length = static_cast<uint32_t>(text.size() + 1);
    packet.text = text;
    queue_.push(packet);
    callCallback();
}

void CommBridgeImpl::pushPacket(const CBPacket& packet) {
    queue_.push(packet);
    callCallback();
}

// Returns 0 once every byte is written, -1 when the peer has closed or on a hard error, and 3 when
// the attempts run out; a partial write advances done, so 4096 of 10000 bytes leaves 5904 for the
// next attempt.
int CommBridgeImpl::writeBuffer(int fd, const unsigned char* data, size_t size) {
    size_t done = 0;
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        ssize_t n = write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            if (done == size) return 0;
        } else if (n == 0) {
            BRIDGE_LOG(tavix::WARN, "Aborting write on pipe %i , pipe closed on other end.", fd);
            return -1;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            BRIDGE_LOG(tavix::WARN, "Aborting write on pipe %i , errno: %i", fd, errno);
            return -1;
        }
        // Full pipe: wait until the reader makes room, at most one pause.
        pollfd pfd{fd, POLLOUT, 0};
        // The poll only bounds the pause; whether it saw room is settled by the next write.
        poll(&pfd, 1, kWritePauseMs);
    }
    BRIDGE_LOG(tavix::WARN, "Aborting write on pipe %i , max tries exceeded", fd);
    return 3;
}

int CommBridgeImpl::CBWritePacket(const CBPacket& packet, bool onlyWhileConnected) {
    TavixUtils::AutoAcquireCriticalSection guard(lock_);
    if (!initialised_) {
        // onlyWhileConnected only suppresses the warning; both paths return -4.
        if (onlyWhileConnected) return -4;
        BRIDGE_LOG(tavix::WARN, "Pipe %i not initialized, aborting write.", writeFd_);
        return -4;
    }
    // The NUL is counted and sent as well: text "hi" gives length 3 and the bytes 'h', 'i', '\0'.
    const size_t length = packet.text.size() + 1;
    if (length > CommunicationBridge::kMaxPacketLength) {
        BRIDGE_LOG(tavix::WARN, "Data size %i is larger than max buffer size, aborting write.", static_cast<int>(length));
        return 2;
    }
    if (writeFd_ == -1) {
        BRIDGE_LOG(tavix::WARN, "Out pipe handle is invalid, aborting write.");
        return -1;
    }
    unsigned char header[CommunicationBridge::kPacketHeaderSize];
    CommunicationBridge::EncodePacketHeader(packet.kind, packet.secondWord, static_cast<uint32_t>(length), header);
    // 12 bytes are below the pipe's atomic write size: a header is written whole or not at all.
    int result = writeBuffer(writeFd_, header, sizeof header);
    if (result != 0) {
        BRIDGE_LOG(tavix::WARN, "Writing info packet to pipe failed with error code %i", result);
        // A header goes in whole or not at all, so running out of attempts here leaves the stream
        // intact and the link open; any other failure, or any failure in the body below, ends the
        // link.
        if (result == 3) return 3;
        endWithError(kSendErrorText);
        return -1;
    }
    result = writeBuffer(writeFd_, reinterpret_cast<const unsigned char*>(packet.text.c_str()), length);
    if (result != 0) {
        BRIDGE_LOG(tavix::WARN, "Writing data packet to pipe failed with error code %i", result);
        endWithError(kSendErrorText);
        return -1;
    }
    return 0;
}

int CommBridgeImpl::CBReadPacket(CBPacket& packet) {
    // Returns 0 with a packet, 1 while the link is up but nothing is queued, and -4 once the link
    // has ended and its queue is empty.
    if (queue_.pop(packet)) return 0;
    if (!initialised_) {
        // Ended: an error packet may still be on its way into the queue.
        if (endingWithError_.load() == 0) {
            // This second pop catches an error packet pushed between the first pop and the read of
            // the counter.
            if (queue_.pop(packet)) return 0;
            return -4;
        }
    }
    packet = CBPacket{};
    return 1;
}

bool CommBridgeImpl::closePipes() {
    TavixUtils::AutoAcquireCriticalSection guard(lock_);
    if (writeFd_ != -1) {
        BRIDGE_LOG(tavix::TRACE, "Closing outPipe %i", writeFd_);
        close(writeFd_);
        writeFd_ = -1;
    }
    if (readFd_ != -1) {
        BRIDGE_LOG(tavix::TRACE, "Closing inPipe %i", readFd_);
        if (readerOwnsReadFd_) {
            // The reader may be waiting on it: wake it; it closes the descriptor as it leaves.
            uint64_t one = 1;
            // Adding to the eventfd counter makes the reader's wait return Stopped.
            if (write(wakeFd_, &one, sizeof one) < 0) {
            }
        } else {
            close(readFd_);
        }
        readFd_ = -1;
    }
    // After this CBWritePacket returns -4, and once the queue is drained CBReadPacket does too.
    initialised_ = false;
    return true;
}

bool CommBridgeImpl::joinReader(int* error) {
    if (!readerStarted_) return true;
    // When the join fails the flags stay set, so a later closeBridge or initCommBridge tries the
    // join again.
    if (!reader_.waitForFinish(error)) return false;
    readerStarted_ = false;
    readerOwnsReadFd_ = false;
    return true;
}

void CommBridgeImpl::removeCreatedFifos() {
    TavixUtils::AutoAcquireCriticalSection guard(lock_);
    for (const std::string& path : createdFifos_) {
        // unlink never follows a link; whatever replaced our FIFO meanwhile is left alone.
        struct stat st{};
        // Only an object that is still a FIFO is unlinked.
        if (lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && unlink(path.c_str()) != 0)
            BRIDGE_LOG(tavix::WARN, "Removing pipe %s failed, errno = %i", path.c_str(), errno);
    }
    createdFifos_.clear();
}

int CommBridgeImpl::closeBridge() {
    BRIDGE_LOG(tavix::TRACE, "Inside closeBridge");
    // running_ is cleared before the pipes close, so the woken reader leaves without queuing an
    // error packet; a failed join makes closeBridge return -3.
    running_ = false;
    closePipes();
    BRIDGE_LOG(tavix::TRACE, "All pipes closed properly");
    int error = 0;
    if (!joinReader(&error)) {
        BRIDGE_LOG(tavix::WARN, "pthread_join failed with return code %i", error);
        return -3;
    }
    return 0;
}
