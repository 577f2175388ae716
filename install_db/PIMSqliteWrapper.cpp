/*
 * Wraps one SQLite connection for the install database: it opens the file, creates the version-2
 * schema on an empty file or upgrades an older one, builds parameterised SELECT and INSERT OR
 * REPLACE statements from column maps, and closes the connection. Statements built here are
 * prepared and stepped by run, which binds every value as text, reruns on SQLITE_BUSY up to a
 * configured count and stores the SQLite result in lastResult_ for callers to read. Table and
 * column names are checked against the fixed kTables and kColumns lists before they are pasted
 * into SQL text, and only values travel as bound parameters. initWithDBPath must succeed before
 * any query can run. closeDB deletes a file that this open created when no named transaction was
 * ended and the file still holds only the empty schema.
 */
#include "install_db/PIMSqliteWrapper.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "install_db/InstallDbConfig.h"
#include "utility/FileUtils.h"

namespace {

// hasReferencingFamily is true only for product_reference_info, whose upgrade must also fill
// ReferencingProcessorFamily.
struct TableInfo {
    const char* name;
    const char* createText;
    const char* copiedColumns;      // the columns a version-1 table shares with version 2
    bool hasReferencingFamily;
};

// Version 2, in creation order. The texts are what the database keeps as its schema.
const TableInfo kTables[] = {
    {"product_installation_info",
     "CREATE TABLE product_installation_info ( QadraCode varchar(36), ProductVersion varchar(36), "
     "ProcessorFamily varchar(36), Status INT, constraint pk PRIMARY KEY (QadraCode, ProductVersion, "
     "ProcessorFamily) )",
     "QadraCode, ProductVersion, Status", false},
    {"package_installation_info",
     "CREATE TABLE package_installation_info ( QadraCode varchar(36), ProductVersion varchar(36), "
     "ProcessorFamily varchar(36), PackageName varchar(36), PackageVersion varchar(36), constraint pk "
     "PRIMARY KEY (QadraCode, ProductVersion, ProcessorFamily, PackageName, PackageVersion) )",
     "QadraCode, ProductVersion, PackageName, PackageVersion", false},
    {"product_installation_meta_info",
     "CREATE TABLE product_installation_meta_info ( QadraCode varchar(36), ProductVersion varchar(36), "
     "ProcessorFamily varchar(36), Key TEXT, Value TEXT, constraint pk PRIMARY KEY (QadraCode, "
     "ProductVersion, ProcessorFamily, Key) )",
     "QadraCode, ProductVersion, Key, Value", false},
    {"package_installation_meta_info",
     "CREATE TABLE package_installation_meta_info ( QadraCode varchar(36), ProductVersion varchar(36), "
     "ProcessorFamily varchar(36), PackageName  varchar(36), PackageVersion varchar(36), Key TEXT, Value "
     "TEXT, constraint pk PRIMARY KEY (QadraCode, ProductVersion, ProcessorFamily, PackageName, "
     "PackageVersion, Key) )",
     "QadraCode, ProductVersion, PackageName, PackageVersion, Key, Value", false},
    {"product_reference_info",
     "CREATE TABLE product_reference_info ( QadraCode varchar(36), ProductVersion varchar(36), "
     "ProcessorFamily varchar(36), ReferencingQadraCode varchar(36), ReferencingProductVersion "
     "varchar(36), ReferencingProcessorFamily varchar(36), Type varchar, constraint pk PRIMARY KEY "
     "(QadraCode, ProductVersion, ProcessorFamily, ReferencingQadraCode, ReferencingProductVersion, "
     "ReferencingProcessorFamily) )",
     "QadraCode, ProductVersion, ReferencingQadraCode, ReferencingProductVersion, Type", true},
    {"Package_reference_info",
     "CREATE TABLE Package_reference_info ( PackageName varchar(36), PackageVersion varchar(36), "
     "QadraCode varchar(36), ProductVersion varchar(36), ProcessorFamily varchar(36), Type TEXT,  "
     "constraint pk PRIMARY KEY (PackageName, PackageVersion, QadraCode, ProductVersion, ProcessorFamily) )",
     "PackageName, PackageVersion, QadraCode, ProductVersion, Type", false},
    {"user_action_info",
     "CREATE TABLE user_action_info ( QadraCode varchar(36), ProductVersion varchar(36) , ProcessorFamily "
     "varchar(36), Action TEXT, TimeOfAction TEXT, constraint pk PRIMARY KEY (QadraCode, ProductVersion, "
     "ProcessorFamily, Action, TimeOfAction) )",
     "QadraCode, ProductVersion, Action, TimeOfAction", false},
    {"pim_meta", "CREATE TABLE pim_meta ( Key TEXT, Value TEXT, constraint pk PRIMARY KEY ( Key) )", nullptr,
     false},
};
// Index 7 is pim_meta, the last entry, so reordering kTables changes which text this points at.
// The upgrade uses it to add the version table to a format-1 file that lacks one.
const char* const kPimMetaCreate = kTables[7].createText;

// These are the only identifiers allowed as column names in generated SQL. Any other name makes
// the statement builders fail.
const char* const kColumns[] = {"QadraCode",
                                "ProductVersion",
                                "ProcessorFamily",
                                "Status",
                                "PackageName",
                                "PackageVersion",
                                "Key",
                                "Value",
                                "ReferencingQadraCode",
                                "ReferencingProductVersion",
                                "ReferencingProcessorFamily",
                                "Type",
                                "Action",
                                "TimeOfAction"};
// The relation and conjunction must equal one of these strings exactly, spaces included. For
// example, "==" without the surrounding spaces is rejected.
const char* const kRelations[] = {" == ", " = ", " != "};
const char* const kConjunctions[] = {" AND ", " OR "};

// Compares exact strings against a fixed array. N is taken from the array type, so callers never
// pass a length.
template <size_t N>
bool inList(const char* const (&list)[N], const std::string& text) {
    return std::any_of(std::begin(list), std::end(list), [&](const char* item) { return text == item; });
}

// A null table is unknown. The comparison is case-sensitive, so "package_reference_info" does not
// match "Package_reference_info".
bool knownTable(const char* table) {
    if (!table) return false;
    return std::any_of(std::begin(kTables), std::end(kTables),
                       [&](const TableInfo& t) { return std::strcmp(t.name, table) == 0; });
}

bool knownColumn(const std::string& column) { return inList(kColumns, column); }

// A transaction name as an SQL identifier: between double quotes, inner double quotes doubled.
std::string quoteIdentifier(const char* name) {
    std::string out = "\"";
    // name must not be null; both callers check this first. For the name a"b the result is "a""b",
    // which SQLite reads back as a"b.
    for (const char* p = name; *p; ++p) {
        if (*p == '"') out += '"';
        out += *p;
    }
    return out + "\"";
}

// A NULL column becomes an empty string, so callers cannot tell NULL from ''. The length comes
// from sqlite3_column_bytes, read after the text, so embedded zero bytes are kept.
std::string columnText(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

} // namespace

// Built once on the first call as a function-local static: the eight CREATE texts in kTables
// order.
const std::vector<std::string>& PIMSqliteWrapper::schemaStatements() {
    static const std::vector<std::string> statements = [] {
        std::vector<std::string> out;
        for (const TableInfo& t : kTables) out.emplace_back(t.createText);
        return out;
    }();
    return statements;
}

// Turns format-1 tables into format 2. It drops four old indexes, then for each table except
// pim_meta it creates name_new from the version-2 text, copies the shared columns, fills
// ProcessorFamily, drops the old table and renames the new one.
const std::vector<std::string>& PIMSqliteWrapper::upgradeStepFromVersion1() {
    static const std::vector<std::string> statements = [] {
        std::vector<std::string> out = {
            "DROP INDEX PackageInstallationInfo_index_all ",
            "DROP INDEX PackageInstallationMetaInfo_index_all ",
            "DROP INDEX ProductInstallationInfo_index_all ",
            "DROP INDEX ProductInstallationMetaInfo_index_all ",
        };
        // Indexes into kTables. Index 7 (pim_meta) is left out because it has no copiedColumns and
        // is created separately.
        const size_t order[] = {0, 2, 1, 3, 4, 5, 6};  // product, product meta, package, package meta, ...
        for (size_t index : order) {
            const TableInfo& t = kTables[index];
            const std::string name = t.name;
            std::string create = t.createText;
            const std::string prefix = "CREATE TABLE " + name + " ";
            // Example: "CREATE TABLE user_action_info ( ..." has its prefix "CREATE TABLE
            // user_action_info " replaced by "CREATE TABLE user_action_info_new ", and the rest of
            // the text is kept. This relies on every createText starting with exactly "CREATE
            // TABLE <name> ".
            create.replace(0, prefix.size(), "CREATE TABLE " + name + "_new ");
            out.push_back(create);
            out.push_back("INSERT INTO " + name + "_new ( " + t.copiedColumns + " ) SELECT " + t.copiedColumns +
                          " FROM " + name);
            // ProcessorFamily is not among the shared columns, so every copied row gets '64Bit'.
            out.push_back("UPDATE " + name + "_new SET ProcessorFamily = '64Bit'");
            if (t.hasReferencingFamily) out.push_back("UPDATE " + name + "_new SET ReferencingProcessorFamily = '64Bit'");
            out.push_back("DROP TABLE " + name);
            out.push_back("ALTER TABLE " + name + "_new RENAME TO " + name);
        }
        return out;
    }();
    return statements;
}

// Closing may delete a newly created file that was never committed. A failed close leaves db_ set,
// and its result is dropped here.
PIMSqliteWrapper::~PIMSqliteWrapper() { closeDB(); }

// A null or empty path fails with SQLITE_CANTOPEN before anything else. The configured retry
// counts and delays are clamped so that they are never below zero.
bool PIMSqliteWrapper::initWithDBPath(const char* path, int mode) {
    if (!path || !*path) {
        lastResult_ = SQLITE_CANTOPEN;
        return false;
    }
    // A second call on an open connection returns true and ignores the new path and mode.
    if (db_) return true;
    const InstallDb::Config config = InstallDb::GetConfig();
    busyReruns_ = std::max(0, config.busyReruns);
    closeBusyRetries_ = std::max(0, config.closeBusyRetries);
    closeRetryDelayMs_ = std::max(0, config.closeRetryDelayMs);

    path_ = path;
    // This must be read before sqlite3_open_v2, because an open with SQLITE_OPEN_CREATE makes the
    // file.
    createdByThisOpen_ = !TavixUtils::FileUtils::PathExists(path_);
    committed_ = false;
    // Any mode other than read-only opens read-write and creates the file when it is missing.
    const int flags = mode == PIMDB_OPEN_MODE_READ_ONLY ? SQLITE_OPEN_READONLY
                                                        : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    lastResult_ = sqlite3_open_v2(path, &db_, flags, nullptr);
    if (lastResult_ != SQLITE_OK) {
        // sqlite3_open_v2 can hand back a handle even when it fails. Closing it here releases that
        // handle before db_ is reset.
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    sqlite3_busy_timeout(db_, std::max(0, config.busyTimeoutMs));
    // The schema is checked right after opening. On a read-only connection this succeeds only when
    // no creation or upgrade is needed, because both of those write.
    return createOrUpdatePIMDbSchema();
}

// Each value is bound as text at position i + 1. SQLITE_TRANSIENT makes SQLite copy it, and every
// row is passed to onRow. The whole prepare, bind and step sequence is repeated while it ends in
// SQLITE_BUSY. For example, with busyReruns_ at 2 it runs at most three times. SQLITE_DONE counts
// as success.
bool PIMSqliteWrapper::run(const PIMSqlStatement& statement, const std::function<void(sqlite3_stmt*)>& onRow) {
    if (!db_) return false;
    int rc = SQLITE_OK;
    for (int attempt = 0;; ++attempt) {
        bool rowsDelivered = false;
        sqlite3_stmt* stmt = nullptr;
        rc = sqlite3_prepare_v2(db_, statement.text.c_str(), -1, &stmt, nullptr);
        // Text that holds no statement prepares to a null stmt. Nothing runs in that case, and the
        // result stays SQLITE_OK.
        if (rc == SQLITE_OK && stmt) {
            for (size_t i = 0; i < statement.values.size() && rc == SQLITE_OK; ++i) {
                const std::string& v = statement.values[i];
                rc = sqlite3_bind_text(stmt, static_cast<int>(i) + 1, v.data(), static_cast<int>(v.size()),
                                       SQLITE_TRANSIENT);
            }
            if (rc == SQLITE_OK) {
                while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
                    rowsDelivered = true;
                    if (onRow) onRow(stmt);
                }
                if (rc == SQLITE_DONE) rc = SQLITE_OK;
            }
            sqlite3_finalize(stmt);
        }
        // A statement that found the file locked is run again at once (each run waits the busy time-out);
        // never once it has delivered rows.
        if (rc != SQLITE_BUSY || rowsDelivered || attempt >= busyReruns_) break;
    }
    lastResult_ = rc;
    return rc == SQLITE_OK;
}

// Runs the raw SQL through sqlite3_exec, calling callback for each row with context, and discards
// the error message. A SQLITE_BUSY outcome is rerun without any check for rows already delivered,
// so the callback can see the same rows again.
bool PIMSqliteWrapper::executeGeneralSQLQueryWithCallbackAndContext(const char* sql, RowCallback callback,
                                                                     void* context) {
    if (!db_ || !sql) return false;
    int rc = SQLITE_OK;
    for (int attempt = 0;; ++attempt) {
        char* error = nullptr;
        rc = sqlite3_exec(db_, sql, callback, context, &error);
        sqlite3_free(error);
        if (rc != SQLITE_BUSY || attempt >= busyReruns_) break;
    }
    lastResult_ = rc;
    return rc == SQLITE_OK;
}

// Yields the first row's first column as a 64-bit integer and ignores later rows. It returns false
// when the statement fails or produces no row, and value is then left as it was.
bool PIMSqliteWrapper::queryInt(const std::string& text, long long& value) {
    bool gotRow = false;
    bool ok = run({text, {}}, [&](sqlite3_stmt* stmt) {
        if (!gotRow) value = sqlite3_column_int64(stmt, 0);
        gotRow = true;
    });
    return ok && gotRow;
}

// A false return means the query failed. A true return with exists false means the table is
// absent. The name is bound as a parameter.
bool PIMSqliteWrapper::tableExists(const char* table, bool& exists) {
    long long count = 0;
    if (!run({"SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table}},
             [&](sqlite3_stmt* stmt) { count = sqlite3_column_int64(stmt, 0); }))
        return false;
    exists = count > 0;
    return true;
}

// The rollback's own result is discarded, so lastResult_ still reports the error that caused the
// rollback.
void PIMSqliteWrapper::rollbackKeepingResult(const std::string& rollbackText) {
    const int keep = lastResult_;
    runFixed(rollbackText);
    lastResult_ = keep;
}

// An empty sqlite_master means a new, empty file. Any other file goes through the version check.
bool PIMSqliteWrapper::createOrUpdatePIMDbSchema() {
    long long count = 0;
    if (!queryInt("select count(*) from sqlite_master", count)) return false;
    return count == 0 ? createCompletePIMDataBase() : updatePIMDbSchema();
}

bool PIMSqliteWrapper::createCompletePIMDataBase() {
    // The write lock is taken at the start, so two connections creating the schema at once take turns.
    if (!runFixed("BEGIN IMMEDIATE TRANSACTION \"CREATE DB\"")) return false;
    long long count = 0;
    // The count is read again now that the write lock is held, because the count taken before
    // BEGIN may be stale.
    if (!queryInt("select count(*) from sqlite_master", count)) {
        rollbackKeepingResult("ROLLBACK TRANSACTION \"CREATE DB\"");
        return false;
    }
    if (count != 0) {
        // Another connection made the schema while this one waited.
        runFixed("END TRANSACTION \"CREATE DB\"");
        return updatePIMDbSchema();
    }
    bool ok = true;
    // All the CREATE statements and the version rows share one transaction, so a failure at any
    // step rolls the file back to empty.
    for (const std::string& statement : schemaStatements()) {
        if (!(ok = runFixed(statement))) break;
    }
    if (ok) ok = updateCurrentVersion();
    // A commit that fails leaves no schema behind: it is a failure like any other step.
    if (ok) ok = runFixed("END TRANSACTION \"CREATE DB\"");
    if (!ok) {
        rollbackKeepingResult("ROLLBACK TRANSACTION \"CREATE DB\"");
        return false;
    }
    return true;
}

// Writes both rows with INSERT OR REPLACE, so repeating this is harmless because Key is the
// primary key. The second row is not written if the first fails.
bool PIMSqliteWrapper::updateCurrentVersion() {
    return insertOrReplaceRecordWithMapIntoTable(
               {{"Key", "schema_version"}, {"Value", std::to_string(kLatestSchemaVersion)}}, "pim_meta") &&
           insertOrReplaceRecordWithMapIntoTable(
               {{"Key", "schema_compatibility_version"}, {"Value", std::to_string(kSchemaCompatibilityVersion)}},
               "pim_meta");
}

// A file without pim_meta reports 0 and 0, and the upgrade treats that as format 1. A missing key
// row leaves Value empty, so atoi yields 0.
bool PIMSqliteWrapper::getPIMDbSchemaVersion(int& version, int& compatibilityVersion) {
    bool exists = false;
    if (!tableExists("pim_meta", exists)) return false;
    if (!exists) {
        version = 0;
        compatibilityVersion = 0;
        return true;
    }
    // Only "Value" is requested, so only that column is copied out. Key is the primary key, so at
    // most one row matches.
    PIMColumnMap values = {{"Value", ""}};
    if (!getMapValuesWithMapAndPredicatesFromTable({{"Key", "schema_version"}}, " == ", " AND ", "pim_meta", values))
        return false;
    version = std::atoi(values["Value"].c_str());
    values = {{"Value", ""}};
    if (!getMapValuesWithMapAndPredicatesFromTable({{"Key", "schema_compatibility_version"}}, " == ", " AND ",
                                                   "pim_meta", values))
        return false;
    compatibilityVersion = std::atoi(values["Value"].c_str());
    return true;
}

// An equal version needs nothing. A newer version is used only when its declared compatibility is
// at most the latest. With the latest at 2, a file at version 3 declaring compatibility 2 is
// opened, while one declaring 3 is refused with SQLITE_FORMAT.
bool PIMSqliteWrapper::updatePIMDbSchema() {
    int version = 0;
    int compatibility = 0;
    if (!getPIMDbSchemaVersion(version, compatibility)) return false;
    if (version == kLatestSchemaVersion) return true;
    if (version > kLatestSchemaVersion) {
        // Written by a newer engine: usable as long as it declares itself readable by format 2.
        if (compatibility <= kLatestSchemaVersion) return true;
        lastResult_ = SQLITE_FORMAT;
        return false;
    }
    // Negative versions are refused. Zero falls through to the upgrade.
    if (version < 0) {
        lastResult_ = SQLITE_FORMAT;
        return false;
    }
    return upgradeSchemaToLatestVersion(version, kLatestSchemaVersion);
}

// Version 0 is treated as 1. Each step runs in its own IMMEDIATE transaction, and a version with
// no step ends with SQLITE_FORMAT. Example: from 0, v becomes 1, steps[0] and the version rows are
// applied, and v reaches 2, so the loop stops when the latest is 2.
bool PIMSqliteWrapper::upgradeSchemaToLatestVersion(int from, int /*to*/) {
    // The step table: index v - 1 holds the step from version v.
    static const std::vector<const std::vector<std::string>*> steps = {&upgradeStepFromVersion1()};
    int v = from == 0 ? 1 : from;
    while (v < kLatestSchemaVersion) {
        if (v < 1 || v > static_cast<int>(steps.size())) {
            lastResult_ = SQLITE_FORMAT;
            return false;
        }
        if (!runFixed("BEGIN IMMEDIATE TRANSACTION ")) return false;
        // Read again under the write lock: another connection may have upgraded the file meanwhile.
        int current = 0, compatibility = 0;
        if (!getPIMDbSchemaVersion(current, compatibility)) {
            rollbackKeepingResult("ROLLBACK TRANSACTION ");
            return false;
        }
        // When the file no longer holds the version this call started from, another connection has
        // done the work. The call is then done if the file is at the latest version; otherwise the
        // whole version decision is made again.
        if (current != from) {
            runFixed("END TRANSACTION ");
            return current == kLatestSchemaVersion || updatePIMDbSchema();
        }
        bool hasMeta = false;
        bool ok = tableExists("pim_meta", hasMeta);
        // A format-1 file may lack the version table: it is made in the same transaction as the step.
        if (ok && !hasMeta) ok = runFixed(kPimMetaCreate);
        // The steps run only after pim_meta is known to exist, because updateCurrentVersion writes
        // into it.
        for (const std::string& statement : *steps[static_cast<size_t>(v - 1)]) {
            if (!ok) break;
            ok = runFixed(statement);
        }
        // The version rows are written in the same transaction as the step, so the file never
        // shows new tables with an old version number.
        if (ok) ok = updateCurrentVersion();
        if (ok) ok = runFixed("END TRANSACTION ");
        if (!ok) {
            rollbackKeepingResult("ROLLBACK TRANSACTION ");
            return false;
        }
        ++v;
    }
    return true;
}

// A null name returns false without touching lastResult_.
bool PIMSqliteWrapper::beginTransction(const char* name) {
    if (!name) return false;
    return runFixed("BEGIN TRANSACTION " + quoteIdentifier(name));
}

// After a successful commit, committed_ marks the file as holding committed data, so closeDB no
// longer considers deleting it.
bool PIMSqliteWrapper::endTransaction(const char* name) {
    if (!name) return false;
    if (!runFixed("END TRANSACTION " + quoteIdentifier(name))) return false;
    TavixUtils::FileUtils::FlushFileBuffers(path_);
    committed_ = true;
    return true;
}

// Empty predicates append nothing and skip the relation and conjunction checks, so the query
// matches every row. Otherwise the text has the form " WHERE col == ? AND col == ?" in the map's
// iteration order. out changes only on success, because the text is built locally and appended at
// the end.
bool PIMSqliteWrapper::constructWhereSQLQueryFromMapAndPredicates(const PIMColumnMap& predicates,
                                                                  const char* relation, const char* conjunction,
                                                                  PIMSqlStatement& out) {
    if (predicates.empty()) return true;
    if (!relation || !conjunction || !inList(kRelations, relation) || !inList(kConjunctions, conjunction))
        return false;
    std::string text = " WHERE ";
    std::vector<std::string> values;
    bool first = true;
    for (const auto& [column, value] : predicates) {
        if (!knownColumn(column)) return false;
        if (!first) text += conjunction;
        first = false;
        text += column + relation + "?";
        values.push_back(value);
    }
    out.text += text;
    out.values.insert(out.values.end(), values.begin(), values.end());
    return true;
}

// An empty list gives an empty out, and the caller then selects *. Example: Key and Value give "
// Key, Value ".
bool PIMSqliteWrapper::constructSelectStringFromMap(const std::vector<std::string>& columns, std::string& out) {
    out.clear();
    if (columns.empty()) return true;
    std::string text = " ";
    for (size_t i = 0; i < columns.size(); ++i) {
        if (!knownColumn(columns[i])) return false;
        if (i) text += ", ";
        text += columns[i];
    }
    out = text + " ";
    return true;
}

// The bound values follow the same order as the columns and placeholders. An unknown column
// returns false and can leave partial text in the outputs.
bool PIMSqliteWrapper::constructInssertStringFromMap(const PIMColumnMap& values, std::string& columns,
                                                     std::string& placeholders, std::vector<std::string>& bound) {
    columns.clear();
    placeholders.clear();
    bound.clear();
    for (const auto& [column, value] : values) {
        if (!knownColumn(column)) return false;
        if (!columns.empty()) {
            columns += ", ";
            placeholders += ", ";
        }
        columns += column;
        placeholders += "?";
        bound.push_back(value);
    }
    return true;
}

// An unknown table or an empty map fails. On success the text and values of out are replaced
// outright.
bool PIMSqliteWrapper::constructInsertORReplaceRecordSQLQueryWithMapForTable(const PIMColumnMap& values,
                                                                             const char* table,
                                                                             PIMSqlStatement& out) {
    if (!knownTable(table) || values.empty()) return false;
    std::string columns, placeholders;
    std::vector<std::string> bound;
    if (!constructInssertStringFromMap(values, columns, placeholders, bound)) return false;
    out.text = std::string("INSERT OR REPLACE INTO ") + table + "( " + columns + " ) VALUES ( " + placeholders + " )";
    out.values = std::move(bound);
    return true;
}

bool PIMSqliteWrapper::getResultSetFromTableWithMapAndPredicates(const PIMColumnMap& predicates, const char* relation,
                                                                 const char* conjunction, const char* table,
                                                                 ResultSet& out) {
    return getResultSetFromTableWithMapAndPredicatesOrderBy(predicates, relation, conjunction, table, nullptr, 0, out);
}

// The columns selected are the ones already named in out, so the caller declares them in advance;
// none means SELECT *. Unknown names give SQLITE_MISUSE without running anything. Each row becomes
// a new record filled by column name. Any order other than PIM_SORT_DESCENDING sorts ascending.
bool PIMSqliteWrapper::getResultSetFromTableWithMapAndPredicatesOrderBy(const PIMColumnMap& predicates,
                                                                        const char* relation, const char* conjunction,
                                                                        const char* table, const char* orderColumn,
                                                                        int order, ResultSet& out) {
    std::vector<std::string> names;
    out.getColumnNames(names);
    std::string columnList;
    PIMSqlStatement statement;
    if (!knownTable(table) || !constructSelectStringFromMap(names, columnList) ||
        (orderColumn && *orderColumn && !knownColumn(orderColumn))) {
        lastResult_ = SQLITE_MISUSE;
        return false;
    }
    statement.text = "SELECT " + (columnList.empty() ? std::string(" * ") : columnList) + " FROM " + table;
    if (!constructWhereSQLQueryFromMapAndPredicates(predicates, relation, conjunction, statement)) {
        lastResult_ = SQLITE_MISUSE;
        return false;
    }
    if (orderColumn && *orderColumn)
        statement.text += std::string(" ORDER BY ") + orderColumn + (order == PIM_SORT_DESCENDING ? " DESC " : " ASC ");
    return run(statement, [&](sqlite3_stmt* stmt) {
        int row = 0;
        out.addNewRecord(row);
        const int count = sqlite3_column_count(stmt);
        for (int c = 0; c < count; ++c) {
            const char* name = sqlite3_column_name(stmt, c);
            if (name) out.setValueForKeyAtRow(name, row, columnText(stmt, c));
        }
    });
}

// Only keys already present in values are filled. With no matching row, values stays unchanged;
// with several matching rows, the last row's values win.
bool PIMSqliteWrapper::getMapValuesWithMapAndPredicatesFromTable(const PIMColumnMap& predicates, const char* relation,
                                                                 const char* conjunction, const char* table,
                                                                 PIMColumnMap& values) {
    PIMSqlStatement statement;
    if (!knownTable(table)) {
        lastResult_ = SQLITE_MISUSE;
        return false;
    }
    statement.text = std::string("SELECT * FROM ") + table;
    if (!constructWhereSQLQueryFromMapAndPredicates(predicates, relation, conjunction, statement)) {
        lastResult_ = SQLITE_MISUSE;
        return false;
    }
    return run(statement, [&](sqlite3_stmt* stmt) {
        const int count = sqlite3_column_count(stmt);
        for (int c = 0; c < count; ++c) {
            const char* name = sqlite3_column_name(stmt, c);
            if (!name) continue;
            auto it = values.find(name);
            if (it != values.end()) it->second = columnText(stmt, c);
        }
    });
}

// A builder failure is reported as SQLITE_MISUSE. The statement delivers no rows, so run gets no
// row callback.
bool PIMSqliteWrapper::insertOrReplaceRecordWithMapIntoTable(const PIMColumnMap& values, const char* table) {
    PIMSqlStatement statement;
    if (!constructInsertORReplaceRecordSQLQueryWithMapForTable(values, table, statement)) {
        lastResult_ = SQLITE_MISUSE;
        return false;
    }
    return run(statement, nullptr);
}

// Skipped when SQLite reports that the file has moved since it was opened. Any open transaction is
// rolled back first, so the exclusive lock can be taken. The file is unlinked only when
// sqlite_master lists nothing but known tables and their primary-key autoindexes, and every table
// is empty apart from the two version rows in pim_meta. lastResult_ is restored at the end.
void PIMSqliteWrapper::removeCreatedFileIfStillEmpty() {
    int moved = 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved) return;
    const int keep = lastResult_;
    if (!sqlite3_get_autocommit(db_)) runFixed("ROLLBACK TRANSACTION");
    if (runFixed("BEGIN EXCLUSIVE TRANSACTION")) {
        // Nothing but this installer's own empty schema and version rows may be in the file.
        bool foreign = false;
        std::vector<std::string> tables;
        bool onlyOwn = run({"SELECT type, name, tbl_name FROM sqlite_master", {}}, [&](sqlite3_stmt* stmt) {
            const std::string type = columnText(stmt, 0);
            const std::string owner = columnText(stmt, 2);
            // Example: for pim_meta, the entry sqlite_autoindex_pim_meta_1 counts as its own. Any
            // other index, view or trigger marks the file as foreign.
            const bool own = knownTable(owner.c_str()) &&
                             (type == "table" || columnText(stmt, 1) == "sqlite_autoindex_" + owner + "_1");
            if (!own) foreign = true;
            else if (type == "table") tables.push_back(owner);
        });
        onlyOwn = onlyOwn && !foreign;
        for (const std::string& table : tables) {
            if (!onlyOwn) break;
            long long rows = 0;
            if (table == "pim_meta") {
                onlyOwn = queryInt("SELECT count(*) FROM pim_meta WHERE Key NOT IN ('schema_version', "
                                   "'schema_compatibility_version')",
                                   rows) &&
                          rows == 0;
            } else {
                onlyOwn = queryInt("SELECT count(*) FROM " + table, rows) && rows == 0;
            }
        }
        moved = 0;
        // The moved check is repeated under the exclusive lock, just before unlinking. The closing
        // rollback then releases that lock.
        if (onlyOwn && sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && !moved)
            unlink(path_.c_str());
        runFixed("ROLLBACK TRANSACTION");
    }
    lastResult_ = keep;
}

// An already closed connection returns true. A busy close is retried closeBusyRetries_ times with
// a sleep between tries; for example, 3 retries allow up to four closes. On failure db_ stays set,
// so a later call can try again.
bool PIMSqliteWrapper::closeDB() {
    if (!db_) return true;
    if (createdByThisOpen_ && !committed_) removeCreatedFileIfStillEmpty();
    int rc = sqlite3_close(db_);
    for (int retry = 0; rc == SQLITE_BUSY && retry < closeBusyRetries_; ++retry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(closeRetryDelayMs_));
        rc = sqlite3_close(db_);
    }
    lastResult_ = rc;
    if (rc != SQLITE_OK) return false;
    db_ = nullptr;
    return true;
}
