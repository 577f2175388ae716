// Well-known folders, the console-user switch, folder keys and path standardising.
//
// The shared kinds (kSharedDocuments, kSharedOrlex, kSharedTavix) lie in the shared users' folder,
// /home/Shared: a root-owned folder with mode 01777 that root makes (platform/Folders.h says who and how
// root writes below it). Resolving a kind never makes a folder.
#include "utility/FileUtils.h"
#include "utility/FolderResolver.h"
#include "utility/SwitchToLoginUser.h"

#include "platform/ConsoleUser.h"
#include "platform/Folders.h"
#include "platform/NoFollow.h"
#include "platform/PlatformLog.h"
#include "platform/SelfPath.h"
#include "platform/ThreadIdentity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

using tavix::platform::Domain;
using tavix::platform::Folder;

// The platform layer's few log lines join the library's log.
void platformLogBridge(int level, const char* component, const char* message) {
    // The message is passed as an argument to a "%s" format, so a percent sign inside it is
    // printed as is rather than read as a format directive.
    TavixUtils::LibLog(nullptr, level, component, "%s", message);
}
// The comma expression installs the hook while this file's statics are initialised and leaves a
// bool constant behind; the SwitchToLoginUser constructor names it.
const bool gBridgeInstalled = (tavix::platform::SetLogHook(&platformLogBridge), true);

// A function-local static is built on first use, so its construction order relative to other
// files' statics does not matter. Every SwitchToLoginUser holds this one lock, so only one thread
// at a time runs switched.
TavixUtils::NativeCriticalSection& switchLock() {
    static TavixUtils::NativeCriticalSection lock("SwitchToLoginUserCriticalSection");
    return lock;
}

// Local-domain lookups run under the thread's current identity, with no switch to the console
// user.
bool localFolder(Folder folder, std::string& out) { return tavix::platform::FolderPath(Domain::Local, folder, out); }

// The switch lasts until the function returns, so the lookup sees the console user's folders and
// the previous identity is restored afterwards.
bool userFolderSwitched(Folder folder, std::string& out) {
    TavixUtils::SwitchToLoginUser asConsoleUser;
    return tavix::platform::FolderPath(Domain::User, folder, out);
}

// The suffix is added only after a successful lookup. On failure, whatever the lookup left in out
// is discarded by GetDirectoryPath.
bool appendTo(bool ok, std::string& out, const char* tail) {
    if (ok) out += tail;
    return ok;
}

std::string lexicalStandardise(const std::string& path);

// Inside a bundle the bundle's path is reported, not the executable's.
std::string selfPath() {
    if (tavix::platform::SelfIsInBundle()) return lexicalStandardise(tavix::platform::SelfBundlePath());
    return lexicalStandardise(tavix::platform::SelfExecutablePath());
}

// Creates each missing folder of the chain below base (already existing) with the mode; an existing
// entry (of any type) counts as made. Runs as the thread's current user; when that is root but the base
// belongs to someone else, the new folders are handed to that owner.
bool createChainBelow(const std::string& base, const std::vector<std::string>& chain, mode_t mode) {
    struct stat baseStat {};
    // Decided once, from the base folder. When stat fails, or the base is root-owned, nothing is
    // handed over. For example, root creating below a home owned by uid 501 chowns each new folder
    // to 501 and its group.
    bool handOver = tavix::platform::ThreadEffectiveUid() == 0 && stat(base.c_str(), &baseStat) == 0 &&
                    baseStat.st_uid != 0;
    for (const auto& folder : chain) {
        // Folders that already exist are skipped before the chown, so only folders this call made
        // are handed over. The final mode is also reduced by the umask.
        if (mkdir(folder.c_str(), mode) != 0) {
            if (errno != EEXIST) return false;
            continue;
        }
        if (handOver && tavix::platform::SetOwnerNoFollow(folder, baseStat.st_uid, baseStat.st_gid) != 0) return false;
    }
    return true;
}

