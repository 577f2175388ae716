// Zip reading on top of minizip: a buffered, pread-based I/O table and the record accessors that
// extraction needs beside minizip's own functions.
//
// Reads go through two blocks kept in memory: the central directory is read in blocks of 1 MiB, local
// headers and entry data through a read-ahead block of 256 KiB; a read larger than that goes straight
// to the file. Only bytes known to be final are ever kept:
// - a complete archive (not growing): every byte of the file as it was when opened;
// - an archive still being written (growing: a download writes segments in any order into a file
//   already extended to its full size): only the bytes the caller's written check reports as written,
//   never a byte beyond; every other read goes to the file with pread at that moment, so a byte read
//   later is the byte on disk then. Without a check nothing is kept.
//
// The accessors read the zip records themselves (end-of-central-directory record, zip64 locator and
// record, central-directory record of the current entry, local header), every length and offset
// bounds-checked against the file. Offsets are file positions: the value stored in the records plus any
// bytes that precede the archive in the file (a prefixed stub); for an ordinary archive the two agree.
// Like the reader's own view of the archive, the directory's place is found once, when it is opened.
#pragma once

#include <minizip/unzip.h>

#include <cstdint>
#include <functional>
#include <vector>

// The internal information of the current entry.
struct unz_file_info64_internal2 {
    ZPOS64_T offset_curfile; // position of the entry's local header
};

// For an archive still being written: the end of the stretch of bytes from begin (at most end) that is
// written and stays as it is; begin when that byte is not written yet.
using ZipWrittenCheck = std::function<uint64_t(uint64_t begin, uint64_t end)>;

// Opens an archive for reading through the buffered I/O table; null when the file cannot be opened or
// holds no readable zip directory. growing: the file is still being written, and only what `written`
// reports may be kept (see above). Close it with unzCloseBuffered.
unzFile unzOpenBuffered(const char* path, bool growing = false, ZipWrittenCheck written = {});

// Closes an archive opened by unzOpenBuffered (a null handle gives UNZ_PARAMERROR); minizip's result.
int unzCloseBuffered(unzFile file);

// The position of the start of the central directory, as the end-of-central-directory record (or its
// zip64 form) gives it. UNZ_PARAMERROR for a null handle or one not opened by unzOpenBuffered,
// UNZ_BADZIPFILE when the records cannot be read.
int unzGetCentralDirOffset(unzFile file, ZPOS64_T* offset);

// unzGetCurrentFileInfo64 with the current entry's local-header position as one more output (null is
// allowed). Same result codes; UNZ_BADZIPFILE when the central-directory record cannot be read.
int unzGetCurrentFileInfo2(unzFile file, unz_file_info64* fileInfo, unz_file_info64_internal2* internalInfo,
                           char* fileName, uLong fileNameBufferSize, void* extraField,
                           uLong extraFieldBufferSize, char* comment, uLong commentBufferSize);

// Reads the local header at a local-header position: the lengths of its file name and extra field.
// UNZ_BADZIPFILE when the header is not there (yet) or out of the file.
int unzReadLocalHeaderLengths(unzFile file, ZPOS64_T localHeaderOffset, uint16_t* nameLength,
                              uint16_t* extraLength);

// The local-header positions of every entry, in directory order, read from the central directory in
// one go. UNZ_BADZIPFILE when the directory cannot be read to its last entry.
int unzGetLocalHeaderOffsets(unzFile file, std::vector<uint64_t>* offsets);
