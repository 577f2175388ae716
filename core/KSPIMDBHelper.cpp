/*
 * Wraps one session on the product-installation database: the constructor opens it and throws on
 * failure, each query passes it along with a processor family taken from the platform text, and
 * the destructor closes it. Query failures come back as default values rather than exceptions,
 * except the keyed meta lookup when asked to throw.
 */
#include "core/KSPIMDBHelper.h"

#include "core/CoreLog.h"
#include "utility/StringUtils.h"

namespace KS {

namespace {
constexpr int kDatabaseErrorCode = 105;
}

KSPIMDBHelper::KSPIMDBHelper(DBOpenMode mode, bool retry) : mode_(mode) {
    int status = pimDbCreateSession(&session_, mode_);
    if (status == PIMDB_SUCCESS && session_) return;
    // The handle is reset after each failed attempt, so it never keeps a half-made session for the
    // destructor to close.
    session_ = nullptr;
    if (!retry) throw CException(std::to_string(status), kDatabaseErrorCode);
    // The retry always opens read-write, whatever mode was asked; mode_ still records the
    // requested mode.
    status = pimDbCreateSession(&session_, DB_OPEN_READ_WRITE);
    if (status == PIMDB_SUCCESS && session_) return;
    session_ = nullptr;
    throw CException(std::to_string(status), kDatabaseErrorCode);
}

KSPIMDBHelper::~KSPIMDBHelper() {
    if (session_) pimDbCloseSession(session_);
}

KSProcessorFamily KSPIMDBHelper::PlatformToFamily(const std::string& platform) {
    const std::string upper = StringUtils::ToUpper(platform);
    // Comparison is case-insensitive, so "win32" is 32-bit; any other text, including an empty
    // one, maps to 64-bit.
    if (upper == "WIN32" || upper == "OSX10" || upper == "OSX") return PROCESSOR_FAMILY_32BIT;
    if (upper == "WINARM64") return PROCESSOR_FAMILY_ARM64;
    return PROCESSOR_FAMILY_64BIT;
}

KSInstallStatus KSPIMDBHelper::getProductInstallStatus(const std::string& qadraCode, const std::string& version,
                                                       const std::string& platform, bool databaseOnly) {
    // The call's own status is not checked: 3 remains whenever the call does not write a status.
    KSInstallStatus status = 3;
    const KSProcessorFamily family = PlatformToFamily(platform);
    if (databaseOnly)
        pimDbGetProductInstallStatusDBOnly(session_, qadraCode.c_str(), version.c_str(), family, &status);
    else
        pimDbGetProductInstallStatus(session_, qadraCode.c_str(), version.c_str(), family, &status);
    return status;
}

bool KSPIMDBHelper::getProductMetaInfo(const std::string& qadraCode, const std::string& version,
                                       const std::string& platform, ProductMetaInfoKey key, std::string& value,
                                       bool throwWhenMissing) {
    // Cleared first, so every false result leaves value empty.
    value.clear();
    char* text = nullptr;
    int status = pimDbGetProductMetaInfo(session_, qadraCode.c_str(), version.c_str(), PlatformToFamily(platform), key,
                                         &text);
    if (status == PIMDB_SUCCESS && text) {
        value = text;
        return true;
    }
    if (throwWhenMissing) throw CException(std::to_string(status), kDatabaseErrorCode);
    return false;
}

bool KSPIMDBHelper::getProductMetaInfo(const std::string& qadraCode, const std::string& version,
                                       const std::string& platform, const std::string& keyName, std::string& value) {
    value.clear();
    char* text = nullptr;
    int status = pimDbGetProductMetaInfoC(session_, qadraCode.c_str(), version.c_str(), PlatformToFamily(platform),
                                          keyName.c_str(), &text);
    if (status != PIMDB_SUCCESS || !text) return false;
    value = text;
    return true;
}

bool KSPIMDBHelper::getProductInstallDir(const std::string& qadraCode, const std::string& version,
                                         const std::string& platform, std::string& folder) {
    folder.clear();
    char* text = nullptr;
    int status = pimDbGetProductInstallDir(session_, qadraCode.c_str(), version.c_str(), PlatformToFamily(platform),
                                           &text);
    // The database may hand back its stored text with a not-found status: only a success counts.
    if (status == PIMDB_SUCCESS && text) folder = text;
    // Logged even when empty; the result is false exactly when no folder was obtained.
    orlex::core::CoreLog(tavix::INFO, "KSPIMDBHelper", "Install Directory received from the DB(DBHelper) is %s",
                         folder.c_str());
    return !folder.empty();
}

} // namespace KS
