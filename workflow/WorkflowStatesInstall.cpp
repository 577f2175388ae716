// States of the parent's workflow: the desktop application's and the products' installation through the
// helper instance, the finish screens and the launches.
//
// Decisions of this implementation:
// - A selected product of the installer type "Ferrow" has nothing to send to the helper instance, and
//   only the helper's answers or the user's skip move the suite's product cursor. Such a product is
//   therefore treated as skipped at once (progress 100, marked skipped, cursor moved on), and a launch
//   request for it returns at once, so neither the suite loop nor the launch waits forever.
// - The desktop-application installation lock is given back on every way out of the product
//   installation, also when the shared runtime is missing or too old and the run ends with 501.
#include "workflow/WorkflowStates.h"

#include "analytics/AnalyticsManager.h"
#include "core/ConfigXml.h"
#include "core/CoreLog.h"
#include "core/MessageData.h"
#include "core/ProgressManager.h"
#include "utility/FileUtils.h"
#include "utility/ProcessUtils.h"
#include "workflow/DriverXmlAdditions.h"
#include "workflow/WorkflowManager.h"
#include "workflow/WorkflowStateSupport.h"

#include <chrono>
#include <map>
#include <thread>
#include <vector>

using orlex::core::CoreLog;
using orlex::workflow::JoinMessageList;
using TavixUtils::FileUtils;

