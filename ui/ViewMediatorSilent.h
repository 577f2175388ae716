// ViewMediatorSilent: the head-less view of Install, chosen when the option "silent" is "1". It shows
// nothing: every screen request of the workflow is answered at once with the choice that goes on (or
// stops), progress goes to standard output as "\rProgress: N%" (no line feed), error reports become the
// exit code, and loadUI holds the main thread until the workflow sends "quit". The destructor prints
// "Exit Code: N" with ten blanks and a line feed.
//
// Exit code: the last of an error report (its code; 130 counts as 0; an error without a code gives 1),
// a proxy login request (124) or the no-network screen (118); 0 otherwise.
//
// Decisions of this implementation:
// - Nothing waits for a person: besides the screen requests, "olvUninstallError" is an error like the
//   other uninstall errors, "downloadPackageError" is an error too (exit code from its error data), and
//   "conflictingProcessRunning" ends the run with the error code the window shows for it (131, an
//   engine error); each is answered with "cancelClicked", so the workflow is never left waiting.
// - An expired package ("showPackageExpiredScreen") ends the run as an error with code 125 (the
//   package's addresses can no longer be used): nothing was downloaded, so the run is no success.
// - A loadUI that cannot prepare its resources sends "uiLoadError" and returns at once; the exit code
//   is then 1 unless the workflow reports another.
// - The temporary UI folder loadUI makes is deleted with the view.
// - This mediator never touches the window toolkit; it links nothing of it.
#pragma once

#include "ui/ViewMediatorBase.h"
#include "utility/EventUtils.h"

class ViewMediatorSilent : public ViewMediatorBase {
public:
    ViewMediatorSilent(MessageGateway* gateway, ConfigXml* config, ApplicationMode mode, AnalyticsManager* analytics,
                       ESDMetaData* productModel);
    ~ViewMediatorSilent() override;

    void loadUI() override;
    void handleMessage(const std::string& name, const std::string& data) override;

    void handleError(const std::string& data, const std::string& detail, ErrorWorkflowType type, bool retryable);
    void updateProgress(const std::string& data);

private:
    Tavix_Event_t quitEvent_;
    bool resourcesPrepared_ = false;  // loadUI made (or tried to make) the temporary UI folder
};
