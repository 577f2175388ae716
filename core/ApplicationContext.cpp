/*
 * Implements the process-wide context as a singleton made on first use, whose constructor opens
 * the log file and logger before anything else exists. initialize parses the command line, picks
 * the mode, runs the start-up checks, may relaunch, fills the configuration and connects the
 * message gateway to the static handleMessage. startWorkflow then builds the workflow and view
 * through the factories given to setFactories, and finalize and the destructor take things down in
 * a fixed order. gInstance and gFactories are shared file-level state, and logLock_ serializes
 * every use of logger_ between the static log function, analytics threads and teardown.
 */
#include "core/ApplicationContext.h"

#include "core/ConfigXml.h"
#include "core/CoreLog.h"
#include "core/HelperCopy.h"
#include "core/ESDMetaData.h"
#include "core/InstallerPlatform.h"
#include "platform/Elevation.h"
#include "utility/FileUtils.h"
#include "utility/LogTargetDefault.h"
#include "utility/LogFileUtils.h"
#include "utility/Logger.h"

#include <cstdarg>
#include <exception>

using orlex::core::CoreLog;
using TavixUtils::FileUtils;

namespace {
const char* const kComponent = "ApplicationContext";
ApplicationContext* gInstance = nullptr;
ContextFactories gFactories;

// True only when the option is present and not empty; value is cleared first, so a missing option
// never keeps an earlier call's value.
bool OptionValue(const TavixUtils::CommandLineParser& parser, const char* name, std::string& value) {
    value.clear();
    return parser.getValueForArgument(name, value) && !value.empty();
}
} // namespace

// The first call builds the instance, and its constructor opens the log.
ApplicationContext* ApplicationContext::getInstance() {
    if (!gInstance) {
        gInstance = new ApplicationContext();
    }
    return gInstance;
}

// gInstance stays set while the destructor runs, so logMessage and handleMessage can still reach
// the instance during teardown; they are guarded by logLock_ and the atomics.
void ApplicationContext::deleteInstance() {
    ApplicationContext* instance = gInstance;
    if (!instance) return;
    delete instance;
    gInstance = nullptr;
}

// Must come before initialize (analytics) and startWorkflow (workflow, view); with empty factories
// those steps log and end with exit code 1.
void ApplicationContext::setFactories(ContextFactories factories) { gFactories = std::move(factories); }

void ApplicationContext::ShutDownAnalytics() {
    if (gInstance && gInstance->analytics_) gInstance->analytics_->shutDown();
}

// Logging comes first so the following constructors can log; config_ is made before productModel_,
// which takes it.
ApplicationContext::ApplicationContext() {
    setUpLogger();
    gateway_ = new MessageGateway();
    config_ = new ConfigXml();
    productModel_ = new ESDMetaData(config_);
}

void ApplicationContext::setUpLogger() {
    std::string folder;
    // When the folder lookup fails, folder stays empty and the log file is set with an empty
    // folder.
    if (FileUtils::GetDirectoryPath(FileUtils::kUserLogs, folder)) {
        FileUtils::AppendPath(folder, "Lumivex");
        FileUtils::AppendPath(folder, "OLV");
        FileUtils::AppendPath(folder, "OrlexDownload");
        // The folders lie in the console user's home: made without following a link the user placed
        // there, so a root helper instance never creates folders where only root may write.
        tavix::createLogFolder(folder);
    }
    logTarget_ = new tavix::LogTargetDefault("Bootstrapper_Logs");
    logTarget_->setLogFile("ROZedadiror.ozu", folder.c_str());
    tavix::LoggingCore::getInstance()->registerTarget(logTarget_);
    logger_ = std::make_unique<tavix::Logger>("Bootstrapper_Logs", "", "Bootstrapper", "Set-up", kComponent);
    std::string session;
    tavix::LoggingCore::generateSessionId(session);
    logger_->setSessionId(session.c_str());
    logger_->log(30, "", "", "*********************** Workflow start. Version: %s **************************",
                 kInstallerVersion);
    // From here on, log calls of the utility library go through logMessage into this context's
    // logger.
    kLogMessageFnPtr = &ApplicationContext::logMessage;
    TavixUtils::SetLogger(kLogMessageFnPtr, nullptr);
}

