/*
 * Opens a SQLite file under a folder it creates as needed, brings the file's schema up to the
 * latest version for the store's type by running statement lists from a schema table, and runs
 * single statements with bound text values. dbOpen checks the path, opens the file, sets the busy
 * timeout and then checks the version. prepare, querySingle and queryNR share the connection and
 * status_, and once an open has failed or the store is closed, calls return without touching the
 * database. Writes start a transaction implicitly and commit() ends it. Texts returned by
 * querySingle live in pool_ until the store is destroyed.
 */
#include "install_db/ZidurDataStore.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "install_db/InstallDb.h"
#include "install_db/InstallDbConfig.h"

namespace {

// Upper bound on base length plus name length in zidurPathAppend; the joining slash is not
// counted.
constexpr size_t kMaxPath = 1024;
// The administrators' group of the store's files; this platform has no fixed one, so root's group.
constexpr gid_t kAdminGroup = 0;

// Statements of schema version 1, run in order inside one transaction by loadSchema(1). The
// trailing nullptr ends the list, and the two pcd_meta rows are what dbOpen reads back as the
// version and the compatibility version.
const char* const kVersion1[] = {
    "CREATE TABLE pcd_meta ( key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (key) );",
    "CREATE TABLE payloads( PayloadID TEXT NOT NULL, productFamily TEXT ,productName TEXT , version TEXT , "
    "signature TEXT ,\tinstallState INT NOT NULL DEFAULT 0, installTime INT, PRIMARY KEY (PayloadID) );",
    "CREATE TABLE dependencies( PayloadID TEXT NOT NULL REFERENCES payloads(PayloadID) ON DELETE CASCADE, "
    "PayloadIDb TEXT NOT NULL, type INTEGER NOT NULL REFERENCES dependency_types(type), PRIMARY KEY (PayloadID, "
    "PayloadIDb) );",
    "CREATE TABLE dependency_type( type INTEGER NOT NULL, description TEXT NOT NULL, PRIMARY KEY (type) );",
    "CREATE TABLE payload_data ( PayloadID TEXT NOT NULL REFERENCES payloads (PayloadID), domain TEXT NOT NULL, "
    "key TEXT NOT NULL, value TEXT, PRIMARY KEY (PayloadID, domain, key) );",
    "CREATE TABLE upgraded_payloads ( payloadIDOriginal TEXT NOT NULL , payloadIDUpgraded TEXT NOT NULL "
    "REFERENCES payloads (PayloadID), PRIMARY KEY (payloadIDOriginal, payloadIDUpgraded) );",
    "CREATE TABLE user_actions ( product_id TEXT NOT NULL, actor TEXT , time_action TEXT NOT NULL);",
    "CREATE TRIGGER ctd_payloads BEFORE DELETE ON payloads FOR EACH ROW BEGIN DELETE FROM dependencies WHERE "
    "PayloadID = OLD.PayloadID;DELETE FROM payload_data WHERE PayloadID = OLD.PayloadID; END;",
    "CREATE TRIGGER cti_dependencies BEFORE INSERT ON dependencies FOR EACH ROW BEGIN SELECT RAISE(ABORT, "
    "'cti_dependencies: PayloadID is invalid.') WHERE (SELECT PayloadID FROM payloads WHERE PayloadID = "
    "NEW.PayloadID) IS NULL; END;",
    "CREATE TRIGGER ctu_dependencies BEFORE UPDATE ON dependencies FOR EACH ROW BEGIN SELECT RAISE(ABORT, "
    "'ctu_dependencies: PayloadID is invalid.') WHERE (SELECT PayloadID FROM payloads WHERE PayloadID = "
    "NEW.PayloadID) IS NULL; END;",
    "CREATE TRIGGER cti_payload_data BEFORE INSERT ON payload_data FOR EACH ROW BEGIN SELECT RAISE(ABORT, "
    "'cti_payload_data: PayloadID is invalid.') WHERE (SELECT PayloadID FROM payloads WHERE PayloadID = "
    "NEW.PayloadID) IS NULL; END;",
    "CREATE TRIGGER ctu_payload_data BEFORE UPDATE ON payload_data FOR EACH ROW BEGIN SELECT RAISE(ABORT, "
    "'ctu_payload_data: PayloadID is invalid.') WHERE (SELECT PayloadID FROM payloads WHERE PayloadID = "
    "NEW.PayloadID) IS NULL; END;",
    "INSERT INTO pcd_meta (key, value) VALUES ('schema_version', 1);",
    "INSERT INTO pcd_meta (key, value) VALUES ('schema_compatibility_version', 1);",
    "INSERT INTO dependency_type VALUES (0,'Conflicts')",
    "INSERT INTO dependency_type VALUES (1,'Upgrades')",
    "INSERT INTO dependency_type VALUES (2,'Requires')",
    "INSERT INTO dependency_type VALUES (3,'Required')",
    "INSERT INTO dependency_type VALUES (4,'Critical')",
    "INSERT INTO dependency_type VALUES (5,'Recommended')",
    "INSERT INTO dependency_type VALUES (6,'loadPatch')",
    "INSERT INTO dependency_type VALUES (7,'loadLangPack')",
    nullptr,
};
// Only version 1 is listed, so loadSchema(v) with v above 1 meets the null entry and returns
// PDB_NO_SCHEMA.
const char* const* const kSchemaTable[] = {kVersion1, nullptr};

// The version assumed without a readable version row, and the latest version, by schema type.
void versionsOfType(schemaType type, int& assumed, int& latest) {
    // Example: a legacy store without a version row starts at 0, so dbOpen runs version 1; a
    // type-three store without the row is taken to be at 1 already.
    switch (type) {
    case kSchemaTypeLegacy: assumed = 0; latest = 1; break;
    case kSchemaTypeThree: assumed = 1; latest = 3; break;
    default: assumed = 0; latest = 2; break;
    }
}

// Case-sensitive. strncmp stops at the end of a shorter text, so a text shorter than the prefix
// never matches.
bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Owner and mode of one item, opened without following a link.
void setAccess(const std::string& path, bool directory, mode_t mode) {
    // O_NOFOLLOW makes the open fail on a symbolic link, which leaves the item untouched. Working
    // through the descriptor keeps the item that is checked and the item that is changed the same.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0) return;
    struct stat st;
    // The item changes only if it is a directory or a regular file, as asked. chown is tried only
    // by root and only when the owner or group differs, and failures of both calls are ignored.
    if (fstat(fd, &st) == 0 && (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) {
        if (geteuid() == 0 && (st.st_uid != 0 || st.st_gid != kAdminGroup)) (void)fchown(fd, 0, kAdminGroup);
        (void)fchmod(fd, mode);
    }
    close(fd);
}

} // namespace

ZidurPool::~ZidurPool() {
    // Frees every buffer handed out, so pointers from querySingle become invalid when the store is
    // destroyed.
    for (void* buffer : buffers_) std::free(buffer);
}

void* ZidurPool::malloc(size_t size) {
    void* buffer = std::malloc(size);
    if (!buffer) return nullptr;
    // If recording the buffer throws, the buffer is freed so it cannot leak, and the caller sees
    // null as for out of memory.
    try {
        buffers_.push_back(buffer);
    } catch (...) {
        std::free(buffer);
        return nullptr;
    }
    return buffer;
}

ZidurSchemaTable ZidurDataStore::pdbSchemaTable() { return kSchemaTable; }

// Only primary result codes are matched; any other value, such as an extended code, becomes
// PDB_SQLITE_ERROR.
int ZidurDataStore::mapSqliteResult(int result) {
    switch (result) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return PDB_SUCCESS;
    case SQLITE_NOMEM: return PDB_OUT_OF_MEMORY;
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
    case SQLITE_NOTADB: return PDB_IO_ERROR;
    case SQLITE_CONSTRAINT: return PDB_CONSTRAINT;
    case SQLITE_NOTFOUND:
    case SQLITE_EMPTY: return PDB_NOT_FOUND;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH: return PDB_ACCESS_DENIED;
    case SQLITE_BUSY: return PDB_BUSY;
    default: return PDB_SQLITE_ERROR;
    }
}