bool userLogsFolder(std::string& out) {
    // The whole chain is made as the console user, so createChainBelow's hand-over applies only
    // when that user is root.
    TavixUtils::SwitchToLoginUser asConsoleUser;
    std::string home, logs;
    if (!tavix::platform::FolderPath(Domain::User, Folder::Home, home) ||
        !tavix::platform::FolderPath(Domain::User, Folder::Logs, logs))
        return false;
    // Every folder between the home and the logs folder, outermost first.
    std::vector<std::string> chain;
    // The string-prefix walk runs from the logs folder up to the home. With home "/h/a" and logs
    // "/h/a/x/y", the chain is "/h/a/x" then "/h/a/x/y". If logs is not below home, the chain is
    // empty and nothing is created.
    for (std::string f = logs; f.size() > home.size() && f.compare(0, home.size(), home) == 0;) {
        chain.insert(chain.begin(), f);
        f = f.substr(0, f.find_last_of('/'));
    }
    if (!createChainBelow(home, chain, 0700)) return false;
    out = logs;
    return true;
}

// The console user's home is taken from the account database first. The switched user lookup is
// the fallback when there is no console user, the lookup fails, or it returns an empty home.
bool consoleUserHome(std::string& out) {
    tavix::platform::UserAccount console;
    if (tavix::platform::GetConsoleUser(console) == tavix::platform::ConsoleState::User &&
        tavix::platform::HomeOfUser(console.uid, out) && !out.empty())
        return true;
    return userFolderSwitched(Folder::Home, out);
}

// These kinds are the ones CreateDirectoryAtPath creates while switched to the console user.
bool isUserKind(TavixUtils::FileUtils::PathType kind) {
    using F = TavixUtils::FileUtils;
    switch (kind) {
    case F::kUserHome:
    case F::kConsoleUserHome:
    case F::kUserDocuments:
    case F::kUserCommon:
    case F::kUserOrlexCommon:
    case F::kUserTavix:
    case F::kUserZonapp:
    case F::kUserLibraryPreferences:
    case F::kUserLogs:
    case F::kUserLibrary:
    case F::kUserDesktop:
    case F::kUserDownloads: return true;
    default: return false;
    }
}

// "~" expands to the thread's user's home and "~name" to that user's home; an unknown name leaves
// the path as given. For example, "/a/../../b" becomes "/b", and relative "a/./b//../c" becomes
// "a/b/../c".
std::string lexicalStandardise(const std::string& input) {
    std::string path = input;
    if (!path.empty() && path[0] == '~') {
        size_t slash = path.find('/');
        std::string who = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        std::string home;
        bool found = who.empty() ? tavix::platform::FolderPath(Domain::User, Folder::Home, home)
                                 : tavix::platform::HomeOfUserName(who, home);
        if (found) path = home + (slash == std::string::npos ? "" : path.substr(slash));
    }
    bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> parts;
    size_t pos = 0;
    // Using <= lets the text after the last slash be read as a component. A trailing slash yields
    // an empty part, which is dropped.
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        std::string part = path.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty() || part == ".") continue;
        // In a relative path ".." is kept, because nothing is known to resolve it against.
        if (part == ".." && absolute) {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += "/";
        out += parts[i];
    }
    // A relative path that reduces to nothing, such as "./", becomes "."; an empty input stays
    // empty.
    if (out.empty() && !path.empty() && !absolute) out = ".";
    return out;
}

} // namespace

