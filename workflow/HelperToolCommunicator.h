// The client of the privileged helper tool, the root daemon that starts the elevated helper instance
// of Install. The tool listens on a root-owned local socket (setting "helper_tool_socket", default
// "/run/<label>.sock"); each request is one frame holding the action XML, each reply one frame
// holding "<output><result>Success</result><retCode>..</retCode></output>" or result "Fail" with an
// errCode. One process-wide instance; requests run one at a time under the re-entrant critical
// section "RUZA.EM.HELPERTOOLINTF.LOCK.ID". Request statuses:
//   0 no connection to the tool; 1 the connection failed while the request ran; 2 a reply that does
//   not parse or whose result is not exactly "Success" (also the default); 3 no reply within the
//   time-out (setting "helper_tool_reply_ms", default 60,000 ms; no limit when the action's
//   waitForFinish is "true"); 4 the result was "Success".
// A connection that broke or timed out is dropped ("connection with helper tool invalidated"), so a
// late reply never answers a later request and the next request connects again.
//
// Authorization and blessing on Linux: a root process is authorized as it is. Any other is asked for an
// administrator's password once per elevation, by the first step that needs it:
// - when the tool already runs, getAuthorizationRef asks the system's authority for the tool's action
//   "com.orlex.LVHelperTool.createProcess" on this process (platform/Elevation.h); the action keeps the
//   answer, so the tool's own question for this process finds it (-60006 when the prompt was dismissed);
// - otherwise getAuthorizationRef asks nothing and the authorization is the elevated start of the tool
//   in blessHelper (the tool then serves the process that started it), or of the helper itself in the
//   fallback; a dismissed or refused start prompt is reported through blessHelper's
//   authorizationStatus (-60006, -60005) and ends the elevation.
// Blessing makes sure the tool (setting "helper_tool", default /usr/libexec/com.orlex.LVHelperTool) runs:
// when its socket does not answer, it is started - directly as root, else through the elevation tool -
// and given "helper_tool_start_ms" (60,000 ms) to listen; the socket is tried up to six times,
// "helper_poll_ms" (100 ms) apart. The installed tool must be signed and lie in root-owned folders. The
// bundle carries the signed tool (Contents/Library/LaunchServices); when the machine has none at the
// "helper_tool" path, or one with other bytes, the bundle's tool is started instead with
// "--install=<helper_tool path>": it installs itself there (checking the signature of its copy) and goes
// on as the installed tool. The socket transport is always available here, so isXPCSupported is
// always true.
//
// Log lines use the component "HelperToolCommunicator".
#pragma once

#include "utility/NativeCriticalSection.h"

#include <string>
#include <vector>

struct FileInfoStruct {
    std::string source;       // absolute path
    std::string destination;  // relative to the started program's installer folder
};

struct FolderInfoStruct {
    std::string source;
    std::string destination;
};

// The rights obtained for the elevation: granted by the authority (or root), or to be asked by the
// elevated start of the tool or the helper.
struct HelperAuthorization {
    bool granted = false;
    bool askedByStart = false;
};

class HelperToolCommunicator {
public:
    static constexpr const char* kHelperToolLabel = "com.orlex.LVHelperTool";
    // The polkit action the tool asks for each caller that is not root.
    static constexpr const char* kCreateProcessAction = "com.orlex.LVHelperTool.createProcess";

    static HelperToolCommunicator& getInstance();

    // 0 on success, -60006 when the user dismissed the prompt, another non-zero value otherwise.
    int getAuthorizationRef(HelperAuthorization& authorization);
    bool isXPCSupported();
    // With authorizationStatus: -60006 or -60005 there when the start that was to ask for the
    // authorization was dismissed or refused (no fallback then), else 0.
    bool blessHelper(const HelperAuthorization& authorization, int* authorizationStatus = nullptr);
    void connectToHelperTool(const std::string& label);
    int sendMessageToHelperTool(const std::string& actionXml, std::string& replyXml, const std::string& label);
    int launchElevatedProcessViaHelperTool(const std::string& processPath, const std::vector<std::string>& args,
                                           bool waitForFinish, std::string& replyXml,
                                           const std::vector<FileInfoStruct>& files,
                                           const std::vector<FolderInfoStruct>& folders);

    // The action XML of a "createProcess" request.
    static std::string BuildCreateProcessAction(const std::string& processPath, const std::vector<std::string>& args,
                                                bool waitForFinish, const std::vector<FileInfoStruct>& files,
                                                const std::vector<FolderInfoStruct>& folders);
    static std::string SocketPath();
    // The signed tool inside the running program's bundle.
    static std::string BundledToolPath();

    HelperToolCommunicator(const HelperToolCommunicator&) = delete;
    HelperToolCommunicator& operator=(const HelperToolCommunicator&) = delete;

private:
    HelperToolCommunicator() = default;
    ~HelperToolCommunicator();
    void invalidateConnection();

    int connection_ = -1;
    std::string connectedPath_;
    TavixUtils::NativeCriticalSection lock_{"RUZA.EM.HELPERTOOLINTF.LOCK.ID"};
};

// The dependency that gives the helper instance the desktop-app installer library of the installer
// folder: "<folder>/resources/<platform>/OrlexPIM.dylib" to "resources/<platform>".
FileInfoStruct createFileInfoStructForResourceCopy(const std::string& folder);
