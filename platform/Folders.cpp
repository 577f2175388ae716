/*
 * Maps the standard folder kinds of each domain to paths, and prepares the shared users' folder.
 * Machine-wide paths come from localPlace with SettingsRoot prefixed. User paths come from
 * userPlace appended to the user's password-database home, which also carries that prefix.
 * MapSystemPath reuses FolderPath, so the literal paths the programs write land in the same
 * places. MakeSharedUsersFolder builds on SharedUsersFolder and on the descriptor operations of
 * NoFollow.h, so the folder it checks and changes is the one it opened, not whatever the path
 * names later.
 */
#include "platform/Folders.h"

#include "platform/NoFollow.h"

#include "platform/PlatformSettings.h"
#include "platform/ThreadIdentity.h"
#include "platform/UserAccounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tavix::platform {

namespace {

// Null for the kinds the machine-wide domain lacks (Home, Documents, Desktop, Downloads, Trash),
// which FolderPath turns into false.
const char* localPlace(Folder folder) {
    switch (folder) {
    case Folder::Applications: return "/opt";
    case Folder::ApplicationSupport: return "/var/lib";
    case Folder::Library: return "/var/lib";
    case Folder::Preferences: return "/var/lib/Preferences";
    case Folder::Logs: return "/var/log";
    case Folder::Users: return "/home";
    case Folder::Volumes: return "/media";
    default: return nullptr;
    }
}

// Each place is appended to a home without a trailing slash, so every entry starts with "/". Home
// maps to the empty string to give the home itself. Applications, Users and Volumes give null.
const char* userPlace(Folder folder) {
    switch (folder) {
    case Folder::Home: return "";
    case Folder::ApplicationSupport: return "/.local/share";
    case Folder::Library: return "/.local/share";
    case Folder::Preferences: return "/.config";
    case Folder::Logs: return "/.local/state";
    case Folder::Documents: return "/Documents";
    case Folder::Desktop: return "/Desktop";
    case Folder::Downloads: return "/Downloads";
    case Folder::Trash: return "/.local/share/Trash";
    default: return nullptr;
    }
}

// Matches only at a component boundary: "/tmp" matches "/tmp" and "/tmp/x" but not "/tmpfiles".
bool startsWithComponent(const std::string& path, const std::string& prefix) {
    return path.compare(0, prefix.size(), prefix) == 0 && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

} // namespace

std::string SettingsRoot() {
    std::string root = PlatformSettings::instance().get("root");
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // A root of "/" (or "///", already trimmed to "/") becomes empty, so prefixing it never
    // doubles a slash; "/srv/t/" comes back as "/srv/t".
    if (root == "/") root.clear();
    return root;
}

bool HomeOfUser(uid_t uid, std::string& out) {
    UserAccount account;
    if (!LookupUserById(uid, account) || account.home.empty()) return false;
    // The root is prefixed to the absolute home from the password database: a home of "/home/u"
    // under root "/srv/t" becomes "/srv/t/home/u".
    out = SettingsRoot() + account.home;
    return true;
}

bool HomeOfUserName(const std::string& name, std::string& out) {
    UserAccount account;
    if (!LookupUserByName(name, account) || account.home.empty()) return false;
    out = SettingsRoot() + account.home;
    return true;
}

bool UserFolderPath(uid_t uid, Folder folder, std::string& out) {
    const char* place = userPlace(folder);
    if (!place) return false;
    std::string home;
    if (!HomeOfUser(uid, home)) return false;
    // One trailing slash is dropped so that the place, which starts with "/", does not double it.
    if (home.size() > 1 && home.back() == '/') home.pop_back();
    out = home + place;
    return true;
}

bool FolderPath(Domain domain, Folder folder, std::string& out) {
    // User folders follow the calling thread's effective user, not the process's.
    if (domain == Domain::User) return UserFolderPath(ThreadEffectiveUid(), folder, out);
    const char* place = localPlace(folder);
    if (!place) return false;
    out = SettingsRoot() + place;
    return true;
}

std::string MapSystemPath(const std::string& literal) {
    if (literal.empty() || literal[0] != '/') return literal;
    // Paths under "/tmp" skip both the table and the root prefix.
    if (startsWithComponent(literal, "/tmp")) return literal;
    struct Rule {
        const char* from;
        Folder to;
    };
    // Longest prefixes first.
    static const Rule rules[] = {
        {"/Library/Application Support", Folder::ApplicationSupport},
        {"/Library/Preferences", Folder::Preferences},
        {"/Library/Logs", Folder::Logs},
        {"/Library", Folder::Library},
        {"/Applications", Folder::Applications},
        {"/Users", Folder::Users},
        {"/Volumes", Folder::Volumes},
    };
    // The first matching rule wins, so the longer "/Library/..." prefixes listed before "/Library"
    // take precedence. For example, "/Library/Logs/X" becomes the Logs folder (root + "/var/log")
    // + "/X", and "/Library/Other" becomes root + "/var/lib/Other".
    for (const auto& rule : rules) {
        std::string from = rule.from;
        if (startsWithComponent(literal, from)) {
            std::string base;
            FolderPath(Domain::Local, rule.to, base);
            return base + literal.substr(from.size());
        }
    }
    // Any other absolute path, such as "/etc/x", only gets the settings root.
    return SettingsRoot() + literal;
}

std::string SharedUsersFolder() {
    std::string users;
    FolderPath(Domain::Local, Folder::Users, users);
    return users + "/Shared";
}

int MakeSharedUsersFolder() {
    const bool root = ThreadEffectiveUid() == 0;
    const std::string shared = SharedUsersFolder();
    // The users' folder is the shared path without its "/Shared" suffix.
    std::string users = shared.substr(0, shared.size() - std::string("/Shared").size());
    if (root && !users.empty()) {
        // Every missing folder above, outermost first (below a test's root there may be none yet).
        std::vector<std::string> missing;
        struct stat info {};
        // Walks upward while lstat fails, putting each missing path at the front, and stops at the
        // first existing entry or when the path runs out. Under root "/srv/t" with only "/srv"
        // present, missing becomes ["/srv/t", "/srv/t/home"], made in that order.
        for (std::string f = users; !f.empty() && lstat(f.c_str(), &info) != 0; f = f.substr(0, f.find_last_of('/')))
            missing.insert(missing.begin(), f);
        for (const auto& f : missing)
            if (mkdir(f.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    }
    ParentFolder parent;
    int err = OpenParentFolder(shared, parent);
    // For a thread that is not root, a missing folder is reported as EPERM, since only root could
    // make it.
    if (err) return err == ENOENT && !root ? EPERM : err;
    bool made = false;
    if (root) {
        // Made at 0700. The sticky, world-writable mode is set only after the opened item is
        // confirmed below to be a folder.
        if (mkdirat(parent.fd.get(), parent.name.c_str(), 0700) == 0)
            made = true;
        else if (errno != EEXIST)
            return errno;
    }
    OpenItem item;
    // Opened again by name without following a link, so a link standing at the name gives ELOOP.
    err = OpenItemNoFollow(parent.fd.get(), parent.name, item);
    if (err) return err == ENOENT && !root ? EPERM : err;
    if (!S_ISDIR(item.info.st_mode)) return ENOTDIR;
    if (made) {
        // Owner first: a change of owner may clear mode bits.
        if ((err = SetOwnerOf(item, 0, 0)) != 0 || (err = SetModeOf(item, 01777)) != 0) return err;
        return 0;
    }
    // An existing folder is accepted when root owns it; its mode is not checked or changed here.
    return item.info.st_uid == 0 ? 0 : EPERM;
}

} // namespace tavix::platform
