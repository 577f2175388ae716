// States of the parent's workflow in the uninstall mode (39, 28, 29, 32) and the update mode (12, 40,
// 41, 25, 31). Both work through the helper instance: the uninstall removes the product named on the
// command line and, when nothing else needs it, the desktop application's install manager; the update
// asks the install engine for an update of the product, shows it and installs it.
//
// Decisions of this implementation:
// - The uninstall and update-check requests carry the product's driver XML as an element: its root
//   goes under "/messageData/driverXMLData" with one more "RequestInfo" appended (a driver XML that
//   has one already gets a second). A driver XML that cannot be parsed is sent as text with no
//   additions, and the helper's answer decides.
#include "workflow/WorkflowStates.h"

#include "core/ConfigXml.h"
#include "core/CoreLog.h"
#include "core/ESDMetaData.h"
#include "install_db/ProductInstallationInfo.h"
#include "utility/FileUtils.h"
#include "utility/XMLParser1.h"
#include "workflow/WorkflowManager.h"
#include "workflow/WorkflowStateSupport.h"

#include <string>
#include <utility>
#include <vector>

using orlex::core::CoreLog;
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

std::string CurrentDriverXml(WorkflowManager& manager) {
    const SingleProductData* product = manager.productModel() ? manager.productModel()->getCurrentProduct() : nullptr;
    return product ? product->getProperty("driverXMLData") : std::string();
}

// "<messageData><driverXMLData>" + the driver XML's root with a new "RequestInfo" of the given children
// appended, pretty-printed.
std::string DriverXmlRequestData(const std::string& driverXml,
                                 const std::vector<std::pair<std::string, std::string>>& requestInfo) {
    TavixUtils::XMLParser1 driver;
    TavixUtils::XMLParser1 message;
    void* root = nullptr;
    void* info = nullptr;
    void* holder = nullptr;
    std::string data;
    if (!driverXml.empty() && driver.initWithXMLString(driverXml) && driver.getRootNode(root) &&
        driver.addChildToNode("RequestInfo", "", root, info) &&
        message.initWithXMLString("<messageData><driverXMLData></driverXMLData></messageData>") &&
        (holder = message.getNodeForXQuery("/messageData/driverXMLData")) != nullptr) {
        bool built = true;
        for (const auto& [name, value] : requestInfo) built = built && driver.addChildToNode(name, value, info);
        if (built && message.addChildToNode(root, holder) && message.getXMLString(data)) return data;
    }
    CoreLog(tavix::ERROR, kComponent, "%s", "The product's driver XML could not be read; it is sent as it is.");
    return Data({{"driverXMLData", driverXml}});
}

bool SkipUpdateInfo(WorkflowManager& manager) { return manager.config() && manager.config()->isSkipUpdateInfo(); }

} // namespace

int32_t showUninstallPreferenceScreen(void* context) {
    return ShowAndWait(Manager(context), "showUninstallPreferencesScreen");
}

int32_t uninstallProduct(void* context) {
    WorkflowManager& manager = Manager(context);
    InstallationLockScope lock(manager.olvInstallationLock());
    const std::string data = DriverXmlRequestData(
        CurrentDriverXml(manager), {{"deleteUserPreferences", manager.keepUserPreferences() ? "false" : "true"}});
    AskHelper(manager, "uninstallKSProduct", data);
    if (manager.isCancelled())
        AskHelper(manager, "cancelKSProduct", data);
    else if (!manager.helperLost())
        ReportProductProgress(manager, 100);
    return manager.eventCode();
}

int32_t uninstallOLV(void* context) {
    WorkflowManager& manager = Manager(context);
    std::string folder;
    FileUtils::GetDirectoryPath(FileUtils::kLumivexUtilitiesAlt, folder);
    if (!folder.empty() && folder.back() != '/') folder += '/';
    const std::string bundle = folder + "OLV/Lumivex.app";
    if (!folder.empty() && FileUtils::PathExists(bundle)) {
        CoreLog(tavix::INFO, kComponent, "OLV is present at path %s, hence we cannot uninstall Yaru", bundle.c_str());
        return manager.eventCode();
    }
    if (LVAppsLib::CanUninstallMirel(nullptr))
        AskHelper(manager, "uninstallOLV", "");
    else
        CoreLog(tavix::INFO, kComponent, "%s", "Cannot uninstall Yaru/LVD");
    return manager.eventCode();
}

int32_t showUninstallFinishScreen(void* context) { return ShowAndWait(Manager(context), "showUninstallFinishScreen"); }

int32_t checkForUpdate(void* context) {
    WorkflowManager& manager = Manager(context);
    if (!SkipUpdateInfo(manager)) manager.sendMessage(VIEW, "showCheckingUpdateScreen", "");
    std::vector<std::pair<std::string, std::string>> requestInfo{
        {"ProxyUserName", manager.proxyUserName()},
        {"ProxyPassword", manager.proxyPassword()},
        {"InstallLanguage", manager.config() ? manager.config()->getProductInstallLanguage() : std::string()}};
    const std::string token = manager.profileWrapper().getAccessToken();
    if (!token.empty()) requestInfo.emplace_back("userAuthenticationToken", token);
    const std::string data = DriverXmlRequestData(CurrentDriverXml(manager), requestInfo);
    AskHelper(manager, "getAvailableUpdate", data);
    if (manager.isCancelled()) AskHelper(manager, "cancelKSProduct", data);
    return manager.eventCode();
}

int32_t showUpdateAvailableScreen(void* context) {
    WorkflowManager& manager = Manager(context);
    manager.sendMessage(VIEW, "showUpdateAvailableScreen", manager.updateInfo());
    if (!SkipUpdateInfo(manager)) manager.waitUserAction();
    return manager.eventCode();
}

int32_t showNoUpdateAvailableScreen(void* context) {
    return ShowAndWait(Manager(context), "showNoUpdateAvailableScreen");
}

int32_t installProductUpdate(void* context) {
    WorkflowManager& manager = Manager(context);
    InstallationLockScope lock(manager.olvInstallationLock());
    const std::string updateInfo = manager.updateInfo();
    std::string driverXml = updateInfo;
    addProxyDetailsInDriverXml(manager, driverXml);
    addFeaturesDataInDriverXml(manager, driverXml);
    // A later launch (state 35) starts the updated product.
    if (SingleProductData* product = manager.productModel() ? manager.productModel()->getCurrentProduct() : nullptr)
        product->setProperty("driverXMLData", updateInfo);
    const std::string data = Data({{"driverXMLData", driverXml}});
    AskHelper(manager, "installKSUpdate", data);
    if (manager.isCancelled() || manager.eventCode() == kEventRunAgain)
        AskHelper(manager, "cancelKSProduct", data);
    else if (!manager.helperLost())
        ReportProductProgress(manager, 100);
    return manager.eventCode();
}

int32_t showUpdateFinishScreen(void* context) { return ShowAndWait(Manager(context), "showUpdateFinishScreen"); }

} // namespace WorkflowStates
