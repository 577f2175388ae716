/*
 * Builds installer analytics events and sends each one through both pipelines: hosted-services
 * events by ETS property name, ingest events by dotted ingest name. The constructor starts both
 * pipelines, creates the client descriptor, takes the ingest key, makes a session id, records OS
 * facts and fills the per-mode code-to-name, type and subtype tables. Every public send method
 * takes mutex_ and calls createDefaultEvent, which creates one event in each pipeline and adds the
 * common properties. It then adds its own properties with setEventProperty and queues both events
 * asynchronously through sendEvents. shutdown ends both pipelines once; after it, every creation
 * is refused.
 */
#include "analytics/AnalyticsManager.h"

#include "analytics/AnalyticsFramework.h"
#include "analytics/AnalyticsLibrary.h"
#include "core/ConfigXml.h"
#include "core/ESDMetaData.h"
#include "core/SingleProductData.h"
#include "platform/PlatformSettings.h"
#include "utility/OSUtils.h"
#include "utility/StringUtils.h"

#include <json/json.h>

#include <set>

namespace {

// The client values this installer reports itself with; each is a setting defaulting to the built-in value.
constexpr const char* kClientName = "RORIV_client";
constexpr const char* kClientVersion = "5.7.0.1307";
constexpr const char* kSourcePrefix = "RORIV";
constexpr const char* kEventSubCode = "NULL_SUB_CODE";
constexpr const char* kIngestProject = "ksbs";
constexpr const char* kIngestType = "orvanti";
constexpr const char* kSourceName = "KS Bootstrapper";
constexpr const char* kUserAgentPrefix = "KSBS/";
// This is the session id used when no GUID can be made.
constexpr const char* kFallbackSessionId = "{SDEFAULT-D7CA-4F31-B4C0-15DB86C98250}";
// Under the library's mapping (1 development, 2 and 3 QA, 4 to 6 staging), 7 selects production.
constexpr ETS_Environment kEtsEnvironment = 7;
// For ingest only 1 means stage, so 2 selects production.
constexpr Ingest_Environment kIngestEnvironment = 2;

// The ingest key as the pipelines need it: a text whose address stays valid for the rest of the
// process, since queued events keep a pointer to it until their worker has sent them (also past the
// life of a manager that was never shut down). One text per distinct key value.
const char* IngestApiKey() {
    static std::mutex lock;
    // The set never erases, so each stored string keeps its address for the process's life.
    // Inserting a key that is already there returns the existing element, so equal key values get
    // the same pointer, which lets the worker batch their events together.
    static std::set<std::string> keys;
    const std::string key =
        tavix::platform::PlatformSettings::instance().get("ingest_api_key", AnalyticsManager::kDefaultIngestApiKey);
    std::lock_guard<std::mutex> hold(lock);
    return keys.insert(key).first->c_str();
}

// Compact JSON with a final line feed.
std::string CompactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    // Empty indentation writes the JSON on one line.
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    return Json::writeString(builder, value) + "\n";
}

Json::Value ProductObject(const SingleProductData& product) {
    Json::Value object(Json::objectValue);
    object["QadraCode"] = product.getQadraCode();
    object["Platform"] = product.getPlatform();
    object["VantelVersion"] = product.getVantelVersion();
    return object;
}

// An empty list is written as null.
Json::Value ListOrNull(const Json::Value& list) { return list.empty() ? Json::Value() : list; }

// For example, "My Suite-2" becomes "MySuite2".
std::string WithoutBlanksAndDashes(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '-') out += c;
    return out;
}

} // namespace

