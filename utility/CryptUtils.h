// Integrity checks of the system: MD5 and SHA-256 digests of buffers and of files (files of 1 MiB and
// more are digested from 4096-byte samples), RSA signatures with message recovery (PSS-R over SHA-1)
// that carry a digest, RSA keys decoded from Base64 text, and the code-signing chain of a file as the
// code-signing tool reports it, with the test that the chain belongs to the maker. A root process runs
// that tool only when it and every folder above it are owned by root and not writable by group or
// others, the check that code loaded from outside gets.
//
// Every function is static, keeps no state, never throws and may run on any thread.
// Memory: digests, file buffers and key arrays are allocated with new[]; their holder frees them with
// delete[]. Digests carry one zero byte after their 16 or 32 bytes that is not part of the digest.
#pragma once

#include <cstdint>
#include <string>

#include <cryptopp/integer.h>

namespace tavix {
class Logger;
}

namespace TavixUtils {

class CryptUtils {
public:
    // What CheckSignature digests: 0 MD5 of a file (sampled, size checked), 1 MD5 of a buffer,
    // 3 SHA-256 of a buffer, 4 SHA-256 of a file (sampled, size checked).
    typedef int Cryx_CryptType;
    static constexpr Cryx_CryptType kCryptMD5File = 0;
    static constexpr Cryx_CryptType kCryptMD5Buffer = 1;
    static constexpr Cryx_CryptType kCryptSHA256Buffer = 3;
    static constexpr Cryx_CryptType kCryptSHA256File = 4;

    // An RSA key as big-endian unsigned byte arrays (new[]-allocated, owned by the holder).
    struct CryxKey {
        unsigned char* modulus = nullptr;
        uint32_t modulusLength = 0;
        unsigned char* publicExponent = nullptr;
        uint32_t publicExponentLength = 0;
        unsigned char* privateExponent = nullptr;  // null for a public key
        uint32_t privateExponentLength = 0;
    };

    struct CryptData {
        Cryx_CryptType cryptType = 0;
        std::string filePath;   // types 0 and 4
        std::string data;       // types 1 and 3 (binary allowed)
        uint64_t size = 0;      // expected file size (0, 4) or bytes of data to digest (1, 3)
        CryxKey key;            // only modulus and public exponent are used
        std::string signature;  // Base64
    };

    // Result codes of CheckSignature.
    enum SignatureResult : int {
        kSignatureValid = 0,
        kSignatureCryptoError = 1,
        kSignatureIncompleteInput = 2,
        kSignatureDoesNotVerify = 3,
        kSignatureFileUnreadable = 4,
        kSignatureSizeMismatch = 5,
        kSignatureOtherDigest = 6,
        kSignatureUnknownType = 8,  // a crypt type other than 0, 1, 3 and 4
    };

    // 0, or 4 when the file's status cannot be read.
    static int getFileSize(const std::string& path, uint64_t& size);
    // The file's bytes: whole below 1 MiB, else samples of 4096 bytes (see the .cpp for the strides).
    // 0, or 4 (no such file, an empty file, a file that cannot be opened, a read error).
    static int getFilebuffer(const std::string& path, uint64_t& size, unsigned char*& buffer,
                             uint64_t& bufferLength);
    // MD5 (16 bytes) and SHA-256 (32 bytes) of a buffer; always 0.
    static int getHash(const unsigned char* bytes, uint64_t length, unsigned char*& digest,
                       uint32_t& digestLength);
    static int getSHAHash(const unsigned char* bytes, uint64_t length, unsigned char*& digest,
                          uint32_t& digestLength);
    // SHA-256 of the file's bytes for type 4, MD5 for any other type; 0 or the code of getFilebuffer.
    static int getFileHash(const std::string& path, uint64_t& size, unsigned char*& digest,
                           uint32_t& digestLength, Cryx_CryptType cryptType);
    // The integer's big-endian bytes, as many as value.MinEncodedSize().
    static unsigned char* getByteArray(const CryptoPP::Integer& value);

    static int CheckSignature(const CryptData& cryptData);
    // 0; 1 a decoding error; 3 a private key that fails validation; 7 bytes left after the key.
    // On any non-zero result the key is left untouched.
    static int GetRSAKeyFromString(CryxKey& key, const std::string& text, bool isPrivate);

    // Appends to chain the signer names of the file's code signature when the signature verifies
    // against the trust anchor, joined by "{|}", leaf first.
    static void GetCANameChain(const std::string& path, std::string& chain);
    // Clears chain, then GetCANameChain; 0 when a chain was found, 1 when it is empty.
    static int GetFileDSCANameChain(const std::string& path, std::string& chain);
    // True when the chain names the maker as signer (case, commas and dots ignored).
    static bool VerifyOrlexChainCertificate(const std::string& chain);
};

} // namespace TavixUtils
