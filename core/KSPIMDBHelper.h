// KS::KSPIMDBHelper: one session on the product-installation database for a batch of questions about
// installed products (install status, meta values, install folders). The session opens in the
// constructor and closes in the destructor; the helper lives on the caller's stack.
//
// Contract:
// - The constructor throws KS::CException with code 105 and the failing status as message when no
//   session opens; with retry it first tries again read-write, which creates the database.
// - Platform texts map to processor families after upper-casing: "WIN32", "OSX10", "OSX" 32-bit,
//   "WINARM64" ARM 64-bit, anything else 64-bit.
// - Query failures are not thrown: the status reads 3, a value or folder reads empty (false), except
//   getProductMetaInfo with throwWhenMissing, which throws CException 105 for a missing value.
#pragma once

#include <exception>
#include <string>

#include "install_db/InstallDb.h"

namespace KS {

class CException : public std::exception {
public:
    CException(std::string message, int code) : code_(code), message_(std::move(message)) {}
    int code() const { return code_; }
    const std::string& message() const { return message_; }

private:
    int code_;
    std::string message_;
};

class KSPIMDBHelper {
public:
    KSPIMDBHelper(DBOpenMode mode, bool retry);
    ~KSPIMDBHelper();
    KSPIMDBHelper(const KSPIMDBHelper&) = delete;
    KSPIMDBHelper& operator=(const KSPIMDBHelper&) = delete;

    KSInstallStatus getProductInstallStatus(const std::string& qadraCode, const std::string& version,
                                            const std::string& platform, bool databaseOnly);
    bool getProductMetaInfo(const std::string& qadraCode, const std::string& version, const std::string& platform,
                            ProductMetaInfoKey key, std::string& value, bool throwWhenMissing = false);
    bool getProductMetaInfo(const std::string& qadraCode, const std::string& version, const std::string& platform,
                            const std::string& keyName, std::string& value);
    bool getProductInstallDir(const std::string& qadraCode, const std::string& version, const std::string& platform,
                              std::string& folder);

    static KSProcessorFamily PlatformToFamily(const std::string& platform);

private:
    DBOpenMode mode_;
    const char* session_ = nullptr;
};

} // namespace KS