AnalyticsManager::AnalyticsManager(ApplicationMode mode, tavix::Logger* logger, ConfigXml* config,
                                   ESDMetaData* productModel, ContextUserProfile* profile)
    : config_(config), productModel_(productModel), profile_(profile), mode_(mode), logger_(logger) {
    // Both pipelines start without proxy credentials; setProxy supplies them later. The return
    // codes of the init and creation calls are not checked.
    etsInit(logger_, kEtsEnvironment, nullptr, nullptr);
    auto& settings = tavix::platform::PlatformSettings::instance();
    const std::string clientName = settings.get("analytics_client_name", kClientName);
    // The version is kept because every event reuses it, in source.version and in the user agent.
    clientVersion_ = settings.get("analytics_client_version", kClientVersion);
    const std::string prefix = settings.get("analytics_client_prefix", kSourcePrefix);
    etsCreateCAD(&clientDescriptorId_, clientName.c_str(), clientVersion_.c_str(), prefix.c_str());
    ingestInit(logger_, kIngestEnvironment, nullptr, nullptr);
    // The pointer stays valid for the rest of the process, so queued ingest events can keep it
    // past shutdown.
    ingestApiKey_ = IngestApiKey();
    // One session id per manager; all events from this manager share it.
    generateAndSetSessionID();

    TavixUtils::OSUtils::OSVersion version;
    TavixUtils::OSUtils::GetCurrentOSVersion(version);
    // For example, major 14, minor 2 and patch 1 give "14.2.1".
    osVersion_ = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                 std::to_string(version.patch);
    osName_ = "mac";
    // The value starts at 64, so only a reported 32 yields "32".
    TavixUtils::OSUtils::OSBitness bitness = TavixUtils::OSUtils::kOSBitness64;
    TavixUtils::OSUtils::GetCurrentOSBitness(bitness);
    osBitness_ = bitness == TavixUtils::OSUtils::kOSBitness32 ? "32" : "64";

    // These tables depend on mode_, which the initialiser list has already set.
    addEventCodeToEventStringMappings();
    addEventCodeToEventTypeMappingsIngest();
    addEventCodeToEventSubtypeMappingsIngest();
}

AnalyticsManager::~AnalyticsManager() = default;

void AnalyticsManager::generateAndSetSessionID() {
    std::string uuid;
    if (StringUtils::GUIDString(uuid) && !uuid.empty())
        sessionId_ = "{" + uuid + "}";
    else
        sessionId_ = kFallbackSessionId;
}

void AnalyticsManager::addEventCodeToEventStringMappings() {
    auto& n = eventNames_;
    // A code left out of this map for the current mode makes createDefaultEvent refuse it. In
    // uninstall mode, for example, product download events are never created.
    switch (mode_) {
    case ESDProductMode:
    case ZeltInstallMode:
    case ESDSuiteMode:
        // Suite mode differs from product and install modes only in the start, end and
        // options-continue names.
        n[WORKFLOW_START] = mode_ == ESDSuiteMode ? "RORIV_SUITE_INSTALL_START" : "RORIV_INSTALL_START";
        n[OLV_INSTALL_START] = "RORIV_INSTALL_OLV_INSTALL_START";
        n[OLV_INSTALL_ERROR] = "RORIV_INSTALL_OLV_INSTALL_ERROR";
        n[OLV_INSTALL_END] = "RORIV_INSTALL_OLV_INSTALL_END";
        n[PRODUCT_DOWNLOAD_START] = "RORIV_INSTALL_PRODUCT_DOWNLOAD_START";
        n[PRODUCT_DOWNLOAD_END] = "RORIV_INSTALL_PRODUCT_DOWNLOAD_END";
        n[PRODUCT_INSTALL_START] = "RORIV_INSTALL_PRODUCT_INSTALL_START";
        n[PRODUCT_INSTALL_END] = "RORIV_INSTALL_PRODUCT_INSTALL_END";
        n[WORKFLOW_END] = mode_ == ESDSuiteMode ? "RORIV_SUITE_INSTALL_END" : "RORIV_INSTALL_END";
        n[WORKFLOW_ERROR] = "RORIV_INSTALL_ERROR";
        n[CANCEL_CLICKED] = "RORIV_INSTALL_CANCEL_CLICKED";
        n[INSTALL_OPTIONS_CONTINUE_CLICKED] = mode_ == ESDSuiteMode ? "RORIV_SUITE_INSTALL_OPTIONS_CONTINUE_CLICKED"
                                                                    : "RORIV_INSTALL_OPTIONS_CONTINUE_CLICKED";
        break;
    case ESDUninstallMode:
        n[WORKFLOW_START] = "RORIV_UNINSTALL_START";
        n[WORKFLOW_END] = "RORIV_UNINSTALL_END";
        n[WORKFLOW_ERROR] = "RORIV_UNINSTALL_ERROR";
        n[CANCEL_CLICKED] = "RORIV_UNINSTALL_CANCEL_CLICKED";
        break;
    case ESDUpdateMode:
        n[WORKFLOW_START] = "RORIV_UPDATE_START";
        n[OLV_INSTALL_START] = "RORIV_UPDATE_OLV_UPDATE_START";
        n[OLV_INSTALL_ERROR] = "RORIV_UPDATE_OLV_UPDATE_ERROR";
        n[OLV_INSTALL_END] = "RORIV_UPDATE_OLV_UPDATE_END";
        n[PRODUCT_DOWNLOAD_START] = "RORIV_UPDATE_PRODUCT_DOWNLOAD_START";
        n[PRODUCT_DOWNLOAD_END] = "RORIV_UPDATE_PRODUCT_DOWNLOAD_END";
        n[PRODUCT_INSTALL_START] = "RORIV_UPDATE_PRODUCT_UPDATE_START";
        n[PRODUCT_INSTALL_END] = "RORIV_UPDATE_PRODUCT_UPDATE_END";
        n[WORKFLOW_END] = "RORIV_UPDATE_END";
        n[WORKFLOW_ERROR] = "RORIV_UPDATE_ERROR";
        n[CANCEL_CLICKED] = "RORIV_UPDATE_CANCEL_CLICKED";
        n[CHECK_FOR_UPDATE_START] = "RORIV_CHECK_FOR_UPDATE_START";
        n[UPDATE_AVAILABLE] = "RORIV_UPDATE_AVAILABLE";
        n[NO_UPDATE_AVAILABLE] = "RORIV_NO_UPDATE_AVAILABLE";
        break;
    // Any other mode gets only the sign-in and consent names added below.
    default:
        break;
    }
    // These names are added in every mode, after the switch.
    n[SIGN_IN_START] = "RORIV_SIGN_IN_START";
    n[SIGN_IN_FAILED_WORKFLOW_CONTINUE] = "SIGN_IN_FAILED_WORKFLOW_CONTINUE";
    n[SIGN_IN_COMPLETE] = "RORIV_SIGN_IN_COMPLETE";
    n[DATA_COLLECTION_CONSENT_ACCEPTED] = "DATA_COLLECTION_CONSENT_ACCEPTED";
    n[DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED] = "DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED";
}

