/*
 * Binds the KSPIM install engine at run time and drives it in one of two modes. In pipe mode,
 * handleRequest parses each ROVoderMsg request from the client, calls the matching engine entry
 * point and sends back an XML response through the pipe link. Engine progress arrives on engine
 * threads through engineCallback and is turned into progress or analytics documents pushed to the
 * client. In command-line mode, runCommandLineMode loads or builds driver XML from the arguments,
 * starts one operation and leaves it to the progress records to end the run. Failing responses and
 * records of exit-code types set the exit code and write the summary file, and unload ends open
 * sessions before the library is unmapped.
 */
#include "setup/PIMHelperInterface.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/FolderFileWrite.h"
#include "platform/LoadableCode.h"
#include "setup/AppContext.h"
#include "setup/SessionRecord.h"
#include "setup/SetupLogger.h"
#include "utility/FileUtils.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

using TavixUtils::FileUtils;
using TavixUtils::XMLParser1;

namespace {

constexpr const char* kComponent = "PIMHelperInterface";

// Standard output carries the progress line of both modes; one lock keeps the start line of a
// command-line operation ahead of the first progress line an engine thread prints. Re-entrant, so an
// engine that reports from inside its start call does not block itself.
std::recursive_mutex& StdoutLock() {
    static std::recursive_mutex lock;
    return lock;
}

// Maps a null C string from the engine to empty, so every record field can be appended without a
// check.
std::string Text(const char* s) { return s ? s : ""; }
std::string Int(int64_t v) { return std::to_string(v); }
// Prints with "%f", always six decimals: 42.5 becomes "42.500000".
std::string Float(double v) { return formatString("%f", v); }

// Appends `name` with the record's message: the message document's root element when it is XML, else
// the text itself.
void AddMessage(XMLParser1& doc, void* parent, const char* name, const char* message) {
    std::string text = Text(message);
    XMLParser1 fragment;
    void* root = nullptr;
    // A message that parses as XML with a root is grafted under a new empty element named `name`:
    // "<Err code='3'/>" gives <genericProgressMessage><Err code='3'/></genericProgressMessage>.
    // Plain text such as "Disk full", or an empty message, becomes the element's text instead.
    if (!text.empty() && fragment.initWithXMLString(text) && fragment.getRootNode(root) && root) {
        void* element = nullptr;
        doc.addChildToNode(name, "", parent, element);
        doc.addChildToNode(root, element);
    } else {
        doc.addChildToNode(name, text, parent);
    }
}

// atoi reads only the leading digits and yields 0 when there are none: "196" gives 196, "12abc"
// gives 12 and "" gives 0.
int LeadingInt(const std::string& text) { return std::atoi(text.c_str()); }

} // namespace

// Option keys are matched without regard to case, so a command-line "driverxml" is found by
// optionValue("driverXML").
PIMHelperInterface::PIMHelperInterface() { options_.setIgnoreCase(true); }


// Destruction unloads, which also ends any session still open.
PIMHelperInterface::~PIMHelperInterface() { unload(); }

bool PIMHelperInterface::loadChecked(const std::string& libraryPath) {
    std::string why;
    // The check runs before the library is mapped; a refusal is logged with its reason and counts
    // as a failed load.
    if (!tavix::platform::CheckLoadableCode(libraryPath, why)) {
        SETUP_LOG(tavix::ERROR, kComponent, "Refusing to load %s: %s", libraryPath.c_str(), why.c_str());
        return false;
    }
    return library_.loadLibraryWithPath(libraryPath);
}

bool PIMHelperInterface::load(const std::string& libraryPath) {
    bool loaded = loadChecked(libraryPath);
    if (!loaded) {
        SETUP_LOG(tavix::INFO, kComponent, "Failed to load KSPIM dll from path: %s. Error: %d", libraryPath.c_str(),
                  loadErrorNumber_);
        // After the first failure up to three more attempts follow back to back, each with the
        // same check, so at most four loads in all.
        for (int attempt = 1; attempt <= 3 && !loaded; ++attempt) {
            loaded = loadChecked(libraryPath);
            if (loaded) {
                SETUP_LOG(tavix::INFO, kComponent, "Loaded KSPIM dll successfully.");
            } else {
                SETUP_LOG(tavix::INFO, kComponent, "Retry %d failed to load KSPIM dll from path: %s. Error: %d.",
                          attempt, libraryPath.c_str(), loadErrorNumber_);
            }
        }
        if (!loaded) return false;
    }
    // resolve fills a slot only while it is empty, so entries found by an earlier load are kept;
    // the && chain stops at the first name not exported, leaving the later slots null and
    // returning false.
    auto resolve = [this](auto& slot, const char* name) {
        if (!slot) slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(library_.getMethodHandle(name));
        return slot != nullptr;
    };
    return resolve(kspimCreateSession_, "kspimCreateSession") && resolve(kspimInstallProduct_, "kspimInstallProduct") &&
           resolve(kspimDownloadProduct_, "kspimDownloadProduct") &&
           resolve(kspimUnInstallProduct_, "kspimUnInstallProduct") &&
           resolve(kspimInstallUpdate_, "kspimInstallUpdate") && resolve(kspimRepairProduct_, "kspimRepairProduct") &&
           resolve(kspimControlProgress_, "kspimControlProgress") &&
           resolve(kspimTerminateSession_, "kspimTerminateSession") && resolve(kspimSetLogger_, "kspimSetLogger");
}

