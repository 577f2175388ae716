// Install database: the plain function interface through which the system reads what is installed.
//
// - `pimDb...`: sessions on the product-installation database "kspim.db" (opened read-only, or created
//   and upgraded to format version 2 when opened for writing), product questions answered with status
//   codes, and every returned text, record and array owned by the session until it closes.
// - `pdb...`: sessions on the legacy install database "pdb.db" (created with its schema when opened for
//   writing and missing) and the install state of one payload.
// - `nrGetNative_InstallState`: whether a plain application bundle with a given identifier and version
//   is present (answered by the native-application provider, see NativeAppProvider.h).
//
// None of these functions throws or logs; every outcome is an integer code. Both database files live in
// the folder "caps" of the maker's folder in the machine-wide Application Support folder (InstallDbConfig.h
// says how that folder is found and how a test points it elsewhere).
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- product-installation database -------------------------------------------------------------

// How a session opens the database: read-only (the file must exist and is never written), or
// read-write (any other value: the folder and file are created and the schema created or upgraded).
typedef int DBOpenMode;
enum { DB_OPEN_READ_ONLY = 0, DB_OPEN_READ_WRITE = 1 };

// Processor family of a product; stored as "32Bit", "64Bit" and "Arm64Bit". Only 0 to 2 are valid as
// arguments; 3 occurs only in results (a stored text that is none of the three).
typedef int KSProcessorFamily;
enum {
    PROCESSOR_FAMILY_32BIT = 0,
    PROCESSOR_FAMILY_64BIT = 1,
    PROCESSOR_FAMILY_ARM64 = 2,
    PROCESSOR_FAMILY_UNKNOWN = 3,
};

// The stored install status 0, 1 or 2 as stored (the install engine defines them; 1 means installed),
// 3 for any other stored value and for a product that is not installed.
typedef int KSInstallStatus;

// Meta keys by number; any other number names no value.
typedef int ProductMetaInfoKey;
enum {
    PRODUCT_META_APP_LAUNCH = 0,                 // "AppLaunch"
    PRODUCT_META_INSTALL_LANG = 1,               // "InstallLang"
    PRODUCT_META_LATEST_INSTALLED_VERSION = 2,   // "LatestInstalledVersion"
    PRODUCT_META_BASE_VERSION = 3,               // "BaseVersion"
    PRODUCT_META_PLATFORM = 4,                   // "Platform"
    PRODUCT_META_CONFLICTING_PROCESSES = 5,      // "ConflictingProcesses"
    PRODUCT_META_CONFLICTING_PROCESSES_XML = 6,  // "ConflictingProcessesXML"
    PRODUCT_META_NAME = 7,                       // "Name"
    PRODUCT_META_BUILD_VERSION = 8,              // "BuildVersion"
};

// Result of every pimDb function.
typedef int PIMDBWrapperStatus;
enum {
    PIMDB_SUCCESS = 0,
    PIMDB_INVALID_ARGUMENT = 1,   // a required pointer is null, or the processor family is above 2
    PIMDB_OUT_OF_MEMORY = 5,
    PIMDB_IO_ERROR = 6,           // input/output error or disk full
    PIMDB_CORRUPT = 7,            // database file damaged
    PIMDB_CONSTRAINT = 8,
    PIMDB_NOT_FOUND = 10,         // no such product, meta value or install folder
    PIMDB_ACCESS_DENIED = 11,
    PIMDB_SQLITE_ERROR = 12,      // any other failure of the database library
    PIMDB_BUSY = 14,              // another process holds the database locked
    PIMDB_UNKNOWN_SESSION = 20,
    PIMDB_READ_ONLY = 21,
    PIMDB_CANNOT_OPEN = 22,
    PIMDB_NOT_A_DATABASE = 23,
    PIMDB_TYPE_MISMATCH = 24,
    PIMDB_FORMAT_ERROR = 25,      // also: a file whose format version this installer cannot use
};

// One product of a list. For a reference the last text is the reference's type; for a top-level product
// it is the stored status text. The record and its texts belong to the session.
typedef struct KSProdRefStruct {
    char* qadraCode;
    char* productVersion;
    KSProcessorFamily processorFamily;
    char* typeOrStatus;
} KSProdRefStruct;

