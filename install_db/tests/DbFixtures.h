// Test fixtures for the install database: database files of every form the tests need, made with the
// database library directly (independent of the code under test), and a configuration that points the
// install database at a temporary folder with short waits.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "install_db/InstallDbConfig.h"
#include "testing/TestSupport.h"

namespace install_db_test {

// One connection of the test's own; every statement must succeed.
class Sql {
public:
    explicit Sql(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ~Sql();
    Sql(const Sql&) = delete;
    Sql& operator=(const Sql&) = delete;
    void exec(const std::string& sql);
    // Runs a statement and returns its result code (no assertion).
    int tryExec(const std::string& sql);
    // Every row of a query, columns joined by "|".
    std::vector<std::string> rows(const std::string& sql);
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// The install database's folders inside a temporary folder, short waits; restores the old settings.
class ScopedInstallDb {
public:
    ScopedInstallDb();
    ~ScopedInstallDb();
    const std::string& root() const { return temp_.path(); }
    std::string capsFolder() const { return temp_.path() + "/Orlex/caps"; }
    std::string pimDbPath() const { return capsFolder() + "/kspim.db"; }
    std::string pdbPath() const { return capsFolder() + "/pdb.db"; }
    std::string sharedTavixFolder() const { return temp_.path() + "/Shared/Orlex/Tavix"; }
    std::string makeFolder(const std::string& relative) const;
    void update(void (*change)(InstallDb::Config&));
    InstallDb::Config& config() { return config_; }
    void apply() { InstallDb::SetConfig(config_); }

private:
    testing_support::TempDir temp_;
    InstallDb::Config saved_;
    InstallDb::Config config_;
};

// The version-2 CREATE texts, written out here independently of the code.
const std::vector<std::string>& ExpectedVersion2Schema();

// A version-2 database with the version rows, made by the test.
void MakeVersion2(const std::string& path);

// Version-1 files: the seven data tables without the processor-family columns.
enum class Version1Form {
    Complete,            // four indexes, no pim_meta
    MissingIndex,        // no ProductInstallationMetaInfo_index_all, no pim_meta
    StampedVersion1,     // four indexes, pim_meta saying version 1
};
void MakeVersion1(const std::string& path, Version1Form form);

void AddProduct(Sql& db, const std::string& code, const std::string& version, const std::string& family,
                const std::string& status);
void AddMeta(Sql& db, const std::string& code, const std::string& version, const std::string& family,
             const std::string& key, const std::string& value);
// `referencing` (code, version, family) depends on `referenced`.
void AddReference(Sql& db, const std::string& code, const std::string& version, const std::string& family,
                  const std::string& refCode, const std::string& refVersion, const std::string& refFamily,
                  const std::string& type);

// Overwrites the first page of each named table and of its indexes with garbage.
void CorruptTables(const std::string& path, const std::vector<std::string>& tables);

// Schema and every row of every table, sorted: two files with the same dump hold the same data.
std::string Dump(const std::string& path);

} // namespace install_db_test