namespace TavixUtils {

// Used by the file operations for the same standardising.
std::string StandardisePath(const std::string& path) { return lexicalStandardise(path); }

// The lock is taken in the initialiser list, before the body changes the identity.
SwitchToLoginUser::SwitchToLoginUser() : hold_(switchLock()) {
    (void)gBridgeInstalled;
    // The scope performs the switch and records the effective uid it replaced.
    scope_ = std::make_unique<tavix::platform::ConsoleUserScope>();
    previousEuid_ = scope_->savedEffectiveUid();
}

SwitchToLoginUser::~SwitchToLoginUser() {
    scope_.reset();  // back to the previous user before the lock is released
}

// The result is built in r and appended to path only on success, so path stays untouched on any
// failure.
bool FileUtils::GetDirectoryPath(PathType kind, std::string& path, tavix::Logger*) {
    std::string r;
    bool ok = false;
    switch (kind) {
    case kProgramFiles: ok = localFolder(Folder::Applications, r); break;
    case kSharedApplicationData:
    // Both kinds resolve to the same local folder.
    case kCommonApplicationData: ok = localFolder(Folder::ApplicationSupport, r); break;
    case kUserHome: ok = userFolderSwitched(Folder::Home, r); break;
    case kConsoleUserHome: ok = consoleUserHome(r); break;
    case kUserDocuments: ok = userFolderSwitched(Folder::Documents, r); break;
    case kUserCommon: ok = userFolderSwitched(Folder::ApplicationSupport, r); break;
    // The shared kinds are built from a fixed folder and cannot fail.
    case kSharedDocuments: r = tavix::platform::SharedUsersFolder(); ok = true; break;
    case kUtilities: ok = appendTo(localFolder(Folder::Applications, r), r, "/Utilities"); break;
    // The ".." and the trailing slash are left in the result unstandardised: a support folder
    // "/S/Support" yields "/S/Support/../LaunchAgents/".
    case kLaunchAgents: ok = appendTo(localFolder(Folder::ApplicationSupport, r), r, "/../LaunchAgents/"); break;
    // This is a fixed folder; the environment is not consulted.
    case kTemp: r = "/tmp"; ok = true; break;
    case kSelfPath:
        r = selfPath();
        ok = !r.empty();
        break;
    // For example, "/opt/app/bin/tool" gives "/opt/app/bin", and "/tool" gives "/". A self path
    // without any slash fails.
    case kSelfFolder: {
        std::string self = selfPath();
        auto slash = self.find_last_of('/');
        ok = slash != std::string::npos;
        if (ok) r = slash == 0 ? "/" : self.substr(0, slash);
        break;
    }
    case kOrlexCommon:
    case kOrlexCommonAlt:
    case kOrlexCommonAlt2: ok = appendTo(localFolder(Folder::ApplicationSupport, r), r, "/Orlex"); break;
    case kUserOrlexCommon: ok = appendTo(userFolderSwitched(Folder::ApplicationSupport, r), r, "/Orlex"); break;
    case kSharedOrlex: r = tavix::platform::SharedUsersFolder() + "/Orlex"; ok = true; break;
    case kCommonTavix: ok = appendTo(localFolder(Folder::ApplicationSupport, r), r, "/Orlex/Tavix"); break;
    case kUserTavix: ok = appendTo(userFolderSwitched(Folder::ApplicationSupport, r), r, "/Orlex/Tavix"); break;
    case kSharedTavix: r = tavix::platform::SharedUsersFolder() + "/Orlex/Tavix"; ok = true; break;
    case kZRMUtilities:
        ok = appendTo(localFolder(Folder::Applications, r), r, "/Utilities/Orlex Application Manager/");
        break;
    case kCommonZonapp: ok = appendTo(localFolder(Folder::ApplicationSupport, r), r, "/Orlex/Tavix/Zonapp"); break;
    case kUserZonapp: ok = appendTo(userFolderSwitched(Folder::ApplicationSupport, r), r, "/Orlex/Tavix/Zonapp"); break;
    case kZRMRefs:
        ok = appendTo(localFolder(Folder::ApplicationSupport, r), r, "/Orlex/OrlexApplicationManager/ZRMRefs");
        break;
    case kODCRefs:
    case kODCRefsAlt: ok = appendTo(localFolder(Folder::ApplicationSupport, r), r, "/Orlex/ODCRefs"); break;
    case kODCFolder:
    case kODCFolderAlt:
        ok = appendTo(localFolder(Folder::ApplicationSupport, r), r, "/Orlex/Orlex Desktop Common");
        break;
    case kLumivexUtilities:
    case kLumivexUtilitiesAlt: ok = appendTo(localFolder(Folder::Applications, r), r, "/Utilities/Orlex Lumivex/"); break;
    case kLibraryPreferences: ok = localFolder(Folder::Preferences, r); break;
    case kUserLibraryPreferences: ok = userFolderSwitched(Folder::Preferences, r); break;
    case kUserLogs: ok = userLogsFolder(r); break;
    case kLibrary: ok = localFolder(Folder::Library, r); break;
    case kUserLibrary: ok = userFolderSwitched(Folder::Library, r); break;
    case kUserDesktop: ok = userFolderSwitched(Folder::Desktop, r); break;
    case kUserDownloads: ok = userFolderSwitched(Folder::Downloads, r); break;
    // Numbers absent from the enum, and reserved kinds, return here without touching path.
    default: return false;
    }
    if (!ok) return false;
    path += r;
    return true;
}

bool FileUtils::CreateDirectoryAtPath(PathType kind, std::string& path, bool setOwnership) {
    if (!GetDirectoryPath(kind, path, nullptr)) return false;
    // An existing folder is accepted as is: no switch, mode or ownership change happens.
    if (PathExists(path)) return true;
    // The user's own folders are made by the user.
    std::unique_ptr<SwitchToLoginUser> asConsoleUser;
    if (isUserKind(kind)) asConsoleUser = std::make_unique<SwitchToLoginUser>();
    // For every other kind, setOwnership is passed on as CreateDirectoryAtPathEx's setPermissions
    // flag.
    if (kind != kUserOrlexCommon && kind != kUserTavix) return CreateDirectoryAtPathEx(path, nullptr, setOwnership);
    if (!CreateDirectoryAtPathEx(path, nullptr, false)) return false;
    if (!setOwnership) return true;
    // The switch is dropped first, so the mode and owner change runs under the caller's own
    // identity.
    asConsoleUser.reset();
    // Never through a link: the folder is opened without following one and changed through its
    // descriptor, so a link swapped in after the folder was made changes nothing.
    tavix::platform::UserAccount console;
    bool haveConsole = tavix::platform::GetConsoleUser(console) == tavix::platform::ConsoleState::User;
    // Without a console user, -1 leaves the owner and group as they are. True is returned whether
    // or not the change took effect.
    tavix::platform::SetModeAndOwnerNoFollow(path, 0755, haveConsole ? console.uid : static_cast<uid_t>(-1),
                                             haveConsole ? console.gid : static_cast<gid_t>(-1));
    return true;
}

bool FileUtils::ConvertPathToOSPath(std::string& path) {
    // This runs before standardising, so "a\\b\\..\\c" is split as "a/b/../c" and then kept
    // relative: "a/b/../c".
    StringUtils::Replace(path, "\\", "/");
    path = lexicalStandardise(path);
    return true;
}

} // namespace TavixUtils