// A null folder or file name becomes an empty text. The busy timeout is read once from the global
// config here, and access is set only after a successful open.
ZidurDataStore::ZidurDataStore(const char* folder, const char* fileName, ZidurSchemaTable schemaTable,
                               bool worldWritable, bool skipAccess, schemaType type, bool checkSchema, int openFlags)
    : folder_(folder ? folder : ""), fileName_(fileName ? fileName : ""), schemaTable_(schemaTable),
      checkSchema_(checkSchema), type_(type), busyTimeoutMs_(InstallDb::GetConfig().legacyBusyTimeoutMs) {
    status_ = dbOpen(openFlags);
    if (status_ == PDB_SUCCESS && !skipAccess) zidurSetDbAccess(folder_, fileName_, worldWritable);
}

ZidurDataStore::~ZidurDataStore() { dbClose(); }

int ZidurDataStore::dbOpen(int openFlags) {
    std::string path;
    // Fails when folder and name together exceed kMaxPath.
    if (!zidurPathAppend(folder_, fileName_, path)) return PDB_INVALID_ARGUMENT;
    // lstat is used, so a link or directory at the file path counts as existing but not as a file,
    // and the open is refused with PDB_FAILED. A missing file gets its folder created first, and
    // SQLite creates the file if openFlags allow it.
    if (!zidurFileExists(path)) {
        if (zidurPathExists(path)) return PDB_FAILED;
        const int created = zidurCreatePath(folder_);
        if (created != PDB_SUCCESS) return created;
    }
    const int rc = sqlite3_open_v2(path.c_str(), &db_, openFlags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite can hand back a handle even when the open fails, so it is closed here.
        sqlite3_close(db_);
        db_ = nullptr;
        return mapSqliteResult(rc);
    }
    // A negative configured timeout is clamped to 0, which turns busy waiting off.
    sqlite3_busy_timeout(db_, busyTimeoutMs_ < 0 ? 0 : busyTimeoutMs_);
    // Set before the version queries because prepare refuses to run while status_ is not success.
    status_ = PDB_SUCCESS;
    if (!checkSchema_) return PDB_SUCCESS;

    int assumed = 0, latest = 0;
    versionsOfType(type_, assumed, latest);
    // Without a readable schema_version row, both values stay at the type's assumed version; a
    // NULL value reads as 0.
    int version = assumed, compatibility = assumed;
    const char* text = nullptr;
    const int versionRead = querySingle(&text, "SELECT value FROM pcd_meta WHERE key = 'schema_version'");
    int compatibilityRead = PDB_SUCCESS;
    if (versionRead == PDB_SUCCESS) {
        version = text ? std::atoi(text) : 0;
        compatibilityRead = querySingle(&text, "SELECT value FROM pcd_meta WHERE key = 'schema_compatibility_version'");
        if (compatibilityRead == PDB_SUCCESS) compatibility = text ? std::atoi(text) : 0;
    }
    // Example, legacy type with latest 1: a compatibility of 2 closes the store and returns
    // PDB_TOO_NEW, while version 1 with compatibility 1 returns success and changes nothing.
    if (compatibility > latest) {
        dbClose();
        return PDB_TOO_NEW;
    }
    if (version >= latest) {
        // If the version is at or above latest but the compatibility row could not be read, that
        // read error is returned and the store is closed.
        if (versionRead == PDB_SUCCESS && compatibilityRead != PDB_SUCCESS) {
            dbClose();
            return compatibilityRead;
        }
        return PDB_SUCCESS;
    }
    // Steps up one version at a time. For a new file of the legacy type the version is 0, so only
    // loadSchema(1) runs.
    for (int v = version + 1; v <= latest; ++v) {
        const int loaded = loadSchema(v);
        if (loaded == PDB_SUCCESS) continue;
        // The first step leaves the file as it was and the store usable; a later one leaves it half done.
        if (v == version + 1) return PDB_SUCCESS;
        dbClose();
        return loaded;
    }
    return PDB_SUCCESS;
}