bool PIMHelperInterface::isBound() {
    // The gate for every operation: true only with the library mapped and all nine entry points
    // resolved.
    return library_.isLoaded() && kspimCreateSession_ && kspimSetLogger_ && kspimInstallProduct_ &&
           kspimDownloadProduct_ && kspimUnInstallProduct_ && kspimInstallUpdate_ && kspimRepairProduct_ &&
           kspimControlProgress_ && kspimTerminateSession_;
}

void PIMHelperInterface::unload() {
    // Sessions end first: the engine joins its threads there, so none calls back into unmapped code or
    // into this program after its objects are gone.
    std::set<std::string> open;
    {
        std::lock_guard<std::mutex> lock(pipeSessionsLock_);
        // Swapping under the lock takes the whole set and leaves it empty, so a terminate request
        // arriving meanwhile cannot change the set being walked, and the engine calls run without
        // the lock held.
        open.swap(pipeSessions_);
    }
    for (const std::string& id : open) {
        // Without a terminate entry no session can be ended; the remaining ids are dropped.
        if (!kspimTerminateSession_) break;
        SETUP_LOG(tavix::INFO, kComponent, "Terminating session %s that the client left open", id.c_str());
        kspimTerminateSession_(id.c_str());
    }
    if (commandLineSession_ && kspimTerminateSession_) kspimTerminateSession_(commandLineSession_);
    commandLineSession_ = nullptr;
    if (library_.isLoaded()) library_.unloadLibrary();
    // The slots are cleared after unmapping so isBound reports false and a later load looks every
    // name up again.
    kspimCreateSession_ = nullptr;
    kspimSetLogger_ = nullptr;
    kspimInstallProduct_ = kspimDownloadProduct_ = kspimUnInstallProduct_ = nullptr;
    kspimInstallUpdate_ = kspimRepairProduct_ = nullptr;
    kspimControlProgress_ = nullptr;
    kspimTerminateSession_ = nullptr;
}

int PIMHelperInterface::openSession(int32_t mode, std::string& sessionId) {
    char* id = nullptr;
    // The engine writes the new id through `id`; setupLogMessage becomes the engine's log function
    // for the session.
    int rc = kspimCreateSession_(&id, &setupLogMessage, mode);
    // The logger is handed to the engine after every create, whether it succeeded or not.
    kspimSetLogger_(AppContext::getInstance()->logger().logger());
    if (rc == 0 && id) sessionId = id;
    // The engine's own id pointer is kept for the command-line operation and for the terminate in
    // unload.
    if (mode == kspim::kModeCommandLine && rc == 0) commandLineSession_ = id;
    return rc;
}

// ---- pipe mode ----------------------------------------------------------------------------------

int PIMHelperInterface::getProgressAction(const std::string& name) {
    static const std::map<std::string, int> actions = {
        {"KSPIM_DO_UNKNOWN", kspim::KSPIM_DO_UNKNOWN},   {"KSPIM_DO_CANCEL", kspim::KSPIM_DO_CANCEL},
        {"KSPIM_DO_RETRY", kspim::KSPIM_DO_RETRY},       {"KSPIM_DO_PAUSE", kspim::KSPIM_DO_PAUSE},
        {"KSPIM_DO_RESUME", kspim::KSPIM_DO_RESUME},     {"KSPIM_DO_EXECUTE_ON_PRIORITY", kspim::KSPIM_DO_EXECUTE_ON_PRIORITY},
    };
    auto it = actions.find(name);
    // Absent or unknown names fall back to KSPIM_DO_UNKNOWN: "" or "KSPIM_DO_STOP" both give 1.
    return it == actions.end() ? kspim::KSPIM_DO_UNKNOWN : it->second;
}

