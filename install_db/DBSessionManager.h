// The process-wide registry of install-database sessions and the session object itself.
//
// A session is known by the address of its identifier text, never by the text: a copy of the text at
// another address is an unknown session. The registry is locked, so sessions may be opened and closed
// from several threads; a session found by a call stays alive until that call returns even if another
// thread closes it meanwhile, and calls on one session are serialised by the session's own lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "install_db/InstallDb.h"
#include "install_db/MemoryManager.h"
#include "install_db/PIMDBCommunicator.h"

namespace PIMWrapper {

class KSPIMDBSession {
public:
    KSPIMDBSession();
    ~KSPIMDBSession();
    KSPIMDBSession(const KSPIMDBSession&) = delete;
    KSPIMDBSession& operator=(const KSPIMDBSession&) = delete;

    int init(DBOpenMode mode);

    MemoryManager& pool() { return pool_; }
    PIMDBCommunicator& communicator() { return *communicator_; }
    std::recursive_mutex& lock() { return lock_; }

private:
    MemoryManager pool_;
    std::unique_ptr<PIMDBCommunicator> communicator_;
    std::recursive_mutex lock_;
};

class DBSessionManager {
public:
    static DBSessionManager& getInstance();

    // Opens a session; on success stores the new identifier through the out pointer.
    int createSession(DBOpenMode mode, const char** sessionId);
    // 0 when the session was closed, 20 when it is not registered.
    int removeSession(const char* sessionId);
    std::shared_ptr<KSPIMDBSession> getSession(const char* sessionId);

private:
    DBSessionManager() = default;

    struct Entry {
        std::unique_ptr<char[]> identifier;
        std::shared_ptr<KSPIMDBSession> session;
    };
    std::mutex lock_;
    std::map<const char*, Entry> sessions_;
};

} // namespace PIMWrapper
