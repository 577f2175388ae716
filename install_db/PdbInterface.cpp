// The pdb plain functions over ZidurDataStore.
#include <new>

#include "install_db/InstallDb.h"
#include "install_db/ZidurDataStore.h"

// The handle behind a PdbSessionRef; pdbCloseSession commits, closes and deletes its store before
// deleting the session itself.
struct PdbSession {
    ZidurDataStore* store;
};

namespace {

// The "caps" folder appended to the path zidurDbPath gives; false when either step fails, and
// `folder` is then not to be used.
bool storeFolder(std::string& folder) {
    std::string maker;
    return zidurDbPath(maker) && zidurPathAppend(maker, "caps", folder);
}

} // namespace

extern "C" {

// On every failure *session stays null. A store whose status is not PDB_SUCCESS is deleted and
// that status is returned, so no half-opened store is ever handed out. Bit 1 of openFlags is
// passed as its own constructor flag alongside the full flags.
int pdbOpenSession(PdbSessionRef* session, int openFlags) {
    if (!session) return PDB_INVALID_ARGUMENT;
    *session = nullptr;
    try {
        std::string folder;
        if (!storeFolder(folder)) return PDB_FAILED;
        auto* store = new ZidurDataStore(folder.c_str(), "pdb.db", ZidurDataStore::pdbSchemaTable(), false,
                                         (openFlags & 1) != 0, kSchemaTypeLegacy, true, openFlags);
        const int status = store->status();
        if (status != PDB_SUCCESS) {
            delete store;
            return status;
        }
        *session = new PdbSession{store};
        return PDB_SUCCESS;
    } catch (const std::bad_alloc&) {
        return PDB_OUT_OF_MEMORY;
    }
}

// Checks that pdb.db exists before opening, so a missing file gives PDB_NOT_FOUND instead of being
// created; a failure to build the path also reads as PDB_NOT_FOUND.
int pdbOpenSessionNoCreate(PdbSessionRef* session, int openFlags) {
    if (!session) return PDB_INVALID_ARGUMENT;
    *session = nullptr;
    std::string folder, path;
    if (!storeFolder(folder) || !zidurPathAppend(folder, "pdb.db", path) || !zidurFileExists(path))
        return PDB_NOT_FOUND;
    return pdbOpenSession(session, openFlags);
}

// Commits before closing. The result is dbClose's, and the session is freed even when closing
// fails.
int pdbCloseSession(PdbSessionRef session) {
    if (!session) return PDB_INVALID_ARGUMENT;
    int result = PDB_SUCCESS;
    if (session->store) {
        session->store->commit();
        result = session->store->dbClose();
        delete session->store;
    }
    delete session;
    return result;
}

int pdbGetInstallState(PdbSessionRef session, const char* payloadId, int* installState) {
    if (!session || !session->store || !payloadId || !installState) return PDB_INVALID_ARGUMENT;
    try {
        const char* text = nullptr;
        const int result =
            session->store->querySingle(&text, "SELECT installState FROM payloads WHERE payloadID = ?", {payloadId});
        *installState = text ? std::atoi(text) : 0;
        return result;
    } catch (const std::bad_alloc&) {
        return PDB_OUT_OF_MEMORY;
    }
}

} // extern "C"
