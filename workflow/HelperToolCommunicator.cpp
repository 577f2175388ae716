/*
 * Implements the client side of the helper-tool protocol over a local socket. getAuthorizationRef
 * decides how administrator rights will be obtained. blessHelper makes sure the tool listens,
 * installing or starting it when needed. sendMessageToHelperTool writes one action frame and reads
 * one reply frame. The singleton keeps one connection descriptor and the socket path it was opened
 * on: connectToHelperTool reuses it while the peer is open and the configured path is unchanged,
 * and invalidateConnection closes it after a failure or time-out. Requests run one at a time under
 * lock_, and the settings are read again on each call.
 */
#include "workflow/HelperToolCommunicator.h"

#include "core/CoreLog.h"
#include "core/KSBSUtils.h"
#include "platform/Elevation.h"
#include "platform/LoadableCode.h"
#include "platform/LocalSocket.h"
#include "platform/PlatformSettings.h"
#include "platform/SelfPath.h"
#include "platform/Spawn.h"
#include "utility/FileUtils.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using orlex::core::CoreLog;

namespace {

constexpr const char* kComponent = "HelperToolCommunicator";

tavix::platform::PlatformSettings& Settings() { return tavix::platform::PlatformSettings::instance(); }

// The helper_tool setting overrides the default /usr/libexec/<label> path.
std::string InstalledToolPath() {
    return Settings().get("helper_tool", std::string("/usr/libexec/") + HelperToolCommunicator::kHelperToolLabel);
}

// This is the delay between blessHelper's socket checks, 100 ms by default.
long long PollMs() { return Settings().getInt("helper_poll_ms", 100); }

// True when the tool answers on its socket.
bool ToolListens() {
    // A successful connect is the only readiness test. The probe connection is closed at once and
    // nothing is sent on it.
    int fd = tavix::platform::ConnectLocalSocket(HelperToolCommunicator::SocketPath());
    if (fd < 0) return false;
    close(fd);
    return true;
}

std::string Lower(std::string text) {
    // Each byte goes through unsigned char, so bytes above 127 never reach tolower as negative
    // values.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

HelperToolCommunicator& HelperToolCommunicator::getInstance() {
    // The heap instance is never deleted here, so its private destructor does not run at exit. The
    // connection is closed only through invalidateConnection.
    static HelperToolCommunicator* instance = new HelperToolCommunicator();
    return *instance;
}

HelperToolCommunicator::~HelperToolCommunicator() { invalidateConnection(); }

std::string HelperToolCommunicator::SocketPath() {
    return Settings().get("helper_tool_socket", std::string("/run/") + kHelperToolLabel + ".sock");
}

int HelperToolCommunicator::getAuthorizationRef(HelperAuthorization& authorization) {
    // The result is reset first, so a granted flag from an earlier call cannot carry over.
    authorization = HelperAuthorization{};
    int status = 0;
    // An effective root user is granted with status 0 and no prompt. A non-root caller with a
    // listening tool asks the authority now and is granted only on status 0. Otherwise nothing is
    // asked, askedByStart hands the prompt to blessHelper's elevated start, and 0 is returned.
    if (geteuid() == 0) {
        authorization.granted = true;
    } else if (ToolListens()) {
        // The tool asks for the same action on this process; the answer given here is kept for it.
        status = tavix::platform::AuthorizeAdministrator(kCreateProcessAction);
        authorization.granted = status == 0;
    } else {
        // Starting the tool (or, failing that, the helper) with administrator rights is the prompt.
        authorization.askedByStart = true;
        CoreLog(20, kComponent, "The administrator authorization is asked by the elevated start.");
    }
    CoreLog(20, kComponent, "Inside getAuthorizationRef. Return Status: %ld", static_cast<long>(status));
    return status;
}

bool HelperToolCommunicator::isXPCSupported() {
    // The local-socket transport of the helper tool exists on every supported system.
    CoreLog(10, kComponent, "Inside isXPCSupported. XPC is supported on current OS.");
    return true;
}

std::string HelperToolCommunicator::BundledToolPath() {
    // For example, this gives <bundle>/Contents/Library/LaunchServices/<label>, built from the
    // running program's bundle path.
    return tavix::platform::SelfBundlePath() + "/Contents/Library/LaunchServices/" + kHelperToolLabel;
}

namespace {

// True when both are readable regular files with the same bytes.
bool SameFile(const std::string& a, const std::string& b) {
    // A missing or unreadable file on either side counts as different, so an absent installed tool
    // makes blessHelper choose the bundled one. std::equal with both end iterators also returns
    // false when the lengths differ.
    std::ifstream first(a, std::ios::binary);
    std::ifstream second(b, std::ios::binary);
    if (!first || !second) return false;
    std::istreambuf_iterator<char> end;
    return std::equal(std::istreambuf_iterator<char>(first), end, std::istreambuf_iterator<char>(second), end);
}

bool RegularFile(const std::string& path) {
    struct stat st{};
    // lstat does not follow symbolic links, so a link at the bundled path is not regular, and the
    // installed tool is used instead.
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

bool HelperToolCommunicator::blessHelper(const HelperAuthorization& authorization, int* authorizationStatus) {
    // The status is reset up front, so every return other than a refused or dismissed start
    // reports 0.
    if (authorizationStatus) *authorizationStatus = 0;
    if (!isXPCSupported()) return false;
    std::string lastError;
    bool startTried = false;
    // The socket is checked up to six times, PollMs apart. The start is tried at most once, on the
    // first pass that finds no listener. With the default 100 ms and a start that fails at once,
    // the sleeps add up to about 600 ms before giving up.
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (ToolListens()) {
            CoreLog(20, kComponent, "Inside blessHelper | SMJobBlessHelper blessed successfully");
            return true;
        }
        // With neither granted nor askedByStart set, no start is tried, and the loop only waits
        // for a tool started elsewhere.
        if (!startTried && (authorization.granted || authorization.askedByStart)) {
            startTried = true;
            // The tool runs as root: the installed one must be a signed program in root-owned folders.
            // When the bundle carries a tool and the machine has none or another one, the bundle's tool
            // (its signature checked here, and again on the copy it installs) installs itself there.
            const std::string tool = InstalledToolPath();
            const std::string bundled = BundledToolPath();
            std::string program = tool;
            std::vector<std::string> args;
            std::string why;
            bool usable = false;
            // The bundled tool runs with --install=<installed path> when it is a regular file that
            // differs from the installed file, including when none is installed. Only its code
            // check applies then; the safe-location check applies to the installed tool alone.
            if (RegularFile(bundled) && !SameFile(bundled, tool)) {
                program = bundled;
                args.push_back("--install=" + tool);
                usable = tavix::platform::CheckLoadableCode(bundled, why);
                CoreLog(30, kComponent, "Installing the helper tool %s from %s", tool.c_str(), bundled.c_str());
            } else {
                usable = tavix::platform::CheckLoadableCode(tool, why) && tavix::platform::IsSafeCodeLocation(tool, why);
            }
            if (!usable) {
                lastError = "the helper tool " + program + " is refused: " + why;
            } else {
                // The same value is passed to RunElevated and reused afterwards as the deadline
                // for the socket to start listening.
                const long long startMs = Settings().getInt("helper_tool_start_ms", 60000);
                const int started = tavix::platform::RunElevated(program, args, static_cast<int>(startMs));
                // A dismissed or refused prompt ends blessHelper at once with no further attempts.
                // Dismissed maps to canceled in authorizationStatus, and refused maps to denied.
                if (started == tavix::platform::kElevationDismissed || started == tavix::platform::kElevationRefused) {
                    // The prompt of the start was this elevation's one authorization.
                    if (authorizationStatus)
                        *authorizationStatus = started == tavix::platform::kElevationDismissed
                                                   ? tavix::platform::kAuthorizationCanceled
                                                   : tavix::platform::kAuthorizationDenied;
                    CoreLog(50, kComponent, "Inside blessHelper | The start of the helper tool was not authorized (%d)",
                            started);
                    return false;
                }
                // Any other non-zero start result is recorded and the loop keeps polling, in case
                // the tool comes up anyway. Only the last recorded error is logged at the end.
                if (started != 0) {
                    lastError = "the helper tool " + program + " could not be started (" + std::to_string(started) + ")";
                } else {
                    // Started without a readiness signal (as root): give it the same time to listen.
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(startMs);
                    // The wait checks every 10 ms until the socket answers or the deadline passes.
                    // The next loop pass then confirms readiness with ToolListens.
                    while (!ToolListens() && std::chrono::steady_clock::now() < deadline)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(PollMs()));
    }
    CoreLog(50, kComponent, "Inside blessHelper | Error in blessing SMJobBlessHelper");
    if (!lastError.empty()) CoreLog(50, kComponent, "Inside blessHelper | Error: %s", lastError.c_str());
    return false;
}

void HelperToolCommunicator::connectToHelperTool(const std::string& label) {
    const std::string path = SocketPath();
    if (connection_ >= 0) {
        // A connection the tool has closed meanwhile, or one to a socket no longer configured, is
        // replaced.
        pollfd p{connection_, POLLIN | POLLRDHUP, 0};
        // A zero-timeout poll returns 0 only when nothing is readable and no hang-up is flagged.
        // Pending data, end of stream, an error or a changed socket setting all lead to a new
        // connection.
        if (poll(&p, 1, 0) == 0 && path == connectedPath_) return;
        invalidateConnection();
    }
    connection_ = tavix::platform::ConnectLocalSocket(path);
    // connectedPath_ is recorded even when the connect fails. connection_ stays negative then, so
    // the next request tries again.
    connectedPath_ = path;
    if (connection_ < 0)
        CoreLog(40, kComponent, "Cannot connect to the helper tool %s at %s: %s", label.c_str(), SocketPath().c_str(),
                std::strerror(errno));
}

void HelperToolCommunicator::invalidateConnection() {
    // Nothing happens when no connection is open, so the destructor and repeated failures can call
    // this without closing a descriptor twice.
    if (connection_ < 0) return;
    close(connection_);
    connection_ = -1;
    CoreLog(50, kComponent, "connection with helper tool invalidated");
}

int HelperToolCommunicator::sendMessageToHelperTool(const std::string& actionXml, std::string& replyXml,
                                                    const std::string& label) {
    // The whole request, from connecting to reading the reply, holds lock_, so threads never
    // interleave frames on the one connection.
    TavixUtils::AutoAcquireCriticalSection hold(lock_);
    connectToHelperTool(label);
    int status = 2;
    // A connected request keeps status 2 and this Fail reply unless the read fails, times out or
    // parses to Success.
    std::string reply = "<output><result>Fail</result></output>";
    if (connection_ < 0) {
        CoreLog(50, kComponent, "sendMessageToHelperTool failed!");
        // No connection reports 0, which keeps it apart from a failure while the request runs.
        status = 0;
    } else {
        int timeoutMs = static_cast<int>(Settings().getInt("helper_tool_reply_ms", 60000));
        TavixUtils::XMLParser1 action;
        std::string waitForFinish;
        // waitForFinish is compared without regard to case, so "TRUE" also lifts the limit.
        // ReadFrame then receives -1.
        if (action.initWithXMLString(actionXml) &&
            action.stringValueForXQuery("/action/actionArgs/waitForFinish", waitForFinish) &&
            Lower(waitForFinish) == "true") {
            CoreLog(10, kComponent, "sendMessageToHelperTool: waitforfinish is true");
            timeoutMs = -1;
        }
        using tavix::platform::FrameRead;
        std::string answer;
        FrameRead read = FrameRead::Failed;
        // errno is cleared first, so a failure that sets no errno is reported as EPIPE rather than
        // as an earlier, unrelated error.
        errno = 0;
        // If WriteFrame fails, the read is skipped and read stays Failed, which takes the error
        // branch below.
        if (tavix::platform::WriteFrame(connection_, actionXml))
            read = tavix::platform::ReadFrame(connection_, answer, timeoutMs);
        if (read == FrameRead::TimedOut) {
            CoreLog(50, kComponent, "sendMessageToHelperTool: Wait Timed Out");
            status = 3;
            // A reply that comes later must not answer the next request.
            invalidateConnection();
        } else if (read != FrameRead::Ok) {
            int error = errno ? errno : EPIPE;
            CoreLog(50, kComponent, "sendMessageToHelperTool ERROR %s:%d", std::strerror(error), error);
            status = 1;
            invalidateConnection();
        } else {
            // Only a complete frame replaces the default reply. After a failed or timed-out read,
            // replyXml gets the Fail text.
            reply = answer;
            CoreLog(10, kComponent, "sendMessageToHelperTool: Response %s!!", reply.c_str());
            TavixUtils::XMLParser1 parser;
            std::string result;
            // A reply that does not parse keeps status 2, but replyXml still returns its raw text.
            if (!parser.initWithXMLString(reply)) {
                CoreLog(50, kComponent, "sendMessageToHelperTool initWithXMLString failed for string %s", reply.c_str());
                status = 2;
            } else if (parser.stringValueForXQuery("/output/result", result) && result == "Success") {
                CoreLog(10, kComponent, "sendMessageToHelperTool: Success!!");
                status = 4;
            }
        }
    }
    replyXml = reply;
    CoreLog(20, kComponent, "Method Exit: sendMessageToHelperTool retCode = %d", status);
    return status;
}

std::string HelperToolCommunicator::BuildCreateProcessAction(const std::string& processPath,
                                                             const std::vector<std::string>& args, bool waitForFinish,
                                                             const std::vector<FileInfoStruct>& files,
                                                             const std::vector<FolderInfoStruct>& folders) {
    TavixUtils::XMLParser1 parser;
    void* actionArgs = nullptr;
    void* cmdArgs = nullptr;
    // The template is fixed text, so these steps fail only if the parser does. An empty string is
    // then returned, and launchElevatedProcessViaHelperTool sends it as the action.
    if (!parser.initWithXMLString("<action><actionType>createProcess</actionType><actionArgs><cmdArgs/></actionArgs></action>") ||
        !(actionArgs = parser.getNodeForXQuery("/action/actionArgs")) ||
        !(cmdArgs = parser.getNodeForXQuery("/action/actionArgs/cmdArgs")))
        return {};
    // One cmdArg element is added per argument, in the order of args.
    for (const std::string& arg : args) parser.addChildToNode("cmdArg", arg, cmdArgs);
    parser.addChildToNode("processPath", processPath, actionArgs);
    parser.addChildToNode("waitForFinish", waitForFinish ? "true" : "false", actionArgs);
    // The dependencies element appears only when there is at least one file or folder. Files go in
    // before folders, each with source and destination children.
    if (!files.empty() || !folders.empty()) {
        void* dependencies = nullptr;
        parser.addChildToNode("dependencies", "", actionArgs, dependencies);
        auto add = [&](const char* kind, const std::string& source, const std::string& destination) {
            void* item = nullptr;
            parser.addChildToNode(kind, "", dependencies, item);
            parser.addChildToNode("source", source, item);
            parser.addChildToNode("destination", destination, item);
        };
        for (const FileInfoStruct& file : files) add("file", file.source, file.destination);
        for (const FolderInfoStruct& folder : folders) add("folder", folder.source, folder.destination);
    }
    std::string xml;
    parser.getXMLString(xml);
    return xml;
}

int HelperToolCommunicator::launchElevatedProcessViaHelperTool(const std::string& processPath,
                                                               const std::vector<std::string>& args,
                                                               bool waitForFinish, std::string& replyXml,
                                                               const std::vector<FileInfoStruct>& files,
                                                               const std::vector<FolderInfoStruct>& folders) {
    // The label matters only for the log line written when connecting fails.
    return sendMessageToHelperTool(BuildCreateProcessAction(processPath, args, waitForFinish, files, folders), replyXml,
                                   kHelperToolLabel);
}

FileInfoStruct createFileInfoStructForResourceCopy(const std::string& folder) {
    std::string platform;
    // The platform string is used on both sides. For folder /opt/inst and platform p, the source
    // is /opt/inst/resources/p/OrlexPIM.dylib and the destination is the folder resources/p,
    // without the file name.
    getPlatformString(platform);
    FileInfoStruct file;
    file.source = folder;
    TavixUtils::FileUtils::AppendPath(file.source, "resources");
    TavixUtils::FileUtils::AppendPath(file.source, platform);
    TavixUtils::FileUtils::AppendPath(file.source, "OrlexPIM.dylib");
    file.destination = "resources";
    TavixUtils::FileUtils::AppendPath(file.destination, platform);
    CoreLog(30, "MessageGatewayMac", "Resource to copy for the helper: %s", file.source.c_str());
    return file;
}
