#include "outside/engines/StandInProducts.h"

#include <cctype>
#include <sqlite3.h>

#include <filesystem>

#include "install_db/InstallDb.h"
#include "install_db/InstallDbConfig.h"
#include "platform/Folders.h"
#include "utility/XMLParser1.h"

namespace standin {

namespace {

namespace fs = std::filesystem;

constexpr int kBadRequest = 101;
constexpr int kFileError = 112;
constexpr int kDatabaseError = 113;

// Rejects anything that would not stay a single path component: empty, ".", "..", a slash or an
// embedded NUL.
bool PlainName(const std::string& s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

// Returns the first non-empty answer, e.g. the QadraCode element and, failing that, QADRACode;
// empty when no query answers.
std::string FirstOf(TavixUtils::XMLParser1& xml, std::initializer_list<const char*> queries) {
    std::string value;
    for (const char* q : queries)
        if (xml.stringValueForXQuery(q, value) && !value.empty()) return value;
    return {};
}

// Opens a read-write session of the installer's own database layer, which creates the file with its
// current schema on the first question. The session stays open while the engine writes its rows: a file
// that the session created is removed again at its close only while it is still empty.
class SchemaSession {
public:
    // A NOT_FOUND answer still counts as ready: the question only has to reach a database that now
    // has its tables, and no STANDIN product is expected.
    SchemaSession() {
        if (pimDbCreateSession(&session_, DB_OPEN_READ_WRITE) != PIMDB_SUCCESS) {
            session_ = nullptr;
            return;
        }
        KSInstallStatus status = 0;
        int rc = pimDbGetProductInstallStatusDBOnly(session_, "STANDIN", "0.0", 2, &status);
        ready_ = rc == PIMDB_SUCCESS || rc == PIMDB_NOT_FOUND;
    }
    ~SchemaSession() {
        if (session_) pimDbCloseSession(session_);
    }
    bool ready() const { return ready_; }

private:
    const char* session_ = nullptr;
    bool ready_ = false;
};

// Binds the values as copied text to placeholders 1, 2, ... in order. Only SQLITE_DONE counts as
// success and is mapped to SQLITE_OK, so a statement that yields a row returns SQLITE_ROW; a
// statement that fails to prepare gives SQLITE_ERROR.
int Execute(sqlite3* db, const char* sql, std::initializer_list<std::string> values) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return SQLITE_ERROR;
    int i = 1;
    for (const auto& v : values) sqlite3_bind_text(stmt, i++, v.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int Record(const ProductRequest& p, bool installed, std::string& error) {
    SchemaSession schema;
    if (!schema.ready()) {
        error = "cannot create the install database";
        return kDatabaseError;
    }
    // The file is opened without SQLITE_OPEN_CREATE and relies on the file the schema session
    // made; sqlite3_close runs even after a failed open because sqlite3_open_v2 may still return a
    // handle.
    std::string path = InstallDb::DatabaseFolder() + "/kspim.db";
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        error = "cannot open " + path;
        return kDatabaseError;
    }
    // Waits up to 2 s for a lock held by another connection instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db, 2000);
    // The processor family the installer's database helper looks a platform up by.
    std::string platform = p.platform;
    // Examples: "osx10" becomes OSX10 and gives 32Bit, "winarm64" gives Arm64Bit, and "x64" or an
    // empty platform gives 64Bit.
    for (char& c : platform) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string family = platform == "WIN32" || platform == "OSX10" || platform == "OSX" ? "32Bit"
                               : platform == "WINARM64"                                        ? "Arm64Bit"
                                                                                               : "64Bit";
    // IMMEDIATE takes the write lock before the first row is touched.
    int rc = Execute(db, "BEGIN IMMEDIATE", {});
    if (installed) {
        if (rc == SQLITE_OK)
            rc = Execute(db, "INSERT OR REPLACE INTO product_installation_info (QadraCode, ProductVersion, "
                             "ProcessorFamily, Status) VALUES (?, ?, ?, '1')",
                         {p.code, p.version, family});
        // Name falls back to the code when it is empty. BuildGuid is left out when empty, and no
        // further meta row is written after the first failure.
        const std::pair<const char*, std::string> meta[] = {
            {"InstallDir", ProductFolder(p)}, {"Name", p.name.empty() ? p.code : p.name}, {"Platform", p.platform},
            {"LatestInstalledVersion", p.version}, {"BuildGuid", p.buildGuid}};
        for (const auto& [key, value] : meta)
            if (rc == SQLITE_OK && !(std::string(key) == "BuildGuid" && value.empty()))
                rc = Execute(db, "INSERT OR REPLACE INTO product_installation_meta_info (QadraCode, ProductVersion, "
                                 "ProcessorFamily, Key, Value) VALUES (?, ?, ?, ?, ?)",
                             {p.code, p.version, family, key, value});
    } else {
        // Rows are deleted by code and version only, across every processor family.
        for (const char* sql : {"DELETE FROM product_installation_info WHERE QadraCode = ? AND ProductVersion = ?",
                                "DELETE FROM product_installation_meta_info WHERE QadraCode = ? AND ProductVersion = ?"})
            if (rc == SQLITE_OK) rc = Execute(db, sql, {p.code, p.version});
    }
    // Ends with COMMIT when every step returned SQLITE_OK and with ROLLBACK otherwise; the code of
    // a failing step is kept as the result.
    rc = Execute(db, rc == SQLITE_OK ? "COMMIT" : "ROLLBACK", {}) == SQLITE_OK && rc == SQLITE_OK ? SQLITE_OK : rc;
    if (rc != SQLITE_OK) error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return rc == SQLITE_OK ? 0 : kDatabaseError;
}

} // namespace

// Example: code ABC gives <mapped /Applications>/ABC. The version plays no part, so two versions
// of one product share a folder.
std::string ProductFolder(const ProductRequest& p) {
    return tavix::platform::MapSystemPath("/Applications") + "/" + p.code;
}

bool ParseDriverInfo(const std::string& xml, ProductRequest& out) {
    TavixUtils::XMLParser1 parser;
    if (!parser.initWithXMLString(xml)) return false;
    out.code = FirstOf(parser, {"/DriverInfo/ProductInfo/QadraCode", "/DriverInfo/ProductInfo/QADRACode"});
    out.version = FirstOf(parser, {"/DriverInfo/ProductInfo/VantelVersion", "/DriverInfo/ProductInfo/BaseVersion"});
    out.platform = FirstOf(parser, {"/DriverInfo/ProductInfo/Platform"});
    out.name = FirstOf(parser, {"/DriverInfo/ProductInfo/Name"});
    out.payloadFolder = FirstOf(parser, {"/DriverInfo/ProductInfo/EsdDirectory"});
    out.buildGuid = FirstOf(parser, {"/DriverInfo/ProductInfo/BuildGuid"});
    // Only the code is required; the other fields may stay empty.
    return !out.code.empty();
}

int InstallProduct(const ProductRequest& p, std::string& error) {
    // The platform is checked only when it is given, since an empty one is allowed.
    if (!PlainName(p.code) || !PlainName(p.version) || (!p.platform.empty() && !PlainName(p.platform))) {
        error = "product code, version and platform must be plain names";
        return kBadRequest;
    }
    std::error_code ec;
    const std::string folder = ProductFolder(p);
    fs::create_directories(folder, ec);
    // Copying merges into an existing folder, replacing files of the same name and copying links
    // as links; with no payload folder only the empty folder is created.
    if (!ec && !p.payloadFolder.empty())
        fs::copy(p.payloadFolder, folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing |
                                              fs::copy_options::copy_symlinks, ec);
    if (ec) {
        error = "cannot lay out " + folder + ": " + ec.message();
        return kFileError;
    }
    return Record(p, true, error);
}

int UninstallProduct(const ProductRequest& p, std::string& error) {
    if (!PlainName(p.code) || !PlainName(p.version)) {
        error = "product code and version must be plain names";
        return kBadRequest;
    }
    std::error_code ec;
    // remove_all treats a missing folder as no error, so the rows are still deleted for a product
    // whose folder is already gone.
    fs::remove_all(ProductFolder(p), ec);
    if (ec) {
        error = "cannot remove " + ProductFolder(p) + ": " + ec.message();
        return kFileError;
    }
    return Record(p, false, error);
}

} // namespace standin