PIMHelperInterface::Request PIMHelperInterface::parseRequest(const std::string& msgDataXml) {
    Request request;
    XMLParser1 parser;
    if (!parser.initWithXMLString(msgDataXml)) {
        SETUP_LOG(tavix::ERROR, kComponent, "Failed to initialize the XMLParser");
        // On unparsable text every field stays empty, and the caller passes the empty id and
        // driver info on to the engine.
        return request;
    }
    if (parser.nodeExistsXQuery("/MsgData/sessionID")) parser.stringValueForXQuery("/MsgData/sessionID", request.sessionId);
    if (parser.nodeExistsXQuery("/MsgData/progressAction"))
        parser.stringValueForXQuery("/MsgData/progressAction", request.progressAction);
    // The DriverInfo element is kept whole as XML text for the engine; a non-empty
    // ClientWorkingDirectory inside it replaces the folder remembered for summary files, while an
    // empty or missing one leaves the earlier folder in place.
    if (void* driver = parser.getNodeForXQuery("/MsgData/DeployInfo/DriverInfo")) {
        parser.getXMLStringOfNode(driver, request.driverInfo);
        XMLParser1 driverParser;
        std::string folder;
        if (driverParser.initWithXMLString(request.driverInfo) &&
            driverParser.stringValueForXQuery("/DriverInfo/RequestInfo/ClientWorkingDirectory", folder) &&
            !folder.empty()) {
            // Locked because progress callbacks on engine threads read the folder when writing the
            // summary.
            std::lock_guard<std::mutex> lock(clientDirectoryLock_);
            clientWorkingDirectory_ = folder;
        }
    }
    return request;
}

std::string PIMHelperInterface::buildResponse(const Response& response) {
    XMLParser1 doc;
    std::string text;
    void* root = nullptr;
    if (doc.initWithXMLString("<ROVoderMsg></ROVoderMsg>") && doc.getRootNode(root)) {
        doc.addChildToNode("MsgName", response.name, root);
        void* data = nullptr;
        doc.createNodeWithNameAndValue("MsgData", "", data);
        // Only non-empty values are written, so a failed create response carries no sessionID
        // element.
        const std::pair<const char*, const std::string*> children[] = {
            {"status", &response.status},
            {"errorCode", &response.errorCode},
            {"sessionID", &response.sessionId},
            {"genericProgressMessage", &response.genericProgressMessage},
        };
        for (const auto& [name, value] : children)
            if (!value->empty()) doc.addChildToNode(name, *value, data);
        doc.addChildToNode(data, root);
        doc.getXMLString(text);
    }
    AppContext* app = AppContext::getInstance();
    // In pipe mode any non-success response sets the exit code from its errorCode, logs it and
    // writes Summary.htm into the client's folder: errorCode "108" gives exit code 108.
    if (response.status != "success" && !app->isCommandLineMode()) {
        app->setExitCode(LeadingInt(response.errorCode));
        app->logExitCode();
        std::string folder;
        {
            std::lock_guard<std::mutex> lock(clientDirectoryLock_);
            folder = clientWorkingDirectory_;
        }
        app->writeSummaryFile(folder);
    }
    return text;
}

PIMHelperInterface::Response PIMHelperInterface::operationRequest(const std::string& name, const std::string& msgData) {
    Request request = parseRequest(msgData);
    // Stays 196 when the engine is not bound, so the client still receives a "fail" response with
    // that code.
    int rc = kspim::kResultNotBound;
    if (name == "kspimControlProgress") {
        int action = getProgressAction(request.progressAction);
        // A retry clears the recorded errors before the engine is asked, even when the engine
        // turns out not to be bound.
        if (action == kspim::KSPIM_DO_RETRY) AppContext::getInstance()->resetErrors();
        if (isBound()) rc = kspimControlProgress_(request.sessionId.c_str(), action, request.driverInfo.c_str());
    } else if (isBound()) {
        // Any name other than install or uninstall reaches repair; handleRequest routes only
        // install, uninstall and repair here.
        kspimOperationFn call = name == "kspimInstallProduct"     ? kspimInstallProduct_
                                : name == "kspimUnInstallProduct" ? kspimUnInstallProduct_
                                                                  : kspimRepairProduct_;
        rc = call(request.sessionId.c_str(), request.driverInfo.c_str(), &PIMHelperInterface::engineCallback);
    }
    // The response name is the request name plus "Response"; rc 0 gives status "success" and
    // errorCode "0".
    Response response{name + "Response", rc == 0 ? "success" : "fail", Int(rc), request.sessionId, ""};
    if (rc == kspim::kResultNotBound) response.genericProgressMessage = Int(loadErrorNumber_);
    return response;
}

