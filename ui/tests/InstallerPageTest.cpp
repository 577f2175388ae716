// The installer page as shipped in Install.app's resources, in a real page view under Xvfb: its
// dictionary as the loader reads it, native messages through the bridge, the screens and texts they
// show, the page's answers, outside texts kept as text, and a snapshot that is not blank.
#include "ui/ApplicationShell.h"
#include "ui/HtmlView.h"

#include "testing/TestSupport.h"
#include "ui/tests/UiTestSupport.h"
#include "utility/StringUtils.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <json/json.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

using namespace TavixUtils::UIUtils;
using testing_support::TempDir;

namespace {

// Folder of the installer page, fixed at build time; the dictionary, the images and main.html are
// all read from it.
const std::string kPageFolder = TAVIX_PAGE_FOLDER;

// Returns a null value when the text does not parse, so callers that check isObject or a member
// fail instead of crashing.
Json::Value parseJson(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return Json::Value();
    return value;
}

std::string compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

// Reads the en_US dictionary through the same loader and path lookup as the page data; whether the
// lookup fell back is checked only in the resource test.
Json::Value shippedDictionary() {
    bool fellBack = false;
    return parseJson(getLocalizationFileContent(LocaleDictionaryPath(kPageFolder, "en_US", fellBack)));
}

// The keys the native side looks up: window titles, the sign-in window, the folder chooser, alert
// keys and titles of the error tables and path checks, and "Menu" + every menu title of the
// interface file.
std::set<std::string> nativeKeys() {
    // Each of these must be a member of the shipped dictionary; the menu keys are added from the
    // interface file below.
    std::set<std::string> keys = {
        "WindowTitle", "WindowTitleUpdater", "WindowTitleUninstaller", "WindowTitlePackageDownloader",
        "Type3WindowTitle", "Select", "ConnectingTo", "Quit", "Retry", "Continue",
        "InitErrorGeneric", "SignInError", "SignInErrorTitle", "ThirdPartyProductInstallationGenericError",
        "InstallationFailedTitle", "UpdateFailedTitle", "UninstallationFailedTitle", "RetryInstallationTitle",
        "RetryUpdatingTitle", "RetryUninstallationTitle", "DownloadFailedTitle", "CheckForUpdateFailed",
        "CheckForUpdateFailedTitle", "KSLaunchFailed", "KSLaunchFailedTitle",
        "InitErrorIncompatibleOS", "InitErrorCaseSensitiveVolume", "OLVInstallErrorDiskSpace", "OLVInstallAdminError",
        "OLVInstallAdminErrorUpdate", "OLVInstallFileAccessErrorUpdate", "OLVInstallFileAccessErrorInstall",
        "OLVInstallFileCopyErrorUpdate", "OLVInstallFileCopyErrorInstall", "OLVInstallFileCreateErrorUpdate",
        "OLVInstallFileCreateErrorInstall", "InitErrorNetworkPath", "InitErrorAnotherInstallerRunningUpdate",
        "InitErrorAnotherInstallerRunningUninstall", "InitErrorAnotherInstallerRunning",
        "OLVInstallWaitOrCloseOtherInstancesUpdate", "OLVInstallWaitOrCloseOtherInstances",
        "OLVInstallWaitOrCloseOtherInstancesNotifierUpdate", "OLVInstallWaitOrCloseOtherInstancesNotifier",
        "OLVInstallWaitOrCloseOtherInstancesRUZA", "OLVInstallAnotherMSIRunningUpdate", "OLVInstallAnotherMSIRunning",
        "OLVInstallOrlexDetecPluginLoaded", "OLVInstallErrorDownloadError", "OLVInstallFileAccessError",
        "OLVInstallDownloadServerErr", "OLVInstallDownloadDiskSpaceErr", "OLVInstallDownloadPermisionErr",
        "OLVInstallDownloadResumableErr", "PackageDownloadInvalidFile", "PackageDownloadServerNotResponsingError",
        "PackageDownloadServerNotResponsingTitle", "PackageDownloadDiskSpaceError", "PackageDownloadDiskSpaceTitle",
        "PackageDownloadWritePermissionError", "PackageDownloadWritePermissionTitle", "PackageDownloadInvalidURLError",
        "PackageDownloadGenericHTTPError", "ProductUpdateInvalidFile", "ProductInstallationInvalidFile",
        "ProductUninstallationInvalidFile", "ProductInstallationmsiRunningErr", "ProductInstallationgenericHTTPError",
        "ProductInstallationTitlegenericHTTPError", "ProductUpdategenericExtractionErr",
        "ProductInstallationgenericExtractionErr", "ProductInstallationnetworkUnavailableRetry",
        "ProductInstallationdiskSpaceErr", "ProductInstallationTitlediskSpaceErr", "ProductInstallationwriteErrorNew",
        "ProductInstallationconflictingProcessErr", "ProductUpdateNoMemoryError", "ProductInstallationNoMemoryError",
        "ProductInstallationFileAlreadyExist", "ProductInstallationFileMoveError", "ProductInstallationFileCopyError",
        "ProductInstallationFolderDelError", "ProductInstallationFileDelError", "ProductUpdateSymlinkCreateError",
        "ProductInstallationSymlinkCreateError", "ProductInstallationRegistryError",
        "ProductInstallationTitleRegistryError", "ProductInstallationBuildNotSupprted",
        "ProductInstallationOSNotSupported", "ProductUpdateHigherVersionAlreadyInstalled",
        "ProductInstallationHigherVersionAlreadyInstalled", "ProductUpdateOSBitnessNotSupported",
        "ProductInstallationOSBitnessNotSupported", "ProductUpdateConflictWithOtherOSUser",
        "ProductInstallationConflictWithOtherOSUser", "InitErrorIncompatibleHardware",
        "ProductInstallationpathUnavailableFatal", "ProductUpdatemaxPathErr", "ProductInstallationmaxPathErr",
        "ProductUpdatesystemReqErr", "ProductInstallationsystemReqErr", "ProductInstallationbetaVersionErr",
        "ProductUpdateSyncFailureError", "ProductInstallationSyncFailureError", "ProductUpdateInitializeFailed",
        "ProductUninstallationInitializeFailed", "ProductInstallationInitializeFailed", "ProductUpdateTitleConflict",
        "ProductUnInstallationTitleConflict", "ProductInstallationTitleConflict", "ProductInstallationdiskSpaceErr3",
        "ProductInstallationdiskSpaceErr4", "ProductUpdateaccessPermissionErrNew",
        "ProductInstallationaccessPermissionErrNew", "ProductInstallationTitleInvalidPath",
        "ProductInstallationNotFullPathError", "InstallLocationRootPathErr", "InstallLocationMaxPathErr",
        "InstallLocationFlashPathErr", "InstallLocationNetworkPathErr", "InstallLocationCaseSensitivePathErr",
        "InstallLocationLockedPathErr", "InstallLocationGenericErr"};
    // If the interface file cannot be opened, the text is empty and no menu keys are added. The
    // resource test catches this by looking for one known menu key.
    std::ifstream in(std::string(TAVIX_UI_SOURCE_DIR) + "/resources/Application.ui");
    std::stringstream text;
    text << in.rdbuf();
    std::string ui = text.str();
    // Captures the text of each label property up to the next '<'; for example, a label "Quit
    // Installer" yields the key "MenuQuit Installer".
    std::regex label("name=\"label\">([^<]+)<");
    for (auto it = std::sregex_iterator(ui.begin(), ui.end(), label); it != std::sregex_iterator(); ++it)
        keys.insert("Menu" + (*it)[1].str());
    return keys;
}

// The first two bytes must be FF FE, the little-endian UTF-16 byte order mark. The content is then
// parsed as the loader returns it, and every entry must be an object with a non-empty "message"
// string.
TEST(InstallerPageResources, ShippedDictionaryIsUtf16WithEveryNativeKey) {
    // Starts as true so that the assertion proves the lookup cleared it rather than leaving it.
    bool fellBack = true;
    std::string path = LocaleDictionaryPath(kPageFolder, "en_US", fellBack);
    ASSERT_FALSE(fellBack) << path;
    std::ifstream in(path, std::ios::binary);
    char bom[2] = {};
    in.read(bom, 2);
    EXPECT_EQ(static_cast<unsigned char>(bom[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(bom[1]), 0xFE);

    Json::Value dictionary = shippedDictionary();
    ASSERT_TRUE(dictionary.isObject()) << "the shipped dictionary does not parse as the loader reads it";
    for (const auto& key : dictionary.getMemberNames()) {
        const Json::Value& entry = dictionary[key];
        EXPECT_TRUE(entry.isObject() && entry["message"].isString() && !entry["message"].asString().empty()) << key;
    }
    for (const auto& key : nativeKeys()) EXPECT_TRUE(dictionary.isMember(key)) << key;
    // Guards against a silently empty menu list, which would let the key loop pass without
    // checking any menu title.
    EXPECT_GT(nativeKeys().count("MenuQuit Installer"), 0u) << "the menu titles were not read";

    // Every image of the resource table is shipped, in both resolutions.
    for (bool highDpi : {false, true})
        for (const auto& [key, file] : MapHtmlResources(kPageFolder, highDpi))
            EXPECT_TRUE(g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) << key << " " << file;
}

class InstallerPageTest : public ::testing::Test {
protected:
    // Opens a 640 by 480 offscreen window, loads main.html into a page view inside it and records
    // each message from the page. Setup fails unless the page reports documentReady.
    void SetUp() override {
        window_ = ui_test::NewOffscreenWindow(640, 480, &box_);

        HtmlViewInitData d;
        d.parentView = box_;
        d.url = "file://" + kPageFolder + "/main.html";
        // The test object itself is the context; the callback casts it back to append to
        // received_.
        d.context = this;
        d.messageCallback = [](const std::string& n, const std::string& data, void* c) {
            static_cast<InstallerPageTest*>(c)->received_.emplace_back(n, data);
            return true;
        };
        ASSERT_TRUE(view_.createHtmlView(d));
        ASSERT_TRUE(ui_test::SpinUntil([&] { return lastData("documentReady") != nullptr; }))
            << "the page never reported documentReady";
    }
    // The view is torn down before the window that holds it.
    void TearDown() override {
        view_.deleteHtmlView();
        gtk_widget_destroy(window_);
    }

    // Sends an initialize message with every flag as the string "false" and the full shipped
    // dictionary, then waits for the spinner screen that follows it.
    void initialize(const std::string& entityName) {
        Json::Value data;
        data["entityName"] = entityName;
        data["platform"] = "mac";
        // The native side percent-encodes every query value.
        std::string encodedName = entityName;
        // Percent-encodes the name in place. Without this, the "&" in a name such as "Demo
        // <b>Studio</b> & Co" would end the productName value and start another query parameter.
        EXPECT_TRUE(StringUtils::GetURLEncodedString(encodedName));
        data["contentURL"] = kPageFolder + "/content.html?qadraCode=DEMO&locale=en_US&isHighDpi=false&hideVersion=false"
                                           "&productName=" + encodedName + "&productVersion=1.0&carouselType=";
        Json::Value resources(Json::objectValue);
        for (const auto& [key, file] : MapHtmlResources(kPageFolder, false)) resources[key] = file;
        data["resourcePathMap"] = resources;
        data["localizationStringMap"] = shippedDictionary();
        for (const char* flag : {"isUninstall", "isUpdate", "isPellarPackageDownloading", "isHighDpi", "isNonLV"})
            data[flag] = "false";
        data["applicationName"] = entityName;
        send("initialize", compact(data));
        waitForScreen("spinner");
    }

    // On failure the assertion returns from this helper only; the calling test goes on.
    void send(const std::string& name, const std::string& data = "") { ASSERT_TRUE(view_.sendMessageToView(name, data)); }

    // Runs the script in the page. The result comes back under "retVal" and a failure under
    // "error"; retVal is returned even when the call failed.
    std::string eval(const std::string& script) {
        ScriptDictionary d{{"script", script}};
        EXPECT_TRUE(view_.delegate()->executeScript(d)) << script << ": " << d["error"];
        return d["retVal"];
    }

    // Polls until the page's screen and dialog match. For example, screen "spinner" with dialog
    // "error" must read "spinner/error", and the default empty dialog must read "spinner/".
    void waitForScreen(const std::string& screen, const std::string& dialog = "") {
        std::string seen;
        EXPECT_TRUE(ui_test::SpinUntil([&] {
            seen = eval("pageRecord.screen + '/' + pageRecord.dialog");
            return seen == screen + "/" + dialog;
        })) << "shown: " << seen << ", expected " << screen << "/" << dialog;
    }

    // The data of the last page message of that name that reached the native side.
    const std::string* lastData(const std::string& name) const {
        // Searches from the newest entry, so a message sent twice gives its latest data.
        for (auto it = received_.rbegin(); it != received_.rend(); ++it)
            if (it->first == name) return &it->second;
        return nullptr;
    }
    // Returns null if the message never arrives within SpinUntil's wait; callers assert against
    // that.
    const std::string* waitFor(const std::string& name) {
        ui_test::SpinUntil([&] { return lastData(name) != nullptr; });
        return lastData(name);
    }

    // The trailing empty string gives the script a string result instead of undefined.
    void click(const std::string& id) { eval("document.getElementById('" + id + "').click(); ''"); }
    std::string text(const std::string& id) { return eval("TavixPage.text('" + id + "')"); }

    GtkWidget* window_ = nullptr;
    GtkWidget* box_ = nullptr;
    HtmlView view_;
    // Filled in arrival order by the message callback set in SetUp.
    std::vector<std::pair<std::string, std::string>> received_;
};

// The product name carries markup and "&" so the test can see that it is inserted as text, both in
// the page and in the content frame.
TEST_F(InstallerPageTest, ProgressAndDictionaryTextsWithOutsideTextKeptAsText) {
    const std::string name = "Demo <b>Studio</b> & Co";
    initialize(name);
    // Every key the page asks for must be in the dictionary it was given.
    EXPECT_EQ(eval("JSON.stringify(TavixPage.missingKeys())"), "[]");
    EXPECT_EQ(text("entityName"), name);
    EXPECT_EQ(eval("document.querySelectorAll('b').length"), "0") << "a product name was inserted as markup";
    EXPECT_EQ(eval("document.querySelector('#screen-noNetwork h2').textContent"), "No network connection");
    // The content page loads from the encoded address; the whole name, "&" and "<" included, shows as text.
    EXPECT_NE(waitFor("carouselLoadComplete"), nullptr);
    // Index "1" runs the script in the content frame, where the decoded name must arrive whole.
    ScriptDictionary frame{{"script", "document.getElementById('name').textContent"}, {"index", "1"}};
    EXPECT_TRUE(view_.delegate()->executeScript(frame)) << frame["error"];
    EXPECT_EQ(frame["retVal"], name);

    send("showMainScreen", R"({"isSuite":"false","isCoreComponentInstalling":"true"})");
    waitForScreen("main");
    send("updateProgress", R"({"progress":"42","minutesLeftMin":"3","minutesLeftMax":"5","isSuite":"false",)"
                           R"("isCoreComponentInstalling":"false"})");
    // Progress 42 with 3 to 5 minutes left must give "42% done", "About 3 to 5 minutes remaining"
    // and a fill width of 42%.
    EXPECT_TRUE(ui_test::SpinUntil([&] { return text("progressDetail") == "42% done"; })) << text("progressDetail");
    EXPECT_EQ(text("progressTitle"), "Installing " + name);
    EXPECT_EQ(text("timeLeft"), "About 3 to 5 minutes remaining");
    EXPECT_EQ(eval("document.getElementById('progressFill').style.width"), "42%");

    // The page-side record holds what arrived, in order, with its data.
    Json::Value record = parseJson(eval("JSON.stringify(pageRecord.received)"));
    // Exactly the three messages sent so far: initialize, showMainScreen and updateProgress, in
    // that order.
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(record[0]["name"].asString(), "initialize");
    EXPECT_EQ(record[1]["name"].asString(), "showMainScreen");
    EXPECT_EQ(record[2]["data"]["progress"].asString(), "42");

    // A snapshot of the progress screen is not blank: the texts and the bar, filled to 42 %, are drawn.
    Json::Value bar = parseJson(eval("JSON.stringify(document.getElementById('progressBar').getBoundingClientRect())"));
    cairo_surface_t* surface = nullptr;
    bool done = false;
    // The snapshot arrives asynchronously. The callback stores the surface and sets done through a
    // heap pair that it deletes itself, while the test spins the main loop until done.
    webkit_web_view_get_snapshot(
        view_.delegate()->getWebView(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* o, GAsyncResult* r, gpointer data) {
            auto* out = static_cast<std::pair<cairo_surface_t**, bool*>*>(data);
            *out->first = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(o), r, nullptr);
            *out->second = true;
            delete out;
        },
        new std::pair<cairo_surface_t**, bool*>(&surface, &done));
    ASSERT_TRUE(ui_test::SpinUntil([&] { return done; }));
    ASSERT_NE(surface, nullptr);
    TempDir dir("tavix-ui-page");
    std::string png = dir.file("progress.png");
    ASSERT_EQ(cairo_surface_write_to_png(surface, png.c_str()), CAIRO_STATUS_SUCCESS);
    // Setting TAVIX_UI_SNAPSHOT to a path keeps a copy of the image there.
    if (const char* keep = getenv("TAVIX_UI_SNAPSHOT")) cairo_surface_write_to_png(surface, keep);
    // Flushed before the pixel memory is read directly.
    cairo_surface_flush(surface);
    int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
    int stride = cairo_image_surface_get_stride(surface);
    unsigned char* pixels = cairo_image_surface_get_data(surface);
    // Clamps coordinates into the image and masks off alpha, leaving the colour as 0xRRGGBB.
    auto pixel = [&](double x, double y) {  // ARGB32, native byte order
        int px = std::clamp(int(x), 0, width - 1), py = std::clamp(int(y), 0, height - 1);
        return *reinterpret_cast<uint32_t*>(pixels + py * stride + px * 4) & 0xffffff;
    };
    int dark = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint32_t p = pixel(x, y);
            // A pixel counts as dark when each of red, green and blue is below 0x80.
            if (((p >> 16) & 0xff) < 0x80 && ((p >> 8) & 0xff) < 0x80 && (p & 0xff) < 0x80) ++dark;
        }
    // Samples are taken on the bar's vertical middle line.
    double barY = bar["top"].asDouble() + bar["height"].asDouble() / 2;
    double barX = bar["left"].asDouble(), barWidth = bar["width"].asDouble();
    // The bar must span more than half the snapshot's width.
    EXPECT_GT(barWidth, width / 2.0) << "the bar is not laid out across the window";
    // With the fill at 42%, the filled colour must show at 20% of the bar and the empty track
    // colour at 80%, each compared exactly.
    EXPECT_EQ(pixel(barX + barWidth * 0.2, barY), 0x1d6ed6u) << "the filled part of the bar is missing";
    EXPECT_EQ(pixel(barX + barWidth * 0.8, barY), 0xe1e4e8u) << "the bar is filled beyond 42 %";
    // More than 200 dark pixels are taken to mean that text was drawn.
    EXPECT_GT(dark, 200) << "no text drawn";
    cairo_surface_destroy(surface);
}

// Each alert is checked for its dictionary texts, for parameters kept as text, and for the message
// its buttons send back.
TEST_F(InstallerPageTest, AlertsAnswerWithTheirMessagesAndKeepParametersAsText) {
    initialize("Demo");

    // Conflicting processes: escaped names joined with "<br>" show as lines of text.
    send("showErrorAlert",
         R"J({"errorType":"ProductInstallationconflictingProcessErr","showRetry":"false","showContinue":"true",)J"
         R"J("showLearnMoreButton":"true","errorCode":"131",)J"
         R"J("errorParam":"<br>- Tool &lt;img src=x onerror=alert(1)&gt;<br>- Viewer &amp; Co<br>",)J"
         R"J("errorTitle":"ProductInstallationTitleConflict","moreInfoLink":"javascript:alert(1)","appendParamsAtEnd":"true"})J");
    waitForScreen("spinner", "error");
    EXPECT_EQ(text("errorTitle"), "Close the applications to continue");
    // The entities in errorParam are shown as literal characters, while the three "<br>"
    // separators stay as line breaks.
    EXPECT_EQ(text("errorText"),
              "Close these applications to continue: - Tool <img src=x onerror=alert(1)>- Viewer & Co");
    EXPECT_EQ(eval("document.querySelectorAll('#errorText img').length"), "0");
    EXPECT_EQ(eval("document.querySelectorAll('#errorText br').length"), "3");
    EXPECT_EQ(text("errorCode"), "Error code: 131");
    // Hidden because the more-info link is a javascript: address, not a web one.
    EXPECT_EQ(eval("document.getElementById('errorLearnMore').hidden"), "true") << "a non-web address is offered";
    EXPECT_EQ(eval("document.getElementById('errorRetry').hidden"), "true");
    // The continue button sends retryClicked, and the dialog closes back to the plain spinner.
    click("errorContinue");
    ASSERT_NE(waitFor("retryClicked"), nullptr);
    waitForScreen("spinner");

    // Install-location alert: change the folder, then retry with it.
    send("showErrorAlertForPath",
         R"({"errorCode":"133","alertTitle":"ProductInstallationTitlediskSpaceErr",)"
         R"("alertText":"ProductInstallationdiskSpaceErr3","leftBtnText":"Quit","rightBtnText":"Retry",)"
         R"("installLocation":"/opt/Demo \"Apps\"","showAlertIcon":"true","errorParam":"","moreInfoLink":"",)"
         R"("errorParamType":"1"})");
    // The path alert opens as the "path" dialog over the spinner.
    waitForScreen("spinner", "path");
    EXPECT_EQ(text("pathLeft"), "Quit");
    EXPECT_EQ(text("pathRight"), "Retry");
    click("pathChange");
    ASSERT_NE(waitFor("locationChangeClicked"), nullptr);
    // The location, quotes included, comes back unchanged in both the change message and the retry
    // message.
    EXPECT_EQ(parseJson(*lastData("locationChangeClicked"))["installLocation"].asString(), "/opt/Demo \"Apps\"");
    click("pathRight");
    ASSERT_NE(waitFor("locationRetryClicked"), nullptr);
    EXPECT_EQ(parseJson(*lastData("locationRetryClicked"))["installLocation"].asString(), "/opt/Demo \"Apps\"");

