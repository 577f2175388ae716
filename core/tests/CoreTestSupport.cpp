/*
 * Implements the core test helpers. A log capture installs a process-wide log function that
 * appends formatted lines to a shared, mutex-guarded list. The file also provides a one-value XML
 * reader and a temporary installer layout that points the self-executable path into a temp folder.
 * A scan of /tmp reports new entries that a logged run named.
 */
#include "core/tests/CoreTestSupport.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <filesystem>

#include "core/CoreLog.h"
#include "platform/SelfPath.h"
#include "utility/XMLParser1.h"

namespace core_test {

namespace {

// The lines live here, not in a LogCapture, so lines() returns everything logged since the latest
// clear(), whichever capture is asked.
std::mutex gMutex;
std::vector<std::string> gLines;

// Formats into a 4096-byte buffer, so vsnprintf cuts longer messages short. The lock is taken only
// after formatting, around the append.
int Capture(int level, const char*, const char* component, const char*, const char*, const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(gMutex);
    gLines.push_back(std::to_string(level) + " " + component + " " + text);
    return 0;
}

} // namespace

std::string XmlValue(const std::string& xml, const std::string& query) {
    TavixUtils::XMLParser1 parser;
    // The two marker strings tell a parse failure apart from a query that selects nothing.
    // "<missing>" remains when the query sets no value.
    if (!parser.initWithXMLString(xml)) return "<not xml>";
    std::string value = "<missing>";
    parser.stringValueForXQuery(query, value);
    return value;
}

LogCapture::LogCapture() {
    clear();
    kLogMessageFnPtr = Capture;
}

LogCapture::~LogCapture() { kLogMessageFnPtr = nullptr; }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(gMutex);
    return gLines;
}

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

size_t LogCapture::count(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : lines())
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(gMutex);
    gLines.clear();
}

// Writes an empty executable at app/Install.app/Contents/MacOS/Install and points the self-path
// override at it. root_ sets the root setting to temp/root for the layout's lifetime.
InstallerLayout::InstallerLayout() : temp_("core-test"), root_("root", temp_.path() + "/root") {
    temp_.write("app/Install.app/Contents/MacOS/Install", "");
    tavix::platform::SetSelfExecutablePathForTesting(appFolder() + "/Install.app/Contents/MacOS/Install");
}

InstallerLayout::~InstallerLayout() { tavix::platform::SetSelfExecutablePathForTesting(""); }

std::set<std::string> TempEntries() {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp", error))
        names.insert(entry.path().filename().string());
    return names;
}

std::vector<std::string> TempLeftovers(const std::set<std::string>& before, const std::vector<std::string>& log) {
    const auto named = [&log](const std::string& name) {
        const std::string path = "/tmp/" + name;
        for (const auto& line : log) {
            // Each occurrence of /tmp/<name> counts only when the next character cannot continue a
            // file name, so a line naming /tmp/abc1 does not count for entry abc. End of line
            // counts as a boundary through the blank.
            for (size_t at = line.find(path); at != std::string::npos; at = line.find(path, at + 1)) {
                const size_t end = at + path.size();
                const char next = end < line.size() ? line[end] : ' ';
                if (!std::isalnum(static_cast<unsigned char>(next)) && next != '.' && next != '-' && next != '_')
                    return true;
            }
        }
        return false;
    };
    std::vector<std::string> left;
    // An entry is reported only if it is new since `before` and named in the log.
    for (const auto& name : TempEntries())
        if (!before.count(name) && named(name)) left.push_back(name);
    return left;
}

} // namespace core_test
