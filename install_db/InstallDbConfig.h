// Install database settings: where the database files and the cached product catalogue are found, the
// waits on a locked database, and the folders the native-application provider searches.
//
// A program leaves the folders empty: they then come from the folder service (the maker's folder in the
// machine-wide Application Support folder, and the shared "Tavix" folder). Tests set explicit folders and
// short waits. The settings are read when a session opens; changing them affects later sessions only.
#pragma once

#include <string>
#include <vector>

namespace InstallDb {

struct Config {
    // The maker's folder: the two databases are "<makerFolder>/caps/kspim.db" and ".../pdb.db".
    std::string makerFolder;
    // The folder holding the cached product catalogue "ondra".
    std::string sharedTavixFolder;

    // Product-installation database: each statement waits this long for another process's lock, and a
    // statement still finding the file locked is run again at once up to busyReruns more times.
    int busyTimeoutMs = 1000;
    int busyReruns = 5;
    // Closing while the library still reports the connection busy: retries and the wait between them.
    int closeBusyRetries = 5;
    int closeRetryDelayMs = 500;
    // Legacy database: the wait for another process's lock.
    int legacyBusyTimeoutMs = 2000;

    // Folders in which the native-application provider looks for application bundles ("*.app" folders
    // with "Contents/Info.plist"). Empty: no native application is ever found.
    std::vector<std::string> nativeApplicationFolders;
};

void SetConfig(const Config& config);
Config GetConfig();

// "<maker folder>/caps", the folder of both databases; empty when the maker's folder cannot be found.
std::string DatabaseFolder();
// The folder of the cached catalogue; empty when it cannot be found.
std::string SharedTavixFolder();

} // namespace InstallDb