    // Quit confirmation over a warning; "No" returns to the warning.
    send("showWarningAlert", R"({"errorTitle":"ProductInstallationTitleInvalidPath","errorType":"InstallLocationRootPathErr"})");
    waitForScreen("spinner", "warning");
    EXPECT_EQ(text("warningText"), "The product cannot be installed at the top of a disk. Choose a folder.");
    // The quit confirmation opens over the warning, and "No" returns to the warning rather than to
    // the plain screen.
    send("showQuitConfirmation");
    waitForScreen("spinner", "quit");
    click("quitNo");
    ASSERT_NE(waitFor("quitConfirmationNoClicked"), nullptr);
    waitForScreen("spinner", "warning");
    click("warningClose");
    ASSERT_NE(waitFor("warningCloseClicked"), nullptr);
    waitForScreen("spinner");
}

// The folder sent by pathSelectedInFileBrowser becomes the install location that the continue
// button reports, and the default language fr_FR is the one chosen.
TEST_F(InstallerPageTest, OptionScreensSendTheirChoices) {
    initialize("Demo");
    send("pathSelectedInFileBrowser", R"({"selectedPath":"/opt/A&B <x>"})");
    send("showInstallOptionScreen", R"({"installLanguages":"en_US,fr_FR","defaultLanguage":"fr_FR"})");
    waitForScreen("installOptions");
    click("installOptionsContinue");
    ASSERT_NE(waitFor("installOptionsContinueClicked"), nullptr);
    Json::Value options = parseJson(*lastData("installOptionsContinueClicked"));
    EXPECT_EQ(options["installLocation"].asString(), "/opt/A&B <x>");
    EXPECT_EQ(options["installLanguage"].asString(), "fr_FR");

    // The suite's choices go as messageData XML text, values escaped, one node per product.
    send("showSuiteOptionsScreen",
         R"({"installLanguages":"en_US","defaultLanguage":"en_US","productDetails":{)"
         R"("DEMO-linux-1.0":{"productName":"<i>Demo</i>","productSize":"10 MB","productPlatform":"linux",)"
         R"("qadraCode":"DEMO","vantelVersion":"1.0","iconPath":"","iconPath2x":"","isSelected":"true","productIndex":"0"},)"
         R"("EXTRA-linux-2.0":{"productName":"Extra","productSize":"5 MB","productPlatform":"linux",)"
         R"("qadraCode":"EXTRA","vantelVersion":"2.0","iconPath":"","iconPath2x":"","isSelected":"false","productIndex":"1"}}})");
    waitForScreen("suiteOptions");
    // The product name is shown as text, so no <i> element is created.
    EXPECT_EQ(eval("document.querySelectorAll('#suiteProducts i').length"), "0");
    EXPECT_EQ(eval("document.querySelector('#suiteProducts .name').textContent"), "<i>Demo</i>");
    // Clicking the unselected EXTRA entry selects it, so both products report true.
    eval("document.querySelector('[data-key=\"EXTRA-linux-2.0\"]').click(); ''");
    click("suiteOptionsContinue");
    ASSERT_NE(waitFor("suiteOptionsContinueClicked"), nullptr);
    // Values are XML-escaped, so "&", "<" and ">" in the location become entities, and each
    // product is a node named by its key.
    EXPECT_EQ(*lastData("suiteOptionsContinueClicked"),
              "<messageData><installLocation>/opt/A&amp;B &lt;x&gt;</installLocation><installLanguage>en_US"
              "</installLanguage><productDetails><DEMO-linux-1.0><isSelected>true</isSelected></DEMO-linux-1.0>"
              "<EXTRA-linux-2.0><isSelected>true</isSelected></EXTRA-linux-2.0></productDetails></messageData>");

    // The proxy answer reaches the native side; the page's own record never keeps the password.
    send("showProxyAlert");
    waitForScreen("proxy");
    // The password is a marker string, so its presence anywhere in pageRecord can be searched for.
    eval("document.getElementById('proxyUserName').value = 'alice';"
         "document.getElementById('proxyPassword').value = 'canary-Secret-7'; ''");
    click("proxyLogin");
    ASSERT_NE(waitFor("proxyAlertLoginButtonClicked"), nullptr);
    Json::Value login = parseJson(*lastData("proxyAlertLoginButtonClicked"));
    EXPECT_EQ(login["userName"].asString(), "alice");
    EXPECT_EQ(login["password"].asString(), "canary-Secret-7");
    EXPECT_EQ(login["rememberMe"].asString(), "false");
    // A result of -1 means the password appears nowhere in the serialized record.
    EXPECT_EQ(eval("JSON.stringify(pageRecord).indexOf('canary-Secret-7')"), "-1");

    // Finish: launch, and the update description shown as text only.
    send("showInstallFinishScreen", R"({"shouldHideProductLaunch":"false"})");
    waitForScreen("finish");
    // The title is built from the entity name given to initialize.
    EXPECT_EQ(text("finishTitle"), "Demo is installed");
    click("finishLaunch");
    ASSERT_NE(waitFor("installFinishLaunchClicked"), nullptr);
    // The description is split on "#@##@#" into two paragraphs. Its script and img markup must
    // produce no elements, and the second paragraph's text must be "Faster start".
    send("showUpdateAvailableScreen",
         R"({"updateDescriptionHTML":"Fixes <script>x()</script>crashes#@##@#<img src=x onerror=y()>Faster start"})");
    waitForScreen("updateAvailable");
    EXPECT_EQ(eval("document.querySelectorAll('#updateDescription p').length"), "2");
    EXPECT_EQ(eval("document.querySelectorAll('#updateDescription script, #updateDescription img').length"), "0");
    EXPECT_EQ(eval("document.querySelectorAll('#updateDescription p')[1].textContent"), "Faster start");
}

} // namespace
