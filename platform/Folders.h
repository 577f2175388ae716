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

} // namespace tavix::platform
