#include "core/tests/CoreTestSupport.h"

#include <cstdarg>
#include <cstdio>

#include "core/CoreLog.h"
#include "platform/SelfPath.h"
#include "utility/XMLParser1.h"

namespace core_test {

namespace {

std::mutex gMutex;
std::vector<std::string> gLines;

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

InstallerLayout::InstallerLayout() : temp_("core-test"), root_("root", temp_.path() + "/root") {
    temp_.write("app/Install.app/Contents/MacOS/Install", "");
    tavix::platform::SetSelfExecutablePathForTesting(appFolder() + "/Install.app/Contents/MacOS/Install");
}

InstallerLayout::~InstallerLayout() { tavix::platform::SetSelfExecutablePathForTesting(""); }

} // namespace core_test
