/*
 * Test fixtures that build and inspect SQLite files directly, apart from the store code. Sql wraps
 * one connection and throws when an open, a statement or a prepare fails. ScopedInstallDb swaps
 * the global InstallDb config for one that points into a temporary folder and uses short busy
 * timeouts, then restores the old config when it goes out of scope. MakeVersion1 and MakeVersion2
 * write databases in those layouts with sample rows, and the Add helpers insert single rows with
 * bound values. CorruptTables overwrites table root pages on disk, and Dump renders schema and
 * sorted contents as text for comparison.
 */
#include "install_db/tests/DbFixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace install_db_test {

Sql::Sql(const std::string& path, int flags) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        std::string message = sqlite3_errmsg(db_);
        // sqlite3_open_v2 can return a handle even on failure, so the message is read first and
        // the handle is closed before throwing.
        sqlite3_close(db_);
        throw std::runtime_error("cannot open " + path + ": " + message);
    }
    // Fixtures need no durability; skipping the disk syncs keeps the tests fast.
    sqlite3_exec(db_, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
}

Sql::~Sql() { sqlite3_close(db_); }

// Returns the raw SQLite code without throwing, for tests that expect a statement to fail.
int Sql::tryExec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

void Sql::exec(const std::string& sql) {
    char* error = nullptr;
    // The error text is copied and then freed before any throw, so the message SQLite allocated
    // does not leak.
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    std::string message = error ? error : "";
    sqlite3_free(error);
    if (rc != SQLITE_OK) throw std::runtime_error("statement failed: " + sql + ": " + message);
}

// Each row becomes its columns joined by "|", with NULL written as "NULL"; for example, a row
// ('APP1', NULL) gives "APP1|NULL".
std::vector<std::string> Sql::rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        throw std::runtime_error("prepare failed: " + sql + ": " + sqlite3_errmsg(db_));
    // Stepping stops at the first result that is not a row, so an error partway through a query
    // just ends the list.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            if (c) row += "|";
            const unsigned char* text = sqlite3_column_text(stmt, c);
            row += text ? reinterpret_cast<const char*>(text) : "NULL";
        }
        out.push_back(row);
    }
    sqlite3_finalize(stmt);
    return out;
}

// The current config is saved before any change so that the destructor can restore it.
ScopedInstallDb::ScopedInstallDb() : temp_("install-db"), saved_(InstallDb::GetConfig()) {
    config_.makerFolder = temp_.path() + "/Orlex";
    config_.sharedTavixFolder = sharedTavixFolder();
    // Short busy timeouts and few retries let lock-contention tests finish quickly.
    config_.busyTimeoutMs = 20;
    config_.busyReruns = 2;
    config_.closeBusyRetries = 1;
    config_.closeRetryDelayMs = 10;
    config_.legacyBusyTimeoutMs = 20;
    InstallDb::SetConfig(config_);
}

ScopedInstallDb::~ScopedInstallDb() { InstallDb::SetConfig(saved_); }

// Creates the folder and any missing parents under the temporary folder; folders that already
// exist are accepted.
std::string ScopedInstallDb::makeFolder(const std::string& relative) const {
    std::string path = temp_.path() + "/" + relative;
    std::filesystem::create_directories(path);
    return path;
}

// Changes go to the fixture's own copy, which is then set again, so earlier changes made through
// the same fixture are kept.
void ScopedInstallDb::update(void (*change)(InstallDb::Config&)) {
    change(config_);
    InstallDb::SetConfig(config_);
}

// Built once on first use. MakeVersion2 runs exactly these texts, so tests can compare them with
// the schema stored in the file.
const std::vector<std::string>& ExpectedVersion2Schema() {
    static const std::vector<std::string> schema = {
        "CREATE TABLE product_installation_info ( QadraCode varchar(36), ProductVersion varchar(36), ProcessorFamily varchar(36), Status INT, constraint pk PRIMARY KEY (QadraCode, ProductVersion, ProcessorFamily) )",
        "CREATE TABLE package_installation_info ( QadraCode varchar(36), ProductVersion varchar(36), ProcessorFamily varchar(36), PackageName varchar(36), PackageVersion varchar(36), constraint pk PRIMARY KEY (QadraCode, ProductVersion, ProcessorFamily, PackageName, PackageVersion) )",
        "CREATE TABLE product_installation_meta_info ( QadraCode varchar(36), ProductVersion varchar(36), ProcessorFamily varchar(36), Key TEXT, Value TEXT, constraint pk PRIMARY KEY (QadraCode, ProductVersion, ProcessorFamily, Key) )",
        "CREATE TABLE package_installation_meta_info ( QadraCode varchar(36), ProductVersion varchar(36), ProcessorFamily varchar(36), PackageName  varchar(36), PackageVersion varchar(36), Key TEXT, Value TEXT, constraint pk PRIMARY KEY (QadraCode, ProductVersion, ProcessorFamily, PackageName, PackageVersion, Key) )",
        "CREATE TABLE product_reference_info ( QadraCode varchar(36), ProductVersion varchar(36), ProcessorFamily varchar(36), ReferencingQadraCode varchar(36), ReferencingProductVersion varchar(36), ReferencingProcessorFamily varchar(36), Type varchar, constraint pk PRIMARY KEY (QadraCode, ProductVersion, ProcessorFamily, ReferencingQadraCode, ReferencingProductVersion, ReferencingProcessorFamily) )",
        "CREATE TABLE Package_reference_info ( PackageName varchar(36), PackageVersion varchar(36), QadraCode varchar(36), ProductVersion varchar(36), ProcessorFamily varchar(36), Type TEXT,  constraint pk PRIMARY KEY (PackageName, PackageVersion, QadraCode, ProductVersion, ProcessorFamily) )",
        "CREATE TABLE user_action_info ( QadraCode varchar(36), ProductVersion varchar(36) , ProcessorFamily varchar(36), Action TEXT, TimeOfAction TEXT, constraint pk PRIMARY KEY (QadraCode, ProductVersion, ProcessorFamily, Action, TimeOfAction) )",
        "CREATE TABLE pim_meta ( Key TEXT, Value TEXT, constraint pk PRIMARY KEY ( Key) )",
    };
    return schema;
}

