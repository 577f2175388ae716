// A second real user for tests that switch identities (root only). The account "tavixconsole" is created
// with useradd when it is missing; its home in the password database is "/home/tavixconsole", which
// tests place below their temporary settings root.
#pragma once

#include "platform/UserAccounts.h"

#include <string>

namespace platform_test {

// Fills the account and returns true when the process is root and the user exists or could be made.
bool EnsureTestUser(tavix::platform::UserAccount& out);

// Creates root + the user's home, owned by the user, mode 0755.
bool MakeHomeBelowRoot(const std::string& root, const tavix::platform::UserAccount& user);

} // namespace platform_test
