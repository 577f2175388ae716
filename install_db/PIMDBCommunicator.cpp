/*
 * Answers install-database queries through wrapper_ and copies list results into pool_, so
 * returned pointers point into memory the pool owns. init derives the database path from the
 * settings and opens it. Each product query builds a column-to-value map with insertIntoQueryMap,
 * joined by " == " and " AND ", and reads the named columns into a ResultSet. Wrapper failures
 * return lastStatus(), and mapSqliteErrorToPIMDBWrapperStatus turns SQLite codes into PIMDB
 * statuses. Processor families are stored as the texts in kFamilyTexts and converted both ways.
 */
#include "install_db/PIMDBCommunicator.h"

#include <sqlite3.h>

#include <cstdlib>
#include <vector>

#include "install_db/InstallDbConfig.h"
#include "utility/FileUtils.h"

namespace PIMWrapper {

namespace {

// The index equals the family value 0 to 2; validFamily guards every lookup into this table.
const char* const kFamilyTexts[] = {"32Bit", "64Bit", "Arm64Bit"};
// The index equals the ProductMetaInfoKey value 0 to 8.
const char* const kMetaKeyNames[] = {"AppLaunch",  "InstallLang", "LatestInstalledVersion",
                                     "BaseVersion", "Platform",    "ConflictingProcesses",
                                     "ConflictingProcessesXML", "Name", "BuildVersion"};

// Only 0, 1 and 2 pass; PROCESSOR_FAMILY_UNKNOWN and any other value fail.
bool validFamily(KSProcessorFamily family) { return family >= 0 && family <= 2; }

} // namespace

PIMDBCommunicator::~PIMDBCommunicator() { wrapper_.closeDB(); }

int PIMDBCommunicator::init(DBOpenMode mode) {
    const std::string folder = InstallDb::DatabaseFolder();
    // No folder is reported as the SQLite "cannot open" status, which is PIMDB_CANNOT_OPEN.
    if (folder.empty()) return mapSqliteErrorToPIMDBWrapperStatus(SQLITE_CANTOPEN);
    // The folder is made also for a read-only session, as the file's writers expect it to exist.
    if (!TavixUtils::FileUtils::PathExists(folder)) TavixUtils::FileUtils::CreateDirectoryAtPath(folder, false);
    std::string path = folder;
    TavixUtils::FileUtils::AppendPath(path, "kspim.db");
    return initWithPath(path, mode);
}

int PIMDBCommunicator::initWithPath(const std::string& path, DBOpenMode mode) {
    // When the wrapper is already open, success is returned without opening the new path, though
    // path_ still takes its value.
    path_ = path;
    if (wrapper_.isInitialized()) return PIMDB_SUCCESS;
    const int openMode = mode == DB_OPEN_READ_ONLY ? PIMDB_OPEN_MODE_READ_ONLY : PIMDB_OPEN_MODE_READ_WRITE;
    if (wrapper_.initWithDBPath(path_.c_str(), openMode)) return PIMDB_SUCCESS;
    const int status = lastStatus();
    // An open never fails with success as its status.
    return status == PIMDB_SUCCESS ? PIMDB_SQLITE_ERROR : status;
}

// Returns 0 when the close succeeds and 3 when it fails.
int PIMDBCommunicator::finalize() { return wrapper_.closeDB() ? 0 : 3; }

// SQLITE_ROW and SQLITE_DONE are normal step results and map to success; unlisted codes map to
// PIMDB_SQLITE_ERROR.
int PIMDBCommunicator::mapSqliteErrorToPIMDBWrapperStatus(int result) {
    switch (result) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return PIMDB_SUCCESS;
    case SQLITE_PERM:
    case SQLITE_AUTH: return PIMDB_ACCESS_DENIED;
    case SQLITE_BUSY: return PIMDB_BUSY;
    case SQLITE_NOMEM: return PIMDB_OUT_OF_MEMORY;
    case SQLITE_READONLY: return PIMDB_READ_ONLY;
    case SQLITE_IOERR:
    case SQLITE_FULL: return PIMDB_IO_ERROR;
    case SQLITE_CORRUPT: return PIMDB_CORRUPT;
    case SQLITE_NOTFOUND:
    case SQLITE_EMPTY: return PIMDB_NOT_FOUND;
    case SQLITE_CANTOPEN: return PIMDB_CANNOT_OPEN;
    case SQLITE_CONSTRAINT: return PIMDB_CONSTRAINT;
    case SQLITE_MISMATCH: return PIMDB_TYPE_MISMATCH;
    case SQLITE_FORMAT: return PIMDB_FORMAT_ERROR;
    case SQLITE_NOTADB: return PIMDB_NOT_A_DATABASE;
    default: return PIMDB_SQLITE_ERROR;
    }
}

std::string PIMDBCommunicator::toProcessorFamilyString(KSProcessorFamily family) {
    return validFamily(family) ? kFamilyTexts[family] : "";
}

