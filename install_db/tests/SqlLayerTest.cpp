// The database file: creation of the version-2 schema, the upgrade from version 1, what a read-only
// session may open, removal of a file a session created, and the SQL layer's handling of values.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "install_db/InstallDb.h"
#include "install_db/PIMSqliteWrapper.h"
#include "install_db/ResultSet.h"
#include "install_db/tests/DbFixtures.h"
#include "platform/PlatformSettings.h"

using namespace install_db_test;
using testing_support::ReadFile;

namespace {

// Owns one session for a test. The constructor keeps pimDbCreateSession's status, 0 on success,
// and id stays nullptr when opening fails. close() nulls id through std::exchange before closing,
// so an explicit close followed by the destructor closes only once, and the second call returns 0.
struct Session {
    explicit Session(DBOpenMode mode) { status = pimDbCreateSession(&id, mode); }
    ~Session() { close(); }
    int close() { return id ? pimDbCloseSession(std::exchange(id, nullptr)) : 0; }
    const char* id = nullptr;
    int status = -1;
};

// Binary mode writes the bytes exactly, which the zero-byte and garbage files need.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// True for anything stat can see, whether file or folder.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Opened read-only so the comparison cannot touch the file. Ordering by rowid yields the CREATE
// TABLE texts in sqlite_master order, so both text and order are compared.
std::vector<std::string> tableTexts(const std::string& path) {
    Sql db(path, SQLITE_OPEN_READONLY);
    return db.rows("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
}

} // namespace

TEST(InstallDbFile, ReadWriteSessionCreatesTheVersion2SchemaAndAReadOnlySessionWritesNothing) {
    ScopedInstallDb env;
    // The caps folder does not exist yet, so the read-write session has to create it.
    ASSERT_FALSE(exists(env.capsFolder()));
    {
        Session session(DB_OPEN_READ_WRITE);
        ASSERT_EQ(session.status, 0);
        // Ending a named transaction is what keeps a newly created file at close, as the next test
        // shows.
        ASSERT_EQ(pimDbBeginTransaction(session.id, "keep"), 0);
        ASSERT_EQ(pimDbEndTransaction(session.id, "keep"), 0);
    }
    EXPECT_EQ(tableTexts(env.pimDbPath()), ExpectedVersion2Schema());
    {
        Sql db(env.pimDbPath(), SQLITE_OPEN_READONLY);
        // Sql::rows joins each row's columns with "|", so the file records schema_version 2 and
        // schema_compatibility_version 1.
        EXPECT_EQ(db.rows("SELECT Key, Value FROM pim_meta ORDER BY Key"),
                  (std::vector<std::string>{"schema_compatibility_version|1", "schema_version|2"}));
        // SQLite's automatic indexes have a NULL sql, so this asserts that no explicit CREATE
        // INDEX exists.
        EXPECT_TRUE(db.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL").empty());
    }
    // Opening a current file runs no write statement, in either mode.
    const std::string before = ReadFile(env.pimDbPath());
    // Bytes and modification time are both compared, so even a write that restored the same bytes
    // would show up.
    struct stat st1, st2;
    ASSERT_EQ(stat(env.pimDbPath().c_str(), &st1), 0);
    for (DBOpenMode mode : {DB_OPEN_READ_ONLY, DB_OPEN_READ_WRITE}) {
        Session session(mode);
        EXPECT_EQ(session.status, 0) << mode;
    }
    ASSERT_EQ(stat(env.pimDbPath().c_str(), &st2), 0);
    EXPECT_EQ(ReadFile(env.pimDbPath()), before);
    EXPECT_EQ(st1.st_mtim.tv_nsec, st2.st_mtim.tv_nsec);
    EXPECT_EQ(st1.st_mtim.tv_sec, st2.st_mtim.tv_sec);
}

TEST(InstallDbFile, CreatedFileIsRemovedAtCloseOnlyWhileNobodyCommittedOrWroteToIt) {
    struct Case {
        const char* name;
        bool endTransaction;
        bool otherProcessWrites;
        bool leaveTransactionOpen;
        bool kept;
    } cases[] = {
        {"nothing committed", false, false, false, false},
        {"transaction left open", false, false, true, false},
        {"named transaction ended", true, false, false, true},
        {"another connection wrote a product", false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedInstallDb env;
        // A read-write open in an empty folder creates the file at once.
        Session session(DB_OPEN_READ_WRITE);
        ASSERT_EQ(session.status, 0);
        ASSERT_TRUE(exists(env.pimDbPath()));
        if (c.endTransaction) {
            ASSERT_EQ(pimDbBeginTransaction(session.id, "T"), 0);
            ASSERT_EQ(pimDbEndTransaction(session.id, "T"), 0);
        }
        // An open transaction does not count as a commit: the file is still removed at close.
        if (c.leaveTransactionOpen) {
            ASSERT_EQ(pimDbBeginTransaction(session.id, "open"), 0);
        }
        if (c.otherProcessWrites) {
            // A second connection's write keeps the file, and the row it added survives the close.
            Sql other(env.pimDbPath());
            AddProduct(other, "OTHER", "1.0", "64Bit", "1");
        }
        EXPECT_EQ(session.close(), 0);
        EXPECT_EQ(exists(env.pimDbPath()), c.kept);
        // In no case is a rollback journal left beside the file.
        EXPECT_FALSE(exists(env.pimDbPath() + "-journal"));
        if (c.otherProcessWrites) {
            Sql check(env.pimDbPath(), SQLITE_OPEN_READONLY);
            EXPECT_EQ(check.rows("SELECT QadraCode FROM product_installation_info"),
                      std::vector<std::string>{"OTHER"});
        }
    }
}

TEST(InstallDbFile, Version1FilesAreUpgradedInPlaceKeepingEveryRow) {
    // Both version-1 forms must come out as the same version-2 file with every row intact.
    for (Version1Form form : {Version1Form::Complete, Version1Form::StampedVersion1}) {
        SCOPED_TRACE(static_cast<int>(form));
        ScopedInstallDb env;
        MakeVersion1(env.pimDbPath(), form);
        {
            Session session(DB_OPEN_READ_WRITE);
            ASSERT_EQ(session.status, 0);
            KSInstallStatus status = -1;
            // The session reads data written in version 1 after upgrading it: status 1 for APP1,
            // and a name with its single quotes intact. PROCESSOR_FAMILY_64BIT matches rows stored
            // as 64Bit.
            EXPECT_EQ(pimDbGetProductInstallStatusDBOnly(session.id, "APP1", "1.0", PROCESSOR_FAMILY_64BIT, &status), 0);
            EXPECT_EQ(status, 1);
            char* name = nullptr;
            EXPECT_EQ(pimDbGetProductMetaInfo(session.id, "APP1", "1.0", PROCESSOR_FAMILY_64BIT, PRODUCT_META_NAME, &name), 0);
            EXPECT_STREQ(name, "First 'app'");
        }
        Sql db(env.pimDbPath(), SQLITE_OPEN_READONLY);
        EXPECT_EQ(db.rows("SELECT Value FROM pim_meta WHERE Key = 'schema_version'"), std::vector<std::string>{"2"});
        EXPECT_EQ(db.rows("SELECT * FROM product_installation_info ORDER BY QadraCode"),
                  (std::vector<std::string>{"APP1|1.0|64Bit|1", "APP2|2.0|64Bit|0"}));
        EXPECT_EQ(db.rows("SELECT * FROM product_reference_info"),
                  std::vector<std::string>{"APP2|2.0|64Bit|APP1|1.0|64Bit|requires"});
        EXPECT_EQ(db.rows("SELECT * FROM package_installation_meta_info"),
                  std::vector<std::string>{"APP1|1.0|64Bit|core|1.0.1|size|42"});
        EXPECT_EQ(db.rows("SELECT * FROM Package_reference_info"),
                  std::vector<std::string>{"core|1.0.1|APP1|1.0|64Bit|owns"});
        EXPECT_EQ(db.rows("SELECT * FROM user_action_info"),
                  std::vector<std::string>{"APP1|1.0|64Bit|install|2020-01-01"});
        EXPECT_EQ(db.rows("SELECT * FROM package_installation_info"),
                  std::vector<std::string>{"APP1|1.0|64Bit|core|1.0.1"});
        // The upgrade leaves no explicit indexes and no objects whose names end in _new.
        EXPECT_TRUE(db.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL").empty());
        EXPECT_TRUE(db.rows("SELECT name FROM sqlite_master WHERE name LIKE '%_new'").empty());
    }
}

TEST(InstallDbFile, FailedUpgradeStepLeavesTheFileAsItWas) {
    // The version table is made in the same transaction as the step, so a failed step leaves no stamp
    // behind that would make a later open skip the upgrade.
    ScopedInstallDb env;
    // The MissingIndex form makes an upgrade step fail, so a read-write open reports
    // PIMDB_SQLITE_ERROR and hands out no id.
    MakeVersion1(env.pimDbPath(), Version1Form::MissingIndex);
    const std::string bytes = ReadFile(env.pimDbPath());
    const std::string dump = Dump(env.pimDbPath());
    // Two attempts, so the second must meet exactly the file the first started from.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Session session(DB_OPEN_READ_WRITE);
        EXPECT_EQ(session.status, PIMDB_SQLITE_ERROR);
        EXPECT_EQ(session.id, nullptr);
        EXPECT_EQ(ReadFile(env.pimDbPath()), bytes);
    }
    EXPECT_EQ(Dump(env.pimDbPath()), dump);
}

TEST(InstallDbFile, OpenOfFilesInEveryForm) {
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
        DBOpenMode mode;
        int status;
        bool unchanged;  // the file's bytes are the same afterwards
    } cases[] = {
        {"missing, read-only", nullptr, DB_OPEN_READ_ONLY, PIMDB_CANNOT_OPEN, true},
        {"version 1, read-only", [](const std::string& p) { MakeVersion1(p, Version1Form::Complete); },
         DB_OPEN_READ_ONLY, PIMDB_READ_ONLY, true},
        {"zero bytes, read-only", [](const std::string& p) { writeFile(p, ""); },
         DB_OPEN_READ_ONLY, PIMDB_READ_ONLY, true},
        {"zero bytes, read-write", [](const std::string& p) { writeFile(p, ""); },
         DB_OPEN_READ_WRITE, PIMDB_SUCCESS, false},
        {"garbage, read-only", [](const std::string& p) { writeFile(p, std::string(8192, 'x')); },
         DB_OPEN_READ_ONLY, PIMDB_NOT_A_DATABASE, true},
        {"garbage, read-write", [](const std::string& p) { writeFile(p, std::string(8192, 'x')); },
         DB_OPEN_READ_WRITE, PIMDB_NOT_A_DATABASE, true},
        {"newer format readable by version 2", [](const std::string& p) {
             MakeVersion2(p);
             // Only schema_version becomes 3 while the compatibility value stays 2, so a version-2
             // session still opens the file read-write and leaves it untouched.
             Sql(p).exec("UPDATE pim_meta SET Value = CASE Key WHEN 'schema_version' THEN '3' ELSE '2' END");
         }, DB_OPEN_READ_WRITE, PIMDB_SUCCESS, true},
        {"newer format not readable by version 2", [](const std::string& p) {
             MakeVersion2(p);
             // Both values become 3, so the file is refused with PIMDB_FORMAT_ERROR.
             Sql(p).exec("UPDATE pim_meta SET Value = '3'");
         }, DB_OPEN_READ_WRITE, PIMDB_FORMAT_ERROR, true},
        {"negative version", [](const std::string& p) {
             MakeVersion2(p);
             // A negative schema_version is refused as a format error too.
             Sql(p).exec("UPDATE pim_meta SET Value = '-1' WHERE Key = 'schema_version'");
         }, DB_OPEN_READ_WRITE, PIMDB_FORMAT_ERROR, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedInstallDb env;
        // The folder exists in every case, so "missing" means only the file is absent.
        std::filesystem::create_directories(env.capsFolder());
        if (c.make) c.make(env.pimDbPath());
        // With no file there are no bytes to compare, hence the empty string.
        const std::string before = c.make ? ReadFile(env.pimDbPath()) : "";
        Session session(c.mode);
        EXPECT_EQ(session.status, c.status);
        EXPECT_EQ(session.id != nullptr, c.status == 0);
        // Closed before the checks, so any removal at close has already happened.
        session.close();
        if (!c.make) {
            // A read-only open of a missing file creates nothing.
            EXPECT_FALSE(exists(env.pimDbPath()));
        } else if (c.unchanged) {
            EXPECT_EQ(ReadFile(env.pimDbPath()), before);
        } else {
            // Only the zero-byte read-write case lands here: the empty file is given the full
            // version-2 schema.
            EXPECT_EQ(tableTexts(env.pimDbPath()), ExpectedVersion2Schema());
        }
    }
}

TEST(InstallDbFile, ValuesTravelAsParametersAndNamesComeFromFixedLists) {
    ScopedInstallDb env;
    std::filesystem::create_directories(env.capsFolder());
    PIMSqliteWrapper db;
    ASSERT_TRUE(db.initWithDBPath(env.pimDbPath().c_str(), PIMDB_OPEN_MODE_READ_WRITE));
    // Holds quotes, a statement separator and a comment marker, so splicing it into SQL text would
    // change the statement.
    const std::string hostile = "x' OR '1'='1'; DROP TABLE pim_meta; --";
    ASSERT_TRUE(db.insertOrReplaceRecordWithMapIntoTable({{"Key", hostile}, {"Value", "it's"}}, "pim_meta"));
    PIMColumnMap values = {{"Value", "unset"}};
    // The lookup with the hostile key finds exactly that row and returns it's. The next lookup,
    // for x, finds nothing and leaves values at "unset", so the key was compared as a value, not
    // read as SQL.
    ASSERT_TRUE(db.getMapValuesWithMapAndPredicatesFromTable({{"Key", hostile}}, " == ", " AND ", "pim_meta", values));
    EXPECT_EQ(values["Value"], "it's");
    values = {{"Value", "unset"}};
    ASSERT_TRUE(db.getMapValuesWithMapAndPredicatesFromTable({{"Key", "x"}}, " == ", " AND ", "pim_meta", values));
    EXPECT_EQ(values["Value"], "unset");

    ResultSet rows({"Key"});
    // A table name, column name, comparison operator or joiner outside the fixed lists makes the
    // call return false, as each of these four calls shows.
    EXPECT_FALSE(db.insertOrReplaceRecordWithMapIntoTable({{"Key", "a"}}, "pim_meta; DROP TABLE pim_meta"));
    EXPECT_FALSE(db.insertOrReplaceRecordWithMapIntoTable({{"Key) VALUES ('a') --", "a"}}, "pim_meta"));
    EXPECT_FALSE(db.getResultSetFromTableWithMapAndPredicates({{"Key", "a"}}, " == 'a' OR ", " AND ", "pim_meta", rows));
    EXPECT_FALSE(db.getResultSetFromTableWithMapAndPredicates({{"Key", "a"}}, " == ", " UNION SELECT ", "pim_meta", rows));
    ResultSet badColumns({"Value FROM pim_meta --"});
    // A column entry outside the known names is refused, and the wrapper records a non-zero SQLite
    // error.
    EXPECT_FALSE(db.getResultSetFromTableWithMapAndPredicates({}, " == ", " AND ", "pim_meta", badColumns));
    EXPECT_NE(db.getLastSqliteError(), 0);

    // A transaction name cannot close its own quotes.
    EXPECT_TRUE(db.beginTransction("a\" ; DROP TABLE pim_meta; --"));
    EXPECT_TRUE(db.endTransaction("a\" ; DROP TABLE pim_meta; --"));
    ResultSet all({"Key", "Value"});
    // Descending by Key puts hostile first, since its leading x sorts after the s of the two
    // schema keys; three rows in total show that no DROP ran, whether from the row value or from
    // the transaction name.
    ASSERT_TRUE(db.getResultSetFromTableWithMapAndPredicatesOrderBy({}, " == ", " AND ", "pim_meta", "Key",
                                                                    PIM_SORT_DESCENDING, all));
    ASSERT_EQ(all.getNumberOfRows(), 3);
    std::string first;
    all.getValueAtRowAndColumn(0, 0, first);
    EXPECT_EQ(first, hostile);
    EXPECT_TRUE(db.closeDB());
}

TEST(InstallDbFile, ResultSetRefusesPositionsOutsideTheTable) {
    // One record is added as row 0 and only its column B is set.
    ResultSet rows({"A", "B"});
    int row = -1;
    ASSERT_TRUE(rows.addNewRecord(row));
    ASSERT_EQ(row, 0);
    EXPECT_TRUE(rows.setValueForKeyAtRow("B", 0, "b"));
    struct Case {
        int row, column;
        bool ok;
    } cases[] = {{0, 1, true}, {-1, 0, false}, {1, 0, false}, {0, 2, false}, {0, -1, false}};
    for (const Case& c : cases) {
        std::string out = "unchanged";
        EXPECT_EQ(rows.getValueAtRowAndColumn(c.row, c.column, out), c.ok) << c.row << "," << c.column;
        EXPECT_EQ(out, c.ok ? "b" : "unchanged");
    }
    // An unknown key is refused.
    EXPECT_FALSE(rows.setValueForKeyAtRow("C", 0, "c"));
    // Column lookup is case-sensitive: "a" does not find "A".
    EXPECT_EQ(rows.getColumnIndex("a"), -1);
}

TEST(InstallDbFile, WithoutAConfiguredFolderTheFilesLiveInTheMachineWideApplicationSupportFolder) {
    testing_support::TempDir root("install-db-root");
    // The global config is saved and emptied, so no database folder is configured, and it is
    // restored at the end for later tests.
    const InstallDb::Config saved = InstallDb::GetConfig();
    InstallDb::SetConfig(InstallDb::Config{});
    // The platform root setting puts the machine-wide folder under a temporary directory.
    tavix::platform::PlatformSettings::instance().set("root", root.path());
    {
        Session session(DB_OPEN_READ_WRITE);
        EXPECT_EQ(session.status, 0);
        EXPECT_TRUE(exists(root.path() + "/var/lib/Orlex/caps/kspim.db"));
        EXPECT_EQ(InstallDb::DatabaseFolder(), root.path() + "/var/lib/Orlex/caps");
    }
    // Nothing was committed, so closing removed the file the session created.
    EXPECT_FALSE(exists(root.path() + "/var/lib/Orlex/caps/kspim.db"));
    tavix::platform::PlatformSettings::instance().unset("root");
    InstallDb::SetConfig(saved);
}

TEST(InstallDbFile, SessionsOpeningANewOrOldFileAtTheSameTimeAllSucceed) {
    for (bool version1 : {false, true}) {
        SCOPED_TRACE(version1 ? "version-1 file" : "no file");
        ScopedInstallDb env;
        // A busy timeout lets concurrent opens wait on SQLite's lock rather than fail at once; the
        // change is then applied.
        env.config().busyTimeoutMs = 1000;
        env.apply();
        std::filesystem::create_directories(env.capsFolder());
        if (version1) MakeVersion1(env.pimDbPath(), Version1Form::Complete);
        constexpr int kSessions = 4;
        std::vector<int> results(kSessions, -1);
        std::vector<const char*> ids(kSessions, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < kSessions; ++i)
            threads.emplace_back([&, i] { results[i] = pimDbCreateSession(&ids[i], DB_OPEN_READ_WRITE); });
        for (std::thread& thread : threads) thread.join();
        for (int i = 0; i < kSessions; ++i) {
            EXPECT_EQ(results[i], 0) << i;
            if (ids[i]) {
                // Each session commits, so the file is kept after the sessions close.
                EXPECT_EQ(pimDbBeginTransaction(ids[i], "keep"), 0);
                EXPECT_EQ(pimDbEndTransaction(ids[i], "keep"), 0);
                pimDbCloseSession(ids[i]);
            }
        }
        Sql db(env.pimDbPath(), SQLITE_OPEN_READONLY);
        // After four concurrent opens the file holds version 2, and in the version-1 run both
        // product rows survive the upgrade.
        EXPECT_EQ(db.rows("SELECT Value FROM pim_meta WHERE Key = 'schema_version'"), std::vector<std::string>{"2"});
        if (version1) {
            EXPECT_EQ(db.rows("SELECT count(*) FROM product_installation_info"), std::vector<std::string>{"2"});
        }
    }
}