PIMHelperInterface::Response PIMHelperInterface::createSessionRequest() {
    Response response{"kspimCreateSessionResponse", "", "", "", ""};
    int rc = kspim::kResultNotBound;
    std::string sessionId;
    // Creating a session needs only the create and set-logger entries, not the full isBound set.
    if (library_.isLoaded() && kspimCreateSession_ && kspimSetLogger_) rc = openSession(kspim::kModePipe, sessionId);
    response.status = rc == 0 ? "success" : "fail";
    response.errorCode = Int(rc);
    if (rc == 0) response.sessionId = sessionId;
    if (rc == 0 && !sessionId.empty()) {
        std::lock_guard<std::mutex> lock(pipeSessionsLock_);
        // Recorded so unload can end sessions the client never terminated; an empty id is not
        // recorded.
        pipeSessions_.insert(sessionId);
    }
    if (rc == kspim::kResultSessionInUse) {
        std::string base = SetupLogger::logFolder();
        FileUtils::AppendPath(base, kspim::kSessionRecordName);
        // With the session in use, the client is told the data of the engine's session record kept
        // below the log folder.
        response.genericProgressMessage = SessionRecord(base).readData();
    }
    if (rc == kspim::kResultNotBound) response.genericProgressMessage = Int(loadErrorNumber_);
    return response;
}

bool PIMHelperInterface::terminateSessionRequest(const std::string& msgData, std::string& out) {
    XMLParser1 parser;
    if (!parser.initWithXMLString(msgData)) {
        SETUP_LOG(tavix::ERROR, kComponent, "Failed to initialize the XMLParser");
        return false;
    }
    std::string sessionId;
    parser.stringValueForXQuery("/MsgData/sessionID", sessionId);
    // The id is erased from the open set whatever the engine returns, so a failed terminate is
    // never retried at unload.
    int rc = isBound() ? kspimTerminateSession_(sessionId.c_str()) : kspim::kResultNotBound;
    {
        // Ended, or unknown to the engine: either way not ours to end at unload.
        std::lock_guard<std::mutex> lock(pipeSessionsLock_);
        pipeSessions_.erase(sessionId);
    }
    Response response{"kspimTerminateSessionResponse", rc == 0 ? "success" : "fail", Int(rc), sessionId, ""};
    if (rc == kspim::kResultNotBound) response.genericProgressMessage = Int(loadErrorNumber_);
    // Returns true whenever msgData parses, even for an engine failure; on a parse failure `out`
    // stays empty.
    out = buildResponse(response);
    return true;
}

void PIMHelperInterface::handleRequest(const std::string& text) {
    XMLParser1 parser;
    if (!parser.initWithXMLString(text)) {
        SETUP_LOG(tavix::DEBUG, kComponent, "Failed to initialize the XMLParser");
        return;
    }
    std::string name, data;
    parser.stringValueForXQuery("/ROVoderMsg/MsgName", name);
    if (void* node = parser.getNodeForXQuery("/ROVoderMsg/MsgData")) parser.getXMLStringOfNode(node, data);

    AppContext* app = AppContext::getInstance();
    std::string reply;
    // Quit ends the run at once and gets no reply.
    if (name == "Quit") {
        app->signalFinish();
        return;
    }
    if (name == "kspimCreateSession") {
        reply = buildResponse(createSessionRequest());
    } else if (name == "kspimInstallProduct" || name == "kspimUnInstallProduct" || name == "kspimRepairProduct" ||
               name == "kspimControlProgress") {
        reply = buildResponse(operationRequest(name, data));
    } else if (name == "kspimTerminateSession") {
        terminateSessionRequest(data, reply);
    }
    // An unknown name, or terminate data that does not parse, leaves `reply` empty, and that empty
    // text is still sent.
    app->ipc().send(reply);
}

// ---- callbacks ----------------------------------------------------------------------------------

bool PIMHelperInterface::engineCallback(const KSPIMProgressRecord* record) {
    // Always returns true to the engine; a null record is ignored.
    if (!record) return true;
    try {
        PIMHelperInterface& self = AppContext::getInstance()->engine();
        // Analytics records (type 32) become analytics documents; every other type becomes a
        // progress document.
        if (record->progressType == kspim::kProgressAnalytics) self.sendAnalyticsMessage(*record);
        else self.sendProgressMessage(*record);
    } catch (const std::exception& e) {
        // Nothing may unwind into the engine's thread.
        SETUP_LOG(tavix::ERROR, kComponent, "Progress callback failed: %s", e.what());
    }
    return true;
}