int ZidurDataStore::dbClose() {
    // A store that never opened or is already closed reports success. status_ becomes PDB_FAILED
    // so that later calls stop early.
    if (status_ != PDB_SUCCESS || !db_) return PDB_SUCCESS;
    const int rc = sqlite3_close(db_);
    db_ = nullptr;
    status_ = PDB_FAILED;
    return mapSqliteResult(rc);
}

int ZidurDataStore::prepare(sqlite3_stmt** statement, const char* sql, const std::vector<std::string>& values) {
    *statement = nullptr;
    if (!sql) return PDB_INVALID_ARGUMENT;
    // Without an open database, a read reports no rows and any other statement gets the stored
    // status.
    if (status_ != PDB_SUCCESS || !db_) return startsWith(sql, "SELECT") ? PDB_NOT_FOUND : status_;
    int code = PDB_SUCCESS;
    // A write outside a transaction opens one, committed at close.
    if (sqlite3_get_autocommit(db_) &&
        (startsWith(sql, "INSERT ") || startsWith(sql, "UPDATE ") || startsWith(sql, "DELETE ")))
        code = mapSqliteResult(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr));
    // The BEGIN result is kept in code and returned only after prepare and bind succeed. The
    // caller then holds a prepared statement along with the BEGIN error and must finalize it.
    const int rc = sqlite3_prepare_v2(db_, sql, -1, statement, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(*statement);
        *statement = nullptr;
        return mapSqliteResult(rc);
    }
    for (size_t i = 0; i < values.size(); ++i) {
        // Parameters are numbered from 1. SQLITE_TRANSIENT makes SQLite copy each value, so the
        // vector need not outlive the statement.
        const int bound = sqlite3_bind_text(*statement, static_cast<int>(i) + 1, values[i].data(),
                                            static_cast<int>(values[i].size()), SQLITE_TRANSIENT);
        if (bound != SQLITE_OK) {
            sqlite3_finalize(*statement);
            *statement = nullptr;
            return mapSqliteResult(bound);
        }
    }
    return code;
}

