/*
 * Reads a createProcess action document into a CreateProcessRequest and provides separate checks
 * on its parsed fields: the installer's arguments, where a dependency may be copied and whether a
 * path lies below a folder. It also builds the reply document. ParseCreateProcess only checks the
 * document's shape. The argument and path rules live in the other functions, which take the parsed
 * fields.
 */
#include "outside/helper_tool/HelperToolRequest.h"

#include "outside/common/StandInPaths.h"
#include "utility/XMLParser1.h"

#include <cctype>

namespace tavix::helpertool {

namespace {

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

} // namespace

int ParseCreateProcess(const std::string& xml, CreateProcessRequest& out) {
    TavixUtils::XMLParser1 parser;
    std::string type;
    std::string waitText;
    // Clears out first, so nothing from an earlier request survives. A failed parse can still
    // leave fields that were read before the failing step.
    out = {};
    if (!parser.initWithXMLString(xml) || !parser.stringValueForXQuery("/action/actionType", type) ||
        type != "createProcess" || !parser.stringValueForXQuery("/action/actionArgs/processPath", out.processPath) ||
        !parser.nodeExistsXQuery("/action/actionArgs/cmdArgs"))
        return kErrorMalformed;
    parser.stringValueListForXQuery("/action/actionArgs/cmdArgs/cmdArg", out.args);
    parser.stringValueForXQuery("/action/actionArgs/waitForFinish", waitText);
    out.wait = waitText == "true";
    for (const char* kind : {"file", "folder"}) {
        const std::string items = std::string("/action/actionArgs/dependencies/") + kind;
        std::vector<std::string> ignored;
        int count = 0;
        // Only the item count is used here. Each item is then addressed on its own by position.
        parser.stringValueListForXQuery(items, ignored, &count);
        for (int i = 1; i <= count; ++i) {
            // Each item holds exactly one source and one destination.
            const std::string item = "(" + items + ")[" + std::to_string(i) + "]";
            std::vector<std::string> source;
            std::vector<std::string> destination;
            parser.stringValueListForXQuery(item + "/source", source);
            parser.stringValueListForXQuery(item + "/destination", destination);
            // A missing or repeated source or destination fails the whole parse. Dependencies
            // pushed before it stay in out.
            if (source.size() != 1 || destination.size() != 1) return kErrorDependency;
            out.dependencies.push_back({std::string(kind) == "folder", source[0], destination[0]});
        }
    }
    return 0;
}

bool AllowedArguments(const std::vector<std::string>& args) {
    int pipeNames = 0;
    int sources = 0;
    for (const std::string& arg : args) {
        if (StartsWith(arg, "--pipename=")) {
            // 11 is the length of "--pipename=".
            std::string name = arg.substr(11);
            if (name.empty() || name.size() > 64) return false;
            for (char c : name)
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
            ++pipeNames;
        } else if (StartsWith(arg, "--sourcePath=")) {
            // 13 is the length of "--sourcePath=".
            std::string path = arg.substr(13);
            if (path.empty() || path[0] != '/' || path.find('\n') != std::string::npos) return false;
            ++sources;
        } else {
            return false;
        }
    }
    // {"--pipename=a-1"} passes. No pipename, two pipenames, or an empty list fails.
    return pipeNames == 1 && sources <= 1;
}

bool AllowedDestination(const std::string& destination, const std::string& bundleName) {
    if (!tavix::standin::IsSafeRelativePath(destination)) return false;
    // Without a slash, find gives npos and the whole destination is compared. For "Bundle/x",
    // first is "Bundle".
    const std::string first = destination.substr(0, destination.find('/'));
    return first != bundleName;
}

bool LiesBelow(const std::string& path, const std::string& folder) {
    if (path.empty() || path[0] != '/' || !tavix::standin::IsSafeRelativePath(path.substr(1))) return false;
    // The root gets no extra slash. The strict size check rejects the folder itself, and the slash
    // in the prefix keeps "/opt/runner" from counting as below "/opt/run".
    const std::string prefix = folder == "/" ? folder : folder + "/";
    return path.size() > prefix.size() && StartsWith(path, prefix);
}

std::string Reply(bool success, long long code) {
    // Success carries retCode and failure carries errCode.
    if (success) return "<output><result>Success</result><retCode>" + std::to_string(code) + "</retCode></output>";
    return "<output><result>Fail</result><errCode>" + std::to_string(code) + "</errCode></output>";
}

} // namespace tavix::helpertool