namespace WorkflowStates {
namespace {

constexpr const char* kComponent = "WorkflowManager";

using support::AskHelper;
using support::Data;
using support::InstallationLockScope;
using support::Manager;
using support::ReportProductProgress;
using support::ShowAndWait;

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

// Reads one string setting through the given ConfigXml getter, passed as a member-function
// pointer, and gives an empty string when the manager has no configuration.
std::string ConfigValue(WorkflowManager& manager, std::string (ConfigXml::*getter)() const) {
    return manager.config() ? (manager.config()->*getter)() : std::string();
}

// Marks a product that has nothing to install here as skipped and moves the cursor past it.
void SkipProduct(WorkflowManager& manager, SingleProductData& product) {
    CoreLog(tavix::INFO, kComponent, "Nothing to install for product %s of this installer type; it is skipped.",
            product.getQadraCode().c_str());
    ReportProductProgress(manager, 100);
    product.isSkipped.store(true);
    // Moving the cursor here lets the next pass of installProducts start from the product after
    // this one instead of finding the same selected product again.
    manager.advanceProductCursor();
}

} // namespace

// Edits the driver XML in place, adding the manager's current proxy user name and password, so the
// helper's install uses the same proxy as the network check.
void addProxyDetailsInDriverXml(WorkflowManager& manager, std::string& driverXml) {
    orlex::workflow::AddProxyDetailsToDriverXml(driverXml, manager.proxyUserName(), manager.proxyPassword());
}

void addFeaturesDataInDriverXml(WorkflowManager& manager, std::string& driverXml) {
    // Only the product and suite modes count as a local install. The locale is empty when there is
    // no configuration.
    const bool localInstall = manager.mode() == ESDProductMode || manager.mode() == ESDSuiteMode;
    orlex::workflow::AddFeaturesDataToDriverXml(driverXml, ConfigValue(manager, &ConfigXml::getAppLocale),
                                                localInstall, manager.featuresData());
}

bool checkForMinimumRuntimeClient(WorkflowManager& manager) {
    const ESDMetaData* model = manager.productModel();
    // Without a product model the check is given an empty version string, and its result is
    // whatever CheckMinimumRuntimeClient decides for it.
    return orlex::workflow::CheckMinimumRuntimeClient(model ? model->getMinimumSupportedRuntimeVersion()
                                                            : std::string());
}

int32_t installOLV(void* context) {
    WorkflowManager& manager = Manager(context);
    const ESDMetaData* model = manager.productModel();
    // Both flags go out as the text "true" or "false". With no product model both are "false".
    return AskHelper(manager, "installOLV",
                     Data({{"IsZRMRequired", TrueFalse(model && model->getIsZRMRequired())},
                           {"IsLVDRequired", TrueFalse(model && model->getIsLVDRequired())}}));
}

int32_t downloadAndInstallOLV(void* context) {
    WorkflowManager& manager = Manager(context);
    const ESDMetaData* model = manager.productModel();
    // The proxy credentials travel in this request as plain message values, next to the resolved
    // package service address taken from the configuration.
    return AskHelper(manager, "downloadAndInstallOLV",
                     Data({{"packageServiceURL", ConfigValue(manager, &ConfigXml::getResolvedPackageServiceUrl)},
                           {"ProxyUserName", manager.proxyUserName()},
                           {"ProxyPassword", manager.proxyPassword()},
                           {"IsNonLVProduct", TrueFalse(model && model->getIsNonLV())},
                           {"IsZRMRequired", TrueFalse(model && model->getIsZRMRequired())},
                           {"IsLVDRequired", TrueFalse(model && model->getIsLVDRequired())}}));
}

int32_t checkConflictingProcess(void* context) {
    WorkflowManager& manager = Manager(context);
    std::vector<SingleProductData*> products;
    // Every product of the model is collected, whether selected or not, so the merged list covers
    // all of them.
    if (const ESDMetaData* model = manager.productModel())
        for (const auto& product : *model) products.push_back(product.get());
    // This request's data is the list itself, not a message-data document.
    manager.sendMessage(IPC_PEER, "checkConflictingProcess", orlex::workflow::MergeConflictingProcesses(products));
    manager.waitHelperAction();
    const std::string running = manager.conflictingProcessReply();
    if (!running.empty()) {
        manager.sendMessage(VIEW, "conflictingProcessRunning", running);
        manager.waitUserAction();
        // The reply is cleared after the user's answer so that a later pass of this state does not
        // show the same list again.
        manager.setConflictingProcessReply("");
    }
    return manager.eventCode();
}

int32_t installProducts(void* context) {
    WorkflowManager& manager = Manager(context);
    SingleProductData* product = manager.cursorProduct();
    // The selection flag is compared as text, so only an exact "true" counts. For example, with
    // the cursor on A (not selected) followed by B (selected), one call advances to B and stops
    // there.
    while (product && product->getIsSelected() != "true") {
        manager.advanceProductCursor();
        product = manager.cursorProduct();
    }
    if (product) {
        // Reaching this line needs a product, which came from the manager's cursor. The model
        // pointer is then used without a null check.
        manager.productModel()->setCurrentProduct(product);
        // The event code is stored and also returned, so the workflow's stored code and this
        // state's result stay the same.
        manager.setEventCode(kEventSuiteProductRemains);
        return kEventSuiteProductRemains;
    }
    manager.setEventCode(kEventNoSuiteProductRemains);
    return kEventNoSuiteProductRemains;
}

int32_t installProduct(void* context) {
    WorkflowManager& manager = Manager(context);
    // The scope holds the desktop-application installation lock until the function exits,
    // including when the exception below leaves it.
    InstallationLockScope lock(manager.olvInstallationLock());
    // The Zelt install mode skips the runtime-version check. Every other mode ends the run with
    // 501 when the check fails.
    if (manager.mode() != ZeltInstallMode && !checkForMinimumRuntimeClient(manager)) {
        CoreLog(tavix::FATAL, kComponent, "Minimum Runtime client check failed. KSIM can't be loaded");
        throw KSBSException("", 501);
    }
    SingleProductData* product = manager.productModel() ? manager.productModel()->getCurrentProduct() : nullptr;
    // Without a current product nothing is sent, and the event code is returned unchanged.
    if (!product) return manager.eventCode();
    const std::string installLocation = ConfigValue(manager, &ConfigXml::getProductInstallLocation);
    const std::string installLanguage = ConfigValue(manager, &ConfigXml::getProductInstallLanguage);

    // The installer type is an atomic, so it is read once with load() and the switch uses that
    // single value.
    switch (product->installerType.load()) {
    case kInstallerTypeThirdParty: {
        const CommandData command = product->getInstallCommand();
        manager.sendMessage(IPC_PEER, "installThirdPartyProduct",
                            Data({{"path", command.path},
                                  {"arguments", JoinMessageList(command.arguments)},
                                  {"successExitCodes", JoinMessageList(command.successExitCodes)},
                                  {"installLocation", installLocation},
                                  {"installLanguage", installLanguage},
                                  {"platform", product->getPlatform()},
                                  {"defaultInstallDir", product->getProperty("DefaultInstallDir")}}));
        // Progress starts at 0 once the request is out. The helper's answers then end the wait
        // that follows.
        ReportProductProgress(manager, 0);
        manager.waitHelperAction();
        break;
    }
    case kInstallerTypeKS: {
        std::string driverXml = product->getProperty("driverXMLData");
        addProxyDetailsInDriverXml(manager, driverXml);
        addFeaturesDataInDriverXml(manager, driverXml);
        std::map<std::string, std::string> values{
            {"driverXMLData", driverXml}, {"installLocation", installLocation}, {"installLanguage", installLanguage}};
        // The "zeltMode" key is present only in the Zelt install mode. Other modes send no such
        // key rather than a "false" value.
        if (manager.mode() == ZeltInstallMode) values["zeltMode"] = "true";
        // The same data is kept so that a cancel request sends the helper exactly the driver XML
        // it was asked to install.
        const std::string data = Data(values);
        manager.sendMessage(IPC_PEER, "installKSProduct", data);
        ReportProductProgress(manager, 0);
        manager.waitHelperAction();
        // A cancel request follows when the user cancelled, when the wait ended with the run-again
        // event, or when the product was marked skipped during the wait.
        if (manager.isCancelled() || manager.eventCode() == kEventRunAgain || product->isSkipped.load())
            AskHelper(manager, "cancelKSProduct", data);
        break;
    }
    default:
        SkipProduct(manager, *product);
        break;
    }
    return manager.eventCode();
}

int32_t showInstallFinishScreen(void* context) { return ShowAndWait(Manager(context), "showInstallFinishScreen"); }

int32_t showSuiteInstallFinishScreen(void* context) {
    WorkflowManager& manager = Manager(context);
    // The suite-complete analytics event goes out before the finish screen and is left out when
    // there is no analytics manager.
    if (manager.analytics()) manager.analytics()->createAndSendSuiteInstallCompleteEvent(WORKFLOW_END);
    return ShowAndWait(manager, "showSuiteInstallFinishScreen");
}

int32_t launchOLVInSilentMode(void*) {
    CoreLog(tavix::INFO, kComponent, "Launching Orlex Lumivex");
    std::string folder;
    FileUtils::GetDirectoryPath(FileUtils::kLumivexUtilitiesAlt, folder);
    // A trailing slash is added only when missing, so the program path is joined correctly either
    // way.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    const std::string program = folder + "OLV/Lumivex.app/Contents/MacOS/Lumivex";
    // An empty folder or a missing program skips the launch. This returns the same event as a
    // launch attempt, so the workflow goes on in both cases.
    if (folder.empty() || !FileUtils::PathExists(program)) {
        CoreLog(tavix::INFO, kComponent, "Path existence check for OLV failed. Skipping its launch.");
        return kEventDefault;
    }
    uint64_t errorCode = 0;
    int returnCode = 0;
    if (!TavixUtils::ProcessUtils::LaunchProcess(program, {"--showwindow=false"}, errorCode, false, returnCode, false))
        CoreLog(tavix::INFO, kComponent, "Failed to launch Orlex Lumivex. ErrorCode: %d ReturnCode: %d",
                static_cast<int>(errorCode), returnCode);
    return kEventDefault;
}

int32_t launchProduct(void* context) {
    WorkflowManager& manager = Manager(context);
    // The URI handler is registered before anything else. Its failure is only logged and does not
    // stop the launch.
    registerURIHandler();
    manager.sendMessage(VIEW, "showLaunchingProductScreen", "");
    const std::string detail = manager.config() ? manager.config()->getValueForKey("launchProductDetail") : "";
    std::string driverXml;
    if (!detail.empty()) {
        // A "launchProductDetail" setting takes precedence over the current product's driver XML.
        // If neither exists, an empty driver XML is sent.
        driverXml = "<DriverInfo>" + detail + "</DriverInfo>";
    } else if (const SingleProductData* product =
                   manager.productModel() ? manager.productModel()->getCurrentProduct() : nullptr) {
        driverXml = product->getProperty("driverXMLData");
    }
    AskHelper(manager, "launchKSProduct", Data({{"driverXMLData", driverXml}}));
    // The pause follows the helper's answer. Its length comes from WorkflowManager's timing
    // values.
    std::this_thread::sleep_for(std::chrono::milliseconds(WorkflowManager::GetTiming().launchPauseMs));
    // The result of AskHelper is not used, so this state always ends with the default event.
    return kEventDefault;
}

void launchProductEx(WorkflowManager& manager, const std::string& qadraCode, const std::string& vantelVersion,
                     const std::string& platform) {
    const ESDMetaData* model = manager.productModel();
    if (!model) return;
    for (const auto& product : *model) {
        // A product must match the code, the version and the platform. For example, a matching
        // code and version on a different platform is passed over.
        if (product->getQadraCode() != qadraCode || product->getVantelVersion() != vantelVersion ||
            product->getPlatform() != platform)
            continue;
        switch (product->installerType.load()) {
        case kInstallerTypeKS:
            AskHelper(manager, "launchKSProduct", Data({{"driverXMLData", product->getProperty("driverXMLData")}}));
            break;
        case kInstallerTypeThirdParty: {
            const CommandData command = product->getLaunchCommand();
            AskHelper(manager, "launchThirdPartyProduct",
                      Data({{"arguments", JoinMessageList(command.arguments)}, {"path", command.path}}));
            break;
        }
        default:
            // Nothing is sent for this installer type, so no answer would ever end a wait.
            break;
        }
        // Only the first matching product is handled. A model with no match sends nothing.
        return;
    }
}

void registerURIHandler() {
    std::string folder;
    FileUtils::GetDirectoryPath(FileUtils::kODCFolder, folder);
    const std::string helper = folder + "/KSBox/Orlex Update Helper.app";
    // The desktop's opener starts without reporting back, so a missing application counts as a failed start.
    if (folder.empty() || !FileUtils::PathExists(helper) ||
        !TavixUtils::ProcessUtils::LaunchAppViaOpen(helper, {"--register=1"}))
        CoreLog(tavix::ERROR, kComponent, "Failed to register URI Handler at Path: %s", helper.c_str());
}

} // namespace WorkflowStates
