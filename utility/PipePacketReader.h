// The pipe link's packet format and its reader.
//
// On the wire a packet is a 12-byte header of three little-endian 32-bit words (kind, second word,
// length L = text bytes + 1, at most 409,600) followed by L bytes: the text and one zero byte. The
// reader takes the text up to its first zero byte.
//
// PacketReader reads packets from a non-blocking descriptor. It waits with poll on the descriptor and
// on an optional wake descriptor (an eventfd that the bridge signals when it closes), so a waiting read
// returns at once when the link is closed on this side. Until a writer has been seen at the other end
// of the FIFO, an end of file means the peer has not opened its side yet: that is tolerated a bounded
// number of times (1,000 pauses of 5 ms); afterwards an end of file means the peer is gone, which poll
// reports at once, also when the peer was killed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace CommunicationBridge {

constexpr uint32_t kMaxPacketLength = 409600;
constexpr size_t kPacketHeaderSize = 12;

struct CBPacket {
    int32_t kind = 65535;
    int32_t secondWord = 65535;
    uint32_t length = 0; // text bytes + 1
    std::string text;
};

void EncodePacketHeader(int32_t kind, int32_t secondWord, uint32_t length, unsigned char out[kPacketHeaderSize]);
void DecodePacketHeader(const unsigned char in[kPacketHeaderSize], int32_t& kind, int32_t& secondWord,
                        uint32_t& length);

class PacketReader {
public:
    enum class Status {
        Packet,  // a whole packet was read
        Closed,  // end of file (peer gone) or a header that is short or announces too much
        Error,   // a read error other than "try again"
        Stopped, // the wake descriptor was signalled
    };
    struct Result {
        Status status;
        bool inHeader; // where Closed or Error happened
        int error;     // errno for Error; for Closed EMSGSIZE when a header announced too much, else 0
    };

    PacketReader(int fd, int wakeFd, int eofTolerance = 1000, int eofPauseMs = 5);

    Result next(CBPacket& packet);

private:
    Result fill(unsigned char* buffer, size_t size, bool header);

    int fd_;
    int wakeFd_;
    int eofTolerance_;
    int eofPauseMs_;
    int eofs_ = 0;
    bool writerSeen_ = false;
};

} // namespace CommunicationBridge
