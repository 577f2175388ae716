// The platform helpers of the interface layer. The plain helpers (own path and folder, embedded package
// data, free space, case sensitivity, the native dialog, removal of the temporary copy, the switch to
// the console user) live in core/InstallerPlatform.h, which this header includes; what is added here
// needs the toolkit: the native error dialog shown as a GTK alert, the screen's resolution ratio, and a
// new UUID text. No function throws; failures are results.
//
// Decisions of this implementation:
// - InstallNativeDialog makes a non-silent showNativeDialog show a modal GTK alert (on the main thread;
//   before the window exists the toolkit is started for it); without a display the message goes to
//   standard error instead;
// - utilGetDpiRatio is GDK's scale factor of the primary monitor (1 without a display).
#pragma once

#include "core/InstallerPlatform.h"

#include <string>

// Makes showNativeDialog show its message as a GTK alert from now on.
void InstallNativeDialog();
float utilGetDpiRatio();

namespace zrmOSUtilities {
bool utilGetUUIDString(std::string& out);
} // namespace zrmOSUtilities
