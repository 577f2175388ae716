// The legacy install database: opening with and without creating, the schema a new file gets, files of
// newer or foreign forms, install states, a locked file, and the path helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "install_db/InstallDb.h"
#include "install_db/ZidurDataStore.h"
#include "install_db/tests/DbFixtures.h"
#include "testing/NeedsRoot.h"

using namespace install_db_test;
using testing_support::ReadFile;

namespace {

// These flags are passed both to the store's open calls and to the test's own Sql connections.
constexpr int kReadWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// Opens a legacy session on construction and keeps the result code in status. It closes the
// session on destruction only if one is held. A test that closes the session itself must set
// session to null so it is not closed twice.
struct Legacy {
    explicit Legacy(int flags = kReadWrite, bool create = true) {
        // With create true the call may make the file. With create false it goes through the
        // variant that must find an existing file.
        status = create ? pdbOpenSession(&session, flags) : pdbOpenSessionNoCreate(&session, flags);
    }
    ~Legacy() {
        if (session) pdbCloseSession(session);
    }
    PdbSessionRef session = nullptr;
    int status = -1;
};

// A legacy file written by the test: payloads with their install states.
void MakeLegacy(const std::string& path, const std::vector<std::pair<std::string, int>>& payloads) {
    // Opening with the create flag makes the file but not its folders, so the parent folders come
    // first.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    Sql db(path);
    // This is the smallest legacy form: a version table with both versions at 1, and a payloads
    // table holding only the identifier and the state. No other tables exist.
    db.exec("CREATE TABLE pcd_meta ( key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (key) )");
    db.exec("INSERT INTO pcd_meta VALUES ('schema_version', '1'), ('schema_compatibility_version', '1')");
    db.exec("CREATE TABLE payloads( PayloadID TEXT NOT NULL, installState INT NOT NULL DEFAULT 0, PRIMARY KEY (PayloadID) )");
    for (const auto& [id, state] : payloads) {
        sqlite3_stmt* stmt = nullptr;
        // Bound parameters store identifiers that contain quotes exactly as written. The results
        // of these calls are not checked.
        sqlite3_prepare_v2(db.handle(), "INSERT INTO payloads VALUES (?, ?)", -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(stmt, 2, state);
        sqlite3_step(stmt);
        sqlite3_finalize(stmt);
    }
}

} // namespace

TEST(LegacyDb, OpenWithoutCreateFindsNothingWhereNoFileIs) {
    ScopedInstallDb env;
    // With no file there, the no-create open reports PDB_NOT_FOUND. The later check shows it does
    // not even create the top folder.
    Legacy legacy(kReadWrite, false);
    EXPECT_EQ(legacy.status, PDB_NOT_FOUND);
    EXPECT_EQ(legacy.session, nullptr);
    EXPECT_FALSE(std::filesystem::exists(env.root() + "/Orlex"));
    // Null out arguments and a null session are refused before any file is touched.
    EXPECT_EQ(pdbOpenSession(nullptr, kReadWrite), PDB_INVALID_ARGUMENT);
    EXPECT_EQ(pdbOpenSessionNoCreate(nullptr, kReadWrite), PDB_INVALID_ARGUMENT);
    EXPECT_EQ(pdbCloseSession(nullptr), PDB_INVALID_ARGUMENT);
}

TEST(LegacyDb, NewFileGetsTheSchemaOwnerAndModes) {
    TAVIX_SKIP_UNLESS_ROOT("only root creates the database's folder, and the new file must be root's");
    ScopedInstallDb env;
    {
        Legacy legacy;
        ASSERT_EQ(legacy.status, 0);
        int state = -1;
        // The state starts at -1 and comes back as 0, so a not-found answer still overwrites the
        // out-value.
        EXPECT_EQ(pdbGetInstallState(legacy.session, "none", &state), PDB_NOT_FOUND);
        EXPECT_EQ(state, 0);
    }
    Sql db(env.pdbPath(), SQLITE_OPEN_READONLY);
    // rowid order is creation order, so the file must hold seven tables and then five triggers, in
    // this sequence. The "sql IS NOT NULL" filter leaves out the indexes that primary keys create
    // automatically, because those rows have no CREATE text.
    EXPECT_EQ(db.rows("SELECT type, name FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid"),
              (std::vector<std::string>{"table|pcd_meta", "table|payloads", "table|dependencies", "table|dependency_type",
                                        "table|payload_data", "table|upgraded_payloads", "table|user_actions",
                                        "trigger|ctd_payloads", "trigger|cti_dependencies", "trigger|ctu_dependencies",
                                        "trigger|cti_payload_data", "trigger|ctu_payload_data"}));
    // The text is compared character for character, including the spaces before commas and the
    // tab. Any change to spacing in the CREATE text fails this check.
    EXPECT_EQ(db.rows("SELECT sql FROM sqlite_master WHERE name = 'payloads'"),
              std::vector<std::string>{"CREATE TABLE payloads( PayloadID TEXT NOT NULL, productFamily TEXT ,productName "
                                       "TEXT , version TEXT , signature TEXT ,\tinstallState INT NOT NULL DEFAULT 0, "
                                       "installTime INT, PRIMARY KEY (PayloadID) )"});
    EXPECT_EQ(db.rows("SELECT key, value FROM pcd_meta ORDER BY key"),
              (std::vector<std::string>{"schema_compatibility_version|1", "schema_version|1"}));
    // There are eight type rows numbered 0 to 7, and "loadPatch" is the greatest description.
    EXPECT_EQ(db.rows("SELECT count(*), min(type), max(type), max(description) FROM dependency_type"),
              std::vector<std::string>{"8|0|7|loadPatch"});
    struct stat folder, file;
    ASSERT_EQ(stat(env.capsFolder().c_str(), &folder), 0);
    ASSERT_EQ(stat(env.pdbPath().c_str(), &file), 0);
    // The 07777 mask keeps the setuid, setgid and sticky bits as well as the permission bits, so
    // any of those extra bits being set also fails.
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
    EXPECT_EQ(file.st_mode & 07777, 0644u);
    EXPECT_EQ(folder.st_uid, 0u);
    EXPECT_EQ(file.st_uid, 0u);
    EXPECT_EQ(file.st_gid, 0u);
}

TEST(LegacyDb, WithoutRootNoFolderIsCreated) {
    ScopedInstallDb env;
    // A folder the process may write in: only the rule, not the folder's access rights, refuses.
    std::filesystem::permissions(env.root(), std::filesystem::perms::all);
    // Privileges are dropped in a forked child, so the test process keeps its own account.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // If the child hangs, SIGALRM ends it after 20 seconds. WIFEXITED is then false, and the
        // ASSERT fails instead of the test hanging.
        alarm(20);
        // Root drops to another account; any other account is such a process already.
        if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) _exit(100);
        PdbSessionRef session = nullptr;
        // The open call's result becomes the exit status. The comparison below works only while
        // PDB_ACCESS_DENIED fits in the 8 bits that an exit status keeps.
        _exit(pdbOpenSession(&session, kReadWrite));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), PDB_ACCESS_DENIED);
    EXPECT_FALSE(std::filesystem::exists(env.capsFolder()));
}