ApplicationContext::~ApplicationContext() {
    // exchange(nullptr) clears the pointer before deleting, so handleMessage on another thread
    // loads null and drops the message instead of using a deleted workflow. The workflow goes
    // before the model, configuration and gateway it was given.
    delete workflow_.exchange(nullptr);
    delete productModel_;
    productModel_ = nullptr;
    delete config_;
    config_ = nullptr;
    delete gateway_;
    gateway_ = nullptr;
    delete view_.exchange(nullptr);
    // Analytics workers are drained before their objects go and while logger_, which they got,
    // still exists.
    if (analytics_) analytics_->shutDown();
    delete analytics_;
    analytics_ = nullptr;
    {
        // The banner changes the shared logger's sub-domain and component, so it holds the same
        // lock as other users of the logger.
        std::lock_guard<std::mutex> hold(logLock_);
        logger_->setSubDomain("Set-up");
        logger_->setComponent(kComponent);
        logger_->log(30, "", "", "*********************** Workflow end. Version: %s **************************",
                     kInstallerVersion);
    }
    // Lines logged from here on are dropped: the process-wide sinks no longer reach this context.
    TavixUtils::SetLogger(nullptr, nullptr);
    kLogMessageFnPtr = nullptr;
    // Unregistered before deletion, so the logging core no longer holds the target when it is
    // freed.
    tavix::LoggingCore::getInstance()->unregisterTarget(logTarget_);
    delete logTarget_;
    logTarget_ = nullptr;
    // Reset under the lock: a logMessage already inside finishes first, and later calls find
    // logger_ empty and return 0.
    std::lock_guard<std::mutex> hold(logLock_);
    logger_.reset();
}

int ApplicationContext::logMessage(int level, const char* module, const char* component, const char*,
                                   const char* text2, const char* format, ...) {
    // Static, so it reads gInstance; with no instance, no format or no logger it logs nothing and
    // returns 0.
    ApplicationContext* instance = gInstance;
    if (!instance || !format) return 0;
    std::lock_guard<std::mutex> hold(instance->logLock_);
    if (!instance->logger_) return 0;
    // The logger is shared with threads that log through it directly (usage analytics): its texts are
    // never changed here; the module and component of this line go straight to the registry.
    const tavix::Logger& logger = *instance->logger_;
    va_list args;
    va_start(args, format);
    // Takes identifier, session and domain from the shared logger and this call's module,
    // component and text2, with null strings passed as empty.
    tavix::LoggingCore::getInstance()->log(logger.identifier().c_str(), level, logger.sessionId().c_str(),
                                           logger.domain().c_str(), module ? module : "",
                                           component ? component : "", text2 ? text2 : "", module ? module : "",
                                           format, args, 0);
    va_end(args);
    return 0;
}

// relaunched set to true means another process now does the work and this one should stop; false
// means the start-up checks failed.
bool ApplicationContext::initialize(int argc, char** argv, bool& relaunched) {
    CmdLineArgs args;
    args.argc = argc;
    args.argv = argv;
    config_->setCmdLineArguments(args);
    commandLine_.parseCommandLineArguments(argc, argv);
    std::string xml;
    commandLine_.getArgumentsXML(xml);
    CoreLog(30, kComponent, "Command line arguments as XML: %s", xml.c_str());

    std::string silent;
    commandLine_.getValueForArgument("silent", silent);
    // Only the exact value "1" turns silent mode on.
    silent_ = silent == "1";
    config_->setValueForKey("isSilent", silent_ ? "true" : "false");

    setApplicationMode();
    // A helper with administrator rights runs only from a bundle that root alone can change.
    if (mode_ == ESDHelperMode && orlex::core::RunHelperFromRootOwnedCopy(argc, argv, exitCodeWithoutView_)) {
        relaunched = true;
        return true;
    }
    // Known before the checks: a copy that fails them is deleted all the same.
    if (mode_ == ESDUninstallMode || mode_ == ESDUpdateMode) {
        std::string self, temp;
        runningFromTemp_ = FileUtils::GetDirectoryPath(FileUtils::kSelfPath, self) &&
                           FileUtils::GetDirectoryPath(FileUtils::kTemp, temp) &&
                           orlex::core::IsRelaunchedCopyPath(self, temp);
    }

    bool sane = false;
    try {
        sane = checkForSanity();
    } catch (...) {
        removeRelaunchedCopy();
        throw;
    }
    if (!sane) {
        // Logged only while the log function is still set.
        if (kLogMessageFnPtr) kLogMessageFnPtr(50, kModuleName, kComponent, "", "InitError", "%s", "Basic sanity check failed.");
        removeRelaunchedCopy();
        return false;
    }
    if (runSelfFromTemp()) {
        relaunched = true;
        return true;
    }

    std::string value;
    if (OptionValue(commandLine_, "installLanguage", value)) config_->setProductInstallLanguage(value);
    if (OptionValue(commandLine_, "installDir", value)) config_->setProductInstallLocation(value);
    // Without a downloadDir option the user's downloads folder is used.
    if (!OptionValue(commandLine_, "downloadDir", value)) FileUtils::GetDirectoryPath(FileUtils::kUserDownloads, value);
    config_->setPackageDownloadLocation(value);

    // Only the parent gets analytics, and only with a factory; it receives the raw logger, which
    // the destructor keeps alive until analytics are shut down.
    if (isParent_ && gFactories.analytics) analytics_ = gFactories.analytics(mode_, logger_.get(), config_, productModel_);

    std::string pipeName;
    commandLine_.getValueForArgument("pipename", pipeName);
    // Replies from the gateway come back through the static handleMessage.
    gateway_->initialize(pipeName, &ApplicationContext::handleMessage);
    CoreLog(20, kComponent, "Message gateway initialized");
    return true;
}

