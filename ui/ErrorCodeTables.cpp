/*
 * Turns the messageData XML of a workflow error message, plus the application mode and product
 * context, into one ErrorAction: an error alert, an install-location alert, a screen, or a skip
 * treated as success. ReadRecord parses the message once into an ErrorRecord. Each public table
 * then picks a localisation key and title by error code, usually through ByUpdate or ByMode, and
 * wraps the result with Alert or Screen. EngineError first tries a switch of early returns, then
 * an if-chain that fills shared alert defaults. Parameters taken from outside text pass through
 * EscapeHtml before they leave the tables.
 */
#include "ui/ErrorCodeTables.h"

#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

#include <initializer_list>
#include <vector>

namespace ErrorCodeTables {

namespace {

// The values of an error record; absent values read as empty texts.
struct ErrorRecord {
    // Kept as the raw text so alerts can show the code exactly as the message gave it; code below
    // is derived from it.
    std::string codeText;
    // Only set after parsing, from codeText, so every table switches on the same conversion.
    int code = 0;
    bool resumable = false;
    std::string moreInfoLink;
    std::string detail;
    std::string driveName;
    // Filled from every process element under conflictingProcesses; empty when the message lists
    // none.
    std::vector<std::string> processes;
};

// Reads each field with its own query, so a missing element leaves only that field at its default
// and does not stop the others.
ErrorRecord ReadRecord(const std::string& data) {
    ErrorRecord record;
    TavixUtils::XMLParser1 parser;
    // Empty data skips the parser entirely; the record then keeps empty texts and false for
    // resumable.
    if (!data.empty() && parser.initWithXMLString(data)) {
        std::string resumable;
        parser.stringValueForXQuery("/messageData/errorData/errorCode", record.codeText);
        parser.stringValueForXQuery("/messageData/errorData/isResumable", resumable);
        parser.stringValueForXQuery("/messageData/errorData/moreInfoLink", record.moreInfoLink);
        parser.stringValueForXQuery("/messageData/errorData/errorDetail", record.detail);
        // The drive name sits inside errorDetail, so detail may also carry the drive name's text
        // alongside the rest.
        parser.stringValueForXQuery("/messageData/errorData/errorDetail/driveName", record.driveName);
        parser.stringValueListForXQuery("//errorData/conflictingProcesses/process", record.processes);
        // Only the exact text "true" counts; "True", "1" or an absent element all give false.
        record.resumable = resumable == "true";
    }
    // Runs even when the data was empty or did not parse, converting an empty codeText, so the
    // tables always receive some code.
    record.code = StringUtils::NativeStringToInt(record.codeText);
    return record;
}

// The text of a query in an XML document given as text; empty when it does not parse or has no match.
std::string ValueInXmlText(const std::string& xml, const std::string& query, bool* parsed = nullptr) {
    std::string value;
    TavixUtils::XMLParser1 parser;
    // The out flag separates "did not parse" from "parsed but no match", which both return an
    // empty value; code 195 relies on that difference.
    const bool ok = !xml.empty() && parser.initWithXMLString(xml);
    if (parsed) *parsed = ok;
    if (ok) parser.stringValueForXQuery(query, value);
    return value;
}

// A linear scan over a short literal list; an empty list never matches.
bool OneOf(int code, std::initializer_list<int> codes) {
    for (int candidate : codes)
        if (candidate == code) return true;
    return false;
}

// "update key" / "other key": the first in mode 2, the second in every other mode.
std::string ByUpdate(ApplicationMode mode, const char* update, const char* other) {
    // Uninstall mode is not special here: it gets the other key, the same as the product mode.
    return mode == ESDUpdateMode ? update : other;
}

// Update is tested before uninstall; any mode that is neither gets the third key.
std::string ByMode(ApplicationMode mode, const char* update, const char* uninstall, const char* other) {
    if (mode == ESDUpdateMode) return update;
    if (mode == ESDUninstallMode) return uninstall;
    return other;
}

// Only the alert member is filled; pathAlert keeps its defaults and logLevel stays 0.
ErrorAction Alert(ErrorAlertArguments arguments) {
    ErrorAction action;
    action.kind = ErrorAction::ShowErrorAlert;
    action.alert = std::move(arguments);
    return action;
}

// Used for actions that carry no arguments, so both argument structs stay at their defaults.
ErrorAction Screen(ErrorAction::Kind kind) {
    ErrorAction action;
    action.kind = kind;
    return action;
}

// Resumable errors offer Retry; others leave only the first button.
ErrorSecondButton RetryWhen(bool resumable) {
    return resumable ? ERROR_SECOND_BUTTON_RETRY : ERROR_SECOND_BUTTON_NONE;
}

} // namespace

// For example, ESDUninstallMode gives "UninstallationFailedTitle".
std::string FailureTitle(ApplicationMode mode) {
    return ByMode(mode, "UpdateFailedTitle", "UninstallationFailedTitle", "InstallationFailedTitle");
}

std::string RetryTitle(ApplicationMode mode) {
    return ByMode(mode, "RetryUpdatingTitle", "RetryUninstallationTitle", "RetryInstallationTitle");
}

// Key of the engine table's fallback row, used when no engine code matches.
std::string EngineDefaultKey(ApplicationMode mode) {
    return ByMode(mode, "ProductUpdateInitializeFailed", "ProductUninstallationInitializeFailed",
                  "ProductInstallationInitializeFailed");
}

std::string ConflictTitle(ApplicationMode mode) {
    return ByMode(mode, "ProductUpdateTitleConflict", "ProductUnInstallationTitleConflict",
                  "ProductInstallationTitleConflict");
}

ErrorAction DesktopAppInstallError(const std::string& data, const ErrorContext& context) {
    // Every branch reads only the record and the mode; the context is not used otherwise.
    const ErrorRecord record = ReadRecord(data);
    const ApplicationMode mode = context.mode;
    const int code = record.code;
    std::string key;
    // First match wins; codes not listed, including whatever an empty or unparsable code text
    // converts to, fall to "InitErrorGeneric". For example, code 24 in update mode gives
    // "OLVInstallAdminErrorUpdate", and in any other mode "OLVInstallAdminError".
    if (code == 21) key = "InitErrorIncompatibleOS";
    else if (code == 22) key = "InitErrorCaseSensitiveVolume";
    else if (code == 23) key = "OLVInstallErrorDiskSpace";
    else if (code == 24) key = ByUpdate(mode, "OLVInstallAdminErrorUpdate", "OLVInstallAdminError");
    else if (OneOf(code, {41, 42, 45, 46, 47, 48, 49}))
        key = ByUpdate(mode, "OLVInstallFileAccessErrorUpdate", "OLVInstallFileAccessErrorInstall");
    else if (code == 43) key = ByUpdate(mode, "OLVInstallFileCopyErrorUpdate", "OLVInstallFileCopyErrorInstall");
    else if (code == 44) key = ByUpdate(mode, "OLVInstallFileCreateErrorUpdate", "OLVInstallFileCreateErrorInstall");
    else if (code == 71) key = "InitErrorNetworkPath";
    else if (code == 81)
        key = ByMode(mode, "InitErrorAnotherInstallerRunningUpdate", "InitErrorAnotherInstallerRunningUninstall",
                     "InitErrorAnotherInstallerRunning");
    else if (OneOf(code, {82, 83}))
        key = ByUpdate(mode, "OLVInstallWaitOrCloseOtherInstancesUpdate", "OLVInstallWaitOrCloseOtherInstances");
    else if (OneOf(code, {84, 85}))
        key = ByUpdate(mode, "OLVInstallWaitOrCloseOtherInstancesNotifierUpdate",
                       "OLVInstallWaitOrCloseOtherInstancesNotifier");
    else if (code == 86) key = "OLVInstallWaitOrCloseOtherInstancesRUZA";
    else if (code == 87) key = ByUpdate(mode, "OLVInstallAnotherMSIRunningUpdate", "OLVInstallAnotherMSIRunning");
    else if (code == 88) key = "OLVInstallOrlexDetecPluginLoaded";
    else if (OneOf(code, {201, 210, 211, 213})) key = "OLVInstallErrorDownloadError";
    else if (code == 204) key = "OLVInstallFileAccessError";
    else if (code == 206) return Screen(ErrorAction::ShowNoNetworkScreen);
    else if (code == 207) key = "OLVInstallDownloadServerErr";
    else if (code == 208) key = "OLVInstallDownloadDiskSpaceErr";
    else if (code == 209) key = "OLVInstallDownloadPermisionErr";
    else if (code == 212) {
        // A resumable 212 becomes the proxy login screen instead of an alert; only a non-resumable
        // 212 reaches the key below.
        if (record.resumable) return Screen(ErrorAction::ShowProxyAlert);
        key = "OLVInstallDownloadResumableErr";
    } else key = "InitErrorGeneric";

    // Screens have already returned above, so from here on a key is always set.
    ErrorAlertArguments alert;
    alert.key = key;
    alert.errorCode = record.codeText;
    // Resumable errors get Retry and the retry title. For example, a resumable code 23 in
    // uninstall mode shows Retry under "RetryUninstallationTitle", while a non-resumable one shows
    // no second button under "UninstallationFailedTitle".
    alert.secondButton = RetryWhen(record.resumable);
    alert.title = record.resumable ? RetryTitle(mode) : FailureTitle(mode);
    alert.type = OLV_INSTALL_ERROR_TYPE;
    // Install errors of this table are never skippable.
    alert.skippable = false;
    return Alert(std::move(alert));
}

// Unlike the install table, Retry is offered whatever isResumable says, and the context is not
// read.
ErrorAction PackageDownloadError(const std::string& data, const ErrorContext&) {
    const ErrorRecord record = ReadRecord(data);
    ErrorAlertArguments alert;
    alert.secondButton = ERROR_SECOND_BUTTON_RETRY;
    alert.errorCode = record.codeText;
    alert.type = PACKAGE_DOWNLOAD_ERROR_TYPE;
    alert.skippable = false;
    // Each row sets both key and title; every code not listed, including 118, is handled by its
    // own case or the default.
    switch (record.code) {
    case 116: alert.key = "PackageDownloadInvalidFile"; alert.title = "DownloadFailedTitle"; break;
    // No network screen; the alert prepared above is discarded.
    case 118: return Screen(ErrorAction::ShowNoNetworkScreen);
    case 119:
        alert.key = "PackageDownloadServerNotResponsingError";
        alert.title = "PackageDownloadServerNotResponsingTitle";
        break;
    case 120: alert.key = "PackageDownloadDiskSpaceError"; alert.title = "PackageDownloadDiskSpaceTitle"; break;
    case 121:
        alert.key = "PackageDownloadWritePermissionError";
        alert.title = "PackageDownloadWritePermissionTitle";
        break;
    case 125: alert.key = "PackageDownloadInvalidURLError"; alert.title = "DownloadFailedTitle"; break;
    default: alert.key = "PackageDownloadGenericHTTPError"; alert.title = "DownloadFailedTitle"; break;
    }
    return Alert(std::move(alert));
}

namespace {

// The path alerts of the engine table: "Quit" and "Retry", the alert icon, type 1, skippable.
ErrorAction EnginePathAlert(const ErrorRecord& record, const ErrorContext& context, const std::string& title,
                            const std::string& text, const std::string& parameter, const std::string& link,
                            ErrorParamType parameterType) {
    // All path alerts share these buttons, icon, type and skippability; only the title, text,
    // parameter, link and parameter type vary per code.
    ErrorAction action;
    action.kind = ErrorAction::ShowPathErrorAlert;
    PathErrorAlertArguments& path = action.pathAlert;
    path.errorCode = record.codeText;
    path.alertTitle = title;
    path.alertText = text;
    path.leftButtonText = "Quit";
    path.rightButtonText = "Retry";
    // The path alert shows the configured install location next to the message.
    path.installLocation = context.installLocation;
    path.alertIcon = "true";
    // The parameter is escaped here, so callers pass outside text such as the error detail or
    // product name as it stands.
    path.parameter = EscapeHtml(parameter);
    path.moreInfoLink = link;
    path.type = KS_ERROR_TYPE;
    path.skippable = true;
    path.parameterType = parameterType;
    return action;
}

} // namespace

// Works in two stages: a switch that returns screens, success or path alerts at once, then an
// if-chain that fills a general alert on shared defaults.
ErrorAction EngineError(const std::string& data, const ErrorContext& context) {
    const ErrorRecord record = ReadRecord(data);
    const ApplicationMode mode = context.mode;
    const int code = record.code;

    switch (code) {
    case 118: return Screen(ErrorAction::ShowNoNetworkScreen);
    case 124: return Screen(ErrorAction::ShowProxyAlert);
    case 130: {
        // Code 130 produces no alert; the handler logs the text at the given level and goes on as
        // if the step succeeded.
        ErrorAction action = Screen(ErrorAction::SkipAsSuccess);
        action.logLevel = 20;
        action.logText = "Considering Error 130 as success.";
        return action;
    }
    case 133:
        // Codes 133 and 189 differ only in the text key and in how the page treats the detail
        // (DETAIL here, TEXT for 189).
        return EnginePathAlert(record, context, "ProductInstallationTitlediskSpaceErr",
                               "ProductInstallationdiskSpaceErr3", record.detail, record.moreInfoLink,
                               ERROR_PARAM_TYPE_DETAIL);
    case 189:
        return EnginePathAlert(record, context, "ProductInstallationTitlediskSpaceErr",
                               "ProductInstallationdiskSpaceErr4", record.detail, record.moreInfoLink,
                               ERROR_PARAM_TYPE_TEXT);
    case 140:
        // The product name fills the text, and no link is given.
        return EnginePathAlert(record, context, "ProductInstallationTitleRegistryError",
                               ByUpdate(mode, "ProductUpdateaccessPermissionErrNew",
                                        "ProductInstallationaccessPermissionErrNew"),
                               context.productName, "", ERROR_PARAM_TYPE_TEXT);
    case 179:
    case 181:
        // Neither parameter nor link; the text alone explains the path problem.
        return EnginePathAlert(record, context, "ProductInstallationTitleInvalidPath",
                               "ProductInstallationNotFullPathError", "", "", ERROR_PARAM_TYPE_TEXT);
    default: break;
    }

    ErrorAlertArguments alert;
    alert.errorCode = record.codeText;
    alert.type = KS_ERROR_TYPE;
    // General engine alerts are skippable, unlike the install and download tables.
    alert.skippable = true;
    // Computed once because most rows below share it.
    const std::string failure = FailureTitle(mode);
    // Only some rows use it; the others keep the default of no second button even when the error
    // is resumable.
    const ErrorSecondButton resumableButton = RetryWhen(record.resumable);
    // Rows with the failure title and the message's link.
    auto linked = [&](std::string key) {
        // The key arrives by value and is moved, so callers can pass a ByUpdate result directly.
        alert.key = std::move(key);
        alert.title = failure;
        alert.moreInfoLink = record.moreInfoLink;
    };
    // Declared before the chain so a row (code 188) can attach a log line to the action it finally
    // returns.
    ErrorAction action;

    if (OneOf(code, {104, 107, 115, 116, 117, 126, 128, 139, 143})) {
        alert.key = ByUpdate(mode, "ProductUpdateInvalidFile", "ProductInstallationInvalidFile");
        alert.title = failure;
    } else if (code == 105) {
        // Unlike the other invalid-file codes, 105 has an uninstall key and shows the product
        // name.
        alert.key = ByMode(mode, "ProductUpdateInvalidFile", "ProductUninstallationInvalidFile",
                           "ProductInstallationInvalidFile");
        alert.parameter = context.productName;
    } else if (code == 108) {
        alert.key = "ProductInstallationmsiRunningErr";
        alert.title = failure;
    } else if (OneOf(code, {113, 122, 123, 125})) {
        alert.key = "ProductInstallationgenericHTTPError";
        alert.secondButton = resumableButton;
        alert.title = "ProductInstallationTitlegenericHTTPError";
    } else if (code == 114) {
        alert.key = ByUpdate(mode, "ProductUpdategenericExtractionErr", "ProductInstallationgenericExtractionErr");
        alert.secondButton = resumableButton;
    } else if (code == 119) {
        alert.key = "ProductInstallationnetworkUnavailableRetry";
        alert.secondButton = resumableButton;
        alert.title = "ProductInstallationTitlegenericHTTPError";
    } else if (OneOf(code, {120, 203})) {
        alert.key = "ProductInstallationdiskSpaceErr";
        alert.secondButton = resumableButton;
        // The drive name read from errorDetail/driveName is the parameter.
        alert.parameter = record.driveName;
        alert.title = "ProductInstallationTitlediskSpaceErr";
    } else if (code == 121) {
        alert.key = "ProductInstallationwriteErrorNew";
        alert.title = failure;
    } else if (code == 127) {
        alert.key = ByUpdate(mode, "ProductUpdategenericExtractionErr", "ProductInstallationgenericExtractionErr");
    } else if (code == 131) {
        alert.key = "ProductInstallationconflictingProcessErr";
        // appendText and the Continue button match the ConflictingProcess table, so both paths
        // show the same alert style.
        alert.appendText = "true";
        alert.secondButton = ERROR_SECOND_BUTTON_CONTINUE;
        // The detail is parsed as an XML document of its own; a detail that is not XML or has no
        // match gives an empty parameter.
        alert.parameter = ValueInXmlText(record.detail, "//conflictingProcess");
        alert.title = ConflictTitle(mode);
    } else if (code == 138) {
        alert.key = ByUpdate(mode, "ProductUpdateNoMemoryError", "ProductInstallationNoMemoryError");
        alert.title = failure;
    } else if (code == 145) {
        linked("ProductInstallationFileAlreadyExist");
    } else if (code == 146) {
        linked("ProductInstallationFileMoveError");
    } else if (code == 147) {
        linked("ProductInstallationFileCopyError");
    } else if (code == 149) {
        linked("ProductInstallationFolderDelError");
    } else if (code == 150) {
        linked("ProductInstallationFileDelError");
    } else if (OneOf(code, {151, 156})) {
        alert.key = ByUpdate(mode, "ProductUpdateSymlinkCreateError", "ProductInstallationSymlinkCreateError");
        alert.parameter = context.productName;
    } else if (code == 160) {
        alert.key = "ProductInstallationRegistryError";
        alert.title = "ProductInstallationTitleRegistryError";
    } else if (code == 188) {
        // Logged by the handler before the alert is shown.
        action.logLevel = 10;
        action.logText = "The version of the OLV/Yaru installed is not compatible with the installer. Install the "
                         "appropriate version of OLV/Yaru and try again.";
        linked("ProductInstallationBuildNotSupprted");
    } else if (code == 190) {
        linked("ProductInstallationOSNotSupported");
    } else if (code == 192) {
        linked(ByUpdate(mode, "ProductUpdateHigherVersionAlreadyInstalled",
                        "ProductInstallationHigherVersionAlreadyInstalled"));
    } else if (code == 193) {
        linked(ByUpdate(mode, "ProductUpdateOSBitnessNotSupported", "ProductInstallationOSBitnessNotSupported"));
    } else if (code == 194) {
        linked(ByUpdate(mode, "ProductUpdateConflictWithOtherOSUser", "ProductInstallationConflictWithOtherOSUser"));
    } else if (code == 195) {
        // The detail is a system-requirement document of its own.
        bool parsed = false;
        // parsed reports whether the detail parsed at all, so the link query is skipped for a
        // detail that is not XML.
        const std::string description =
            ValueInXmlText(record.detail, "//SystemRequirement/FailingDescription", &parsed);
        std::string link;
        if (parsed) {
            // The match is exact and case-sensitive: "PROD" or "PRODUCTION" choose the Prod link,
            // anything else, including "prod" or empty, chooses Stage.
            const bool production = context.environment == "PROD" || context.environment == "PRODUCTION";
            link = ValueInXmlText(record.detail,
                                  std::string("//SystemRequirement/LearnMoreUrl/") + (production ? "Prod" : "Stage"));
        }
        alert.key = "InitErrorIncompatibleHardware";
        // Learn More is offered only when a link was found; otherwise no second button.
        alert.secondButton = link.empty() ? ERROR_SECOND_BUTTON_NONE : ERROR_SECOND_BUTTON_LEARN_MORE;
        alert.parameter = description;
        alert.moreInfoLink = link;
    } else if (code == 202) {
        alert.key = "ProductInstallationpathUnavailableFatal";
        alert.title = failure;
    } else if (code == 204) {
        alert.key = ByUpdate(mode, "ProductUpdatemaxPathErr", "ProductInstallationmaxPathErr");
        alert.title = failure;
    } else if (code == 206) {
        alert.key = ByUpdate(mode, "ProductUpdatesystemReqErr", "ProductInstallationsystemReqErr");
        alert.parameter = context.productName;
        alert.title = failure;
    } else if (code == 207) {
        alert.key = "ProductInstallationbetaVersionErr";
        alert.parameter = context.productName;
        alert.title = failure;
    } else if (code == 208) {
        alert.key = ByUpdate(mode, "ProductUpdateSyncFailureError", "ProductInstallationSyncFailureError");
        alert.parameter = context.productName;
        alert.title = failure;
    } else {
        // Unknown codes show the mode's initialize-failed key with the product name.
        alert.key = EngineDefaultKey(mode);
        alert.parameter = context.productName;
    }
    // Every parameter here is outside text (product and drive names, details, process names).
    alert.parameter = EscapeHtml(alert.parameter);
    // Set at the end so any log line set by a row above stays on the same action.
    action.kind = ErrorAction::ShowErrorAlert;
    action.alert = std::move(alert);
    return action;
}

namespace {

// The update-check and launch alerts: one key and title whatever the code, Retry when resumable.
ErrorAction EngineStepError(const std::string& data, const char* key, const char* title, bool skippable) {
    // The error code is not used to pick anything; it is only shown alongside the fixed key and
    // title.
    const ErrorRecord record = ReadRecord(data);
    ErrorAlertArguments alert;
    alert.key = key;
    alert.title = title;
    alert.secondButton = RetryWhen(record.resumable);
    alert.errorCode = record.codeText;
    alert.moreInfoLink = record.moreInfoLink;
    alert.type = KS_ERROR_TYPE;
    alert.skippable = skippable;
    return Alert(std::move(alert));
}

} // namespace

ErrorAction CheckForUpdateError(const std::string& data, const ErrorContext&) {
    // Not skippable.
    return EngineStepError(data, "CheckForUpdateFailed", "CheckForUpdateFailedTitle", false);
}

ErrorAction LaunchError(const std::string& data, const ErrorContext&) {
    // Skippable, unlike the update check.
    return EngineStepError(data, "KSLaunchFailed", "KSLaunchFailedTitle", true);
}

// Builds a markup list from the process names, for example ["a<b", "c"] gives "<br>- a&lt;b<br>-
// c<br>"; an empty list gives just "<br>".
ErrorAction ConflictingProcess(const std::string& data, const ErrorContext& context) {
    const ErrorRecord record = ReadRecord(data);
    std::string parameter;
    // Process names come from outside: escaped before the markup of the list is added.
    for (const std::string& process : record.processes) parameter += "<br>- " + EscapeHtml(process);
    parameter += "<br>";
    ErrorAlertArguments alert;
    alert.key = "ProductInstallationconflictingProcessErr";
    alert.secondButton = ERROR_SECOND_BUTTON_CONTINUE;
    // The code shown is always "131", whatever code the message carried, matching the engine
    // table's conflict row.
    alert.errorCode = "131";
    alert.parameter = parameter;
    alert.title = ConflictTitle(context.mode);
    alert.appendText = "true";
    alert.type = KS_ERROR_TYPE;
    alert.skippable = false;
    return Alert(std::move(alert));
}

// Works byte by byte; every other byte is copied unchanged, so for example "a&b" becomes
// "a&amp;b".
std::string EscapeHtml(const std::string& text) {
    std::string escaped;
    // The result is at least as long as the input, so this avoids most regrowth.
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

} // namespace ErrorCodeTables
