// The pipe link's packet reader on arbitrary bytes: whatever a peer writes, the reader hands out
// whole packets within the size limit, then stops with a clear status.
#include "utility/PipePacketReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

using CommunicationBridge::CBPacket;
using CommunicationBridge::PacketReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memfd_create("packets", MFD_CLOEXEC);
    if (fd == -1) return 0;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    lseek(fd, 0, SEEK_SET);
    PacketReader reader(fd, -1, 1, 0);
    size_t consumed = 0;
    for (;;) {
        CBPacket packet;
        PacketReader::Result result = reader.next(packet);
        if (result.status != PacketReader::Status::Packet) {
            if (result.status != PacketReader::Status::Closed) abort();
            break;
        }
        if (packet.length != packet.text.size() + 1) abort();
        if (packet.length > CommunicationBridge::kMaxPacketLength) abort();
        if (packet.text.find('\0') != std::string::npos) abort();
        consumed += CommunicationBridge::kPacketHeaderSize;
        if (consumed > size) abort();
    }
    close(fd);
    return 0;
}
