// The application context in-process: mode choice and the silent flag, message routing without a view
// or workflow, the signed client configuration, the application locale and default install language,
// the relaunched copy's place, log lines from several threads, the parent's last "quit" to its helper,
// the gateway's launch of a copy, and the console user's log folders made as that user.
#include "core/ApplicationContext.h"
#include "core/ConfigXml.h"
#include "core/CoreLog.h"
#include "core/ESDMetaData.h"
#include "core/InstallerPlatform.h"
#include "core/tests/CoreTestSupport.h"
#include "platform/Folders.h"
#include "platform/PlatformSettings.h"
#include "platform/SelfPath.h"
#include "testing/TestSupport.h"
#include "testing/NeedsRoot.h"
#include "utility/CommBridgeImpl.h"
#include "utility/FileUtils.h"
#include "utility/StringUtils.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using core_test::InstallerLayout;
using testing_support::ReadFile;
using testing_support::RunChild;

namespace {

// A context over a temporary installer layout; the user's home exists inside the private root.
class ContextTest : public ::testing::Test {
protected:
    // getpwuid(geteuid())->pw_dir is an absolute path, so appending it nests the effective user's
    // home under "<layout>/root". The context is built only after that folder exists, and logText
    // searches only under that root.
    void SetUp() override {
        fs::create_directories(layout.path() + "/root" + getpwuid(geteuid())->pw_dir);
        context = ApplicationContext::getInstance();
    }
    void TearDown() override {
        // Each test gets a fresh singleton. A test that sets the self-executable path for a launch
        // must not leave it set for later tests.
        ApplicationContext::deleteInstance();
        tavix::platform::SetSelfExecutablePathForTesting("");
    }

    // Runs initialize with "--name=value" options (the start-up checks fail at the code signature of
    // the layout's unsigned bundle; the mode is chosen before them).
    bool start(const std::vector<std::string>& options) {
        // "Install" fills argv[0]; each option gets the "--" prefix, so "silent=1" is passed as
        // "--silent=1".
        std::vector<std::string> args = {"Install"};
        for (const auto& o : options) args.push_back("--" + o);
        // argv holds pointers into the strings of args. Moving args into storage_ hands over the
        // same element buffer, so those pointers stay valid after the call, for as long as the
        // fixture lives.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        // The relaunched result is not checked by any test here.
        bool relaunched = false;
        storage_ = std::move(args);
        return context->initialize(static_cast<int>(argv.size()), argv.data(), relaunched);
    }

    std::string logText() {
        // The log file is found by name anywhere under the private root, so the tests need not
        // know the log folder's layout. The first match is returned, and empty text if no such
        // file exists yet.
        for (auto& entry : fs::recursive_directory_iterator(layout.path() + "/root"))
            if (entry.path().filename() == "ROZedadiror.ozu") return ReadFile(entry.path());
        return {};
    }