void MakeVersion2(const std::string& path) {
    // Parent folders are created first because SQLite does not create them.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    Sql db(path);
    // All tables and the version stamp go into one transaction; a throw partway through closes the
    // connection without COMMIT.
    db.exec("BEGIN");
    for (const std::string& statement : ExpectedVersion2Schema()) db.exec(statement);
    // Stamps version 2 with compatibility version 1 in pim_meta.
    db.exec("INSERT INTO pim_meta VALUES ('schema_version', '2'), ('schema_compatibility_version', '1')");
    db.exec("COMMIT");
}

// The version-1 tables have no ProcessorFamily columns.
void MakeVersion1(const std::string& path, Version1Form form) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    Sql db(path);
    db.exec("BEGIN");
    db.exec("CREATE TABLE product_installation_info ( QadraCode varchar(36), ProductVersion varchar(36), Status INT, constraint pk PRIMARY KEY (QadraCode, ProductVersion) )");
    db.exec("CREATE TABLE package_installation_info ( QadraCode varchar(36), ProductVersion varchar(36), PackageName varchar(36), PackageVersion varchar(36), constraint pk PRIMARY KEY (QadraCode, ProductVersion, PackageName, PackageVersion) )");
    db.exec("CREATE TABLE product_installation_meta_info ( QadraCode varchar(36), ProductVersion varchar(36), Key TEXT, Value TEXT, constraint pk PRIMARY KEY (QadraCode, ProductVersion, Key) )");
    db.exec("CREATE TABLE package_installation_meta_info ( QadraCode varchar(36), ProductVersion varchar(36), PackageName varchar(36), PackageVersion varchar(36), Key TEXT, Value TEXT, constraint pk PRIMARY KEY (QadraCode, ProductVersion, PackageName, PackageVersion, Key) )");
    db.exec("CREATE TABLE product_reference_info ( QadraCode varchar(36), ProductVersion varchar(36), ReferencingQadraCode varchar(36), ReferencingProductVersion varchar(36), Type varchar, constraint pk PRIMARY KEY (QadraCode, ProductVersion, ReferencingQadraCode, ReferencingProductVersion) )");
    db.exec("CREATE TABLE Package_reference_info ( PackageName varchar(36), PackageVersion varchar(36), QadraCode varchar(36), ProductVersion varchar(36), Type TEXT, constraint pk PRIMARY KEY (PackageName, PackageVersion, QadraCode, ProductVersion) )");
    db.exec("CREATE TABLE user_action_info ( QadraCode varchar(36), ProductVersion varchar(36), Action TEXT, TimeOfAction TEXT, constraint pk PRIMARY KEY (QadraCode, ProductVersion, Action, TimeOfAction) )");
    db.exec("CREATE INDEX PackageInstallationInfo_index_all ON package_installation_info (QadraCode, ProductVersion, PackageName, PackageVersion)");
    db.exec("CREATE INDEX PackageInstallationMetaInfo_index_all ON package_installation_meta_info (QadraCode, ProductVersion, PackageName, PackageVersion, Key)");
    db.exec("CREATE INDEX ProductInstallationInfo_index_all ON product_installation_info (QadraCode, ProductVersion)");
    // MissingIndex leaves out one index, and StampedVersion1 adds a pim_meta table stamped with
    // version 1 and compatibility 1.
    if (form != Version1Form::MissingIndex)
        db.exec("CREATE INDEX ProductInstallationMetaInfo_index_all ON product_installation_meta_info (QadraCode, ProductVersion, Key)");
    if (form == Version1Form::StampedVersion1) {
        db.exec("CREATE TABLE pim_meta ( Key TEXT, Value TEXT, constraint pk PRIMARY KEY ( Key) )");
        db.exec("INSERT INTO pim_meta VALUES ('schema_version', '1'), ('schema_compatibility_version', '1')");
    }
    // Sample rows. The doubled quote in 'First ''app''' stores the text First 'app', so quoting
    // gets exercised.
    db.exec("INSERT INTO product_installation_info VALUES ('APP1', '1.0', '1'), ('APP2', '2.0', '0')");
    db.exec("INSERT INTO product_installation_meta_info VALUES ('APP1', '1.0', 'Name', 'First ''app''')");
    db.exec("INSERT INTO package_installation_info VALUES ('APP1', '1.0', 'core', '1.0.1')");
    db.exec("INSERT INTO package_installation_meta_info VALUES ('APP1', '1.0', 'core', '1.0.1', 'size', '42')");
    db.exec("INSERT INTO product_reference_info VALUES ('APP2', '2.0', 'APP1', '1.0', 'requires')");
    db.exec("INSERT INTO Package_reference_info VALUES ('core', '1.0.1', 'APP1', '1.0', 'owns')");
    db.exec("INSERT INTO user_action_info VALUES ('APP1', '1.0', 'install', '2020-01-01')");
    db.exec("COMMIT");
}

