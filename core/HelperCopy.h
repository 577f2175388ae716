// The helper instance never runs as root from a bundle that another account can change.
//
// An installer the user downloaded lies in a folder of that user: when its helper instance is started
// with administrator rights (the elevation prompt's fallback starts the bundle where it lies), root
// would run and load code the user can swap at any moment. Such a helper first copies the bundle into
// a new private folder below the temporary folder (core/PrivateTempFolder.h: mode 0700, everything in
// it root's and writable by nobody else), checks the copy's code signature under the trust anchor, and
// runs the copy with the same arguments and environment: its standard output (the elevation's
// readiness signal) and its exit status become this process's. The bundle's settings file travels
// along only when this process trusts it (a root-owned file nobody else may write); otherwise the copy
// gets none and, like this process, takes the machine settings file (platform/PlatformSettings.h): the
// trust anchor the copy is checked under and the settings it runs with are the machine's, never the
// user's. The folder is removed when the copy ends; a termination signal sent to this process is
// passed on to the copy first.
#pragma once

#include <string>

namespace orlex::core {

// True when this process ran its helper from a root-owned copy (or failed to: exitCode 1), with the
// copy's exit status in exitCode; false when it is to go on as it is (not root, not a helper instance,
// or its bundle is root's own already).
bool RunHelperFromRootOwnedCopy(int argc, char** argv, int& exitCode);

} // namespace orlex::core