    InstallerLayout layout;
    // Points to the singleton, which belongs to ApplicationContext and is freed only by
    // deleteInstance. It must be refreshed after every deleteInstance.
    ApplicationContext* context = nullptr;
    std::vector<std::string> storage_;
};

// The cases are listed from the highest rule to the lowest, and each case also meets the
// conditions of a lower rule. Case 1 has uninstall and a Driver.xml yet is Helper. Case 4 has a
// Driver.xml yet is Package Download. Case 5 has Driver.xml beside SuiteInfo.xml yet is Suite. An
// empty pipe name does not pick Helper: with no products it falls to the last rule.
TEST_F(ContextTest, ModeChoiceFollowsTheRuleOrder) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> products;
        ApplicationMode mode;
        const char* line;
    };
    const Case cases[] = {
        {{"pipename=ABC", "uninstall=1", "sourcePath=/"}, {"Driver.xml"}, ESDHelperMode, "ESD Helper mode set."},
        {{"uninstall=1", "update=1"}, {}, ESDUninstallMode, "ESD Uninstall mode set."},
        {{"update=1"}, {}, ESDUpdateMode, "ESD Update mode set."},
        {{"embeddedData=/no/such/file"}, {"Driver.xml"}, PellarPackageDownloadMode,
         "PELLAR Package Download mode is set via command line /no/such/file"},
        {{}, {"SuiteInfo.xml", "Driver.xml"}, ESDSuiteMode, "ESD Suite mode set."},
        {{}, {"Driver.xml"}, ESDProductMode, "ESD Product mode set."},
        {{"pipename="}, {}, ZeltInstallMode, "ZELT Install mode set."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The previous case's product files would otherwise change this case's mode.
        fs::remove_all(layout.productsFolder());
        for (const auto& f : c.products) layout.write("app/products/" + f, "<x/>");
        // A new instance per case, so no mode or config survives from the previous case.
        ApplicationContext::deleteInstance();
        context = ApplicationContext::getInstance();
        // initialize returns false in every case because the signature check fails. The mode and
        // its log line are already set by then.
        EXPECT_FALSE(start(c.options));
        EXPECT_EQ(context->mode(), c.mode);
        // Helper mode is the only mode that is not the parent.
        EXPECT_EQ(context->isParent(), c.mode != ESDHelperMode);
        // The log file builds up across cases, but each case's expected line appears in no other
        // case.
        EXPECT_NE(logText().find(c.line), std::string::npos);
        if (c.mode == ESDHelperMode) {
            // "/" passes the source-folder check when run as an ordinary user, since root owns it
            // and it is not world-writable.
            EXPECT_EQ(context->config()->getValueForKey("esdSourcePath"), "/");
        }
        if (c.mode == PellarPackageDownloadMode) {
            // The embedded data file does not exist, so the description stays empty even though
            // the mode is chosen.
            EXPECT_EQ(context->embeddedPackageDescription(), "");
        }
    }
    // This confirms each initialize stopped at the signature check, not earlier.
    EXPECT_NE(logText().find("Installer code sign validation failed"), std::string::npos);
}

TEST_F(ContextTest, HelperTakesOnlyASourceFolderOfRootOrItsRequester) {
    TAVIX_SKIP_UNLESS_ROOT("gives the source folders other owners");
    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
        bool kept;
    };
    // An owner of 65534 makes the folder foreign to root. A mode of 0 marks the case where no
    // folder is created at all.
    const Case cases[] = {
        {"root", 0, 0755, true},
        {"writable", 0, 0777, false},
        {"foreign", 65534, 0755, false},
        {"missing", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = layout.path() + "/sources/" + c.name;
        if (c.mode) {
            fs::create_directories(folder);
            // The owner is set for both user and group. The mode is applied after the owner
            // change.
            ASSERT_EQ(chown(folder.c_str(), c.owner, c.owner), 0);
            ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        }
        ApplicationContext::deleteInstance();
        context = ApplicationContext::getInstance();
        start({"pipename=ABC", "sourcePath=" + folder});
        // A rejected folder leaves esdSourcePath empty rather than keeping the given path.
        EXPECT_EQ(context->config()->getValueForKey("esdSourcePath"), c.kept ? folder : "");
        if (!c.kept) {
            EXPECT_NE(logText().find("Ignoring the source path " + folder), std::string::npos);
        }
    }
}

TEST_F(ContextTest, SilentOnlyForOne) {
    // Only the exact text "1" turns silent on: "true" and "11" do not, and neither does a missing
    // option. The config then holds the text "true" or "false".
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"silent=1"}, true}, {{"silent=true"}, false}, {{"silent=11"}, false}, {{}, false}};
    for (const auto& [options, silent] : cases) {
        ApplicationContext::deleteInstance();
        context = ApplicationContext::getInstance();
        start(options);
        EXPECT_EQ(context->isSilent(), silent);
        EXPECT_EQ(context->config()->getValueForKey("isSilent"), silent ? "true" : "false");
    }
}

TEST_F(ContextTest, RoutingWithoutViewOrWorkflowDropsAndNonEnvelopesThrow) {
    std::string envelope;
    // An envelope for "quit" with empty data, sent to each target while no view, workflow or peer
    // link exists.
    ASSERT_TRUE(MessageGateway::BuildEnvelope("quit", "", envelope));
    EXPECT_NO_THROW(ApplicationContext::handleMessage(VIEW, envelope));
    EXPECT_NO_THROW(ApplicationContext::handleMessage(WORKFLOW, envelope));
    EXPECT_NO_THROW(ApplicationContext::handleMessage(IPC_PEER, envelope));  // no link: nothing written
    try {
        // Text that is not an envelope is not dropped. It raises KSBSException with code 1.
        ApplicationContext::handleMessage(WORKFLOW, "Error in reading data from the pipe");
        FAIL() << "no exception";
    } catch (const KSBSException& e) {
        EXPECT_EQ(e.code(), 1);
    }
    // Dropped messages leave the exit code at 0.
    EXPECT_EQ(context->getExitCode(), 0);
    // -4 is the result of sending on a gateway that has no link.
    EXPECT_EQ(context->gateway()->sendIPCMessage(envelope), -4);
}

