// The error-code tables of the main view: per code and mode, the alert's keys, buttons, parameter and
// link, or the screen or success that replaces it. Error records are messageData XML as the workflow
// sends them.
#include <gtest/gtest.h>

#include "ui/ErrorCodeTables.h"

#include <string>
#include <vector>

namespace {

using namespace ErrorCodeTables;

// Builds the messageData XML the tables read. The code text goes in as given, so a test can pass
// an empty or unlisted code, and isResumable is written as "true" or "false". The extra text goes
// verbatim inside errorData after isResumable, which is how tests add moreInfoLink or errorDetail
// elements. Example: Record("23", true) yields
// <errorCode>23</errorCode><isResumable>true</isResumable> inside errorData.
std::string Record(const std::string& code, bool resumable, const std::string& extra = "") {
    return "<messageData><errorData><errorCode>" + code + "</errorCode><isResumable>" +
           (resumable ? "true" : "false") + "</isResumable>" + extra + "</errorData></messageData>";
}

// Fixes the product name, install location and environment so expected parameters such as "Demo
// Product" and "/Applications" can be compared as literals. Only the mode varies per call. Tests
// that need another name or environment overwrite that field on the returned copy.
ErrorContext Context(ApplicationMode mode) {
    ErrorContext context;
    context.mode = mode;
    context.productName = "Demo Product";
    context.installLocation = "/Applications";
    context.environment = "PROD";
    return context;
}

// One row of the desktop-app table: the code and mode sent in, and the message key the resulting
// alert must carry.
struct KeyCase {
    int code;
    ApplicationMode mode;
    const char* key;
};

// A code can map to different keys per mode. 24 gives "OLVInstallAdminErrorUpdate" in update mode
// but "OLVInstallAdminError" in uninstall mode, and 81 has a separate key for each of update,
// uninstall and suite mode. Codes with no row of their own, such as 50 between the handled ranges
// and 0, fall to "InitErrorGeneric".
TEST(ErrorCodeTables, DesktopAppKeysByCodeAndMode) {
    const std::vector<KeyCase> cases = {
        {21, ESDProductMode, "InitErrorIncompatibleOS"},
        {22, ESDProductMode, "InitErrorCaseSensitiveVolume"},
        {23, ESDProductMode, "OLVInstallErrorDiskSpace"},
        {24, ESDUpdateMode, "OLVInstallAdminErrorUpdate"},
        {24, ESDUninstallMode, "OLVInstallAdminError"},
        {41, ESDProductMode, "OLVInstallFileAccessErrorInstall"},
        {49, ESDUpdateMode, "OLVInstallFileAccessErrorUpdate"},
        {43, ESDProductMode, "OLVInstallFileCopyErrorInstall"},
        {44, ESDUpdateMode, "OLVInstallFileCreateErrorUpdate"},
        {71, ESDProductMode, "InitErrorNetworkPath"},
        {81, ESDUpdateMode, "InitErrorAnotherInstallerRunningUpdate"},
        {81, ESDUninstallMode, "InitErrorAnotherInstallerRunningUninstall"},
        {81, ESDSuiteMode, "InitErrorAnotherInstallerRunning"},
        {83, ESDProductMode, "OLVInstallWaitOrCloseOtherInstances"},
        {84, ESDUpdateMode, "OLVInstallWaitOrCloseOtherInstancesNotifierUpdate"},
        {86, ESDProductMode, "OLVInstallWaitOrCloseOtherInstancesRUZA"},
        {87, ESDProductMode, "OLVInstallAnotherMSIRunning"},
        {88, ESDProductMode, "OLVInstallOrlexDetecPluginLoaded"},
        {213, ESDProductMode, "OLVInstallErrorDownloadError"},
        {204, ESDProductMode, "OLVInstallFileAccessError"},
        {207, ESDProductMode, "OLVInstallDownloadServerErr"},
        {208, ESDProductMode, "OLVInstallDownloadDiskSpaceErr"},
        {209, ESDProductMode, "OLVInstallDownloadPermisionErr"},
        {50, ESDProductMode, "InitErrorGeneric"},  // between the handled ranges
        {0, ESDProductMode, "InitErrorGeneric"},
    };
    // Every row is sent as not resumable, so only code and mode choose the key. The checks also
    // fix that each desktop-app alert echoes the code as text, uses OLV_INSTALL_ERROR_TYPE and
    // cannot be skipped.
    for (const KeyCase& c : cases) {
        const ErrorAction action = DesktopAppInstallError(Record(std::to_string(c.code), false), Context(c.mode));
        // A row that yields a screen instead of an alert would make the alert fields below
        // meaningless, so the assertion ends the test there; the streamed code names the failing
        // row.
        ASSERT_EQ(action.kind, ErrorAction::ShowErrorAlert) << c.code;
        EXPECT_EQ(action.alert.key, c.key) << c.code << " mode " << c.mode;
        EXPECT_EQ(action.alert.errorCode, std::to_string(c.code));
        EXPECT_EQ(action.alert.type, OLV_INSTALL_ERROR_TYPE);
        EXPECT_FALSE(action.alert.skippable);
    }
}

// For desktop-app errors the resumable flag selects both title and second button. Resumable 23 in
// uninstall mode gets "RetryUninstallationTitle" with Retry, while non-resumable 23 in update mode
// gets "UpdateFailedTitle" and no second button.
TEST(ErrorCodeTables, DesktopAppResumableChoosesTitleAndButton) {
    ErrorAction retry = DesktopAppInstallError(Record("23", true), Context(ESDUninstallMode));
    EXPECT_EQ(retry.alert.title, "RetryUninstallationTitle");
    EXPECT_EQ(retry.alert.secondButton, ERROR_SECOND_BUTTON_RETRY);
    ErrorAction fail = DesktopAppInstallError(Record("23", false), Context(ESDUpdateMode));
    EXPECT_EQ(fail.alert.title, "UpdateFailedTitle");
    EXPECT_EQ(fail.alert.secondButton, ERROR_SECOND_BUTTON_NONE);

    // 212: resumable asks for proxy credentials, otherwise an alert without a second button.
    EXPECT_EQ(DesktopAppInstallError(Record("212", true), Context(ESDProductMode)).kind, ErrorAction::ShowProxyAlert);
    // Non-resumable 212 stays an ordinary alert with its own key; its title follows the product
    // mode in the context, as 23's title followed update mode above.
    ErrorAction notResumable = DesktopAppInstallError(Record("212", false), Context(ESDProductMode));
    ASSERT_EQ(notResumable.kind, ErrorAction::ShowErrorAlert);
    EXPECT_EQ(notResumable.alert.key, "OLVInstallDownloadResumableErr");
    EXPECT_EQ(notResumable.alert.title, "InstallationFailedTitle");
    EXPECT_EQ(notResumable.alert.secondButton, ERROR_SECOND_BUTTON_NONE);
    // Code 206 replaces the alert with the no-network screen even when the record is not
    // resumable.
    EXPECT_EQ(DesktopAppInstallError(Record("206", false), Context(ESDProductMode)).kind,
              ErrorAction::ShowNoNetworkScreen);
}

// Every package-download alert offers Retry and is of PACKAGE_DOWNLOAD_ERROR_TYPE, although each
// row is sent as not resumable. Several codes share "DownloadFailedTitle", and 113 and an empty
// code both reach the generic HTTP error row, so unlisted codes fall to that catch-all.
TEST(ErrorCodeTables, PackageDownloadAlwaysRetries) {
    struct Case {
        const char* code;
        const char* key;
        const char* title;
    };
    const std::vector<Case> cases = {
        {"116", "PackageDownloadInvalidFile", "DownloadFailedTitle"},
        {"119", "PackageDownloadServerNotResponsingError", "PackageDownloadServerNotResponsingTitle"},
        {"120", "PackageDownloadDiskSpaceError", "PackageDownloadDiskSpaceTitle"},
        {"121", "PackageDownloadWritePermissionError", "PackageDownloadWritePermissionTitle"},
        {"125", "PackageDownloadInvalidURLError", "DownloadFailedTitle"},
        {"113", "PackageDownloadGenericHTTPError", "DownloadFailedTitle"},
        {"", "PackageDownloadGenericHTTPError", "DownloadFailedTitle"},
    };
    for (const Case& c : cases) {
        const ErrorAction action = PackageDownloadError(Record(c.code, false), Context(PellarPackageDownloadMode));
        ASSERT_EQ(action.kind, ErrorAction::ShowErrorAlert);
        EXPECT_EQ(action.alert.key, c.key);
        EXPECT_EQ(action.alert.title, c.title);
        EXPECT_EQ(action.alert.secondButton, ERROR_SECOND_BUTTON_RETRY);
        EXPECT_EQ(action.alert.type, PACKAGE_DOWNLOAD_ERROR_TYPE);
    }
    // Here and in the non-XML case below, the context is in product mode, yet the package table's
    // rows still apply: 118 opens the no-network screen.
    EXPECT_EQ(PackageDownloadError(Record("118", false), Context(ESDProductMode)).kind,
              ErrorAction::ShowNoNetworkScreen);
    // Not XML at all: the catch-all row with an empty code.
    EXPECT_EQ(PackageDownloadError("not xml", Context(ESDProductMode)).alert.key, "PackageDownloadGenericHTTPError");
}

// The record always carries a moreInfoLink, and the linked column says whether the alert keeps it.
// Only 145, 150, 188 and 194 pass it on; every other row drops it.
TEST(ErrorCodeTables, EngineAlertRows) {
    const std::string link = "<moreInfoLink>https://help.example/x</moreInfoLink>";
    struct Case {
        int code;
        ApplicationMode mode;
        bool resumable;
        const char* key;
        ErrorSecondButton button;
        const char* parameter;
        const char* title;
        bool linked;
    };
    // The columns show what resumability does per code. 125 and 122 share key and title, but only
    // resumable 125 gets Retry, while resumable 108 and 127 still get no second button. The
    // catch-all key follows the mode, with Installation, Uninstallation or Update in its name, as
    // 106, 180 and 209 show.
    const std::vector<Case> cases = {
        {104, ESDProductMode, false, "ProductInstallationInvalidFile", ERROR_SECOND_BUTTON_NONE, "",
         "InstallationFailedTitle", false},
        {143, ESDUpdateMode, false, "ProductUpdateInvalidFile", ERROR_SECOND_BUTTON_NONE, "", "UpdateFailedTitle",
         false},
        {105, ESDUninstallMode, false, "ProductUninstallationInvalidFile", ERROR_SECOND_BUTTON_NONE, "Demo Product", "",
         false},
        {108, ESDProductMode, true, "ProductInstallationmsiRunningErr", ERROR_SECOND_BUTTON_NONE, "",
         "InstallationFailedTitle", false},
        {125, ESDProductMode, true, "ProductInstallationgenericHTTPError", ERROR_SECOND_BUTTON_RETRY, "",
         "ProductInstallationTitlegenericHTTPError", false},
        {122, ESDProductMode, false, "ProductInstallationgenericHTTPError", ERROR_SECOND_BUTTON_NONE, "",
         "ProductInstallationTitlegenericHTTPError", false},
        {114, ESDUpdateMode, true, "ProductUpdategenericExtractionErr", ERROR_SECOND_BUTTON_RETRY, "", "", false},
        {119, ESDProductMode, true, "ProductInstallationnetworkUnavailableRetry", ERROR_SECOND_BUTTON_RETRY, "",
         "ProductInstallationTitlegenericHTTPError", false},
        {121, ESDProductMode, false, "ProductInstallationwriteErrorNew", ERROR_SECOND_BUTTON_NONE, "",
         "InstallationFailedTitle", false},
        {127, ESDProductMode, true, "ProductInstallationgenericExtractionErr", ERROR_SECOND_BUTTON_NONE, "", "", false},
        {138, ESDUpdateMode, false, "ProductUpdateNoMemoryError", ERROR_SECOND_BUTTON_NONE, "", "UpdateFailedTitle",
         false},
        {145, ESDProductMode, false, "ProductInstallationFileAlreadyExist", ERROR_SECOND_BUTTON_NONE, "",
         "InstallationFailedTitle", true},
        {150, ESDProductMode, false, "ProductInstallationFileDelError", ERROR_SECOND_BUTTON_NONE, "",
         "InstallationFailedTitle", true},
        {156, ESDUpdateMode, false, "ProductUpdateSymlinkCreateError", ERROR_SECOND_BUTTON_NONE, "Demo Product", "",
         false},
        {160, ESDProductMode, false, "ProductInstallationRegistryError", ERROR_SECOND_BUTTON_NONE, "",
         "ProductInstallationTitleRegistryError", false},
        {188, ESDProductMode, false, "ProductInstallationBuildNotSupprted", ERROR_SECOND_BUTTON_NONE, "",
         "InstallationFailedTitle", true},
        {194, ESDUpdateMode, false, "ProductUpdateConflictWithOtherOSUser", ERROR_SECOND_BUTTON_NONE, "",
         "UpdateFailedTitle", true},
        {202, ESDProductMode, false, "ProductInstallationpathUnavailableFatal", ERROR_SECOND_BUTTON_NONE, "",
         "InstallationFailedTitle", false},
        {204, ESDUpdateMode, false, "ProductUpdatemaxPathErr", ERROR_SECOND_BUTTON_NONE, "", "UpdateFailedTitle",
         false},
        {206, ESDProductMode, false, "ProductInstallationsystemReqErr", ERROR_SECOND_BUTTON_NONE, "Demo Product",
         "InstallationFailedTitle", false},
        {207, ESDSuiteMode, false, "ProductInstallationbetaVersionErr", ERROR_SECOND_BUTTON_NONE, "Demo Product",
         "InstallationFailedTitle", false},
        {208, ESDUpdateMode, false, "ProductUpdateSyncFailureError", ERROR_SECOND_BUTTON_NONE, "Demo Product",
         "UpdateFailedTitle", false},
        // The catch-all: gaps inside the range and codes outside it.
        {106, ESDProductMode, true, "ProductInstallationInitializeFailed", ERROR_SECOND_BUTTON_NONE, "Demo Product", "",
         false},
        {180, ESDUninstallMode, false, "ProductUninstallationInitializeFailed", ERROR_SECOND_BUTTON_NONE,
         "Demo Product", "", false},
        {209, ESDUpdateMode, false, "ProductUpdateInitializeFailed", ERROR_SECOND_BUTTON_NONE, "Demo Product", "",
         false},
        {0, ESDProductMode, false, "ProductInstallationInitializeFailed", ERROR_SECOND_BUTTON_NONE, "Demo Product", "",
         false},
    };
    // Every engine alert is of KS_ERROR_TYPE and skippable, unlike the desktop-app alerts above.
    for (const Case& c : cases) {
        // Each row's record has the same link after isResumable, so a missing link in the result
        // comes from the table, not from the input.
        const ErrorAction action = EngineError(Record(std::to_string(c.code), c.resumable, link), Context(c.mode));
        ASSERT_EQ(action.kind, ErrorAction::ShowErrorAlert) << c.code;
        EXPECT_EQ(action.alert.key, c.key) << c.code;
        EXPECT_EQ(action.alert.secondButton, c.button) << c.code;
        EXPECT_EQ(action.alert.parameter, c.parameter) << c.code;
        EXPECT_EQ(action.alert.title, c.title) << c.code;
        EXPECT_EQ(action.alert.moreInfoLink, c.linked ? "https://help.example/x" : "") << c.code;
        EXPECT_EQ(action.alert.type, KS_ERROR_TYPE);
        EXPECT_TRUE(action.alert.skippable);
    }
    // Besides the alert, the result carries a log level; 188 must log at level 10.
    EXPECT_EQ(EngineError(Record("188", false), Context(ESDProductMode)).logLevel, 10);

    // Outside names become text in the page, never markup.
    ErrorContext hostile = Context(ESDProductMode);
    // The product name becomes the parameter both of alert 206 and of path alert 140, and it must
    // arrive HTML-escaped: < and > turn into &lt; and &gt; while the text between them stays as it
    // is.
    hostile.productName = "<img src=x onerror=alert(1)>";
    EXPECT_EQ(EngineError(Record("206", false), hostile).alert.parameter, "&lt;img src=x onerror=alert(1)&gt;");
    EXPECT_EQ(EngineError(Record("140", false), hostile).pathAlert.parameter, "&lt;img src=x onerror=alert(1)&gt;");
}

// Code 203 takes its parameter from errorDetail/driveName rather than from the product name, and
// because the record is resumable it offers Retry.
TEST(ErrorCodeTables, EngineDiskSpaceNamesTheDrive) {
    const ErrorAction action =
        EngineError(Record("203", true, "<errorDetail><driveName>Data</driveName></errorDetail>"), Context(ESDProductMode));
    EXPECT_EQ(action.alert.key, "ProductInstallationdiskSpaceErr");
    EXPECT_EQ(action.alert.parameter, "Data");
    EXPECT_EQ(action.alert.title, "ProductInstallationTitlediskSpaceErr");
    EXPECT_EQ(action.alert.secondButton, ERROR_SECOND_BUTTON_RETRY);
}

TEST(ErrorCodeTables, EngineScreensSuccessAndPathAlerts) {
    // These codes replace the alert. 118 opens the no-network screen, resumable 124 asks for proxy
    // credentials, and 130 is treated as success with a log line naming the code.
    EXPECT_EQ(EngineError(Record("118", true), Context(ESDProductMode)).kind, ErrorAction::ShowNoNetworkScreen);
    EXPECT_EQ(EngineError(Record("124", true), Context(ESDProductMode)).kind, ErrorAction::ShowProxyAlert);
    const ErrorAction success = EngineError(Record("130", false), Context(ESDProductMode));
    EXPECT_EQ(success.kind, ErrorAction::SkipAsSuccess);
    EXPECT_EQ(success.logText, "Considering Error 130 as success.");

    struct Case {
        const char* code;
        ApplicationMode mode;
        const char* title;
        const char* text;
        const char* parameter;
        const char* link;
        ErrorParamType type;
    };
    // The extra holds both a link and a plain errorDetail, so each row shows whether the path
    // alert takes its parameter and link from the record or from the context.
    const std::string extra = "<moreInfoLink>https://help.example/d</moreInfoLink><errorDetail>12 GB</errorDetail>";
    // 133 and 189 share title, link and the "12 GB" parameter but differ in text key and in
    // parameter type, detail against text. 140 ignores the detail and drops the link, naming the
    // product with a text key chosen by mode. 181 gets neither parameter nor link.
    const std::vector<Case> cases = {
        {"133", ESDProductMode, "ProductInstallationTitlediskSpaceErr", "ProductInstallationdiskSpaceErr3", "12 GB",
         "https://help.example/d", ERROR_PARAM_TYPE_DETAIL},
        {"189", ESDProductMode, "ProductInstallationTitlediskSpaceErr", "ProductInstallationdiskSpaceErr4", "12 GB",
         "https://help.example/d", ERROR_PARAM_TYPE_TEXT},
        {"140", ESDUpdateMode, "ProductInstallationTitleRegistryError", "ProductUpdateaccessPermissionErrNew",
         "Demo Product", "", ERROR_PARAM_TYPE_TEXT},
        {"140", ESDProductMode, "ProductInstallationTitleRegistryError", "ProductInstallationaccessPermissionErrNew",
         "Demo Product", "", ERROR_PARAM_TYPE_TEXT},
        {"181", ESDProductMode, "ProductInstallationTitleInvalidPath", "ProductInstallationNotFullPathError", "", "",
         ERROR_PARAM_TYPE_TEXT},
    };
    // The Quit and Retry buttons, the context's install location, alertIcon as the string "true",
    // the KS type and skippable are the same for every row, so they are checked against constants.
    for (const Case& c : cases) {
        const ErrorAction action = EngineError(Record(c.code, false, extra), Context(c.mode));
        ASSERT_EQ(action.kind, ErrorAction::ShowPathErrorAlert) << c.code;
        const PathErrorAlertArguments& path = action.pathAlert;
        EXPECT_EQ(path.errorCode, c.code);
        EXPECT_EQ(path.alertTitle, c.title);
        EXPECT_EQ(path.alertText, c.text);
        EXPECT_EQ(path.leftButtonText, "Quit");
        EXPECT_EQ(path.rightButtonText, "Retry");
        EXPECT_EQ(path.installLocation, "/Applications");
        EXPECT_EQ(path.alertIcon, "true");
        EXPECT_EQ(path.parameter, c.parameter) << c.code;
        EXPECT_EQ(path.moreInfoLink, c.link) << c.code;
        EXPECT_EQ(path.type, KS_ERROR_TYPE);
        EXPECT_TRUE(path.skippable);
        EXPECT_EQ(path.parameterType, c.type) << c.code;
    }
}

// Code 195 expects its errorDetail to be an XML document sent as text. FailingDescription becomes
// the parameter, and the link is the LearnMoreUrl child chosen by the context's environment.
TEST(ErrorCodeTables, SystemRequirementLinkFollowsTheEnvironment) {
    const std::string requirement =
        "<SystemRequirement><FailingDescription>GPU with 2 GB</FailingDescription><LearnMoreUrl>"
        "<Prod>https://prod.example/req</Prod><Stage>https://stage.example/req</Stage></LearnMoreUrl>"
        "</SystemRequirement>";
    // The detail is an XML document carried as text.
    std::string escaped;
    // Escaping < and > keeps the outer parse from seeing the requirement as elements, so the table
    // must read it as text and parse it a second time. For example, "<Prod>" is sent as
    // "&lt;Prod&gt;".
    for (char c : requirement) escaped += c == '<' ? std::string("&lt;") : c == '>' ? std::string("&gt;") : std::string(1, c);
    const std::string data = Record("195", false, "<errorDetail>" + escaped + "</errorDetail>");

    struct Case {
        const char* environment;
        const char* link;
    };
    // Only "PROD" and "PRODUCTION" select the Prod URL; lowercase "prod" and an empty environment
    // get the Stage URL, so the comparison is case sensitive. A found link also brings the Learn
    // More button.
    for (const Case& c : std::vector<Case>{{"PROD", "https://prod.example/req"},
                                           {"PRODUCTION", "https://prod.example/req"},
                                           {"prod", "https://stage.example/req"},
                                           {"", "https://stage.example/req"}}) {
        ErrorContext context = Context(ESDProductMode);
        context.environment = c.environment;
        const ErrorAction action = EngineError(data, context);
        EXPECT_EQ(action.alert.key, "InitErrorIncompatibleHardware");
        EXPECT_EQ(action.alert.parameter, "GPU with 2 GB");
        EXPECT_EQ(action.alert.moreInfoLink, c.link) << c.environment;
        EXPECT_EQ(action.alert.secondButton, ERROR_SECOND_BUTTON_LEARN_MORE);
    }
    // A detail that is not a document: no description, no link, no second button.
    const ErrorAction plain = EngineError(Record("195", false, "<errorDetail>plain</errorDetail>"), Context(ESDProductMode));
    EXPECT_EQ(plain.alert.parameter, "");
    EXPECT_EQ(plain.alert.moreInfoLink, "");
    EXPECT_EQ(plain.alert.secondButton, ERROR_SECOND_BUTTON_NONE);
}

// The update-check alert keeps the record's link and offers Retry because this record is
// resumable, but it cannot be skipped.
TEST(ErrorCodeTables, UpdateCheckAndLaunch) {
    const std::string link = "<moreInfoLink>https://help.example/u</moreInfoLink>";
    const ErrorAction check = CheckForUpdateError(Record("999", true, link), Context(ESDUpdateMode));
    EXPECT_EQ(check.alert.key, "CheckForUpdateFailed");
    EXPECT_EQ(check.alert.title, "CheckForUpdateFailedTitle");
    EXPECT_EQ(check.alert.secondButton, ERROR_SECOND_BUTTON_RETRY);
    EXPECT_EQ(check.alert.moreInfoLink, "https://help.example/u");
    EXPECT_FALSE(check.alert.skippable);
    // The launch alert uses fixed KS keys, echoes the code "5" and can be skipped; this
    // non-resumable record gets no second button.
    const ErrorAction launch = LaunchError(Record("5", false, link), Context(ESDProductMode));
    EXPECT_EQ(launch.alert.key, "KSLaunchFailed");
    EXPECT_EQ(launch.alert.title, "KSLaunchFailedTitle");
    EXPECT_EQ(launch.alert.secondButton, ERROR_SECOND_BUTTON_NONE);
    EXPECT_EQ(launch.alert.errorCode, "5");
    EXPECT_TRUE(launch.alert.skippable);
}

// The parser unescapes element text, so the second process name arrives as a literal "<img ...>"
// string. It must be escaped again before it is wrapped in the "<br>- " list markup.
TEST(ErrorCodeTables, ConflictingProcessNamesAreEscapedBeforeTheListMarkup) {
    const std::string data =
        "<messageData><errorData><conflictingProcesses><process>Editor</process>"
        "<process>&lt;img src=x onerror=alert(1)&gt;</process></conflictingProcesses></errorData></messageData>";
    const ErrorAction action = ConflictingProcess(data, Context(ESDUninstallMode));
    // Each process adds "<br>- " and its name, and one "<br>" closes the list. The alert also
    // carries code "131", appendText as the string "true" and a Continue button.
    EXPECT_EQ(action.alert.parameter, "<br>- Editor<br>- &lt;img src=x onerror=alert(1)&gt;<br>");
    EXPECT_EQ(action.alert.errorCode, "131");
    EXPECT_EQ(action.alert.title, "ProductUnInstallationTitleConflict");
    EXPECT_EQ(action.alert.appendText, "true");
    EXPECT_EQ(action.alert.secondButton, ERROR_SECOND_BUTTON_CONTINUE);
    EXPECT_FALSE(action.alert.skippable);
    // With no conflictingProcesses element the list is empty, and only the closing "<br>" remains.
    EXPECT_EQ(ConflictingProcess("<messageData/>", Context(ESDProductMode)).alert.parameter, "<br>");

    // The engine's own conflict row escapes its process text too.
    const ErrorAction engine = EngineError(
        Record("131", false, "<errorDetail>&lt;d&gt;&lt;conflictingProcess&gt;a&amp;amp;b&lt;/conflictingProcess&gt;&lt;/d&gt;</errorDetail>"),
        Context(ESDUpdateMode));
    // The detail is unescaped twice. The outer parse gives
    // "<d><conflictingProcess>a&amp;b</conflictingProcess></d>", parsing that document gives
    // "a&b", and escaping it again yields "a&amp;b".
    EXPECT_EQ(engine.alert.parameter, "a&amp;b");
    EXPECT_EQ(engine.alert.title, "ProductUpdateTitleConflict");
    EXPECT_EQ(engine.alert.secondButton, ERROR_SECOND_BUTTON_CONTINUE);
}

} // namespace
