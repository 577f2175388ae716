// The installer's analytics facade against the local analytics endpoints: scripted runs of every mode
// checked against the event tables (names, types, subtypes, workflow), the order of the common
// properties and of the operations' own, the suite lists, analytics off, the state table, shut-down,
// and where the user's access token and the service key go (and that neither reaches the log). Bodies
// are read with parsers of their own (libxml2, jsoncpp).
#include <gtest/gtest.h>

#include <httplib.h>
#include <json/json.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <cstdarg>
#include <list>
#include <thread>
#include <mutex>

#include "analytics/AnalyticsManager.h"
#include "analytics/tests/AnalyticsTestSupport.h"
#include "core/ConfigXml.h"
#include "core/ESDMetaData.h"
#include "platform/PlatformSettings.h"
#include "testing/BackgroundProcess.h"
#include "testing/TestSupport.h"
#include "utility/Logger.h"
#include "workflow/UserProfileWrapper.h"
#include "workflow/tests/SignInTestSupport.h"

using tavix::platform::ScopedSetting;
using testing_support::ServicesServer;
using testing_support::TempDir;

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

struct EtsEvent {
    std::string code;
    std::string source;
    Params params;
    std::string param(const std::string& name) const {
        for (const auto& [n, v] : params)
            if (n == name) return v;
        return "<missing>";
    }
    // The names this system set, without those the pipeline adds when it sends (from "TimeStamp" on).
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& p : params) {
            if (p.first == "TimeStamp") break;
            out.push_back(p.first);
        }
        return out;
    }
};

struct IngestEvent {
    Json::Value data;
    std::map<std::string, std::string> headers;  // names in lower case
    std::map<std::string, std::string> query;
    std::string value(const std::string& name) const {
        return data.isMember(name) ? data[name].asString() : "<missing>";
    }
};

// Every line the pipelines log, formatted.
class CapturingLogger : public tavix::Logger {
public:
    CapturingLogger() : tavix::Logger("analytics-test") {}
    void logit(int, const char*, const char*, const char* format, va_list args) override {
        char text[4096];
        vsnprintf(text, sizeof text, format, args);
        std::lock_guard<std::mutex> hold(mutex_);
        all_ += text;
        all_ += "\n";
    }
    std::string all() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return all_;
    }

private:
    mutable std::mutex mutex_;
    std::string all_;
};

class InstallerAnalytics : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(analytics_test::StartLocalServices(dir, server, client));
        settings.emplace_back("root", dir.file("root"));
        settings.emplace_back("ets_base_url", server->base());
        settings.emplace_back("ingest_base_url", server->base());
        settings.emplace_back("analytics_retry_delay_ms", "50");
        settings.emplace_back("analytics_timeout_s", "5");
        config.setProductInstallLanguage("de_DE");
        config.setProductInstallLocation("/Applications/Test");
        config.setAppLocale("fr_FR");
        config.setValueForKey("isSilent", "true");
    }
    void TearDown() override {
        if (manager) manager->shutdown();
        manager.reset();
    }
    SingleProductData* addProduct(const std::string& code, const std::string& selected, bool failed = false) {
        SingleProductData* product = model.getNewSingleProductObject();
        product->setQadraCode(code);
        product->setVantelVersion("2.0");
        product->setPlatform("linux64");
        product->setName("Name " + code);
        product->setIsSelected(selected);
        ViewErrorState error;
        error.hasError = failed;
        product->setErrorState(error);
        return product;
    }
    AnalyticsManager& start(ApplicationMode mode, orlex::UserProfileWrapper* profile = nullptr) {
        manager = std::make_unique<AnalyticsManager>(mode, &logger, &config, &model, profile);
        return *manager;
    }
    // Drains both pipelines, then reads what the services received.
    void collect() {
        manager->shutdown();
        for (const auto& r : analytics_test::ReceivedRequests(*client)) {
            if (r.path == "/hsmessaging/rest") {
                parseEts(r.body);
                continue;
            }
            Json::Value parsed;
            ASSERT_TRUE(Json::Reader().parse(r.body, parsed)) << r.body;
            for (const auto& event : parsed["events"]) ingest.push_back({event["data"], r.headers, r.query});
        }
    }
    void parseEts(const std::string& body) {
        xmlDocPtr doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr, XML_PARSE_NONET);
        ASSERT_NE(doc, nullptr) << body;
        for (xmlNodePtr event = xmlDocGetRootElement(doc)->children; event; event = event->next) {
            if (event->type != XML_ELEMENT_NODE) continue;
            EtsEvent one;
            for (xmlNodePtr c = event->children; c; c = c->next) {
                if (c->type != XML_ELEMENT_NODE) continue;
                const std::string name = reinterpret_cast<const char*>(c->name);
                if (name == "eventCode" || name == "eventSource") {
                    xmlChar* text = xmlNodeGetContent(c);
                    (name == "eventCode" ? one.code : one.source) = reinterpret_cast<char*>(text);
                    xmlFree(text);
                }
                if (name != "eventParamData") continue;
                for (xmlNodePtr p = c->children; p; p = p->next) {
                    if (p->type != XML_ELEMENT_NODE) continue;
                    xmlChar* key = xmlGetProp(p, reinterpret_cast<const xmlChar*>("name"));
                    xmlChar* text = xmlNodeGetContent(p);
                    one.params.emplace_back(reinterpret_cast<char*>(key), reinterpret_cast<char*>(text));
                    xmlFree(key);
                    xmlFree(text);
                }
            }
            ets.push_back(one);
        }
        xmlFreeDoc(doc);
    }
    std::vector<std::string> etsCodes() const {
        std::vector<std::string> out;
        for (const auto& e : ets) out.push_back(e.code);
        return out;
    }

    TempDir dir;
    std::unique_ptr<ServicesServer> server;
    std::unique_ptr<httplib::Client> client;
    std::list<ScopedSetting> settings;
    CapturingLogger logger;
    ConfigXml config;
    ESDMetaData model{&config};
    std::unique_ptr<AnalyticsManager> manager;
    std::vector<EtsEvent> ets;
    std::vector<IngestEvent> ingest;
};