// The match is exact and case-sensitive: "64Bit" gives 1, while "64bit" gives
// PROCESSOR_FAMILY_UNKNOWN.
KSProcessorFamily PIMDBCommunicator::toProcessorFamilyEnum(const std::string& text) {
    for (int i = 0; i < 3; ++i) {
        if (text == kFamilyTexts[i]) return i;
    }
    return PROCESSOR_FAMILY_UNKNOWN;
}

// An out-of-range key gives "". That text is non-null, so the query filters on Key == "" instead
// of on no key.
const char* PIMDBCommunicator::metaKeyName(ProductMetaInfoKey key) {
    return key >= 0 && key <= 8 ? kMetaKeyNames[key] : "";
}

// Only non-null texts and valid families become predicates, so null or PROCESSOR_FAMILY_UNKNOWN
// leaves that column unrestricted.
void PIMDBCommunicator::insertIntoQueryMap(PIMColumnMap& map, const char* qadraCode, const char* productVersion,
                                           KSProcessorFamily family, const char* packageName,
                                           const char* packageVersion, const char* key,
                                           const char* referencingQadraCode, const char* referencingProductVersion,
                                           KSProcessorFamily referencingFamily) {
    if (qadraCode) map["QadraCode"] = qadraCode;
    if (productVersion) map["ProductVersion"] = productVersion;
    if (validFamily(family)) map["ProcessorFamily"] = toProcessorFamilyString(family);
    if (packageName) map["PackageName"] = packageName;
    if (packageVersion) map["PackageVersion"] = packageVersion;
    if (key) map["Key"] = key;
    if (referencingQadraCode) map["ReferencingQadraCode"] = referencingQadraCode;
    if (referencingProductVersion) map["ReferencingProductVersion"] = referencingProductVersion;
    if (validFamily(referencingFamily)) map["ReferencingProcessorFamily"] = toProcessorFamilyString(referencingFamily);
}

bool PIMDBCommunicator::selectForProduct(const char* qadraCode, const char* productVersion, KSProcessorFamily family,
                                         const char* key, const char* table, ResultSet& rows) {
    PIMColumnMap predicates;
    insertIntoQueryMap(predicates, qadraCode, productVersion, family, nullptr, nullptr, key, nullptr, nullptr,
                       PROCESSOR_FAMILY_UNKNOWN);
    return wrapper_.getResultSetFromTableWithMapAndPredicates(predicates, " == ", " AND ", table, rows);
}

int PIMDBCommunicator::getProductInstallStatus(const char* qadraCode, const char* productVersion,
                                               KSProcessorFamily family, KSInstallStatus* status) {
    if (!qadraCode || !productVersion || !validFamily(family)) return PIMDB_INVALID_ARGUMENT;
    // The ResultSet takes its columns by name, so column index 0 below is "Status".
    ResultSet rows({"Status"});
    if (!selectForProduct(qadraCode, productVersion, family, nullptr, "product_installation_info", rows))
        return lastStatus();
    // A missing product reports 3, the same value given for an empty or out-of-range status,
    // together with PIMDB_NOT_FOUND.
    if (rows.getNumberOfRows() == 0) {
        if (status) *status = 3;
        return PIMDB_NOT_FOUND;
    }
    std::string text;
    rows.getValueAtRowAndColumn(0, 0, text);
    int value = 3;
    if (!text.empty()) {
        // atoi gives 0 for non-numeric text, so "abc" becomes 0, not 3. "7" and "-1" become 3.
        value = std::atoi(text.c_str());
        if (value < 0 || value > 2) value = 3;
    }
    if (status) *status = value;
    return PIMDB_SUCCESS;
}

int PIMDBCommunicator::getProductMetaInfo(const char* qadraCode, const char* productVersion, KSProcessorFamily family,
                                          ProductMetaInfoKey key, std::string& value) {
    return getProductMetaInfo(qadraCode, productVersion, family, metaKeyName(key), value);
}

int PIMDBCommunicator::getProductMetaInfo(const char* qadraCode, const char* productVersion, KSProcessorFamily family,
                                          const char* keyName, std::string& value) {
    if (!qadraCode || !productVersion || !validFamily(family)) return PIMDB_INVALID_ARGUMENT;
    ResultSet rows({"Value"});
    if (!selectForProduct(qadraCode, productVersion, family, keyName, "product_installation_meta_info", rows))
        return lastStatus();
    if (rows.getNumberOfRows() == 0) return PIMDB_NOT_FOUND;
    // When several rows match, only the first is used.
    rows.getValueAtRowAndColumn(0, 0, value);
    return PIMDB_SUCCESS;
}

KSProdRefStruct* PIMDBCommunicator::newRecord(const std::string& code, const std::string& version,
                                              KSProcessorFamily family, const std::string& typeOrStatus) {
    // The record and its three texts all belong to pool_. On a failed copy, null is returned and
    // the pieces already made stay in the pool until it is freed.
    auto* record = static_cast<KSProdRefStruct*>(pool_.allocate(sizeof(KSProdRefStruct)));
    if (!record) return nullptr;
    record->qadraCode = pool_.copyString(code);
    record->productVersion = pool_.copyString(version);
    record->processorFamily = family;
    record->typeOrStatus = pool_.copyString(typeOrStatus);
    if (!record->qadraCode || !record->productVersion || !record->typeOrStatus) return nullptr;
    return record;
}

