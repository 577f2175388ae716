// The legacy install database "pdb.db": a small SQLite store that creates its schema in a new or empty
// file, reads single values, and commits an automatically begun write transaction at close. Values are
// bound as parameters, never formatted into statement texts.
//
// The path helpers (prefix "zidur") build the store's folder, create it as root with mode 0775 and give
// the folder and file root ownership and modes 0755 and 0644. On this platform the administrators' group
// has no fixed id, so the group given is root's (0). Items are opened without following links before
// their owner and mode change. A world-writable store is never made: the flag is accepted, but the
// modes stay 0755 and 0644.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <string>
#include <vector>

enum schemaType { kSchemaTypeDefault = 0, kSchemaTypeLegacy = 1, kSchemaTypeThree = 2 };

// A list of malloc buffers freed together.
class ZidurPool {
public:
    ZidurPool() = default;
    ~ZidurPool();
    ZidurPool(const ZidurPool&) = delete;
    ZidurPool& operator=(const ZidurPool&) = delete;
    void* malloc(size_t size);

private:
    std::vector<void*> buffers_;
};

// Statement lists by version: entry v - 1 is the null-terminated list of version v; a null entry ends it.
using ZidurSchemaTable = const char* const* const*;

class ZidurDataStore {
public:
    ZidurDataStore(const char* folder, const char* fileName, ZidurSchemaTable schemaTable, bool worldWritable,
                   bool skipAccess, schemaType type, bool checkSchema, int openFlags);
    ~ZidurDataStore();
    ZidurDataStore(const ZidurDataStore&) = delete;
    ZidurDataStore& operator=(const ZidurDataStore&) = delete;

    int status() const { return status_; }
    int dbOpen(int openFlags);
    int dbClose();
    // Prepares a statement with "?" for each value and binds the values.
    int prepare(sqlite3_stmt** statement, const char* sql, const std::vector<std::string>& values);
    // One value: *out points at a pooled copy of the first column of the first row (null for NULL);
    // 8 when there is no row.
    int querySingle(const char** out, const char* sql, const std::vector<std::string>& values = {});
    // Runs a statement to its end.
    int queryNR(const char* sql, const std::vector<std::string>& values = {});
    int loadSchema(int version);
    int commit();

    // The store code of a database library result.
    static int mapSqliteResult(int result);
    static ZidurSchemaTable pdbSchemaTable();

private:
    int finish(sqlite3_stmt* statement, int code);

    int status_ = 1;
    sqlite3* db_ = nullptr;
    ZidurPool pool_;
    std::string folder_;
    std::string fileName_;
    ZidurSchemaTable schemaTable_;
    bool checkSchema_;
    schemaType type_;
    int busyTimeoutMs_ = 2000;
};

// Path helpers.
bool zidurDbPath(std::string& out);
bool zidurPathExists(const std::string& path);
bool zidurFileExists(const std::string& path);
bool zidurDirectoryExists(const std::string& path);
bool zidurPathParent(const std::string& path, std::string& parent);
bool zidurPathAppend(const std::string& base, const std::string& name, std::string& out);
int zidurCreateDirectory(const std::string& path);
int zidurCreatePath(const std::string& path);
int zidurSetDbAccess(const std::string& folder, const std::string& fileName, bool worldWritable);
void zidurFlushFileBuffers(const std::string& path);