// Keys are matched exactly, in table order. Several keys share a kind and differ only in the
// sub-folders appended. An unknown key, or a failed folder lookup, returns false with folder left
// unchanged.
bool FolderResolver::ExpandPathKey(const std::string& key, FileSystemPath& folder) {
    using F = TavixUtils::FileUtils;
    struct Entry {
        const char* key;
        F::PathType kind;
        std::vector<const char*> subFolders;
    };
    static const Entry table[] = {
        {"OrlexCommon", F::kOrlexCommon, {}},
        {"OrlexProgramFiles", F::kProgramFiles, {}},
        {"Common", F::kSharedApplicationData, {}},
        {"ProgramFiles", F::kProgramFiles, {}},
        {"SharedApplicationData", F::kSharedApplicationData, {}},
        {"SharedDocuments", F::kSharedDocuments, {}},
        {"Utilities", F::kUtilities, {}},
        {"FontsFolder", F::kLibrary, {"Fonts"}},
        {"Library", F::kLibrary, {}},
        {"LibraryPreferences", F::kLibrary, {"Preferences"}},
        {"ScriptingAdditions", F::kLibrary, {"ScriptingAdditions"}},
        {"InternetPlugins", F::kLibrary, {"Internet Plug-Ins"}},
        {"ColorSyncProfiles", F::kLibrary, {"ColorSync", "Profiles"}},
        {"UserInternetPlugins", F::kUserLibrary, {"Internet Plug-Ins"}},
        {"UserPreferences", F::kUserLibrary, {"Preferences"}},
        {"UserCommon", F::kUserCommon, {}},
        {"UserDocuments", F::kUserDocuments, {}},
        {"UserHome", F::kUserHome, {}},
        {"UserDesktop", F::kUserDesktop, {}},
        {"_TavixHome", F::kOrlexCommon, {}},
    };
    for (const auto& entry : table) {
        if (key != entry.key) continue;
        std::string path;
        if (!F::GetDirectoryPath(entry.kind, path, nullptr)) return false;
        FileSystemPath resolved(path);
        // Each sub-folder is appended as a single segment, so names with spaces such as "Internet
        // Plug-Ins" stay whole.
        for (const char* sub : entry.subFolders) resolved.AppendUTF8Segment(sub);
        folder = resolved;
        return true;
    }
    return false;
}