TEST(LegacyDb, ExistingFilesOfOtherForms) {
    {
        SCOPED_TRACE("compatibility version newer than the store knows");
        ScopedInstallDb env;
        MakeLegacy(env.pdbPath(), {{"P", 1}});
        // The compatibility version is raised above 1, the value the legacy files in these tests
        // are made with.
        Sql(env.pdbPath()).exec("UPDATE pcd_meta SET value = '2' WHERE key = 'schema_compatibility_version'");
        Legacy legacy;
        EXPECT_EQ(legacy.status, PDB_TOO_NEW);
        EXPECT_EQ(legacy.session, nullptr);
    }
    {
        SCOPED_TRACE("no version table, data tables present: schema load rolled back, file usable");
        ScopedInstallDb env;
        MakeLegacy(env.pdbPath(), {{"P", 2}});
        // Only the version table is dropped, so the data tables and the stored state 2 remain.
        Sql(env.pdbPath()).exec("DROP TABLE pcd_meta");
        // Dumps are taken before and after the session. Equal dumps show that opening made no
        // lasting change to the file.
        const std::string before = Dump(env.pdbPath());
        Legacy legacy(kReadWrite, false);
        ASSERT_EQ(legacy.status, 0);
        int state = -1;
        EXPECT_EQ(pdbGetInstallState(legacy.session, "P", &state), 0);
        EXPECT_EQ(state, 2);
        // The session is closed before the second dump so the store's connection is gone first. It
        // is then set to null so the destructor does not close it again.
        EXPECT_EQ(pdbCloseSession(legacy.session), 0);
        legacy.session = nullptr;
        EXPECT_EQ(Dump(env.pdbPath()), before);
    }
    {
        SCOPED_TRACE("garbage");
        ScopedInstallDb env;
        std::filesystem::create_directories(env.capsFolder());
        // 4096 bytes that are not a database file. The read-only open still returns 0. The failure
        // shows up only at the first query, as PDB_IO_ERROR, and the file is left as written.
        std::ofstream(env.pdbPath()) << std::string(4096, 'g');
        Legacy legacy(SQLITE_OPEN_READONLY);
        ASSERT_EQ(legacy.status, 0);
        int state = -1;
        EXPECT_EQ(pdbGetInstallState(legacy.session, "P", &state), PDB_IO_ERROR);
        EXPECT_EQ(state, 0);
        EXPECT_EQ(ReadFile(env.pdbPath()), std::string(4096, 'g'));
    }
}