void AnalyticsManager::addEventCodeToEventTypeMappingsIngest() {
    // Workflow start and end are typed "uninstall" only in uninstall mode and "install" otherwise.
    const char* installType = mode_ == ESDUninstallMode ? "uninstall" : "install";
    eventTypes_ = {
        {WORKFLOW_START, installType},
        {WORKFLOW_END, installType},
        {SIGN_IN_START, "signin"},
        {SIGN_IN_FAILED_WORKFLOW_CONTINUE, "signin"},
        {SIGN_IN_COMPLETE, "signin"},
        {OLV_INSTALL_START, "installolv"},
        {OLV_INSTALL_ERROR, "error"},
        {OLV_INSTALL_END, "installolv"},
        {PRODUCT_DOWNLOAD_START, "download"},
        {PRODUCT_DOWNLOAD_END, "download"},
        {PRODUCT_INSTALL_START, "installproduct"},
        {PRODUCT_INSTALL_END, "installproduct"},
        {WORKFLOW_ERROR, "error"},
        {CANCEL_CLICKED, "error"},
        {CHECK_FOR_UPDATE_START, "debug"},
        {UPDATE_AVAILABLE, "debug"},
        {NO_UPDATE_AVAILABLE, "debug"},
        {INSTALL_OPTIONS_CONTINUE_CLICKED, "language"},
        {DATA_COLLECTION_CONSENT_ACCEPTED, "consent"},
        {DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED, "consent"},
    };
}

void AnalyticsManager::addEventCodeToEventSubtypeMappingsIngest() {
    // INSTALL_OPTIONS_CONTINUE_CLICKED has no entry here, so its ingest event.subtype is sent as
    // an empty string.
    eventSubtypes_ = {
        {WORKFLOW_START, "start"},
        {WORKFLOW_END, "end"},
        {SIGN_IN_START, "start"},
        {SIGN_IN_FAILED_WORKFLOW_CONTINUE, "continued-with-browser-signin-error"},
        {SIGN_IN_COMPLETE, "end"},
        {OLV_INSTALL_START, "start"},
        {OLV_INSTALL_ERROR, "errorolv"},
        {OLV_INSTALL_END, "end"},
        {PRODUCT_DOWNLOAD_START, "start"},
        {PRODUCT_DOWNLOAD_END, "end"},
        {PRODUCT_INSTALL_START, "start"},
        {PRODUCT_INSTALL_END, "end"},
        {WORKFLOW_ERROR, "errorproduct"},
        {CANCEL_CLICKED, "cancel"},
        {CHECK_FOR_UPDATE_START, "log"},
        {UPDATE_AVAILABLE, "log"},
        {NO_UPDATE_AVAILABLE, "log"},
        {DATA_COLLECTION_CONSENT_ACCEPTED, "accept"},
        {DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED, "already-accepted"},
    };
}

