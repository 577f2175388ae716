/*
 * Opens, looks up and closes install-database sessions in a process-wide registry keyed by the
 * address of each session's identifier buffer. createSession initialises a new session before
 * registering it. getSession hands out a shared pointer under the registry lock, so the caller
 * keeps the session alive after it is removed. removeSession detaches the entry under that lock
 * and frees it afterwards.
 */
#include "install_db/DBSessionManager.h"

#include <cstring>

#include "utility/StringUtils.h"

namespace PIMWrapper {

namespace {

std::string newSessionIdentifier() {
    std::string text;
    StringUtils::GUIDString(text);
    return text;
}

} // namespace

KSPIMDBSession::KSPIMDBSession() : communicator_(std::make_unique<PIMDBCommunicator>()) {}

KSPIMDBSession::~KSPIMDBSession() {
    communicator_->finalize();
    communicator_.reset();
    pool_.destroyMemoryPool();
}

int KSPIMDBSession::init(DBOpenMode mode) { return communicator_->init(mode); }

DBSessionManager& DBSessionManager::getInstance() {
    static DBSessionManager* instance = new DBSessionManager();  // never destroyed: sessions may outlive exit
    return *instance;
}

int DBSessionManager::createSession(DBOpenMode mode, const char** sessionId) {
    const std::string text = newSessionIdentifier();
    // The identifier lives in its own heap buffer whose address is both the map key and the id
    // handed back; moving the unique_ptr into the entry keeps that address unchanged.
    auto identifier = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(identifier.get(), text.c_str(), text.size() + 1);
    auto session = std::make_shared<KSPIMDBSession>();
    const int status = session->init(mode);
    // On failure nothing is registered, sessionId is left untouched, and the session and buffer
    // are freed on return.
    if (status != PIMDB_SUCCESS) return status;  // the session closes what it opened as it goes
    const char* key = identifier.get();
    {
        std::lock_guard<std::mutex> guard(lock_);
        sessions_.emplace(key, Entry{std::move(identifier), std::move(session)});
    }
    *sessionId = key;
    return PIMDB_SUCCESS;
}

int DBSessionManager::removeSession(const char* sessionId) {
    Entry entry;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = sessions_.find(sessionId);
        if (it == sessions_.end()) return PIMDB_UNKNOWN_SESSION;
        entry = std::move(it->second);
        sessions_.erase(it);
    }
    // Closed outside the registry's lock; a call still running on it keeps it alive until it returns.
    entry.session.reset();
    return PIMDB_SUCCESS;
}

std::shared_ptr<KSPIMDBSession> DBSessionManager::getSession(const char* sessionId) {
    if (!sessionId) return nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = sessions_.find(sessionId);
    return it == sessions_.end() ? nullptr : it->second.session;
}

} // namespace PIMWrapper
