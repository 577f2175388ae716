// The state functions of the parent's workflow and the helpers they share. Each state function takes
// the WorkflowManager as its untyped context and returns a WorkflowEventCode (as int32_t, the state
// machine's handler type); the manager's event code, which the thread loop sets to -1 before each
// state and the message handlers overwrite, is what most states return after their wait.
//
// Where they live:
//   WorkflowManager.cpp          initState, terminateState
//   WorkflowStatesElevation.cpp  helper instance and pipe link, locks, proxy, network
//   WorkflowStatesSignIn.cpp     sign-in, feature flags, data-collection notice, options
//   WorkflowStatesInstall.cpp    desktop application and product installation, launch
//   WorkflowStatesMaintenance.cpp uninstall and update
//   WorkflowStatesOtherModes.cpp package download (mode 6)
//   WorkflowStatesPackageDownload.cpp the web-download install's catalogue lookup
#pragma once

#include <cstdint>
#include <string>

class WorkflowManager;

namespace WorkflowStates {

// Returned by a state that this build does not provide: no table has an edge for it, so the run ends
// with "genericError". Logs the state's name at level 50.
constexpr int32_t kStateUnavailable = -100;
int32_t unavailableState(const char* name);
// Web-download install: the product's version, platform and dependencies from the product catalogue
// (WorkflowStatesPackageDownload.cpp); a failure leaves the product as it was.
void resolveProductFromCatalogue(WorkflowManager& manager);

// State 0 (returns -1) and state 45 (ends the run: "quit" to the view and the helper instance).
int32_t initState(void* context);
int32_t terminateState(void* context);

// Helper instance, pipe link, locks, proxy and network.
int32_t launchAndElevateSelf(void* context);               // 1
int32_t launchSelfAsHelper(void* context);                 // 2
int32_t launchSelfFromKSBox(void* context);                // 3
int32_t readProxyCredentials(void* context);               // 4
int32_t checkNetworkCondition(void* context);              // 5
int32_t acquireLocks(void* context);                       // 6
int32_t showAnotherInstallerRunningAlert(void* context);   // 10
int32_t releaseLocks(void* context);                       // 37

// Sign-in, feature flags, data-collection notice and options.
int32_t checkUserLoggedIn(void* context);                  // 11
int32_t showSignInScreen(void* context);                   // 14
int32_t checkForPII(void* context);                        // 15
int32_t showPIIScreen(void* context);                      // 16
int32_t showMainScreen(void* context);                     // 17
int32_t storeDeviceTokenAndProxyCredentials(void* context); // 19
int32_t fetchFeaturesData(void* context);                  // 20
int32_t readMirelPreferences(void* context);               // 21
int32_t showInstallOptionScreen(void* context);            // 38, modes 0 and 5
int32_t showSuiteInstallOptionScreen(void* context);       // 38, mode 4
int32_t showBrowserSignInScreen(void* context);            // 43
int32_t showSignInErrorAlert(void* context);               // 44
// Records the user's answer to the data-collection notice ("piiContinueButtonClicked").
void savePIIPreference(WorkflowManager& manager, const std::string& buttonLabel);

// Installation and launch.
int32_t installOLV(void* context);                         // 18, modes 0 and 4
int32_t downloadAndInstallOLV(void* context);              // 18, mode 5
int32_t checkConflictingProcess(void* context);            // 22
int32_t installProduct(void* context);                     // 23
int32_t installProducts(void* context);                    // 24
int32_t showInstallFinishScreen(void* context);            // 30, modes 0 and 5
int32_t showSuiteInstallFinishScreen(void* context);       // 30, mode 4
int32_t launchOLVInSilentMode(void* context);              // 34
int32_t launchProduct(void* context);                      // 35
void addProxyDetailsInDriverXml(WorkflowManager& manager, std::string& driverXml);
void addFeaturesDataInDriverXml(WorkflowManager& manager, std::string& driverXml);
bool checkForMinimumRuntimeClient(WorkflowManager& manager);
// Launches a product of the suite on the user's request ("suiteProductLaunchClicked"), on the thread
// that delivered the message.
void launchProductEx(WorkflowManager& manager, const std::string& qadraCode, const std::string& vantelVersion,
                     const std::string& platform);
void registerURIHandler();

// Uninstall and update.
int32_t checkForUpdate(void* context);                     // 12
int32_t installProductUpdate(void* context);               // 25
int32_t uninstallProduct(void* context);                   // 28
int32_t uninstallOLV(void* context);                       // 29
int32_t showUpdateFinishScreen(void* context);             // 31
int32_t showUninstallFinishScreen(void* context);          // 32
int32_t showUninstallPreferenceScreen(void* context);      // 39
int32_t showUpdateAvailableScreen(void* context);          // 40
int32_t showNoUpdateAvailableScreen(void* context);        // 41

// Package download (WorkflowStatesOtherModes.cpp).
int32_t checkPackageURLValidity(void* context);            // 26
int32_t downloadPackage(void* context);                    // 27
int32_t showDownloadFinishScreen(void* context);           // 33
int32_t showDownloadPackageOptionScreen(void* context);    // 38, mode 6
int32_t checkDiskSpaceForPackage(void* context);           // 42
// The package download thread's procedure (argument: the manager) and its two endings. The complete
// action moves the download (named fileName in the download location) to the package's download file
// name, or the first free "name(N).ext" beside it, never replacing a file; it sets the package's
// download file name to the name taken. False, after reporting error 113 and the user's answer, when
// the file could not be moved (it then stays under fileName).
void downloadPackageProc(void* context);
bool performDownloadCompleteAction(WorkflowManager& manager, const std::string& fileName);
void performDownloadCancelCleanup(WorkflowManager& manager, const std::string& fileName);

} // namespace WorkflowStates

namespace orlex::PackageDownloadManager {
struct PDMErrorStruct;
}

namespace KS {

// The installer's code for a package download manager error record (0 for none, 113 for a code
// without its own), clearing the record's resumable flag for the codes that cannot be resumed.
int32_t getPDMErrorCode(orlex::PackageDownloadManager::PDMErrorStruct& error);
// The code of a poll that read the progress status first and the error record after it: as
// getPDMErrorCode, but an error status whose record carries no code (the manager writes the record
// before the status, so such a record is not yet there) is the generic download error 113.
int32_t getPDMErrorCodeForStatus(int32_t status, orlex::PackageDownloadManager::PDMErrorStruct& error);

} // namespace KS