std::string AnalyticsManager::eventName(EventCode code) const {
    auto it = eventNames_.find(code);
    // An unmapped code yields an empty name.
    return it == eventNames_.end() ? std::string() : it->second;
}

bool AnalyticsManager::analyticsStatus() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return status_;
}

void AnalyticsManager::addStateToEventCodeMapping(BootstrapperState state, BootstrapperStatePos pos, EventCode code) {
    std::lock_guard<std::mutex> hold(mutex_);
    // A later mapping for the same state and position replaces the earlier one.
    stateToCode_[{state, pos}] = code;
}

void AnalyticsManager::setUserProfile(ContextUserProfile* profile) {
    std::lock_guard<std::mutex> hold(mutex_);
    profile_ = profile;
}

void AnalyticsManager::setProxy(const std::string& userName, const std::string& password) {
    std::lock_guard<std::mutex> hold(mutex_);
    // After shutdown the pipelines are gone, so the credentials are not forwarded.
    if (shutDown_) return;
    etsSetProxyAuthentication(userName.c_str(), password.c_str());
    ingestSetProxyAuthentication(userName.c_str(), password.c_str());
}

void AnalyticsManager::setAnalyticsStatus(bool enabled) {
    std::lock_guard<std::mutex> hold(mutex_);
    status_ = enabled;
}

bool AnalyticsManager::trackBootstrapperState(BootstrapperState state, BootstrapperStatePos pos) {
    // The whole creation runs under mutex_, because etsEventId_ and ingestEventId_ are shared
    // members reused by every event, and two threads must not interleave on them. An unmapped
    // state returns false and creates nothing.
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = stateToCode_.find({state, pos});
    if (it == stateToCode_.end()) return false;
    return createAndSendEventLocked(it->second, {});
}

bool AnalyticsManager::createAndSendEvent(EventCode code) {
    std::lock_guard<std::mutex> hold(mutex_);
    return createAndSendEventLocked(code, {});
}

bool AnalyticsManager::createAndSendEvent(EventCode code, const std::string& progress) {
    std::lock_guard<std::mutex> hold(mutex_);
    // The progress text goes to CurrentProgress in the hosted-services event and to event.value in
    // the ingest event.
    return createAndSendEventLocked(code, {{"CurrentProgress", progress}});
}

bool AnalyticsManager::createAndSendErrorEvent(EventCode code, const std::string& progress,
                                               const std::string& errorType, const std::string& errorCode,
                                               const std::string& errorSubcode, bool retryable) {
    std::lock_guard<std::mutex> hold(mutex_);
    // False means a precondition in createDefaultEvent failed. True means the events were created;
    // the outcome of sending is not reported.
    if (!createDefaultEvent(code)) return false;
    setEventProperty("ErrorType", "event.error_type", errorType);
    setEventProperty("ErrorCode", "event.error_code", errorCode);
    // The subcode is sent under the ingest name event.error_desc.
    setEventProperty("ErrorSubcode", "event.error_desc", errorSubcode);
    setEventProperty("IsErrorRetryable", "ksbs.is_error_retryable", retryable ? "true" : "false");
    setEventProperty("CurrentProgress", "event.value", progress);
    sendEvents();
    return true;
}

bool AnalyticsManager::createAndSendPIIEvent(EventCode code, const std::string& buttonLabel) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!createDefaultEvent(code)) return false;
    setEventProperty("ConsentButtonLabel", "ksbs.consent_button_label", buttonLabel);
    sendEvents();
    return true;
}