std::string PIMHelperInterface::buildProgressDocument(const KSPIMProgressRecord& r) {
    XMLParser1 doc;
    std::string text;
    void* root = nullptr;
    // An empty string comes back when the template cannot be built.
    if (!doc.initWithXMLString("<ROVoderMsg/>") || !doc.getRootNode(root)) return text;
    doc.addChildToNode("MsgName", "kspimProgressCallback", root);
    void* data = nullptr;
    doc.addChildToNode("MsgData", "", root, data);
    doc.addChildToNode("sessionID", Text(r.sessionId), data);
    doc.addChildToNode("progressType", Int(r.progressType), data);
    doc.addChildToNode("errorCode", Int(r.errorCode), data);
    doc.addChildToNode("overallProgressPercentage", Float(r.overallProgressPercentage), data);
    doc.addChildToNode("downloadPercentage", Float(r.downloadPercentage), data);
    doc.addChildToNode("installPercentage", Float(r.installPercentage), data);
    doc.addChildToNode("downloadSpeed", Float(r.downloadSpeed), data);
    doc.addChildToNode("sizeDownloaded", Int(r.sizeDownloaded), data);
    doc.addChildToNode("timeElapsed", Float(r.timeElapsed), data);
    doc.addChildToNode("isBaselineInstalled", r.isBaselineInstalled ? "true" : "false", data);
    // The total times are read only from a final record (type 2), printed as floats.
    if (r.progressType == kspim::kProgressFinal) {
        doc.addChildToNode("totalDownloadTime", Float(static_cast<double>(r.totalDownloadTime)), data);
        doc.addChildToNode("totalExtractTime", Float(static_cast<double>(r.totalExtractTime)), data);
        doc.addChildToNode("totalInstallTime", Float(static_cast<double>(r.totalInstallTime)), data);
    }
    AddMessage(doc, data, "genericProgressMessage", r.genericProgressMessage);

    void* packages = nullptr;
    doc.addChildToNode("packages", "", data, packages);
    // A null package array or a count of zero or less still gives an empty "packages" element; the
    // modules loop below works the same way.
    for (int i = 0; r.packages && i < r.packageCount; ++i) {
        const KSPIMPackageRecord& p = r.packages[i];
        void* package = nullptr;
        doc.addChildToNode("package", "", packages, package);
        doc.addChildToNode("packageName", Text(p.packageName), package);
        // The id joins both name parts: "Core" and "x64" give "Core_x64".
        doc.addChildToNode("packageID", Text(p.packageName) + "_" + Text(p.packageNameSecondPart), package);
        doc.addChildToNode("packageSize", Int(p.packageSize), package);
        doc.addChildToNode("pkgDlPercent", Float(p.downloadPercentage), package);
        doc.addChildToNode("pkgExPercent", Float(p.extractPercentage), package);
        doc.addChildToNode("pkgInPercent", Float(p.installPercentage), package);
        doc.addChildToNode("errorCode", Int(p.errorCode), package);
        AddMessage(doc, package, "genericProgressMessage", p.genericProgressMessage);
    }
    // The baseline element appears only when the record carries one.
    if (const KSPIMBaselineRecord* b = r.baseline) {
        void* baseline = nullptr;
        doc.addChildToNode("baseline", "", data, baseline);
        doc.addChildToNode("progressType", Int(b->progressType), baseline);
        doc.addChildToNode("overallProgressPercentage", Float(b->overallPercentage), baseline);
        doc.addChildToNode("baselineDlPercent", Float(b->downloadPercentage), baseline);
        doc.addChildToNode("baselineExPercent", Float(b->extractPercentage), baseline);
        doc.addChildToNode("baselineIlPercent", Float(b->installPercentage), baseline);
        doc.addChildToNode("errorCode", Int(b->errorCode), baseline);
        AddMessage(doc, baseline, "genericProgressMessage", b->genericProgressMessage);
    }
    void* modules = nullptr;
    doc.addChildToNode("modules", "", data, modules);
    for (int i = 0; r.modules && i < r.moduleCount; ++i) {
        const KSPIMModuleRecord& m = r.modules[i];
        void* module = nullptr;
        doc.addChildToNode("module", "", modules, module);
        doc.addChildToNode("id", Text(m.moduleId), module);
        doc.addChildToNode("progressType", Int(m.progressType), module);
        doc.addChildToNode("overallProgressPercentage", Float(m.overallPercentage), module);
        doc.addChildToNode("modDlPercent", Float(m.downloadPercentage), module);
        doc.addChildToNode("modExPercent", Float(m.extractPercentage), module);
        doc.addChildToNode("modInPercent", Float(m.installPercentage), module);
        doc.addChildToNode("errorCode", Int(m.errorCode), module);
        AddMessage(doc, module, "genericProgressMessage", m.genericProgressMessage);
    }
    doc.getXMLString(text);
    return text;
}