// One script for every mode: what each mode names, types and sends, in order.
TEST_F(InstallerAnalytics, ScriptedRunOfEveryModeFollowsTheEventTables) {
    const EventCode script[] = {WORKFLOW_START,   SIGN_IN_START,       CHECK_FOR_UPDATE_START,
                                UPDATE_AVAILABLE, PRODUCT_INSTALL_START, INSTALL_OPTIONS_CONTINUE_CLICKED,
                                CANCEL_CLICKED,   DATA_COLLECTION_CONSENT_ACCEPTED, WORKFLOW_END, NO_EVENT};
    struct Case {
        ApplicationMode mode;
        std::vector<std::string> names;  // one per sent event, in order
        std::string subcategory;         // "<missing>" when the mode has none
        std::string workflow;
        std::string installType;
    };
    const Case cases[] = {
        {ESDProductMode,
         {"RORIV_INSTALL_START", "RORIV_SIGN_IN_START", "RORIV_INSTALL_PRODUCT_INSTALL_START",
          "RORIV_INSTALL_OPTIONS_CONTINUE_CLICKED", "RORIV_INSTALL_CANCEL_CLICKED", "DATA_COLLECTION_CONSENT_ACCEPTED",
          "RORIV_INSTALL_END"},
         "ESDInstall", "Apps", "install"},
        {ESDUninstallMode,
         {"RORIV_UNINSTALL_START", "RORIV_SIGN_IN_START", "RORIV_UNINSTALL_CANCEL_CLICKED",
          "DATA_COLLECTION_CONSENT_ACCEPTED", "RORIV_UNINSTALL_END"},
         "Uninstall", "Apps", "uninstall"},
        {ESDUpdateMode,
         {"RORIV_UPDATE_START", "RORIV_SIGN_IN_START", "RORIV_CHECK_FOR_UPDATE_START", "RORIV_UPDATE_AVAILABLE",
          "RORIV_UPDATE_PRODUCT_UPDATE_START", "RORIV_UPDATE_CANCEL_CLICKED", "DATA_COLLECTION_CONSENT_ACCEPTED",
          "RORIV_UPDATE_END"},
         "Update", "Apps", "install"},
        {ESDSuiteMode,
         {"RORIV_SUITE_INSTALL_START", "RORIV_SIGN_IN_START", "RORIV_INSTALL_PRODUCT_INSTALL_START",
          "RORIV_SUITE_INSTALL_OPTIONS_CONTINUE_CLICKED", "RORIV_INSTALL_CANCEL_CLICKED",
          "DATA_COLLECTION_CONSENT_ACCEPTED", "RORIV_SUITE_INSTALL_END"},
         "SuiteInstall", "Apps", "install"},
        {ZeltInstallMode,
         {"RORIV_INSTALL_START", "RORIV_SIGN_IN_START", "RORIV_INSTALL_PRODUCT_INSTALL_START",
          "RORIV_INSTALL_OPTIONS_CONTINUE_CLICKED", "RORIV_INSTALL_CANCEL_CLICKED", "DATA_COLLECTION_CONSENT_ACCEPTED",
          "RORIV_INSTALL_END"},
         "BrekInstall", "Bootstrap", "install"},
        {PellarPackageDownloadMode, {"RORIV_SIGN_IN_START", "DATA_COLLECTION_CONSENT_ACCEPTED"}, "<missing>", "Apps",
         "install"},
    };
    addProduct("PRDA", "true");
    model.setName("My Suite-Name 2");
    model.setVersion("9.1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ets.clear();
        ingest.clear();
        client->Delete("/_control/analytics/received");
        start(c.mode);
        size_t sent = 0;
        for (EventCode code : script) sent += manager->createAndSendEvent(code) ? 1 : 0;
        EXPECT_EQ(sent, c.names.size());
        collect();
        EXPECT_EQ(etsCodes(), c.names);
        for (const auto& e : ets) EXPECT_EQ(e.source, "RORIV.RORIV_client.5.7.0.1307");
        ASSERT_EQ(ingest.size(), c.names.size());
        for (size_t i = 0; i < ingest.size(); ++i) {
            const IngestEvent& e = ingest[i];
            const std::string name = c.names[i];
            SCOPED_TRACE(name);
            EXPECT_EQ(e.value("env.fw.name"), c.mode == ESDUpdateMode ? "update" : "fresh");
            EXPECT_EQ(e.value("event.subcategory"), c.subcategory);
            const bool debug = name == "RORIV_CHECK_FOR_UPDATE_START" || name == "RORIV_UPDATE_AVAILABLE";
            EXPECT_EQ(e.value("event.workflow"), debug ? "Debug" : c.workflow);
            EXPECT_EQ(e.value("ui.view_type"), "silent");
            EXPECT_EQ(e.value("source.name"), "KS Bootstrapper");
            EXPECT_EQ(e.value("event.user_agent"), "KSBS/5.7.0.1307/mac");
            EXPECT_EQ(e.value("event.session_guid"), manager->sessionId());
            EXPECT_EQ(e.headers.count("authorization"), 0u);
            EXPECT_EQ(e.query.at("api_key"), "qmvz");
        }
        // Spot checks of the type tables.
        EXPECT_EQ(ingest.front().value("event.type"), c.mode == PellarPackageDownloadMode ? "signin" : c.installType);
        EXPECT_EQ(ingest.back().value("event.subtype"), c.mode == PellarPackageDownloadMode ? "accept" : "end");
        if (c.mode == ESDUpdateMode) {
            const IngestEvent& available = ingest[3];
            EXPECT_EQ(available.value("event.type"), "debug");
            EXPECT_EQ(available.value("event.subtype"), "log");
            EXPECT_EQ(available.value("event.value"), "update_available");
            EXPECT_EQ(ingest[4].value("event.workflow"), "Apps");
        }
        if (c.mode == ESDProductMode) {
            EXPECT_EQ(ingest[3].value("event.type"), "language");
            EXPECT_EQ(ingest[3].value("event.subtype"), "");
            EXPECT_EQ(ingest[4].value("event.subtype"), "cancel");
        }
        if (c.mode == ESDSuiteMode) {
            // Suite facts for workflow codes, the product's for product codes; the suite's name and
            // version stand in the ingest event either way.
            EXPECT_EQ(ets[0].param("ProductID"), "MySuiteName2");
            EXPECT_EQ(ets[2].param("ProductID"), "PRDA");
            EXPECT_EQ(ingest[2].value("content.id"), "PRDA");
            EXPECT_EQ(ingest[2].value("content.name"), "My Suite-Name 2");
            EXPECT_EQ(ingest[2].value("content.version"), "9.1");
        }
        manager.reset();
    }
}

