// Plain helpers of the download engine: files and folders, free space and disk quota, numbers as text,
// and the console user's home folder. Paths are UTF-8 texts. A code-out argument receives the errno
// (or engine code) of a failure. Every helper goes through a DLEFileSystem (the real one by default)
// so that tests can inject failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

#include "download_engine/DLEFileSystem.h"

namespace dleUtilities {

// An empty file now exists at path (an existing file is emptied). A new file gets the mode (0644 unless
// told: the resume file, which holds the download's address with its query and access token, is made
// 0600); a link is not followed.
bool createFile(const std::string& path, uint64_t& code, DLEFileSystem& fs = DLEFileSystem::posix(),
                mode_t mode = 0644);
// Gives the file at path exactly size bytes, reserving the blocks. On a failure other than a path that
// cannot be opened the file is deleted. The flag has no effect.
bool extendFileSize(const std::string& path, uint64_t& code, uint64_t size, bool flag = false,
                    DLEFileSystem& fs = DLEFileSystem::posix());
// The file is gone or was never there. An empty path gives code -80.
bool deleteFile(const std::string& path, uint64_t& code, DLEFileSystem& fs = DLEFileSystem::posix());
// 1 quota found (available = limit minus used, 0 at or over the limit), 0 no quota applies, -1 the
// quota query failed (code holds its errno).
int util_getAvailableQuotaSize(const std::string& volumePath, uint64_t& available, uint64_t* code = nullptr,
                               DLEFileSystem& fs = DLEFileSystem::posix());
// size fits both the quota and the free space (size strictly below each).
bool utilHaveEnoughSpace(const std::string& path, uint64_t size, uint64_t& code,
                         DLEFileSystem& fs = DLEFileSystem::posix());
bool isFilePresent(const std::string& path, DLEFileSystem& fs = DLEFileSystem::posix());
// The folder and its missing parents exist afterwards (made 0755).
bool createDirectory(const std::string& path, uint64_t& code, DLEFileSystem& fs = DLEFileSystem::posix());
// The item and everything below it were removed (links are removed, never followed).
bool deleteDirectory(const std::string& path, uint64_t& code, DLEFileSystem& fs = DLEFileSystem::posix());
// The path exists (a file counts too).
bool isDirectoryPresent(const std::string& path, DLEFileSystem& fs = DLEFileSystem::posix());

// The leading signed decimal number of text (0 when it does not start with one), as 64 bits.
void getInt32FromString(const std::string& text, uint64_t& value);
// True and the value when all count characters are digits (count 0 gives 0); false and 0 otherwise.
// The value wraps on overflow.
bool getInt64FromString(const char* characters, size_t count, uint64_t& value);
bool getStringFromInt64(uint64_t value, std::string& text);
bool utilGetStringFromNativeString(const std::string& text, std::string& out);
bool utilGetNativeStringFromString(const std::string& text, std::string& out);

// Moves source to destination; never replaces an existing destination (fails with EEXIST).
bool renameFile(const std::string& destination, const std::string& source, uint64_t& code,
                DLEFileSystem& fs = DLEFileSystem::posix());
// Writes content through a temporary file in the same folder and moves it into place; with
// replaceExisting false an existing file at path makes it fail.
bool CreateFileWithContentAtPath(const std::string& path, const std::string& content, bool replaceExisting = true,
                                 DLEFileSystem& fs = DLEFileSystem::posix());
// The home folder of the console user, else of the effective user (from the password database).
bool utilGetUserFolderPath(std::string& out);
size_t osStringLength(const char* text);

} // namespace dleUtilities
