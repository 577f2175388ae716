// The pimDb plain functions: session lookup, argument checks and copying results into session memory.
#include <new>

#include "install_db/DBSessionManager.h"
#include "install_db/InstallDb.h"
#include "install_db/InstallFolderResolution.h"

using PIMWrapper::DBSessionManager;
using PIMWrapper::KSPIMDBSession;

namespace {

std::shared_ptr<KSPIMDBSession> getKSPIMSession(const char* sessionId) {
    return DBSessionManager::getInstance().getSession(sessionId);
}

// Nothing leaves the interface as an exception.
template <class Body>
int guarded(Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PIMDB_OUT_OF_MEMORY;
    } catch (...) {
        return PIMDB_SQLITE_ERROR;
    }
}

int readStatus(const char* sessionId, const char* qadraCode, const char* productVersion, KSProcessorFamily family,
               KSInstallStatus* status, bool confirmFolder) {
    auto session = getKSPIMSession(sessionId);
    if (!session) return PIMDB_UNKNOWN_SESSION;
    std::lock_guard<std::recursive_mutex> guard(session->lock());
    KSInstallStatus stored = 3;
    int result = session->communicator().getProductInstallStatus(qadraCode, productVersion, family, &stored);
    if (result == PIMDB_SUCCESS || result == PIMDB_NOT_FOUND) {
        if (status) *status = stored;
    }
    if (result == PIMDB_SUCCESS && confirmFolder) {
        char* folder = nullptr;
        result = pimDbGetProductInstallDir(sessionId, qadraCode, productVersion, family, &folder);
    }
    if (result == PIMDB_NOT_FOUND && status) *status = 3;
    return result;
}

int readMeta(const char* sessionId, const char* qadraCode, const char* productVersion, KSProcessorFamily family,
             const char* keyName, char** value) {
    if (!qadraCode || !productVersion || !value) return PIMDB_INVALID_ARGUMENT;
    auto session = getKSPIMSession(sessionId);
    if (!session) return PIMDB_UNKNOWN_SESSION;
    std::lock_guard<std::recursive_mutex> guard(session->lock());
    std::string text;
    int result = session->communicator().getProductMetaInfo(qadraCode, productVersion, family, keyName, text);
    if (result != PIMDB_SUCCESS) text.clear();
    char* copy = session->pool().copyString(text);
    if (!copy) return PIMDB_OUT_OF_MEMORY;
    *value = copy;
    return result;
}

} // namespace

extern "C" {

int pimDbCreateSession(const char** sessionId, DBOpenMode mode) {
    if (!sessionId) return PIMDB_INVALID_ARGUMENT;
    return guarded([&] { return DBSessionManager::getInstance().createSession(mode, sessionId); });
}

int pimDbCloseSession(const char* sessionId) {
    if (!sessionId) return PIMDB_INVALID_ARGUMENT;
    return guarded([&] { return DBSessionManager::getInstance().removeSession(sessionId); });
}

int pimDbGetProductInstallStatus(const char* sessionId, const char* qadraCode, const char* productVersion,
                                 KSProcessorFamily family, KSInstallStatus* status) {
    return guarded([&] { return readStatus(sessionId, qadraCode, productVersion, family, status, true); });
}

int pimDbGetProductInstallStatusDBOnly(const char* sessionId, const char* qadraCode, const char* productVersion,
                                       KSProcessorFamily family, KSInstallStatus* status) {
    return guarded([&] { return readStatus(sessionId, qadraCode, productVersion, family, status, false); });
}

int pimDbGetProductMetaInfo(const char* sessionId, const char* qadraCode, const char* productVersion,
                            KSProcessorFamily family, ProductMetaInfoKey key, char** value) {
    return guarded([&]() -> int {
        return readMeta(sessionId, qadraCode, productVersion, family,
                        PIMWrapper::PIMDBCommunicator::metaKeyName(key), value);
    });
}

int pimDbGetProductMetaInfoC(const char* sessionId, const char* qadraCode, const char* productVersion,
                             KSProcessorFamily family, const char* keyName, char** value) {
    return guarded([&] { return readMeta(sessionId, qadraCode, productVersion, family, keyName, value); });
}

int pimDbBeginTransaction(const char* sessionId, const char* name) {
    return guarded([&]() -> int {
        auto session = getKSPIMSession(sessionId);
        if (!session) return PIMDB_UNKNOWN_SESSION;
        std::lock_guard<std::recursive_mutex> guard(session->lock());
        return session->communicator().beginTransction(name);
    });
}

int pimDbEndTransaction(const char* sessionId, const char* name) {
    return guarded([&]() -> int {
        auto session = getKSPIMSession(sessionId);
        if (!session) return PIMDB_UNKNOWN_SESSION;
        std::lock_guard<std::recursive_mutex> guard(session->lock());
        return session->communicator().endTransaction(name);
    });
}

int pimDbGetAllTopLevelProducts(const char* sessionId, KSProdRefStruct*** products, int** count) {
    return guarded([&]() -> int {
        auto session = getKSPIMSession(sessionId);
        if (!session) return PIMDB_UNKNOWN_SESSION;
        std::lock_guard<std::recursive_mutex> guard(session->lock());
        return session->communicator().getAllTopLevelProductsList(products, count);
    });
}

int pimDbGetProductInstallDir(const char* sessionId, const char* qadraCode, const char* productVersion,
                              KSProcessorFamily family, char** installDir) {
    return guarded(
        [&] { return InstallDb::ResolveInstallFolder(sessionId, qadraCode, productVersion, family, installDir); });
}

} // extern "C"