bool AnalyticsManager::createAndSendInstallOptionsContinueEvent(EventCode code) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!createDefaultEvent(code)) return false;
    if (mode_ == ESDSuiteMode && productModel_) {
        Json::Value selected(Json::arrayValue);
        // Selection is a text comparison: only the exact string "true" counts as selected.
        for (const auto& product : *productModel_)
            if (product->getIsSelected() == "true") selected.append(ProductObject(*product));
        Json::Value object(Json::objectValue);
        // With nothing selected, the property reads {"SelectedProducts":null} followed by a line
        // feed.
        object["SelectedProducts"] = ListOrNull(selected);
        setEventProperty("ProductsSelected", "ksbs.suite_mode_products_selected", CompactJson(object));
    }
    if (config_) {
        setEventProperty("LocationSelected", "ksbs.product_install_location", config_->getProductInstallLocation());
        setEventProperty("LanguageSelected", "ksbs.product_install_language", config_->getProductInstallLanguage());
    }
    sendEvents();
    return true;
}

bool AnalyticsManager::createAndSendSuiteInstallCompleteEvent(EventCode code) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!createDefaultEvent(code)) return false;
    Json::Value selected(Json::arrayValue), failed(Json::arrayValue), unattempted(Json::arrayValue),
        success(Json::arrayValue);
    if (productModel_) {
        // An error puts a product in failed even if it was unselected. Otherwise an unselected
        // product is unattempted and a selected one is a success. For example, A selected and
        // fine, B selected with an error and C unselected give selected [A,B], success [A], failed
        // [B] and unattempted [C], with counts 2, 1, 1 and 1.
        for (const auto& product : *productModel_) {
            Json::Value object = ProductObject(*product);
            const bool isSelected = product->getIsSelected() == "true";
            if (isSelected) selected.append(object);
            if (product->getErrorState().hasError)
                failed.append(object);
            else if (!isSelected)
                unattempted.append(object);
            else
                success.append(object);
        }
    }
    Json::Value status(Json::objectValue);
    status["FailedInstalls"] = ListOrNull(failed);
    status["SelectedProducts"] = ListOrNull(selected);
    status["SuccessInstalls"] = ListOrNull(success);
    status["UnattemptedInstalls"] = ListOrNull(unattempted);
    setEventProperty("ProductsStatus", "ksbs.suite_product_status", CompactJson(status));
    setEventProperty("SelectedInstallCount", "ksbs.suite_selected_install_count", std::to_string(selected.size()));
    setEventProperty("SuccessInstallCount", "ksbs.suite_success_install_count", std::to_string(success.size()));
    setEventProperty("FailedInstallCount", "ksbs.suite_failed_install_count", std::to_string(failed.size()));
    setEventProperty("UnattemptedInstallCount", "ksbs.suite_unattempted_install_count",
                     std::to_string(unattempted.size()));
    sendEvents();
    return true;
}

void AnalyticsManager::addEventParamAnalytics(const std::string& etsName, const std::string& ingestName,
                                              const std::string& value) {
    std::lock_guard<std::mutex> hold(mutex_);
    // A later call with the same name overwrites the value. The stored pairs are added to every
    // later event, but only through addProductParamsToEvent, which returns early when config_ is
    // null.
    extraEtsProperties_[etsName] = value;
    extraIngestProperties_[ingestName] = value;
}

void AnalyticsManager::shutdown() {
    std::lock_guard<std::mutex> hold(mutex_);
    // Repeated calls do nothing, so the pipelines are shut down once.
    if (shutDown_) return;
    shutDown_ = true;
    etsShutDown();
    ingestShutDown();
    // The pipelines own these ids and end them at shutdown, so they are cleared to keep them from
    // being passed back.
    clientDescriptorId_ = nullptr;
    etsEventId_ = nullptr;
    ingestEventId_ = nullptr;
}

bool AnalyticsManager::createAndSendEventLocked(EventCode code, const std::vector<Property>& progress) {
    if (!createDefaultEvent(code)) return false;
    // With an empty list, no event.value or CurrentProgress property is set.
    for (const auto& [etsName, value] : progress) setEventProperty(etsName, "event.value", value);
    sendEvents();
    return true;
}