TEST_F(InstallerAnalytics, CommonAndErrorPropertiesInOrder) {
    addProduct("PRDA", "true");
    start(ESDProductMode);
    manager->addEventParamAnalytics("UseVortaneDownload", "ksbs.use_vortane_download", "true");
    manager->addEventParamAnalytics("UseKestrinRollback", "ksbs.use_kestrin_rollback", "false");
    manager->addEventParamAnalytics("UseVortaneDownload", "ksbs.use_vortane_download", "false");
    ASSERT_TRUE(manager->createAndSendErrorEvent(WORKFLOW_ERROR, "42", "InstallationError", "142", "detail", false));
    ASSERT_TRUE(manager->createAndSendEvent(CANCEL_CLICKED, "57"));
    ASSERT_TRUE(manager->createAndSendPIIEvent(DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED, "Continue"));
    ASSERT_TRUE(manager->createAndSendInstallOptionsContinueEvent(INSTALL_OPTIONS_CONTINUE_CLICKED));
    collect();
    ASSERT_EQ(ets.size(), 4u);
    const std::vector<std::string> common = {"ProductID", "ProductVersion", "ProductLanguage", "UseKestrinRollback",
                                             "UseVortaneDownload", "Locale", "IsSuite", "IsBrek", "IsNonLV",
                                             "RORIV_KESTRIN_VERSION", "OS", "OSBitness", "OSVersion", "SessionID"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> all = common;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    EXPECT_EQ(ets[0].names(), with({"ErrorType", "ErrorCode", "ErrorSubcode", "IsErrorRetryable", "CurrentProgress"}));
    EXPECT_EQ(ets[1].names(), with({"CurrentProgress"}));
    EXPECT_EQ(ets[2].names(), with({"ConsentButtonLabel"}));
    EXPECT_EQ(ets[3].names(), with({"LocationSelected", "LanguageSelected"}));
    const EtsEvent& error = ets[0];
    EXPECT_EQ(error.code, "RORIV_INSTALL_ERROR");
    EXPECT_EQ(error.param("ProductID"), "PRDA");
    EXPECT_EQ(error.param("ProductVersion"), "2.0");
    EXPECT_EQ(error.param("ProductLanguage"), "de_DE");
    EXPECT_EQ(error.param("UseVortaneDownload"), "false");
    EXPECT_EQ(error.param("Locale"), "fr_FR");
    EXPECT_EQ(error.param("IsSuite"), "false");
    EXPECT_EQ(error.param("OS"), "mac");
    EXPECT_EQ(error.param("ErrorType"), "InstallationError");
    EXPECT_EQ(error.param("ErrorCode"), "142");
    EXPECT_EQ(error.param("ErrorSubcode"), "detail");
    EXPECT_EQ(error.param("IsErrorRetryable"), "false");
    EXPECT_EQ(error.param("CurrentProgress"), "42");
    ASSERT_EQ(ingest.size(), 4u);
    EXPECT_EQ(ingest[0].value("event.error_type"), "InstallationError");
    EXPECT_EQ(ingest[0].value("event.error_code"), "142");
    EXPECT_EQ(ingest[0].value("event.error_desc"), "detail");
    EXPECT_EQ(ingest[0].value("ksbs.is_error_retryable"), "false");
    EXPECT_EQ(ingest[0].value("event.value"), "42");
    EXPECT_EQ(ingest[0].value("content.name"), "Name PRDA");
    EXPECT_EQ(ingest[0].value("content.category"), "DESKTOP");
    EXPECT_EQ(ingest[0].value("ksbs.use_vortane_download"), "false");
    EXPECT_EQ(ingest[0].value("event.user_guid"), "<missing>");
    EXPECT_EQ(ingest[1].value("event.value"), "57");
    EXPECT_EQ(ingest[2].value("ksbs.consent_button_label"), "Continue");
    EXPECT_EQ(ingest[3].value("ksbs.product_install_location"), "/Applications/Test");
    EXPECT_EQ(ingest[3].value("ksbs.product_install_language"), "de_DE");
}

TEST_F(InstallerAnalytics, SuiteSelectionAndCompletionLists) {
    start(ESDSuiteMode);
    model.setName("Suite X");
    addProduct("NONE", "false");
    ASSERT_TRUE(manager->createAndSendInstallOptionsContinueEvent(INSTALL_OPTIONS_CONTINUE_CLICKED));
    model.begin()->get()->setIsSelected("true");
    addProduct("BBB", "true", true);
    addProduct("CCC", "false");
    addProduct("DDD", "false", true);  // failed without being selected: counts as failed
    ASSERT_TRUE(manager->createAndSendInstallOptionsContinueEvent(INSTALL_OPTIONS_CONTINUE_CLICKED));
    ASSERT_TRUE(manager->createAndSendSuiteInstallCompleteEvent(WORKFLOW_END));
    collect();
    ASSERT_EQ(ets.size(), 3u);
    EXPECT_EQ(ets[0].param("ProductsSelected"), "{\"SelectedProducts\":null}\n");
    const std::string product = R"({"Platform":"linux64","QadraCode":"%","VantelVersion":"2.0"})";
    auto p = [&](const std::string& code) {
        std::string text = product;
        return text.replace(text.find('%'), 1, code);
    };
    EXPECT_EQ(ets[1].param("ProductsSelected"), "{\"SelectedProducts\":[" + p("NONE") + "," + p("BBB") + "]}\n");
    EXPECT_EQ(ingest[1].value("ksbs.suite_mode_products_selected"), ets[1].param("ProductsSelected"));
    const EtsEvent& done = ets[2];
    EXPECT_EQ(done.code, "RORIV_SUITE_INSTALL_END");
    EXPECT_EQ(done.param("ProductsStatus"), "{\"FailedInstalls\":[" + p("BBB") + "," + p("DDD") +
                                                "],\"SelectedProducts\":[" + p("NONE") + "," + p("BBB") +
                                                "],\"SuccessInstalls\":[" + p("NONE") + "],\"UnattemptedInstalls\":[" +
                                                p("CCC") + "]}\n");
    const std::vector<std::string> tail = {"ProductsStatus", "SelectedInstallCount", "SuccessInstallCount",
                                           "FailedInstallCount", "UnattemptedInstallCount"};
    const auto names = done.names();
    EXPECT_EQ(std::vector<std::string>(names.end() - 5, names.end()), tail);
    EXPECT_EQ(done.param("SelectedInstallCount"), "2");
    EXPECT_EQ(done.param("SuccessInstallCount"), "1");
    EXPECT_EQ(done.param("FailedInstallCount"), "2");
    EXPECT_EQ(done.param("UnattemptedInstallCount"), "1");
    EXPECT_EQ(done.param("SuiteName"), "Suite X");
    EXPECT_EQ(done.param("ProductID"), "SuiteX");
    EXPECT_EQ(ingest[2].value("ksbs.suite_failed_install_count"), "2");
    EXPECT_EQ(ingest[2].value("ksbs.is_suite"), "true");
}

TEST_F(InstallerAnalytics, StatusStateTableAndShutdown) {
    addProduct("PRDA", "true");
    start(ESDProductMode);
    manager->addStateToEventCodeMapping(4, STATE_ENTERED, PRODUCT_INSTALL_START);
    manager->addStateToEventCodeMapping(4, STATE_LEFT, NO_EVENT);
    manager->addStateToEventCodeMapping(5, STATE_ENTERED, WORKFLOW_START);
    manager->addStateToEventCodeMapping(5, STATE_ENTERED, WORKFLOW_END);  // replaces

    manager->setAnalyticsStatus(false);
    manager->addEventParamAnalytics("UseVortaneExtraction", "ksbs.use_vortane_extraction", "true");
    EXPECT_FALSE(manager->createAndSendEvent(WORKFLOW_START));
    EXPECT_FALSE(manager->trackBootstrapperState(4, STATE_ENTERED));
    EXPECT_FALSE(manager->createAndSendErrorEvent(WORKFLOW_ERROR, "1", "t", "c", "s", true));
    EXPECT_FALSE(manager->createAndSendSuiteInstallCompleteEvent(WORKFLOW_END));
    manager->setAnalyticsStatus(true);

    EXPECT_FALSE(manager->trackBootstrapperState(9, STATE_ENTERED));  // never mapped
    EXPECT_FALSE(manager->trackBootstrapperState(4, STATE_LEFT));     // NO_EVENT
    EXPECT_TRUE(manager->trackBootstrapperState(4, STATE_ENTERED));
    EXPECT_TRUE(manager->trackBootstrapperState(5, STATE_ENTERED));
    EXPECT_FALSE(manager->createAndSendEvent(CHECK_FOR_UPDATE_START));  // no name in mode 0
    collect();
    EXPECT_EQ(etsCodes(), (std::vector<std::string>{"RORIV_INSTALL_PRODUCT_INSTALL_START", "RORIV_INSTALL_END"}));
    EXPECT_EQ(ets[0].param("UseVortaneExtraction"), "true");  // kept while analytics was off
    auto requests = [&] { return analytics_test::ReceivedRequests(*client).size(); };
    const size_t drained = requests();

    // After the drain nothing more is built or sent, and a second shutdown does nothing.
    EXPECT_FALSE(manager->createAndSendEvent(WORKFLOW_START));
    EXPECT_FALSE(manager->trackBootstrapperState(4, STATE_ENTERED));
    EXPECT_FALSE(manager->createAndSendPIIEvent(DATA_COLLECTION_CONSENT_ACCEPTED, "OK"));
    manager->setProxy("user", "pass");
    manager->shutdown();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(requests(), drained);
}

TEST_F(InstallerAnalytics, SignedInUserPropertiesAndTokenOnlyAsBearer) {
    using namespace signin_test;
    const std::string token = "eyJhbGciOiJub25lIn0.eyJjYW5hcnkiOiJ0b2tlbiJ9.Q2FuYXJ5U2ln";
    Fake fake;
    UseBroker use{&fake};
    ShortWaits waits;
    fake.userGuid = "USER-GUID-7";
    fake.script["requestAccessToken"] = {{Fake::Kind::AccessToken, ProfileJson(token), true, 10}};
    orlex::UserProfileWrapper profile;
    profile.initializeProfileWrapper(0, "STG");
    ASSERT_TRUE(profile.checkIfUserIsLoggedIn());
    ASSERT_EQ(profile.getAccessToken(), token);

    addProduct("PRDA", "true");
    start(ESDProductMode);
    ASSERT_TRUE(manager->createAndSendEvent(WORKFLOW_START));  // before the profile is known
    manager->setUserProfile(&profile);
    ASSERT_TRUE(manager->createAndSendEvent(SIGN_IN_COMPLETE));
    collect();
    ASSERT_EQ(ets.size(), 2u);
    ASSERT_EQ(ingest.size(), 2u);
    EXPECT_EQ(ets[0].param("OrlexID"), "<missing>");
    EXPECT_EQ(ets[1].param("OrlexID"), "USER-GUID-7");
    EXPECT_EQ(ets[1].param("DeviceID"), "fake-device-id");
    const IngestEvent& signedIn = ingest[1];
    EXPECT_EQ(signedIn.value("event.user_guid"), "USER-GUID-7");
    EXPECT_EQ(signedIn.value("ksbs.country_code"), "DE");
    EXPECT_EQ(signedIn.value("ksbs.account_type"), "type3");
    EXPECT_EQ(signedIn.value("user.service_code"), "SC1");
    EXPECT_EQ(signedIn.value("user.service_level"), "L2");
    EXPECT_EQ(signedIn.value("user.service_status"), "ACTIVE");
    EXPECT_EQ(signedIn.value("source.client_id"), profile.getClientId());
    EXPECT_EQ(signedIn.headers.at("authorization"), "Bearer " + token);
    // The token travels only in that header: not in a body, a query or a log line; nor does the key.
    const auto raw = client->Get("/_control/analytics/received");
    size_t bearer = 0;
    for (size_t at = raw->body.find(token); at != std::string::npos; at = raw->body.find(token, at + 1)) ++bearer;
    size_t requestsWithToken = 0;
    for (const auto& r : analytics_test::ReceivedRequests(*client))
        requestsWithToken += r.headers.count("authorization") && r.headers.at("authorization") == "Bearer " + token;
    EXPECT_GE(requestsWithToken, 1u);
    EXPECT_EQ(bearer, requestsWithToken);
    EXPECT_FALSE(logger.all().empty());
    EXPECT_EQ(logger.all().find(token), std::string::npos);
    EXPECT_EQ(logger.all().find("qmvz"), std::string::npos);
}

TEST_F(InstallerAnalytics, ServiceKeyAndClientValuesAreSettings) {
    ScopedSetting key("ingest_api_key", "key-from-settings");
    ScopedSetting name("analytics_client_name", "Client_N");
    ScopedSetting version("analytics_client_version", "9.9.9");
    ScopedSetting prefix("analytics_client_prefix", "PFX");
    start(ESDUninstallMode);
    ASSERT_TRUE(manager->createAndSendEvent(WORKFLOW_START));
    collect();
    ASSERT_EQ(ingest.size(), 1u);
    EXPECT_EQ(ingest[0].query.at("api_key"), "key-from-settings");
    EXPECT_EQ(ingest[0].headers.at("x-api-key"), "key-from-settings");
    EXPECT_EQ(ingest[0].value("source.version"), "9.9.9");
    EXPECT_EQ(ingest[0].value("event.user_agent"), "KSBS/9.9.9/mac");
    ASSERT_EQ(ets.size(), 1u);
    EXPECT_EQ(ets[0].source, "PFX.Client_N.9.9.9");
    EXPECT_EQ(logger.all().find("key-from-settings"), std::string::npos);
}

} // namespace
