// The console user: the person at the machine's screen. Asked, in order, of the settings key
// "console_user" (a user name; "loginwindow" means only the login screen is shown, empty or "none"
// means nobody), then of systemd-logind: the user of the active session on seat0 when it is a graphical
// session (a greeter session is the login screen), else the owner of this process's login session.
#pragma once

#include "platform/UserAccounts.h"

namespace tavix::platform {

enum class ConsoleState {
    None,         // nobody is logged in at the screen (or it cannot be told)
    LoginWindow,  // only the login screen is shown
    User,         // a user is logged in; the account is filled
};

ConsoleState GetConsoleUser(UserAccount& out);

} // namespace tavix::platform