// A run without a view (none built, or none for this kind of run) tells the workflow so instead of
// leaving it waiting for the view's load report.
TEST_F(ContextTest, WithoutAViewTheWorkflowHearsUiLoadError) {
    // An empty pipe name keeps the gateway's generated GUID. Incoming messages go to
    // handleMessage.
    context->gateway()->initialize("", &ApplicationContext::handleMessage);
    ContextFactories noWindowView;
    // A view factory that yields no view, as for a kind of run without one. Default-constructed
    // factories cover the build where no view is built.
    noWindowView.view = [](bool, MessageGateway*, ConfigXml*, ApplicationMode, ContextAnalytics*,
                           ESDMetaData*) -> ContextView* { return nullptr; };
    for (const ContextFactories& factories : {ContextFactories{}, noWindowView}) {
        ApplicationContext::setFactories(factories);
        // The capture is per iteration, so each factory set is checked on its own lines.
        core_test::LogCapture log;
        context->loadAndWaitOnUIView();
        EXPECT_TRUE(log.contains("No view is available in this build."));
        EXPECT_TRUE(log.contains("No workflow for message uiLoadError; dropped"));
        // The uiLoadError report is dropped because there is no workflow, yet the run still ends
        // with exit code 1.
        EXPECT_EQ(context->getExitCode(), 1);
    }
    // The factories are static, so they are reset here; later tests would otherwise build with the
    // test's view factory.
    ApplicationContext::setFactories({});
}

TEST_F(ContextTest, EnvelopeCarriesMarkupUnchangedAndEmptyPipeNameKeepsTheGuid) {
    const std::string data = "<messageData><v a=\"1\">x &amp; y &lt; z</v></messageData>";
    std::string envelope, name, got;
    // The data keeps its attributes and entity escapes through the round trip: "&amp;" and "&lt;"
    // come back as written, not decoded.
    ASSERT_TRUE(MessageGateway::BuildEnvelope("progress", data, envelope));
    ASSERT_TRUE(MessageGateway::ParseEnvelope(envelope, name, got));
    EXPECT_EQ(name, "progress");
    EXPECT_EQ(got, data);
    EXPECT_FALSE(MessageGateway::ParseEnvelope("not xml", name, got));

    MessageGateway gateway;
    // A fresh gateway names its pipe with a generated GUID.
    std::string guid = gateway.pipeName();
    ASSERT_EQ(guid.size(), 36u);
    for (size_t i = 0; i < guid.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        // Positions 8, 13, 18 and 23 must be hyphens; every other character must be an uppercase
        // hex digit. For example, "0A1B2C3D-4E5F-..." passes and "0a1b..." fails.
        EXPECT_TRUE(hyphen ? guid[i] == '-' : std::isxdigit(static_cast<unsigned char>(guid[i])) && !std::islower(guid[i]))
            << guid;
    }
    // An empty name keeps the generated GUID; a non-empty name replaces it.
    gateway.initialize("", nullptr);
    EXPECT_EQ(gateway.pipeName(), guid);
    gateway.initialize("ABC-1", nullptr);
    EXPECT_EQ(gateway.pipeName(), "ABC-1");
}