std::string PIMHelperInterface::buildAnalyticsDocument(const KSPIMProgressRecord& r) {
    XMLParser1 doc;
    std::string text;
    void* root = nullptr;
    if (!doc.initWithXMLString("<ROVoderMsg/>") || !doc.getRootNode(root)) return text;
    doc.addChildToNode("MsgName", "kspimSendAnalyticsCallback", root);
    void* data = nullptr;
    doc.addChildToNode("MsgData", "", root, data);
    doc.addChildToNode("sessionID", Text(r.sessionId), data);
    doc.addChildToNode("isDebugEvent", "true", data);
    void* attributes = nullptr;
    doc.addChildToNode("eventAttributes", "", data, attributes);
    XMLParser1 source;
    void* sourceRoot = nullptr;
    std::string message = Text(r.genericProgressMessage);
    // Each entry of the message root's map becomes an element named after the attribute; a message
    // that is empty or not XML leaves eventAttributes empty.
    if (!message.empty() && source.initWithXMLString(message) && source.getRootNode(sourceRoot)) {
        // The map orders names by bytes; of repeated names the first value stands.
        for (const auto& [name, value] : source.getMapFromNode(sourceRoot)) doc.addChildToNode(name, value, attributes);
    }
    doc.getXMLString(text);
    return text;
}

void PIMHelperInterface::sendProgressMessage(const KSPIMProgressRecord& record) {
    std::string text = buildProgressDocument(record);
    SETUP_LOG(tavix::TRACE, kComponent, "Sending progress message : %s", text.c_str());
    {
        std::lock_guard<std::recursive_mutex> lock(StdoutLock());
        // "\r" rewrites the same console line; the percentage is truncated, so 57.9 prints as
        // "Progress: 57%".
        std::printf("\rProgress: %d%%", static_cast<int>(record.overallProgressPercentage));
        std::fflush(stdout);
    }
    AppContext* app = AppContext::getInstance();
    // The bits 0x1A are types 2, 8 and 16: a final or error record sets the exit code (type 8 with
    // errorCode 5 gives 5), while end (4) and analytics (32) records do not.
    if (record.progressType & kspim::kExitCodeBits) {
        app->setExitCode(record.errorCode);
        app->logExitCode();
        if (!app->isCommandLineMode()) {
            std::string folder;
            {
                std::lock_guard<std::mutex> lock(clientDirectoryLock_);
                folder = clientWorkingDirectory_;
            }
            app->writeSummaryFile(folder);
        }
    }
    // In command-line mode nothing is sent; the record may instead end or cancel the run.
    if (app->isCommandLineMode()) endCommandLineRecord(record);
    else app->ipc().send(text);
}

void PIMHelperInterface::sendAnalyticsMessage(const KSPIMProgressRecord& record) {
    std::string text = buildAnalyticsDocument(record);
    SETUP_LOG(tavix::INFO, kComponent, "Sending Analytics message : %s", text.c_str());
    AppContext* app = AppContext::getInstance();
    // In command-line mode analytics documents are only logged.
    if (!app->isCommandLineMode()) app->ipc().send(text);
}

// ---- command-line mode --------------------------------------------------------------------------

std::string PIMHelperInterface::optionValue(const std::string& key) {
    std::string value;
    // The value starts empty, so a caller gets "" unless the option provides a value.
    options_.getProperty(key, value);
    return value;
}

int PIMHelperInterface::buildDriverInfo(std::string& xml) {
    XMLParser1 doc;
    if (!doc.initWithXMLString("<DriverInfo></DriverInfo>")) {
        SETUP_LOG(tavix::FATAL, kComponent, "Failed to initialize xml string");
        // 101 marks an XML failure and 103 missing options, the same codes runCommandLineMode uses
        // for a bad driver file.
        return 101;
    }
    void* root = nullptr;
    if (!doc.getRootNode(root) || !root) {
        SETUP_LOG(tavix::FATAL, kComponent, "Failed to get root not of xml");
        return 101;
    }
    std::string code = optionValue("qadraCode"), version = optionValue("productVersion"),
                base = optionValue("baseVersion"), platform = optionValue("platform"),
                deletePrefs = optionValue("deleteUserPreferences");
    // qadraCode plus at least one of productVersion or baseVersion is needed: a code with only
    // baseVersion passes.
    if (code.empty() || (version.empty() && base.empty())) {
        SETUP_LOG(tavix::FATAL, kComponent,
                  "Both qadracode and productVersion(or baseVersion) should be specified when driverXML is not specified");
        return 103;
    }
    if (platform.empty()) {
        SETUP_LOG(tavix::FATAL, kComponent, "platform should be specified when driverXML is not specified");
        return 103;
    }
    void* product = nullptr;
    doc.addChildToNode("ProductInfo", "", root, product);
    doc.addChildToNode("QadraCode", code, product);
    doc.addChildToNode("Platform", platform, product);
    if (!version.empty()) doc.addChildToNode("VantelVersion", version, product);
    if (!base.empty()) doc.addChildToNode("BaseVersion", base, product);
    void* request = nullptr;
    doc.addChildToNode("RequestInfo", "", root, request);
    // deleteUserPreferences is always written, "false" when not given.
    doc.addChildToNode("deleteUserPreferences", deletePrefs.empty() ? "false" : deletePrefs, request);
    doc.getXMLString(xml);
    return 0;
}