// First match wins, in this order: pipename (helper), uninstall, update, metadata embedded in the
// program, an embeddedData file, then the files in the program folder. Giving both uninstall and
// update selects uninstall.
void ApplicationContext::setApplicationMode() {
    CoreLog(30, kComponent, "Setting application Mode");
    std::string value;
    if (OptionValue(commandLine_, "pipename", value)) {
        mode_ = ESDHelperMode;
        isParent_ = false;
        CoreLog(30, kComponent, "ESD Helper mode set.");
        std::string source;
        commandLine_.getValueForArgument("sourcePath", source);
        // The installer folder this helper takes its packages and programs from: only one that the
        // requesting user or root owns and nobody else may change.
        std::string resolved;
        std::string why;
        // With an empty source the check is skipped and source stays empty; otherwise source
        // becomes what the check left in resolved, also after a refusal.
        if (!source.empty() &&
            !tavix::platform::IsTrustedSource(source, true, tavix::platform::RequestingUser(), resolved, why))
            CoreLog(50, kComponent, "Ignoring the source path %s: %s", source.c_str(), why.c_str());
        source = resolved;
        config_->setValueForKey("esdSourcePath", source);
        CoreLog(30, kComponent, "sourcePath for parent ESD %s", source.c_str());
        return;
    }
    isParent_ = true;
    if (OptionValue(commandLine_, "uninstall", value)) {
        mode_ = ESDUninstallMode;
        CoreLog(30, kComponent, "ESD Uninstall mode set.");
        return;
    }
    if (OptionValue(commandLine_, "update", value)) {
        mode_ = ESDUpdateMode;
        CoreLog(30, kComponent, "ESD Update mode set.");
        return;
    }
    std::string selfPath;
    FileUtils::GetDirectoryPath(FileUtils::kSelfPath, selfPath);
    std::string package;
    if (getPellarPackageDownloadMetaData(selfPath, package) && !package.empty()) {
        embeddedPackage_ = package;
        mode_ = PellarPackageDownloadMode;
        CoreLog(30, kComponent, "PELLAR Package Download mode is set.");
        return;
    }
    if (OptionValue(commandLine_, "embeddedData", value)) {
        std::string content;
        // A file that cannot be loaded still selects package mode, with an empty package
        // description.
        if (FileUtils::LoadContentOfFileAtPath(value, content)) embeddedPackage_ = content;
        mode_ = PellarPackageDownloadMode;
        CoreLog(30, kComponent, "PELLAR Package Download mode is set via command line %s", value.c_str());
        return;
    }
    std::string folder;
    if (!getAppSelfDirectory(folder)) {
        CoreLog(50, kComponent, "Failed to get current application directory path.");
        // No folder means no mode can be chosen, so initialize fails with an exception.
        throw std::exception();
    }
    // SuiteInfo.xml is tested first, so a folder holding both files is a suite.
    if (FileUtils::PathExists(folder + "/products/SuiteInfo.xml")) {
        mode_ = ESDSuiteMode;
        CoreLog(30, kComponent, "ESD Suite mode set.");
    } else if (FileUtils::PathExists(folder + "/products/Driver.xml")) {
        mode_ = ESDProductMode;
        CoreLog(30, kComponent, "ESD Product mode set.");
    } else {
        mode_ = ZeltInstallMode;
        CoreLog(30, kComponent, "ZELT Install mode set.");
    }
}

std::string ApplicationContext::option(const char* name) const {
    std::string value;
    commandLine_.getValueForArgument(name, value);
    return value;
}