TEST_F(ContextTest, SignedClientConfigurationAndItsSizeCheck) {
    std::string folder;
    ASSERT_TRUE(TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kLumivexUtilities, folder));
    const std::string xml = folder + "/C3Config.xml";
    // The path is written relative to the layout, so the utilities folder is taken to lie inside
    // it. Of the two serverUrl properties the second wins. The nested element comes back as raw
    // markup, the escaped query keeps its "&amp;", and properties of namespaces other than
    // "zelt.bootstrapper" are not read.
    layout.write(xml.substr(layout.path().size() + 1),
                 "<C3Config><config><namespace name='zelt.bootstrapper'>"
                 "<property name='serverUrl'>https://a.example/?x=1&amp;y=2</property>"
                 "<property name='serverUrl'>https://b.example/</property>"
                 "<property name='limits'><max>3</max></property>"
                 "<property name='query'>a=1&amp;b=2</property>"
                 "</namespace><namespace name='other'><property name='ignored'>1</property></namespace>"
                 "</config></C3Config>");
    // The signer tool and key come from build macros. The signature is written beside the XML and
    // the run is given 60 seconds.
    auto sign = RunChild({METADATA_SIGNER, "c3config", "--key", METADATA_KEY, "--xml", xml, "--out", folder + "/C3Config.sig"},
                         std::chrono::seconds(60));
    ASSERT_EQ(sign.exitCode, 0) << sign.output;
    context->parseOlvConfigXml();
    EXPECT_EQ(context->config()->getValueForKey("serverUrl"), "https://b.example/");
    EXPECT_EQ(context->config()->getValueForKey("limits"), "<max>3</max>");
    EXPECT_EQ(context->config()->getValueForKey("query"), "a=1&amp;b=2");  // the escape stays
    EXPECT_EQ(context->config()->getValueForKey("ignored"), "");

    // One more byte than signed: the whole file is ignored.
    ApplicationContext::deleteInstance();
    context = ApplicationContext::getInstance();
    // Appending one space makes the file's size differ from what was signed. Validation then fails
    // and no property is read at all.
    std::ofstream(xml, std::ios::app) << " ";
    context->parseOlvConfigXml();
    EXPECT_EQ(context->config()->getValueForKey("serverUrl"), "");
    EXPECT_NE(logText().find("Signature validation failed for C3Config file! Cryx Return status : 5"), std::string::npos);
}

TEST_F(ContextTest, ApplicationLocaleAndDefaultInstallLanguage) {
    // The product folder named by Driver.xml's EsdDirectory holds the list of supported languages,
    // in order.
    layout.write("app/products/DEMO/Application.json",
                 R"({"SupportedLanguages": {"Language": [{"locale": "de_DE"}, {"locale": "ja_JP"}]}})");
    const std::string driver = layout.write("app/products/Driver.xml",
        "<DriverInfo><ProductInfo><QadraCode>DEMO</QadraCode><VantelVersion>1.0</VantelVersion>"
        "<Platform>osx10</Platform><Name>Demo</Name><EsdDirectory>./DEMO/</EsdDirectory></ProductInfo></DriverInfo>");
    struct Case {
        const char* osLocale;
        const char* preferred;
        const char* appLocale;
    };
    // The user prefers neither supported language: the first listed one.
    for (const Case& c : {Case{"en_GB", "en-GB", "en_US"}, Case{"fr_CA", "fr-CA", "fr_CA"}}) {
        tavix::platform::ScopedSetting locale("os_locale", c.osLocale);
        tavix::platform::ScopedSetting languages("preferred_languages", c.preferred);
        ApplicationContext::deleteInstance();
        context = ApplicationContext::getInstance();
        // The product model must read the driver before setAppLocale, since the supported
        // languages come from its product folder.
        context->productModel()->initWithDriverXML(driver);
        context->setAppLocale();
        EXPECT_EQ(context->config()->getAppLocale(), c.appLocale);
        EXPECT_EQ(context->config()->getProductInstallLanguage(), "de_DE");
    }
    // With en_US among the supported languages and no preferred one, en_US.
    tavix::platform::ScopedSetting languages("preferred_languages", "pt-BR");
    layout.write("app/products/DEMO/Application.json",
                 R"({"SupportedLanguages": {"Language": [{"locale": "de_DE"}, {"locale": "en_US"}]}})");
    ApplicationContext::deleteInstance();
    context = ApplicationContext::getInstance();
    context->productModel()->initWithDriverXML(driver);
    EXPECT_EQ(context->getDefaultInstallLanguage(), "en_US");
    // A given install language is kept.
    context->config()->setProductInstallLanguage("ja_JP");
    context->setAppLocale();
    EXPECT_EQ(context->config()->getProductInstallLanguage(), "ja_JP");
}