// Opens a session. The identifier (36 characters, an upper-case UUID) is owned by the session until
// pimDbCloseSession; callers pass that very pointer back (a copy of the text is an unknown session).
int pimDbCreateSession(const char** sessionId, DBOpenMode mode);
// Closes the session and frees everything it returned: 0, 1 for null, 20 for an unknown session.
int pimDbCloseSession(const char* sessionId);

// The stored status, confirmed by the product's install folder: 0 with the status; 10 (status 3) when
// the product has no row or its install folder cannot be confirmed. The status pointer may be null.
int pimDbGetProductInstallStatus(const char* sessionId, const char* qadraCode, const char* productVersion,
                                 KSProcessorFamily family, KSInstallStatus* status);
// The same, from the stored row alone.
int pimDbGetProductInstallStatusDBOnly(const char* sessionId, const char* qadraCode, const char* productVersion,
                                       KSProcessorFamily family, KSInstallStatus* status);

// One meta value. After the session lookup the out pointer always receives a text of the session: the
// value on success, the empty text otherwise.
int pimDbGetProductMetaInfo(const char* sessionId, const char* qadraCode, const char* productVersion,
                            KSProcessorFamily family, ProductMetaInfoKey key, char** value);
// The same with the key given by name; a null name selects the first value stored for the product.
int pimDbGetProductMetaInfoC(const char* sessionId, const char* qadraCode, const char* productVersion,
                             KSProcessorFamily family, const char* keyName, char** value);

// Named transactions on the session's connection; a successful end keeps a file this session created.
int pimDbBeginTransaction(const char* sessionId, const char* name);
int pimDbEndTransaction(const char* sessionId, const char* name);

// Every product that no other product references: 0 with an array of record pointers and a pointer to
// their count; 10 when there is none (out pointers untouched).
int pimDbGetAllTopLevelProducts(const char* sessionId, KSProdRefStruct*** products, int** count);

// The install folder of a product, from its stored plain folder text (alias and bookmark records do not
// resolve on this platform): 0 with the folder; 10 when it has no usable, existing folder outside the
// Trash (the out pointer then may still hold the stored text).
int pimDbGetProductInstallDir(const char* sessionId, const char* qadraCode, const char* productVersion,
                              KSProcessorFamily family, char** installDir);

// ---- legacy install database ---------------------------------------------------------------------

// Result codes of the legacy store.
enum {
    PDB_SUCCESS = 0,
    PDB_FAILED = 1,            // folder path not buildable, not a regular file, schema statement failed
    PDB_OUT_OF_MEMORY = 3,
    PDB_IO_ERROR = 4,          // input/output error, damaged file, not a database, folder not created
    PDB_NO_SCHEMA = 5,         // no statement list for a requested version
    PDB_CONSTRAINT = 6,
    PDB_NOT_FOUND = 8,         // no row; no such file (pdbOpenSessionNoCreate)
    PDB_INVALID_ARGUMENT = 10,
    PDB_ACCESS_DENIED = 11,    // access denied, read-only, cannot open; folder creation when not root
    PDB_SQLITE_ERROR = 12,
    PDB_TOO_NEW = 13,          // the file's compatibility version is newer than this store supports
    PDB_BUSY = 14,
};

typedef struct PdbSession* PdbSessionRef;

// Opens "pdb.db" with the database library's open flags (1 read-only; 6 read-write with create). A new
// or empty file gets the legacy schema. On failure the out pointer is null.
int pdbOpenSession(PdbSessionRef* session, int openFlags);
// The same, only when the file already exists (8 otherwise; nothing is created).
int pdbOpenSessionNoCreate(PdbSessionRef* session, int openFlags);
// Commits, closes and frees the session; the result is that of closing the file.
int pdbCloseSession(PdbSessionRef session);
// The stored install state of a payload: 0 with the state; 8 (state 0) for an unknown payload.
int pdbGetInstallState(PdbSessionRef session, const char* payloadId, int* installState);

// ---- native applications -------------------------------------------------------------------------

typedef struct NativeProductInfo {
    const char* bundleIdentifier;   // required
    const char* bundleVersion;      // required: the wanted version or version prefix
    const char* documentExtension;  // optional: look applications up by a document type they open
    bool installed;                 // out
    char parentFolderPath[1024];    // out: the folder holding the found bundle
    char bundlePath[1024];          // out: the found bundle
} NativeProductInfo;

// 1 when the record, its identifier or its version is null; otherwise 0 with the answer in the record.
int nrGetNative_InstallState(NativeProductInfo* info);

#ifdef __cplusplus
}
#endif