void PIMHelperInterface::convertToAbsolutePath(const std::string& driverXmlPath, std::string& value) {
    std::string folder;
    // The value is resolved against the folder holding the driver file: driver "/a/b/d.xml" with
    // value "esd" gives "/a/b/esd".
    FileUtils::getAbsoluteFilePath(driverXmlPath, folder);
    FileUtils::GetParentDirectory(folder);
    SETUP_LOG(tavix::INFO, kComponent, "Path not found: %s", value.c_str());
    FileUtils::AppendPath(folder, value);
    value = folder;
    SETUP_LOG(tavix::INFO, kComponent, "Converted to: %s", value.c_str());
}

void PIMHelperInterface::fixEsdDirectoryPaths(const std::string& driverXmlPath, std::string& xml) {
    XMLParser1 doc;
    if (!doc.initWithXMLString(xml)) return;
    std::string value;
    // Only an EsdDirectory that does not exist as given is rewritten; it is removed and added
    // again, so it moves to the end of ProductInfo.
    if (doc.stringValueForXQuery("/DriverInfo/ProductInfo/EsdDirectory", value) && !value.empty() &&
        !FileUtils::PathExists(value)) {
        void* product = doc.getNodeForXQuery("/DriverInfo/ProductInfo");
        doc.deleteNode(doc.getNodeForXQuery("/DriverInfo/ProductInfo/EsdDirectory"));
        convertToAbsolutePath(driverXmlPath, value);
        doc.addChildToNode("EsdDirectory", value, product);
    }
    int count = 0;
    void* dependencies = doc.getNodeListForXQuery("/DriverInfo/ProductInfo/Dependencies/Dependency", &count);
    // Each Dependency's EsdDirectory children get the same treatment; existing paths are left as
    // they are.
    for (int i = 0; i < count; ++i) {
        void* dependency = doc.getNodeAtIndexFromNodeList(dependencies, i);
        int childCount = 0;
        void* children = doc.getChildrenNodeList(dependency, &childCount);
        for (int j = 0; j < childCount; ++j) {
            void* child = doc.getNodeAtIndexFromNodeList(children, j);
            std::string tag, childValue;
            if (!doc.getNodeTag(child, tag) || tag != "EsdDirectory") continue;
            doc.getNodeValueAtIndexFromNodeList(children, j, childValue);
            if (FileUtils::PathExists(childValue)) continue;
            convertToAbsolutePath(driverXmlPath, childValue);
            doc.deleteNode(child);
            doc.addChildToNode("EsdDirectory", childValue, dependency);
        }
    }
    // When the text does not parse at the start, xml is returned unchanged.
    doc.getXMLString(xml);
}

