/*
 * Reads packets from a FIFO: next has fill read the 12-byte header, rejects an oversized length,
 * has fill read the body and keeps the text up to its first zero byte. writerSeen_ and eofs_ last
 * across calls, so the end-of-file tolerance is spent only before any data or "try again" has
 * shown a writer.
 */
#include "utility/PipePacketReader.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace CommunicationBridge {
namespace {

// Lowest byte first, as the wire format requires.
void PutWord(uint32_t value, unsigned char* out) {
    out[0] = static_cast<unsigned char>(value);
    out[1] = static_cast<unsigned char>(value >> 8);
    out[2] = static_cast<unsigned char>(value >> 16);
    out[3] = static_cast<unsigned char>(value >> 24);
}

uint32_t GetWord(const unsigned char* in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
           static_cast<uint32_t>(in[3]) << 24;
}

} // namespace

void EncodePacketHeader(int32_t kind, int32_t secondWord, uint32_t length, unsigned char out[kPacketHeaderSize]) {
    PutWord(static_cast<uint32_t>(kind), out);
    PutWord(static_cast<uint32_t>(secondWord), out + 4);
    PutWord(length, out + 8);
}

void DecodePacketHeader(const unsigned char in[kPacketHeaderSize], int32_t& kind, int32_t& secondWord,
                        uint32_t& length) {
    kind = static_cast<int32_t>(GetWord(in));
    secondWord = static_cast<int32_t>(GetWord(in + 4));
    length = GetWord(in + 8);
}

PacketReader::PacketReader(int fd, int wakeFd, int eofTolerance, int eofPauseMs)
    : fd_(fd), wakeFd_(wakeFd), eofTolerance_(eofTolerance), eofPauseMs_(eofPauseMs) {}

PacketReader::Result PacketReader::fill(unsigned char* buffer, size_t size, bool header) {
    size_t have = 0;
    while (have < size) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int count = wakeFd_ >= 0 ? 2 : 1;
        // Until a writer is seen, poll waits at most eofPauseMs_, so each tolerated end of file
        // costs at most one pause; afterwards it waits without limit.
        int ready = poll(fds, static_cast<nfds_t>(count), writerSeen_ ? -1 : eofPauseMs_);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return {Status::Error, header, errno};
        }
        // The wake descriptor is checked before reading, so a stop wins even when data is also
        // ready.
        if (count == 2 && fds[1].revents != 0) return {Status::Stopped, header, 0};
        ssize_t got = read(fd_, buffer + have, size - have);
        if (got > 0) {
            have += static_cast<size_t>(got);
            writerSeen_ = true;
            continue;
        }
        if (got == 0) {
            // No writer: not there yet (tolerated for a while before the first sign of one) or gone.
            if (!writerSeen_ && header && have == 0 && ++eofs_ < eofTolerance_) continue;
            return {Status::Closed, header, 0};
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            writerSeen_ = true; // a FIFO answers "try again" only while a writer has it open
            continue;
        }
        if (errno == EINTR) continue;
        return {Status::Error, header, errno};
    }
    return {Status::Packet, header, 0};
}

PacketReader::Result PacketReader::next(CBPacket& packet) {
    unsigned char header[kPacketHeaderSize];
    Result result = fill(header, sizeof header, true);
    if (result.status != Status::Packet) return result;
    int32_t kind = 0, secondWord = 0;
    uint32_t length = 0;
    DecodePacketHeader(header, kind, secondWord, length);
    // The length is rejected before anything is allocated, so a corrupt header cannot make the
    // reader allocate more than 409,600 bytes.
    if (length > kMaxPacketLength) return {Status::Closed, true, EMSGSIZE};
    std::vector<unsigned char> body(length);
    if (length > 0) {
        result = fill(body.data(), length, false);
        if (result.status != Status::Packet) return result;
    }
    const void* zero = length > 0 ? memchr(body.data(), 0, length) : nullptr;
    size_t textSize = zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - body.data()) : length;
    packet.kind = kind;
    packet.secondWord = secondWord;
    packet.text.assign(reinterpret_cast<const char*>(body.data()), textSize);
    // length is derived from the kept text, not from the header: a 10-byte body with a zero at
    // offset 4 gives 4 text bytes and length 5.
    packet.length = static_cast<uint32_t>(textSize + 1);
    return {Status::Packet, false, 0};
}

} // namespace CommunicationBridge