int PIMDBCommunicator::getProductReferenceProductList(const char* qadraCode, const char* productVersion,
                                                      KSProcessorFamily family, KSProdRefStruct*** list, int** count) {
    // The rows are the products that reference the given product, read from the Referencing
    // columns.
    if (!qadraCode || !productVersion || !list || !count || !validFamily(family)) return PIMDB_INVALID_ARGUMENT;
    ResultSet rows({"ReferencingQadraCode", "ReferencingProductVersion", "ReferencingProcessorFamily", "Type"});
    if (!selectForProduct(qadraCode, productVersion, family, nullptr, "product_reference_info", rows))
        return lastStatus();
    const int n = rows.getNumberOfRows();
    if (n == 0) return PIMDB_NOT_FOUND;
    // The count is itself pool memory, so the caller receives an int pointer that stays valid as
    // long as the pool.
    auto* countOut = static_cast<int*>(pool_.allocate(sizeof(int)));
    auto* array = static_cast<KSProdRefStruct**>(pool_.allocate(sizeof(KSProdRefStruct*) * static_cast<size_t>(n)));
    // On running out of memory, *list and *count are left untouched.
    if (!countOut || !array) return PIMDB_OUT_OF_MEMORY;
    *countOut = n;
    for (int r = 0; r < n; ++r) {
        std::string code, version, familyText, type;
        rows.getValueAtRowAndColumn(r, 0, code);
        rows.getValueAtRowAndColumn(r, 1, version);
        rows.getValueAtRowAndColumn(r, 2, familyText);
        rows.getValueAtRowAndColumn(r, 3, type);
        // Unrecognised family text is stored as PROCESSOR_FAMILY_UNKNOWN.
        array[r] = newRecord(code, version, toProcessorFamilyEnum(familyText), type);
        if (!array[r]) return PIMDB_OUT_OF_MEMORY;
    }
    *list = array;
    *count = countOut;
    return PIMDB_SUCCESS;
}

int PIMDBCommunicator::getAllTopLevelProductsList(KSProdRefStruct*** list, int** count) {
    if (!list || !count) return PIMDB_INVALID_ARGUMENT;
    ResultSet rows({"QadraCode", "ProductVersion", "ProcessorFamily", "Status"});
    // No predicates are passed; each row returned is then tested for top-level status below.
    if (!wrapper_.getResultSetFromTableWithMapAndPredicates({}, " == ", " AND ", "product_installation_info", rows))
        return lastStatus();
    struct Kept {
        std::string code, version, status;
        KSProcessorFamily family;
    };
    std::vector<Kept> kept;
    // Each row costs one reference query, and the lists built for products that are referenced
    // stay in pool_.
    for (int r = 0; r < rows.getNumberOfRows(); ++r) {
        Kept row;
        std::string familyText;
        rows.getValueAtRowAndColumn(r, 0, row.code);
        rows.getValueAtRowAndColumn(r, 1, row.version);
        rows.getValueAtRowAndColumn(r, 2, familyText);
        rows.getValueAtRowAndColumn(r, 3, row.status);
        row.family = toProcessorFamilyEnum(familyText);
        KSProdRefStruct** references = nullptr;
        int* referenceCount = nullptr;
        // Top-level exactly when nothing references it; an unknown family or a failed query excludes it.
        if (getProductReferenceProductList(row.code.c_str(), row.version.c_str(), row.family, &references,
                                           &referenceCount) == PIMDB_NOT_FOUND)
            kept.push_back(std::move(row));
    }
    // Both an empty table and a table with only referenced products give PIMDB_NOT_FOUND.
    if (kept.empty()) return PIMDB_NOT_FOUND;
    auto* array =
        static_cast<KSProdRefStruct**>(pool_.allocate(sizeof(KSProdRefStruct*) * kept.size()));
    auto* countOut = static_cast<int*>(pool_.allocate(sizeof(int)));
    if (!countOut || !array) return PIMDB_OUT_OF_MEMORY;
    *countOut = static_cast<int>(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        array[i] = newRecord(kept[i].code, kept[i].version, kept[i].family, kept[i].status);
        if (!array[i]) return PIMDB_OUT_OF_MEMORY;
    }
    *list = array;
    *count = countOut;
    return PIMDB_SUCCESS;
}

int PIMDBCommunicator::beginTransction(const char* name) {
    // A null name is rejected before the wrapper is called; the same holds in endTransaction.
    if (!name) return PIMDB_INVALID_ARGUMENT;
    return wrapper_.beginTransction(name) ? PIMDB_SUCCESS : lastStatus();
}

int PIMDBCommunicator::endTransaction(const char* name) {
    if (!name) return PIMDB_INVALID_ARGUMENT;
    return wrapper_.endTransaction(name) ? PIMDB_SUCCESS : lastStatus();
}

} // namespace PIMWrapper
