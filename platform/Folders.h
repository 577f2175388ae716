// The folder table: where the standard folders of a domain lie on Linux.
//
// Machine-wide (Domain::Local) folders are FHS places: applications /opt, application support and
// library /var/lib, preferences /var/lib/Preferences, logs /var/log, the users' folder /home, mounted
// volumes /media. User folders are XDG places below the user's home: application support and library
// ~/.local/share, preferences ~/.config, logs ~/.local/state, ~/Documents, ~/Desktop, ~/Downloads, the
// trash ~/.local/share/Trash. The home comes from the password database, never from the environment.
//
// The settings key "root" is a folder prefixed to every one of these (tests point it at a temporary
// folder). "/tmp" is not part of the table and is never prefixed.
//
// The shared users' folder ("/Users/Shared" as the programs write it; the maker's shared folders, icons
// and cached catalogue lie below it) is the users' folder + "/Shared": /home/Shared. It is what it is on
// the programs' original platform: a folder every account may write in, with the sticky bit (mode 01777),
// owned by root, so that an installer run by any account keeps its product's icons and configuration
// there for the later update and uninstall runs of any account, and no account can remove or replace
// another's entries. Linux has no such folder and only root can make one in /home, so root makes it:
// MakeSharedUsersFolder, called by the elevated helper instance when it starts and by a root installer
// before it writes there; a machine's set-up may make it the same way (`install -d -m 1777 -o root -g root
// /home/Shared`). Until one of these ran, an installer run by another account cannot keep its shared
// files (it logs the failed copies and goes on). A root process writes below it only through
// OpenOwnFolderBelow (NoFollow.h): along real folders that root owns and no other account can change, so
// nothing another account plants there is ever followed; folders of other accounts it leaves alone.
#pragma once

#include <string>

#include <sys/types.h>

namespace tavix::platform {

enum class Domain { Local, User };

enum class Folder {
    Applications,
    ApplicationSupport,
    Library,
    Preferences,
    Logs,
    Users,    // local only: the folder holding the users' homes
    Volumes,  // local only: where volumes are mounted
    Home,     // user only
    Documents,
    Desktop,
    Downloads,
    Trash,
};

// The settings root without a trailing "/" (empty when none is set).
std::string SettingsRoot();

// The folder of a kind in a domain. User folders belong to the given user (by default the calling
// thread's effective user). False, with out untouched, for a kind the domain does not have or a user the
// password database does not know.
bool FolderPath(Domain domain, Folder folder, std::string& out);
bool UserFolderPath(uid_t uid, Folder folder, std::string& out);

// The home of a user, with the settings root applied; false when the user is unknown.
bool HomeOfUser(uid_t uid, std::string& out);
bool HomeOfUserName(const std::string& name, std::string& out);

// A literal machine-wide path as the programs write it ("/Library/Logs/Orlex/Installers",
// "/Applications", "/Users/Shared", "/Volumes/X") mapped through the same table; any other absolute
// path only gets the settings root; "/tmp" and paths below it stay as they are.
std::string MapSystemPath(const std::string& literal);

// The shared users' folder (see above), with the settings root applied.
std::string SharedUsersFolder();

// Makes the shared users' folder when it is missing: a thread running as root makes it (and the users'
// folder above it, mode 0755, when that is missing) with owner root and mode 01777; an existing one is
// left as it is. 0 when the folder is there afterwards as a real folder owned by root; EPERM when the
// thread is not root and it is missing or when it belongs to another account, ELOOP when a link stands
// there, ENOTDIR for something else, or the errno of a failed step.
int MakeSharedUsersFolder();

} // namespace tavix::platform
