// Fuzzes the download session's cookie store with Set-Cookie values from a server: whatever arrives,
// the Cookie header sent back is "name=value;" pairs without line breaks, so a server's answer can
// never add a header or a line to a later request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "download_engine/DLEGlobalSessionsContainer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Each line of the input is one Set-Cookie value.
    std::vector<std::string> values;
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            values.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    values.push_back(current);
    DLEGlobalSessionsContainer sessions;
    sessions.storeCookies(values);
    sessions.storeCookies(values);  // stored twice: the same cookies, no repeats
    const std::string text = sessions.cookieText();
    if (text.find_first_of("\r\n") != std::string::npos) std::abort();
    if (!text.empty() && text.back() != ';') std::abort();
    size_t pairs = 0;
    for (char c : text) pairs += c == ';' ? 1 : 0;
    if (pairs > values.size()) std::abort();
    return 0;
}