// Always false, so a failing check can end with the result of its dialog.
bool ApplicationContext::dialog(const std::string& message) {
    showNativeDialog(silent_, message, kInstallerDialogTitle);
    return false;
}

void ApplicationContext::startWorkflow() {
    try {
        // A helper skips the configuration and component checks and starts straight away.
        if (mode_ == ESDHelperMode) {
            if (!gFactories.helperWorkflow) {
                CoreLog(50, kComponent, "No workflow is available for application mode %d.", mode_);
                exitCodeWithoutView_ = 1;
                return;
            }
            workflow_ = gFactories.helperWorkflow(config_, mode_, gateway_);
            workflow_.load()->startWorkflow(false);
            return;
        }
        parseConfiguration();
        checkSanityForLVDComponents();
        if (!gFactories.parentWorkflow) {
            CoreLog(50, kComponent, "No workflow is available for application mode %d.", mode_);
            exitCodeWithoutView_ = 1;
            return;
        }
        workflow_ = gFactories.parentWorkflow(config_, mode_, gateway_, analytics_, productModel_);
        workflow_.load()->startWorkflow(true);
        loadAndWaitOnUIView();
    } catch (const KSBSException& e) {
        showNativeDialog(silent_, e.message(), kInstallerDialogTitle);
        throw KSBSException(e.message(), e.code());
    } catch (...) {
        showNativeDialog(silent_, kDamagedInstallerMessage, kInstallerDialogTitle);
        throw;
    }
}

void ApplicationContext::loadAndWaitOnUIView() {
    // Any exception from creating or loading the view is swallowed here.
    try {
        if (gFactories.view) view_ = gFactories.view(silent_, gateway_, config_, mode_, analytics_, productModel_);
        ContextView* view = view_.load();
        if (!view) {
            // The workflow waits for the view's load report: tell it that no view will come.
            CoreLog(50, kComponent, "No view is available in this build.");
            exitCodeWithoutView_ = 1;
            // Replaces the view's load report, so the workflow ends instead of waiting for it.
            gateway_->sendMessage(WORKFLOW, "uiLoadError", "");
            return;
        }
        view->loadUI();
    } catch (...) {
    }
}

// Order matters: inactive first, so the helper's exit is not reported as a link error; the copy is
// deleted only after the link is closed.
void ApplicationContext::finalize() {
    // The helper's exit after this "quit" must not come back as a link error.
    gateway_->markInactive();
    // A helper that already ended its side (after the workflow's own "quit"), or ends it right now, is
    // not written to again.
    if (isParent_) gateway_->sendToPeerWhileConnected("quit", "");
    gateway_->finalize();
    removeRelaunchedCopy();
}

// The flag is cleared before deleting, so a second call (finalize, then RemoveRelaunchedCopy from
// an exception path) does nothing.
void ApplicationContext::removeRelaunchedCopy() {
    if (!runningFromTemp_) return;
    runningFromTemp_ = false;
    if (deleteSelfDirInTemp())
        CoreLog(20, kComponent, "Successfully deleted self from temp.");
    else
        CoreLog(40, kComponent, "Failed to delete self.");
}

void ApplicationContext::RemoveRelaunchedCopy() {
    if (gInstance) gInstance->removeRelaunchedCopy();
}

// When a view exists, its exit code wins over exitCodeWithoutView_.
int ApplicationContext::getExitCode() {
    ContextView* view = view_.load();
    return view ? view->exitCode() : exitCodeWithoutView_;
}

// The envelope is parsed even for a plain forward; a parse failure throws before the instance is
// checked.
void ApplicationContext::handleMessage(MessageTarget target, const std::string& envelope) {
    std::string name;
    std::string data;
    if (!MessageGateway::ParseEnvelope(envelope, name, data)) {
        CoreLog(50, kComponent, "Failed to initialize the XMLParser for xml: '%s'", envelope.c_str());
        throw KSBSException("", 1);
    }
    ApplicationContext* instance = gInstance;
    if (!instance) return;
    switch (target) {
    case IPC_PEER:
        // Forwards the raw envelope unchanged to the other process.
        instance->gateway_->sendIPCMessage(envelope);
        break;
    case WORKFLOW:
        if (ContextWorkflow* workflow = instance->workflow_.load())
            workflow->handleMessage(name, data);
        else
            CoreLog(20, kComponent, "No workflow for message %s; dropped", name.c_str());
        break;
    case VIEW:
        if (ContextView* view = instance->view_.load())
            view->handleMessage(name, data);
        else
            CoreLog(20, kComponent, "No view for message %s; dropped", name.c_str());
        break;
    default:
        break;
    }
}