int ZidurDataStore::finish(sqlite3_stmt* statement, int code) {
    // A finalize error replaces the step code, because finalize also reports a failure of the last
    // step.
    const int finalized = mapSqliteResult(sqlite3_finalize(statement));
    return finalized != PDB_SUCCESS ? finalized : code;
}

int ZidurDataStore::querySingle(const char** out, const char* sql, const std::vector<std::string>& values) {
    if (!out) return PDB_INVALID_ARGUMENT;
    *out = "";
    sqlite3_stmt* statement = nullptr;
    const int prepared = prepare(&statement, sql, values);
    // On this path *out still points at an empty text, never at null.
    if (prepared != PDB_SUCCESS || !statement) {
        sqlite3_finalize(statement);
        return prepared != PDB_SUCCESS ? prepared : PDB_SQLITE_ERROR;
    }
    *out = nullptr;
    int code = PDB_SUCCESS;
    // Only the first row is read; any further rows are ignored.
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        if (text) {
            // The length is taken after sqlite3_column_text has converted the value, and one extra
            // byte holds the terminator.
            const size_t length = static_cast<size_t>(sqlite3_column_bytes(statement, 0));
            char* copy = static_cast<char*>(pool_.malloc(length + 1));
            if (!copy) {
                code = PDB_OUT_OF_MEMORY;
            } else {
                std::memcpy(copy, text, length);
                copy[length] = '\0';
                *out = copy;
            }
        }
    } else if (rc == SQLITE_DONE) {
        code = PDB_NOT_FOUND;
    } else if (rc != SQLITE_ERROR) {
        code = mapSqliteResult(rc);
    }
    return finish(statement, code);
}

int ZidurDataStore::queryNR(const char* sql, const std::vector<std::string>& values) {
    sqlite3_stmt* statement = nullptr;
    const int prepared = prepare(&statement, sql, values);
    if (prepared != PDB_SUCCESS || !statement) {
        sqlite3_finalize(statement);
        return prepared != PDB_SUCCESS ? prepared : PDB_SQLITE_ERROR;
    }
    int rc;
    // Result rows are stepped through and dropped; the loop stops at the first result that is not
    // a row.
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    return finish(statement, rc == SQLITE_DONE ? PDB_SUCCESS : mapSqliteResult(rc));
}

int ZidurDataStore::loadSchema(int version) {
    // Runs only on an open connection, and only for versions whose table entries 1 through version
    // are all present.
    if (!db_) return PDB_FAILED;
    if (version < 1) return PDB_INVALID_ARGUMENT;
    if (!schemaTable_) return PDB_NO_SCHEMA;
    for (int i = 0; i < version; ++i) {
        if (!schemaTable_[i]) return PDB_NO_SCHEMA;
    }
    // The explicit BEGIN turns autocommit off, so prepare does not open a second transaction for
    // the list's INSERT statements.
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return PDB_FAILED;
    for (const char* const* statement = schemaTable_[version - 1]; *statement; ++statement) {
        if (queryNR(*statement) != PDB_SUCCESS) {
            // Any failing statement rolls back the whole version, leaving the file as it was
            // before the call.
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            return PDB_FAILED;
        }
    }
    return mapSqliteResult(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr));
}

