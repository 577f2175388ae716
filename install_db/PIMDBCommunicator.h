// The query object of one install-database session: opens "kspim.db" through its PIMSqliteWrapper,
// answers the product questions (install status, meta values, references, top-level products), runs
// named transactions, converts processor families to their stored texts and back, and maps database
// library results to the interface's status codes. Product lists it returns live in its own pool.
#pragma once

#include <string>

#include "install_db/InstallDb.h"
#include "install_db/MemoryManager.h"
#include "install_db/PIMSqliteWrapper.h"

namespace PIMWrapper {

class PIMDBCommunicator {
public:
    PIMDBCommunicator() = default;
    virtual ~PIMDBCommunicator();
    PIMDBCommunicator(const PIMDBCommunicator&) = delete;
    PIMDBCommunicator& operator=(const PIMDBCommunicator&) = delete;

    // Opens the database file of the configured folder (created when missing).
    int init(DBOpenMode mode);
    // Opens an explicit file.
    int initWithPath(const std::string& path, DBOpenMode mode);
    // 0 when the database is closed, 3 when closing failed.
    int finalize();

    int getProductInstallStatus(const char* qadraCode, const char* productVersion, KSProcessorFamily family,
                                KSInstallStatus* status);
    int getProductMetaInfo(const char* qadraCode, const char* productVersion, KSProcessorFamily family,
                           ProductMetaInfoKey key, std::string& value);
    int getProductMetaInfo(const char* qadraCode, const char* productVersion, KSProcessorFamily family,
                           const char* keyName, std::string& value);
    int getProductReferenceProductList(const char* qadraCode, const char* productVersion, KSProcessorFamily family,
                                       KSProdRefStruct*** list, int** count);
    int getAllTopLevelProductsList(KSProdRefStruct*** list, int** count);
    int beginTransction(const char* name);
    int endTransaction(const char* name);

    static int mapSqliteErrorToPIMDBWrapperStatus(int sqliteResult);
    static std::string toProcessorFamilyString(KSProcessorFamily family);
    static KSProcessorFamily toProcessorFamilyEnum(const std::string& text);
    static const char* metaKeyName(ProductMetaInfoKey key);
    static void insertIntoQueryMap(PIMColumnMap& map, const char* qadraCode, const char* productVersion,
                                   KSProcessorFamily family, const char* packageName, const char* packageVersion,
                                   const char* key, const char* referencingQadraCode,
                                   const char* referencingProductVersion, KSProcessorFamily referencingFamily);

    const std::string& databasePath() const { return path_; }
    PIMSqliteWrapper& wrapper() { return wrapper_; }

private:
    // Rows of `table` for one product (and meta key when given), by the fixed relation and conjunction.
    bool selectForProduct(const char* qadraCode, const char* productVersion, KSProcessorFamily family,
                          const char* key, const char* table, ResultSet& rows);
    KSProdRefStruct* newRecord(const std::string& code, const std::string& version, KSProcessorFamily family,
                               const std::string& typeOrStatus);
    int lastStatus() const { return mapSqliteErrorToPIMDBWrapperStatus(wrapper_.getLastSqliteError()); }

    std::string path_;
    PIMSqliteWrapper wrapper_;
    MemoryManager pool_;
};

} // namespace PIMWrapper