void PIMHelperInterface::runCommandLineMode() {
    AppContext* app = AppContext::getInstance();
    // Without every entry point the run ends at once with exit code 196.
    if (!isBound()) {
        app->setExitCode(kspim::kResultNotBound);
        app->signalFinish();
        return;
    }
    std::string sessionId;
    int rc = openSession(kspim::kModeCommandLine, sessionId);
    if (rc != 0) {
        app->setExitCode(rc);
        app->signalFinish();
        return;
    }
    // The command-line arguments become the options consulted below.
    options_.mergeProperties(app->parser().getArguments());

    std::string driverXml;
    std::string driverPath = optionValue("driverXML");
    if (!driverPath.empty()) {
        // A file that is missing, cannot be read or is no XML document would only come back from the
        // engine as a bare error code: say why here.
        if (!FileUtils::PathExists(driverPath) || !FileUtils::LoadContentOfFileAtPath(driverPath, driverXml)) {
            SETUP_LOG(tavix::FATAL, kComponent,
                      "Invalid driverXML '%s' parameter specified. Please check the path is valid and correct "
                      "permissions are applied.",
                      driverPath.c_str());
            app->setExitCode(103);
            app->signalFinish();
            return;
        }
        if (!XMLParser1().initWithXMLString(driverXml)) {
            SETUP_LOG(tavix::FATAL, kComponent, "Invalid driverXML '%s': the file is not a well-formed XML document.",
                      driverPath.c_str());
            app->setExitCode(101);
            app->signalFinish();
            return;
        }
        fixEsdDirectoryPaths(driverPath, driverXml);
    } else if ((rc = buildDriverInfo(driverXml)) != 0) {
        app->setExitCode(rc);
        app->signalFinish();
        return;
    }

    kspimOperationFn operation = nullptr;
    // The first flag set wins: uninstall over partialRepair over install, then download (refused
    // with 103) and update; a flag counts only as exactly "1".
    if (optionValue("uninstall") == "1") operation = kspimUnInstallProduct_;
    else if (optionValue("partialRepair") == "1") operation = kspimRepairProduct_;
    else if (optionValue("install") == "1") operation = kspimInstallProduct_;
    else if (optionValue("download") == "1") {
        SETUP_LOG(tavix::FATAL, kComponent, "Download from command line is not allowed");
        rc = 103;
    } else if (optionValue("update") == "1") operation = kspimInstallUpdate_;
    else {
        SETUP_LOG(tavix::FATAL, kComponent, "No valid mode has been specified. Please refer documentation for more help.");
        rc = 103;
    }
    if (operation) {
        // Holding the lock across the start call keeps "Progress: 0%" ahead of the "\rProgress:"
        // lines of engine threads; being re-entrant, it does not block a callback made on this
        // same thread.
        std::lock_guard<std::recursive_mutex> lock(StdoutLock());
        rc = operation(commandLineSession_, driverXml.c_str(), &PIMHelperInterface::engineCallback);
        if (rc == 0) {
            std::printf("Progress: 0%%");
            std::fflush(stdout);
        }
    }
    // A failure sets the exit code and ends the run; after a successful start the run ends when an
    // end or final record arrives.
    if (rc != 0) {
        app->setExitCode(rc);
        app->signalFinish();
    }
}

void PIMHelperInterface::writeErrorInfoFile(const KSPIMProgressRecord& record, const std::string& path) {
    XMLParser1 doc;
    void* root = nullptr;
    if (!doc.initWithXMLString("<KSErrorInfo/>") || !doc.getRootNode(root)) return;
    doc.addChildToNode("Code", Int(record.errorCode), root);
    void* description = nullptr;
    doc.addChildToNode("Description", "", root, description);
    std::string message = Text(record.genericProgressMessage);
    XMLParser1 fragment;
    void* fragmentRoot = nullptr;
    // A message that is XML is grafted whole into Description; otherwise the text goes into
    // errorData/Error_Subcode_Details.
    if (!message.empty() && fragment.initWithXMLString(message) && fragment.getRootNode(fragmentRoot)) {
        doc.addChildToNode(fragmentRoot, description);
    } else {
        void* errorData = nullptr;
        doc.addChildToNode("errorData", "", description, errorData);
        doc.addChildToNode("Error_Subcode_Details", message, errorData);
    }
    std::string text;
    doc.getXMLString(text);
    // The path is the caller's, often in a folder others can write: the same rule as "Summary.htm" (no
    // link followed anywhere in it, a new file renamed into place, never another user's file replaced).
    size_t slash = path.find_last_of('/');
    // "err.xml" gives folder "." and name "err.xml"; "/err.xml" gives "/" and "err.xml";
    // "/tmp/x/e.xml" gives "/tmp/x" and "e.xml".
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string why;
    // Unlike the summary file no owner is required; a refusal is only logged.
    if (!tavix::platform::WriteFileInFolder(folder, name, text, 0644, why))
        SETUP_LOG(tavix::ERROR, kComponent, "Error information file not written: %s", why.c_str());
}

void PIMHelperInterface::endCommandLineRecord(const KSPIMProgressRecord& record) {
    AppContext* app = AppContext::getInstance();
    // An error record writes the error file when one was asked for, then cancels the operation.
    if (record.progressType == kspim::kProgressError16 || record.progressType == kspim::kProgressError8) {
        std::string path;
        if (app->parser().getValueForArgument("outErrorInfoFile", path) && !path.empty())
            writeErrorInfoFile(record, path);
        if (kspimControlProgress_) kspimControlProgress_(commandLineSession_, kspim::KSPIM_DO_CANCEL, "");
    }
    // An end or final record clears the progress line and lets the main thread finish.
    if (record.progressType == kspim::kProgressEnd || record.progressType == kspim::kProgressFinal) {
        {
            std::lock_guard<std::recursive_mutex> lock(StdoutLock());
            std::printf("\r");
            std::fflush(stdout);
        }
        app->signalFinish();
    }
}
