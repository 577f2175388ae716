// Installer utility functions shared by the installer core and the workflow. No state, no lock; each
// runs on the caller's thread. Log lines go through kLogMessageFnPtr with the component "KSBSUtils".
#pragma once

#include <string>

// True when the file exists, its code-signing chain can be read (its signature verifies against the
// trust anchor) and the chain names the maker. A missing path is false without running any check.
bool checkBinaryCodeSign(const std::string& path);

// One GET of the maker's public web site home page (the `website_url` deployment setting), 60 s,
// through the system proxy with these proxy credentials. The HTTP connector's result code, unchanged:
// 0 fetched, 400..599 the server's status, or the connector's own codes (65 no connection, 190/191
// proxy authentication, ...).
int checkNetworkStatus(const std::string& proxyUserName, const std::string& proxyPassword);

// The folder of the desktop application's preferences: the login user's application-support folder
// followed by "/Orlex/Tavix/" (with the trailing "/"). False, with a line at level 10, when the user's
// folders cannot be resolved.
bool getMirelPreferencesFilePath(std::string& folder);

// "macarm64" on an ARM machine, else "osx10".
void getPlatformString(std::string& text);

// <program folder>/resources/<platform text>/OrlexPIM.dylib; false (level 30) when the program folder
// cannot be determined.
bool getPIMLibraryPath(std::string& path);

namespace orlex::core {

// The folder holding the running program (the bundle's folder for a program inside a bundle).
bool GetAppSelfDirectory(std::string& folder);

} // namespace orlex::core