bool AnalyticsManager::createDefaultEvent(EventCode code) {
    // Creation is refused after shutdown, while analytics are disabled, or for a code with no name
    // in the current mode.
    if (shutDown_ || !status_ || eventNames_.find(code) == eventNames_.end()) return false;
    // Both ids are cleared first so that a failed creation cannot leave the previous event's id,
    // which its pipeline frees once sent.
    etsEventId_ = nullptr;
    ingestEventId_ = nullptr;
    const std::string& name = eventNames_[code];
    const int etsResult = etsCreateEvent(&etsEventId_, name.c_str(), kEventSubCode, "", nullptr, nullptr, nullptr);
    const int ingestResult = ingestCreateEvent(&ingestEventId_, kIngestProject, kIngestType);
    if (etsResult != ANALYTICS_SUCCESS || ingestResult != ANALYTICS_SUCCESS) return false;
    // The access token is set again before each event, so a profile changed through setUserProfile
    // takes effect on the next one.
    if (profile_) ingestSetAccessToken(profile_->userValues().accessToken.c_str());
    addEventStringParamsToIngestEvent(code);
    addProductParamsToEvent(code);
    addUserProfileParamsToEvent();
    addHardwareDetailsToIngestEvent();
    return true;
}

void AnalyticsManager::setEventProperty(const std::string& etsName, const std::string& ingestName,
                                        const std::string& value) {
    // An empty name skips that pipeline. For example, ("", "env.fw.name", v) reaches only the
    // ingest event, and a pipeline without an event id is skipped too.
    if (!ingestName.empty() && ingestEventId_) ingestSetEventProperty(ingestEventId_, ingestName.c_str(), value.c_str());
    if (!etsName.empty() && etsEventId_) etsSetEventProperty(etsEventId_, etsName.c_str(), value.c_str());
}

void AnalyticsManager::addEventStringParamsToIngestEvent(EventCode code) {
    setEventProperty("", "env.fw.name", mode_ == ESDUpdateMode ? "update" : "fresh");
    static const std::map<ApplicationMode, const char*> kSubcategories = {
        {ESDProductMode, "ESDInstall"}, {ESDUninstallMode, "Uninstall"}, {ESDUpdateMode, "Update"},
        {ESDSuiteMode, "SuiteInstall"}, {ZeltInstallMode, "BrekInstall"}};
    auto subcategory = kSubcategories.find(mode_);
    if (subcategory != kSubcategories.end()) setEventProperty("", "event.subcategory", subcategory->second);
    const bool isDebugCode = code == CHECK_FOR_UPDATE_START || code == UPDATE_AVAILABLE || code == NO_UPDATE_AVAILABLE;
    std::string workflow = "Apps";
    // Install mode is "Apps". Update mode with one of the three debug codes is "Debug". Install
    // mode for the Zelt product is always "Bootstrap".
    if (mode_ == ESDUpdateMode && isDebugCode) workflow = "Debug";
    if (mode_ == ZeltInstallMode) workflow = "Bootstrap";
    setEventProperty("", "event.workflow", workflow);
    auto type = eventTypes_.find(code);
    setEventProperty("", "event.type", type == eventTypes_.end() ? "" : type->second);
    auto subtype = eventSubtypes_.find(code);
    setEventProperty("", "event.subtype", subtype == eventSubtypes_.end() ? "" : subtype->second);
    // The three update-check codes also carry a fixed event.value text naming the code.
    if (code == CHECK_FOR_UPDATE_START) setEventProperty("", "event.value", "check_for_update_start");
    if (code == UPDATE_AVAILABLE) setEventProperty("", "event.value", "update_available");
    if (code == NO_UPDATE_AVAILABLE) setEventProperty("", "event.value", "no_update_available");
}

bool AnalyticsManager::productFacts(EventCode code, std::string& id, std::string& version, std::string& name) const {
    if (!productModel_) return false;
    const bool productSpecific = code == PRODUCT_DOWNLOAD_START || code == PRODUCT_DOWNLOAD_END ||
                                 code == PRODUCT_INSTALL_START || code == PRODUCT_INSTALL_END ||
                                 code == WORKFLOW_ERROR;
    // In suite mode, codes that are not about one product report the suite: its name, its version,
    // and an id made from the name without blanks or dashes. Other cases use the current product
    // and fail when there is none.
    if (mode_ == ESDSuiteMode && !productSpecific) {
        name = productModel_->getName();
        id = WithoutBlanksAndDashes(name);
        version = productModel_->getVersion();
        return true;
    }
    SingleProductData* product = productModel_->getCurrentProduct();
    if (!product) return false;
    id = product->getQadraCode();
    version = product->getVantelVersion();
    name = product->getName();
    return true;
}

