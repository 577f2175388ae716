// Setup's binding of the KSPIM install-engine library: loading it and resolving its entry points,
// sessions, the pipe requests and their responses, the progress and analytics documents built from the
// engine's callback records, and the command-line mode.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "setup/KSPIMInterface.h"
#include "utility/KSProperty.h"
#include "utility/NativeLibrary.h"

class PIMHelperInterface {
public:
    struct Request {
        std::string sessionId;
        std::string progressAction;
        std::string driverInfo;
    };
    struct Response {
        std::string name;
        std::string status;
        std::string errorCode;
        std::string sessionId;
        std::string genericProgressMessage;
    };

    PIMHelperInterface();
    ~PIMHelperInterface();

    bool load(const std::string& libraryPath);
    // Ends every engine session still open (the command-line session and the pipe sessions the client
    // left open; the engine joins an operation's threads when its session ends), then unloads.
    void unload();
    bool isBound();

    // Pipe mode: one request document; responses go out through the pipe link.
    void handleRequest(const std::string& text);
    Request parseRequest(const std::string& msgDataXml);
    static int getProgressAction(const std::string& name);
    std::string buildResponse(const Response& response);

    // Command-line mode: the whole run up to the start of the operation.
    void runCommandLineMode();
    int buildDriverInfo(std::string& xml);
    void fixEsdDirectoryPaths(const std::string& driverXmlPath, std::string& xml);
    static void convertToAbsolutePath(const std::string& driverXmlPath, std::string& value);

    // The engine's callback, on the engine's threads.
    static bool engineCallback(const KSPIMProgressRecord* record);
    void sendProgressMessage(const KSPIMProgressRecord& record);
    void sendAnalyticsMessage(const KSPIMProgressRecord& record);

    // Builders of the two pushed documents (exposed for tests).
    static std::string buildProgressDocument(const KSPIMProgressRecord& record);
    static std::string buildAnalyticsDocument(const KSPIMProgressRecord& record);

    const std::string& clientWorkingDirectory() const { return clientWorkingDirectory_; }

private:
    // Loads the library after the check every outside code passes (signature, and as root a safe place).
    bool loadChecked(const std::string& libraryPath);
    int openSession(int32_t mode, std::string& sessionId);
    Response operationRequest(const std::string& name, const std::string& msgData);
    Response createSessionRequest();
    bool terminateSessionRequest(const std::string& msgData, std::string& out);
    void endCommandLineRecord(const KSPIMProgressRecord& record);
    void writeErrorInfoFile(const KSPIMProgressRecord& record, const std::string& path);
    std::string optionValue(const std::string& key);

    TavixUtils::NativeLibrary library_;
    char* commandLineSession_ = nullptr;
    // Pipe sessions opened for the client and not yet terminated by it; unload ends them, so no engine
    // thread is left calling back once the library is gone.
    std::set<std::string> pipeSessions_;
    std::mutex pipeSessionsLock_;
    KSProperty options_;
    std::string clientWorkingDirectory_;
    std::mutex clientDirectoryLock_;

    kspimCreateSessionFn kspimCreateSession_ = nullptr;
    kspimSetLoggerFn kspimSetLogger_ = nullptr;
    kspimOperationFn kspimInstallProduct_ = nullptr;
    kspimOperationFn kspimDownloadProduct_ = nullptr;
    kspimOperationFn kspimUnInstallProduct_ = nullptr;
    kspimOperationFn kspimInstallUpdate_ = nullptr;
    kspimOperationFn kspimRepairProduct_ = nullptr;
    kspimControlProgressFn kspimControlProgress_ = nullptr;
    kspimTerminateSessionFn kspimTerminateSession_ = nullptr;

    int loadErrorNumber_ = 0;
};
