// Test helper: a message packet as the owners of the pipe link send it.
#pragma once

#include "utility/PipePacketReader.h"

#include <string>

namespace utility_tests {

inline CommunicationBridge::CBPacket Message(const std::string& text) {
    CommunicationBridge::CBPacket packet;
    packet.kind = 10;
    packet.secondWord = 65535;
    packet.text = text;
    return packet;
}

} // namespace utility_tests
