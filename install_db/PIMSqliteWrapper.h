// The SQL layer of the product-installation database: opens the file, creates the schema of a new or
// empty file and upgrades an old one to format version 2 when it is opened for writing, runs named
// transactions, and builds the few statements the product queries need.
//
// Every value travels as a bound parameter; table names, column names, relations and conjunctions are
// accepted only from fixed lists, so nothing a caller passes can change what a statement does.
//
// Creating and upgrading take the write lock first and read the file's state again under it, so
// connections that open a new or old file for writing at the same time take turns instead of failing.
//
// Upgrading: each step runs in one transaction together with its version rows, so the file holds
// either the old or the new form. A file without "pim_meta" (format 1) gets that table inside the
// step's transaction too: a failed step leaves the file exactly as it was. A file stamped with a newer
// format whose compatibility version is at most 2 is used unchanged; a newer compatibility version, or
// a negative version, makes the open fail with SQLITE_FORMAT.
//
// Closing: a file that this connection created and that no named transaction committed is removed
// again, but only while it still is the file this connection created and holds nothing beyond the
// empty schema (checked under an exclusive lock), so rows another process wrote meanwhile are never
// deleted. A process that opened the file before it was removed gets an error on its next write from
// the database library rather than writing into the removed file.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "install_db/ResultSet.h"

struct sqlite3;
struct sqlite3_stmt;

enum PIMDBOpenMode : int { PIMDB_OPEN_MODE_READ_ONLY = 0, PIMDB_OPEN_MODE_READ_WRITE = 1 };
enum PIMSqliteSortOrder : int { PIM_SORT_ASCENDING = 1, PIM_SORT_DESCENDING = 2 };

// Column name to value, ordered by the byte values of the names.
using PIMColumnMap = std::map<std::string, std::string>;

// One statement: its text with "?" for every value, and the values in order.
struct PIMSqlStatement {
    std::string text;
    std::vector<std::string> values;
};

class PIMSqliteWrapper {
public:
    using RowCallback = int (*)(void* context, int columnCount, char** values, char** names);
    static constexpr int kLatestSchemaVersion = 2;
    static constexpr int kSchemaCompatibilityVersion = 1;

    PIMSqliteWrapper() = default;
    ~PIMSqliteWrapper();
    PIMSqliteWrapper(const PIMSqliteWrapper&) = delete;
    PIMSqliteWrapper& operator=(const PIMSqliteWrapper&) = delete;

    bool initWithDBPath(const char* path, int mode);
    bool closeDB();
    bool isInitialized() const { return db_ != nullptr; }

    bool beginTransction(const char* name);
    bool endTransaction(const char* name);

    // Runs a fixed statement text (never one built from outside values).
    bool executeGeneralSQLQueryWithCallbackAndContext(const char* sql, RowCallback callback, void* context);

    bool getResultSetFromTableWithMapAndPredicates(const PIMColumnMap& predicates, const char* relation,
                                                   const char* conjunction, const char* table, ResultSet& out);
    bool getResultSetFromTableWithMapAndPredicatesOrderBy(const PIMColumnMap& predicates, const char* relation,
                                                          const char* conjunction, const char* table,
                                                          const char* orderColumn, int order, ResultSet& out);
    bool getMapValuesWithMapAndPredicatesFromTable(const PIMColumnMap& predicates, const char* relation,
                                                   const char* conjunction, const char* table, PIMColumnMap& values);
    bool insertOrReplaceRecordWithMapIntoTable(const PIMColumnMap& values, const char* table);

    bool getPIMDbSchemaVersion(int& version, int& compatibilityVersion);
    bool createOrUpdatePIMDbSchema();
    bool createCompletePIMDataBase();
    bool updatePIMDbSchema();
    bool upgradeSchemaToLatestVersion(int from, int to);
    bool updateCurrentVersion();
    int getLastSqliteError() const { return lastResult_; }

    // Statement builders. Each returns false (and builds nothing) for a table, column, relation or
    // conjunction outside the fixed lists.
    static bool constructWhereSQLQueryFromMapAndPredicates(const PIMColumnMap& predicates, const char* relation,
                                                           const char* conjunction, PIMSqlStatement& out);
    static bool constructSelectStringFromMap(const std::vector<std::string>& columns, std::string& out);
    static bool constructInssertStringFromMap(const PIMColumnMap& values, std::string& columns,
                                              std::string& placeholders, std::vector<std::string>& boundValues);
    static bool constructInsertORReplaceRecordSQLQueryWithMapForTable(const PIMColumnMap& values, const char* table,
                                                                      PIMSqlStatement& out);

    // The eight statements that create a version-2 database, in order.
    static const std::vector<std::string>& schemaStatements();
    // The statements of the upgrade step from version 1, in order.
    static const std::vector<std::string>& upgradeStepFromVersion1();

private:
    bool run(const PIMSqlStatement& statement, const std::function<void(sqlite3_stmt*)>& onRow);
    bool runFixed(const std::string& text) { return run({text, {}}, nullptr); }
    bool queryInt(const std::string& text, long long& value);
    bool tableExists(const char* table, bool& exists);
    void rollbackKeepingResult(const std::string& rollbackText);
    void removeCreatedFileIfStillEmpty();

    sqlite3* db_ = nullptr;
    int lastResult_ = 0;
    bool createdByThisOpen_ = false;
    bool committed_ = false;
    std::string path_;
    int busyReruns_ = 5;
    int closeBusyRetries_ = 5;
    int closeRetryDelayMs_ = 500;
};