void AddProduct(Sql& db, const std::string& code, const std::string& version, const std::string& family,
                const std::string& status) {
    sqlite3_stmt* stmt = nullptr;
    // Values are bound as text with length -1, so each one is read up to its terminator; only
    // SQLITE_DONE counts as success.
    sqlite3_prepare_v2(db.handle(), "INSERT INTO product_installation_info VALUES (?, ?, ?, ?)", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, code.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, version.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, family.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 4, status.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error("insert product failed");
}

void AddMeta(Sql& db, const std::string& code, const std::string& version, const std::string& family,
             const std::string& key, const std::string& value) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db.handle(), "INSERT INTO product_installation_meta_info VALUES (?, ?, ?, ?, ?)", -1, &stmt,
                       nullptr);
    // The pointers avoid copies, and the binding order follows the table's five columns.
    const std::string* values[] = {&code, &version, &family, &key, &value};
    for (int i = 0; i < 5; ++i) sqlite3_bind_text(stmt, i + 1, values[i]->c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error("insert meta failed");
}

void AddReference(Sql& db, const std::string& code, const std::string& version, const std::string& family,
                  const std::string& refCode, const std::string& refVersion, const std::string& refFamily,
                  const std::string& type) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db.handle(), "INSERT INTO product_reference_info VALUES (?, ?, ?, ?, ?, ?, ?)", -1, &stmt,
                       nullptr);
    const std::string* values[] = {&code, &version, &family, &refCode, &refVersion, &refFamily, &type};
    for (int i = 0; i < 7; ++i) sqlite3_bind_text(stmt, i + 1, values[i]->c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error("insert reference failed");
}

void CorruptTables(const std::string& path, const std::vector<std::string>& tables) {
    std::vector<long> pages;
    int pageSize = 0;
    {
        // The read-only connection lives in its own block so that it is closed before the raw
        // writes.
        Sql db(path, SQLITE_OPEN_READONLY);
        pageSize = std::stoi(db.rows("PRAGMA page_size").at(0));
        for (const std::string& table : tables) {
            // Every sqlite_master entry for the table is matched, indexes included, so their root
            // pages are overwritten too.
            for (const std::string& page : db.rows("SELECT rootpage FROM sqlite_master WHERE tbl_name = '" + table + "'"))
                pages.push_back(std::stol(page));
        }
    }
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // On failure, the ASSERT macros return from this void function and end the test step.
    ASSERT_GE(fd, 0);
    // One page filled with a fixed byte.
    std::string garbage(static_cast<size_t>(pageSize), '\xA5');
    for (long page : pages) {
        // Pages are numbered from 1, so page p starts at (p - 1) * pageSize; for example, page 3
        // with 4096-byte pages starts at offset 8192.
        ASSERT_EQ(pwrite(fd, garbage.data(), garbage.size(), (page - 1) * pageSize),
                  static_cast<ssize_t>(garbage.size()));
    }
    close(fd);
}

std::string Dump(const std::string& path) {
    Sql db(path, SQLITE_OPEN_READONLY);
    std::string out;
    // Schema lines come first, ordered by name; then each table's rows are sorted as text, so the
    // dump does not depend on row order.
    std::vector<std::string> schema = db.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
    for (const std::string& line : schema) out += line + "\n";
    for (const std::string& table : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        // The table name is quoted as an identifier and used exactly as sqlite_master gives it.
        std::vector<std::string> rows = db.rows("SELECT * FROM \"" + table + "\"");
        std::sort(rows.begin(), rows.end());
        out += "[" + table + "]\n";
        for (const std::string& row : rows) out += row + "\n";
    }
    return out;
}

} // namespace install_db_test