TEST(LegacyDb, InstallStatesAreReadAsStored) {
    ScopedInstallDb env;
    // Identifiers that contain quote characters are stored through bound parameters by MakeLegacy.
    MakeLegacy(env.pdbPath(), {{"P1", 1}, {"P2", 2}, {"it's", 1}, {"x' OR '1'='1", 2}});
    Legacy legacy(SQLITE_OPEN_READONLY, false);
    ASSERT_EQ(legacy.status, 0);
    struct Case {
        const char* id;
        int result;
        int state;
    } cases[] = {{"P1", 0, 1}, {"P2", 0, 2}, {"it's", 0, 1}, {"x' OR '1'='1", 0, 2}, {"P3", PDB_NOT_FOUND, 0},
                 {"' OR ''='", PDB_NOT_FOUND, 0}};
    for (const Case& c : cases) {
        int state = -1;
        EXPECT_EQ(pdbGetInstallState(legacy.session, c.id, &state), c.result) << c.id;
        EXPECT_EQ(state, c.state) << c.id;
    }
    int state = -1;
    EXPECT_EQ(pdbGetInstallState(legacy.session, nullptr, &state), PDB_INVALID_ARGUMENT);
    EXPECT_EQ(pdbGetInstallState(legacy.session, "P1", nullptr), PDB_INVALID_ARGUMENT);
    EXPECT_EQ(pdbGetInstallState(nullptr, "P1", &state), PDB_INVALID_ARGUMENT);

    Sql holder(env.pdbPath());
    // An exclusive transaction on the test's own connection makes the store's read report
    // PDB_BUSY.
    holder.exec("BEGIN EXCLUSIVE");
    EXPECT_EQ(pdbGetInstallState(legacy.session, "P1", &state), PDB_BUSY);
    holder.exec("COMMIT");
    // After the commit the same session answers normally, so a busy answer does not spoil the
    // session.
    EXPECT_EQ(pdbGetInstallState(legacy.session, "P1", &state), 0);
}

// These cases show that a leading run of slashes in the name joins onto the base with exactly one
// slash ("/a/" and "//b" give "/a/b"). An empty name gives the base unchanged, and an empty base
// gives "/b".
TEST(LegacyDb, PathHelpers) {
    struct Case {
        std::string base, name, out;
        bool ok;
    } cases[] = {
        {"/a/", "//b", "/a/b", true},
        {"/a", "b", "/a/b", true},
        {"/a", "", "/a", true},
        {"", "b", "/b", true},
        {std::string(1000, 'x'), std::string(25, 'y'), "", false},
        {std::string(1000, 'x'), std::string(24, 'y'), std::string(1000, 'x') + "/" + std::string(24, 'y'), true},
    };
    for (const Case& c : cases) {
        std::string out = "unchanged";
        EXPECT_EQ(zidurPathAppend(c.base, c.name, out), c.ok) << c.base.size() << " " << c.name;
        EXPECT_EQ(out, c.ok ? c.out : "unchanged");
    }
    ScopedInstallDb env;
    const std::string file = env.root() + "/file";
    std::ofstream(file) << "x";
    std::filesystem::create_symlink(file, env.root() + "/link");
    EXPECT_TRUE(zidurFileExists(file));
    // A symbolic link to a file does not count as a file, yet it counts as an existing path.
    EXPECT_FALSE(zidurFileExists(env.root() + "/link"));
    EXPECT_TRUE(zidurPathExists(env.root() + "/link"));
    EXPECT_TRUE(zidurDirectoryExists(env.root()));
    // Creating a path fails both below a regular file and at the file itself.
    EXPECT_EQ(zidurCreatePath(file + "/below"), PDB_IO_ERROR);
    EXPECT_EQ(zidurCreatePath(file), PDB_IO_ERROR);
    std::string parent;
    ASSERT_TRUE(zidurPathParent("/a/b/c", parent));
    EXPECT_EQ(parent, "/a/b");
}
