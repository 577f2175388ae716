// ErrorCodeTables: what the main view shows for an error the workflow reports. Each table turns the
// error record of a workflow message (messageData XML: errorData/errorCode, isResumable, moreInfoLink,
// errorDetail, conflictingProcesses) and the application mode into one action: an error alert with its
// localisation keys, second button, parameter and link, an install-location alert, a screen (no network,
// proxy login), or, for engine code 130, success. The texts belong to the page's dictionaries; the keys
// are the contract. Pure data: nothing here touches the window, the page or the workflow.
//
// Decisions of this implementation:
// - An alert's parameter is inserted by the page as markup (the conflicting-process list is a "<br>"
//   list), so every parameter taken from outside (product and drive names, details, process names) is
//   HTML-escaped here; in the process list each name is escaped before the "<br>- " separators are
//   added, so an outside text never becomes markup.
// - The system-requirement detail of engine code 195 is parsed with the safe XML parser (no network, no
//   entities); a detail that does not parse gives empty description and link, as does a missing one.
#pragma once

#include "core/ApplicationMode.h"
#include "ui/ViewMediatorBase.h"

#include <cstdint>
#include <string>

// The alert's second button; any other value (0 is used) means none.
enum ErrorSecondButton : int32_t {
    ERROR_SECOND_BUTTON_NONE = 0,
    ERROR_SECOND_BUTTON_RETRY = 1,
    ERROR_SECOND_BUTTON_CONTINUE = 2,
    ERROR_SECOND_BUTTON_LEARN_MORE = 3,
};

// How the page treats the path alert's parameter.
enum ErrorParamType : int32_t {
    ERROR_PARAM_TYPE_TEXT = 0,
    ERROR_PARAM_TYPE_DETAIL = 1,
};

// The arguments of the general error alert.
struct ErrorAlertArguments {
    std::string key;
    ErrorSecondButton secondButton = ERROR_SECOND_BUTTON_NONE;
    std::string errorCode;
    std::string parameter;
    std::string title;
    std::string moreInfoLink;
    std::string appendText;
    ErrorWorkflowType type = OTHER_ERROR_TYPE;
    bool skippable = false;
};

// The arguments of the install-location alert.
struct PathErrorAlertArguments {
    std::string errorCode;
    std::string alertTitle;
    std::string alertText;
    std::string leftButtonText;
    std::string rightButtonText;
    std::string installLocation;
    std::string alertIcon;
    std::string parameter;
    std::string moreInfoLink;
    ErrorWorkflowType type = OTHER_ERROR_TYPE;
    bool skippable = false;
    ErrorParamType parameterType = ERROR_PARAM_TYPE_TEXT;
};

struct ErrorAction {
    enum Kind {
        ShowErrorAlert,      // alert
        ShowPathErrorAlert,  // pathAlert
        ShowNoNetworkScreen,
        ShowProxyAlert,
        SkipAsSuccess,       // engine code 130: "skipClicked" to the workflow, no alert
    };
    Kind kind = ShowErrorAlert;
    ErrorAlertArguments alert;
    PathErrorAlertArguments pathAlert;
    // A line the handler logs before acting (level, text); level 0 when none.
    int logLevel = 0;
    std::string logText;
};

// What the tables read besides the message: the product being worked on and the configuration.
struct ErrorContext {
    ApplicationMode mode = ESDProductMode;
    std::string productName;      // the current product's name
    std::string installLocation;  // ConfigXml::getProductInstallLocation
    std::string environment;      // ConfigXml::getEnvironment
};

namespace ErrorCodeTables {

// Mode-dependent keys.
std::string FailureTitle(ApplicationMode mode);
std::string RetryTitle(ApplicationMode mode);
std::string EngineDefaultKey(ApplicationMode mode);
std::string ConflictTitle(ApplicationMode mode);

// One table each; data is the workflow message's messageData XML.
ErrorAction DesktopAppInstallError(const std::string& data, const ErrorContext& context);  // "olvInstallError"
ErrorAction PackageDownloadError(const std::string& data, const ErrorContext& context);    // "downloadPackageError"
ErrorAction EngineError(const std::string& data, const ErrorContext& context);  // "viZadavivEzror", uninstall errors
ErrorAction CheckForUpdateError(const std::string& data, const ErrorContext& context);     // "ksCheckForUpdateError"
ErrorAction LaunchError(const std::string& data, const ErrorContext& context);             // "ksLaunchError"
ErrorAction ConflictingProcess(const std::string& data, const ErrorContext& context);  // "conflictingProcessRunning"

// Text made safe to insert into a page as HTML: & < > " ' become character references.
std::string EscapeHtml(const std::string& text);

} // namespace ErrorCodeTables