// The helper's side of a pipe link: a second gateway in this process that notes what arrives.
std::mutex gHelperLock;
// The names of messages the test helper received, in arrival order. It is guarded by gHelperLock
// because deliveries come from the gateway's side while the test thread reads.
std::vector<std::string> gHelperReceived;
void DeliverToHelper(MessageTarget, const std::string& envelope) {
    std::string name, data;
    // Text that does not parse as an envelope is not recorded.
    if (!MessageGateway::ParseEnvelope(envelope, name, data)) return;
    std::lock_guard<std::mutex> guard(gHelperLock);
    gHelperReceived.push_back(name);
}

bool WaitFor(const std::function<bool()>& done) {
    // Polls up to 1000 times at 5 ms, about 5 seconds. The final call reports the state after the
    // last wait.
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

// The parent's finalize tells a connected helper to quit; a helper that has already ended its side
// (as it does after the workflow's own "quit") is not written to.
TEST_F(ContextTest, FinalizeTellsOnlyAConnectedHelperToQuit) {
    enum class Helper { Connected, EndedFirst, EndingAtOnce };
    for (const Helper state : {Helper::Connected, Helper::EndedFirst, Helper::EndingAtOnce}) {
        const bool helperEndedFirst = state == Helper::EndedFirst;
        SCOPED_TRACE(state == Helper::Connected ? "helper connected" : helperEndedFirst ? "helper ended first" : "helper ending at once");
        ApplicationContext::deleteInstance();
        context = ApplicationContext::getInstance();
        // Without options initialize still fails at the signature. This test needs only the parent
        // role, which is checked next.
        EXPECT_FALSE(start({}));
        ASSERT_TRUE(context->isParent());
        MessageGateway* gateway = context->gateway();
        gateway->initialize("", &ApplicationContext::handleMessage);
        {
            std::lock_guard<std::mutex> guard(gHelperLock);
            // Clears what the previous state's helper received, so each state is judged on its own
            // deliveries.
            gHelperReceived.clear();
        }
        // Timing for the link set-up, put back to the defaults once both sides have connected.
        MessageGateway::SetTiming({10000});
        MessageGateway helper;
        helper.initialize(gateway->pipeName(), DeliverToHelper);
        // Each side's connect waits for the other, so the helper connects on its own thread. The
        // two sides pass opposite flags.
        std::thread helperSide([&] { helper.connectOverIPC(false); });
        const bool connected = gateway->connectOverIPC(true);
        helperSide.join();
        MessageGateway::SetTiming({});
        ASSERT_TRUE(connected);
        EXPECT_TRUE(gateway->isConnected());

        if (helperEndedFirst) {
            // The helper closes its end first, and the parent must see the link as down before
            // finalize runs.
            helper.finalize();
            EXPECT_TRUE(WaitFor([&] { return !gateway->isConnected(); }));
        }
        if (state == Helper::EndingAtOnce) {
            // The helper's end may come while the parent's "quit" is on its way: whichever comes
            // first, the parent writes nothing on a link it already knows ended.
            std::thread ending([&] { helper.finalize(); });
            context->finalize();
            ending.join();
            EXPECT_FALSE(gateway->isConnected());
            EXPECT_EQ(logText().find("not initialized, aborting write"), std::string::npos);
            // The link's FIFOs live in /tmp, named after the pipe with "_IN" and "_OUT"; finalize
            // removes both.
            EXPECT_FALSE(fs::exists("/tmp/" + gateway->pipeName() + "_IN"));
            EXPECT_FALSE(fs::exists("/tmp/" + gateway->pipeName() + "_OUT"));
            continue;
        }
        context->finalize();
        EXPECT_FALSE(gateway->isConnected());
        if (!helperEndedFirst) {
            // The parent's "quit" arrives asynchronously, so the test waits for the first delivery
            // before ending the helper.
            EXPECT_TRUE(WaitFor([] {
                std::lock_guard<std::mutex> guard(gHelperLock);
                return !gHelperReceived.empty();
            }));
            helper.finalize();
        }
        {
            // The connected helper's first delivery is the parent's "quit" (its gateway reports the
            // closed link after it); the helper that ended first got nothing.
            std::lock_guard<std::mutex> guard(gHelperLock);
            if (helperEndedFirst)
                EXPECT_TRUE(gHelperReceived.empty());
            else
                EXPECT_EQ(gHelperReceived.at(0), "quit");
        }
        const std::string log = logText();
        // Both capitalizations of the abort message are checked, so no write was attempted on
        // either path.
        EXPECT_EQ(log.find("aborting write"), std::string::npos);
        EXPECT_EQ(log.find("Aborting write"), std::string::npos);
        EXPECT_FALSE(fs::exists("/tmp/" + gateway->pipeName() + "_IN"));
        EXPECT_FALSE(fs::exists("/tmp/" + gateway->pipeName() + "_OUT"));
    }
}

// The launching side writes as soon as its end is linked, while the launched side has not yet finished
// setting up its own (its reader already runs): the packet is delivered once the set-up ends, not
// left in the queue with nothing to fetch it.
TEST(GatewayLink, PacketSentAsSoonAsTheLinkIsUpIsDelivered) {
    {
        std::lock_guard<std::mutex> guard(gHelperLock);
        gHelperReceived.clear();
    }
    std::string name;
    StringUtils::GUIDString(name);
    // Timing for this run, put back to the defaults once the helper's connect has returned.
    MessageGateway::SetTiming({10000, 1500});
    MessageGateway helper;
    helper.initialize(name, DeliverToHelper);
    std::thread helperSide([&] { helper.connectOverIPC(false); });
    // The parent side is a raw bridge rather than a gateway, so it writes the moment its own end
    // is linked.
    CommBridgeImpl parent;
    ASSERT_EQ(parent.initCommBridge(1, name, true, 10000, nullptr, nullptr, false), 0);
    CommunicationBridge::CBPacket packet;
    packet.kind = 10;
    packet.secondWord = 0xFFFF;
    ASSERT_TRUE(MessageGateway::BuildEnvelope("installKSProduct", "<messageData/>", packet.text));
    // The length counts the text plus one byte for a terminating NUL.
    packet.length = static_cast<uint32_t>(packet.text.size() + 1);
    EXPECT_EQ(parent.CBWritePacket(packet), 0);
    // The join comes after the write, so the packet may reach the helper while its connect is
    // still running.
    helperSide.join();
    MessageGateway::SetTiming({});
    EXPECT_TRUE(helper.isConnected());
    EXPECT_TRUE(WaitFor([] {
        std::lock_guard<std::mutex> guard(gHelperLock);
        return !gHelperReceived.empty();
    }));
    {
        std::lock_guard<std::mutex> guard(gHelperLock);
        // Exactly one delivery: the packet arrives once, neither lost nor repeated.
        EXPECT_EQ(gHelperReceived, std::vector<std::string>{"installKSProduct"});
    }
    // The parent made the FIFOs, so it removes them; the helper's finalize ends its side.
    parent.closeBridge();
    parent.removeCreatedFifos();
    helper.finalize();
}

TEST_F(ContextTest, LogLinesKeepTheirOwnComponentAcrossThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            std::string component = "Component" + std::to_string(t);
            for (int i = 0; i < 200; ++i)
                orlex::core::CoreLog(30, component.c_str(), "line of %s", component.c_str());
        });
    for (auto& t : threads) t.join();
    std::istringstream lines(logText());
    int seen = 0;
    for (std::string text; std::getline(lines, text);) {
        // Lines without the marker, such as the context's own start-up lines, are skipped.
        size_t mark = text.find("line of Component");
        if (mark == std::string::npos) continue;
        ++seen;
        // The component field ("| ComponentN |") names the same component as the text.
        std::string component = text.substr(mark + 8);
        EXPECT_NE(text.find("| " + component + " |"), std::string::npos) << text;
    }
    // 4 threads × 200 lines: every line was written, none lost or merged.
    EXPECT_EQ(seen, 800);
}

