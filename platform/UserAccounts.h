// Accounts from the password and group databases. Homes always come from the password database, never
// from the environment, so a root process that looks up a user gets that user's home.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace tavix::platform {

struct UserAccount {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;  // as the password database has it (no settings root applied)
};

bool LookupUserById(uid_t uid, UserAccount& out);
bool LookupUserByName(const std::string& name, UserAccount& out);

// The supplementary groups of the account (its primary group included), as initgroups would set them.
std::vector<gid_t> GroupsOfUser(const UserAccount& account);

} // namespace tavix::platform