void AnalyticsManager::addProductParamsToEvent(EventCode code) {
    // Without a config nothing below is set, including the extra properties, the locale and the
    // suite and view flags.
    if (!config_) return;
    std::string id, version, name;
    const bool haveProduct = productFacts(code, id, version, name);
    if (haveProduct) {
        setEventProperty("ProductID", "content.id", id);
        setEventProperty("ProductVersion", "content.version", version);
    }
    setEventProperty("ProductLanguage", "ksbs.product_install_language", config_->getProductInstallLanguage());
    if (haveProduct) setEventProperty("", "content.name", name);
    setEventProperty("", "content.category", "DESKTOP");
    for (const auto& [etsName, value] : extraEtsProperties_) setEventProperty(etsName, "", value);
    for (const auto& [ingestName, value] : extraIngestProperties_) setEventProperty("", ingestName, value);
    setEventProperty("Locale", "event.language", config_->getAppLocale());
    setEventProperty("IsSuite", "ksbs.is_suite", mode_ == ESDSuiteMode ? "true" : "false");
    // In suite mode the suite name and version are set into content.name and content.version
    // again, after any product values set above.
    if (mode_ == ESDSuiteMode && productModel_) {
        setEventProperty("SuiteName", "content.name", productModel_->getName());
        setEventProperty("SuiteVersion", "content.version", productModel_->getVersion());
    }
    setEventProperty("IsBrek", "ksbs.is_brek", mode_ == ZeltInstallMode ? "true" : "false");
    setEventProperty("IsNonLV", "ksbs.is_non_LV", productModel_ && productModel_->getIsNonLV() ? "true" : "false");
    // The view type is "silent" only when the config key isSilent holds exactly "true".
    setEventProperty("", "ui.view_type", config_->getValueForKey("isSilent") == "true" ? "silent" : "ui");
}

void AnalyticsManager::addUserProfileParamsToEvent() {
    if (!profile_) return;
    // The values are copied once, so all fields of this event come from the same read.
    const ContextUserValues fields = profile_->userValues();
    setEventProperty("OrlexID", "event.user_guid", fields.userId);
    setEventProperty("DeviceID", "event.device_guid", fields.deviceId);
    setEventProperty("", "ksbs.country_code", fields.countryCode);
    setEventProperty("", "ksbs.account_type", fields.accountType);
    setEventProperty("", "user.service_code", fields.serviceCode);
    setEventProperty("", "user.service_level", fields.serviceLevel);
    setEventProperty("", "user.service_status", fields.serviceStatus);
    setEventProperty("", "source.client_id", fields.clientId);
}

void AnalyticsManager::addHardwareDetailsToIngestEvent() {
    std::map<std::string, std::string> cpu;
    // source.device is set only when the CPU details contain a non-empty name.
    if (TavixUtils::HardwareUtils::CPUUtils::GetCPUDetails(cpu)) {
        auto it = cpu.find("name");
        if (it != cpu.end() && !it->second.empty()) setEventProperty("", "source.device", it->second);
    }
    setEventProperty("RORIV_KESTRIN_VERSION", "source.version", clientVersion_);
    setEventProperty("OS", "", osName_);
    setEventProperty("OSBitness", "", osBitness_);
    setEventProperty("", "source.platform", TavixUtils::AnalyticsUtils::GetSourcePlatform());
    setEventProperty("OSVersion", "source.os_version", osVersion_);
    setEventProperty("SessionID", "event.session_guid", sessionId_);
    setEventProperty("", "source.name", kSourceName);
    // The user agent is the prefix followed by the version and OS name, for example
    // 5.7.0.1307/mac.
    setEventProperty("", "event.user_agent", kUserAgentPrefix + clientVersion_ + "/" + osName_);
    setEventProperty("", "event.category", "DESKTOP");
    setEventProperty("", "event.context_sequence", "Unknown");
}

void AnalyticsManager::sendEvents() {
    // Both events are queued to their pipeline's worker and the return codes are not checked. The
    // ingest key pointer comes from IngestApiKey, so it stays valid until the worker has sent the
    // event.
    if (etsEventId_) etsSendEvent(clientDescriptorId_, etsEventId_, kEventSendAsync);
    if (ingestEventId_) ingestSendEvent(ingestApiKey_, ingestEventId_, kEventSendAsync);
}
