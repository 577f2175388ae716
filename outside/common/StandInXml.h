// XML text escaping shared by the stand-ins (they link none of the system's libraries).
#pragma once

#include <string>

namespace tavix::standin {

// The text with "<", ">", "&" and '"' escaped: usable as element text and as an attribute value.
inline std::string EscapeXml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace tavix::standin