TEST(RelaunchedCopyPath, OnlyAGuidFolderDirectlyInTheTemporaryFolder) {
    testing_support::TempDir dir("relaunch");
    const std::string temp = dir.path() + "/tmp";
    const std::string guid = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
    // The folders exist so that paths can be resolved to canonical form. Missing.app is never
    // created, so an absent bundle is rejected.
    for (const char* f : {"/tmp/0A1B2C3D-4E5F-6789-ABCD-EF0123456789/Install.app", "/tmp/x/Install.app",
                          "/tmp/0A1B2C3D-4E5F-6789-ABCD-EF0123456789/y/Install.app", "/tmpfiles/Install.app",
                          "/tmp/0a1b2c3d-4e5f-6789-abcd-ef0123456789/Install.app"})
        fs::create_directories(dir.path() + f);
    // A second route to the same temporary folder through a symlink.
    fs::create_directory_symlink(temp, dir.path() + "/link");
    struct Case {
        std::string bundle;
        bool copy;
    };
    const Case cases[] = {
        {temp + "/" + guid + "/Install.app", true},
        {dir.path() + "/link/" + guid + "/Install.app", true},  // the canonical form decides
        {temp + "/x/Install.app", false},
        {temp + "/" + guid + "/y/Install.app", false},
        {dir.path() + "/tmpfiles/Install.app", false},         // contains "tmp" as text only
        {temp + "/0a1b2c3d-4e5f-6789-abcd-ef0123456789/Install.app", false},
        {temp + "/" + guid + "/Missing.app", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(orlex::core::IsRelaunchedCopyPath(c.bundle, temp), c.copy) << c.bundle;
}

TEST(GatewayLaunch, ArgumentsOfTheNewInstance) {
    testing_support::TempDir dir("launch");
    const std::string out = dir.path() + "/args";
    const std::string program = dir.write("Install.app/Contents/MacOS/Install",
                                          "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + out + ".part && mv " + out + ".part " + out + "\n");
    chmod(program.c_str(), 0755);
    // launchSelf starts whatever the self-executable path names, here the script.
    tavix::platform::SetSelfExecutablePathForTesting(program);
    auto waitForArgs = [&out]() {
        for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string text = fs::exists(out) ? ReadFile(out) : "<none>";
        fs::remove(out);
        return text;
    };
    MessageGateway gateway;
    ASSERT_TRUE(gateway.launchSelf(false, "/src/folder", "PIPE-1", true));
    // Source folder "/src/folder", pipe "PIPE-1" and a true last flag give three arguments in this
    // order: pipename, edtWorkFlow=1, sourcePath.
    EXPECT_EQ(waitForArgs(), "--pipename=PIPE-1\n--edtWorkFlow=1\n--sourcePath=/src/folder\n");
    // With an empty source, an empty pipe name and a false flag, only the pipe name is passed, and
    // it is the gateway's own GUID.
    ASSERT_TRUE(gateway.launchSelf(false, "", "", false));
    EXPECT_EQ(waitForArgs(), "--pipename=" + gateway.pipeName() + "\n");
    tavix::platform::SetSelfExecutablePathForTesting("");
}

// A root helper instance makes the console user's log folders as that user: a link the user put in
// their own log folder never makes root create folders where only root may write.
TEST_F(ContextTest, ConsoleUsersLogFoldersAreMadeAsThatUser) {
    TAVIX_SKIP_UNLESS_ROOT("the log folders are made as another account, the console user");
    constexpr uid_t kNobody = 65534;
    // The context built in SetUp already made log folders; it is dropped so the next instance runs
    // with the console user set.
    ApplicationContext::deleteInstance();
    {
        tavix::platform::ScopedSetting console("console_user", "nobody");
        // Both levels are opened to others so that the account "nobody" can reach its home inside
        // the layout.
        ASSERT_EQ(chmod(layout.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod((layout.path() + "/root").c_str(), 0755), 0);
        std::string home;
        ASSERT_TRUE(tavix::platform::HomeOfUser(kNobody, home));
        fs::create_directories(home);
        ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
        std::string logs;
        ASSERT_TRUE(TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kUserLogs, logs));
        const std::string rootOnly = layout.path() + "/root-only";
        // A folder only root may write to, 0700, as the link's target.
        ASSERT_EQ(mkdir(rootOnly.c_str(), 0700), 0);
        const std::string link = logs + "/Lumivex";
        // The user's log folder gets a link pointing at the root-only folder. lchown makes the
        // link itself, not its target, belong to "nobody".
        ASSERT_EQ(symlink(rootOnly.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);

        // Building the context makes the log folders. Done as the console user, the create through
        // the link fails instead of writing into the root-only folder.
        context = ApplicationContext::getInstance();
        EXPECT_FALSE(fs::exists(rootOnly + "/OLV")) << "root made folders through the user's link";
        EXPECT_TRUE(fs::is_empty(rootOnly));
        // The instance is freed inside the block, before the console-user setting ends.
        ApplicationContext::deleteInstance();
        context = nullptr;
    }
}

} // namespace