int ZidurDataStore::commit() {
    // A store that is not open has nothing to commit.
    if (status_ != PDB_SUCCESS || !db_) return PDB_SUCCESS;
    // COMMIT runs only while a transaction is open; in autocommit mode nothing is pending.
    if (!sqlite3_get_autocommit(db_)) {
        const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return mapSqliteResult(rc);
    }
    std::string path;
    // zidurFlushFileBuffers does nothing in this file, so this call has no effect here.
    if (zidurPathAppend(folder_, fileName_, path)) zidurFlushFileBuffers(path);
    return PDB_SUCCESS;
}

// ---- path helpers --------------------------------------------------------------------------------

bool zidurDbPath(std::string& out) {
    // The result is the parent of InstallDb::DatabaseFolder(); an empty folder gives false.
    std::string caps = InstallDb::DatabaseFolder();
    std::string maker;
    if (caps.empty() || !zidurPathParent(caps, maker)) return false;
    out = maker;
    return true;
}

bool zidurPathExists(const std::string& path) {
    struct stat st;
    // lstat does not follow a final link, so a link counts as existing even when its target is
    // missing.
    return lstat(path.c_str(), &st) == 0;
}

bool zidurFileExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool zidurDirectoryExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool zidurPathParent(const std::string& path, std::string& parent) {
    std::string copy = path;
    // dirname may modify its argument, so it works on a copy. For example, "/a/b/pdb" gives "/a/b"
    // and "pdb" gives ".".
    parent = dirname(copy.data());
    return true;
}

bool zidurPathAppend(const std::string& base, const std::string& name, std::string& out) {
    // Example: base "/var/db" with name "//pdb.db" gives "/var/db/pdb.db". An empty name returns
    // the base unchanged, and a name of only slashes adds a single slash.
    if (base.size() + name.size() > kMaxPath) return false;
    std::string result = base;
    if (!name.empty()) {
        if (result.empty() || result.back() != '/') result += '/';
        const size_t start = name.find_first_not_of('/');
        if (start != std::string::npos) result += name.substr(start);
    }
    out = result;
    return true;
}

int zidurCreateDirectory(const std::string& path) {
    // Only root creates folders.
    if (geteuid() != 0) return PDB_ACCESS_DENIED;
    // umask 0002 turns the requested 0777 into 0775. errno is saved before the old umask is
    // restored.
    const mode_t previous = umask(0002);
    const int rc = mkdir(path.c_str(), 0777);
    const int error = errno;
    umask(previous);
    if (rc == 0) return PDB_SUCCESS;
    switch (error) {
    case EACCES:
    case EPERM: return PDB_ACCESS_DENIED;
    case ENAMETOOLONG: return PDB_INVALID_ARGUMENT;
    // Another process may create the folder first; that counts as success if the result is a
    // directory.
    case EEXIST: return zidurDirectoryExists(path) ? PDB_SUCCESS : PDB_IO_ERROR;
    default: return PDB_IO_ERROR;
    }
}

int zidurCreatePath(const std::string& path) {
    // Recursion stops at the first existing ancestor, which must be a directory. A parent that is
    // empty or equal to the path ends it with PDB_IO_ERROR.
    if (zidurPathExists(path)) return zidurDirectoryExists(path) ? PDB_SUCCESS : PDB_IO_ERROR;
    std::string parent;
    if (!zidurPathParent(path, parent) || parent.empty() || parent == path) return PDB_IO_ERROR;
    const int created = zidurCreatePath(parent);
    if (created != PDB_SUCCESS) return created;
    return zidurCreateDirectory(path);
}

int zidurSetDbAccess(const std::string& folder, const std::string& fileName, bool /*worldWritable*/) {
    // The folder and the file are changed independently; failures are ignored and the result is
    // always success.
    setAccess(folder, true, 0755);
    std::string file;
    if (zidurPathAppend(folder, fileName, file)) setAccess(file, false, 0644);
    return PDB_SUCCESS;
}

void zidurFlushFileBuffers(const std::string& /*path*/) {}
