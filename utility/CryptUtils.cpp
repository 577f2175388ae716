/*
 * Computes MD5 or SHA-256 digests of buffers and files, reading large files only as fixed-size
 * samples. It checks RSA signatures with message recovery against those digests and turns base64
 * keys into raw big-endian arrays. It also asks the platform's code-signing tool for a file's
 * signing authorities. CheckSignature drives getFileHash, getFilebuffer and the hash helpers, then
 * compares the digest with the message recovered from the signature. Digest and key arrays handed
 * out are allocated with new[] and belong to the caller, and the tool runs as a child process with
 * a time-out whose output is matched line by line.
 */
#include "utility/CryptUtils.h"

#include "platform/CodeSignature.h"
#include "platform/LoadableCode.h"
#include "platform/Spawn.h"
#include "utility/Logger.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1  // MD5 is what the signed formats carry
#include <cryptopp/md5.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace TavixUtils {
namespace {

const char* const kComponent = "CryptUtils";
const char* const kJoin = "{|}";
// Bytes read at each sample point when a file is sampled.
constexpr uint64_t kSampleSize = 4096;
// The tool is given this long to finish before it is killed.
constexpr int kToolTimeoutMs = 120000;

// The maker's signer names: lower case, without commas or dots (26, 17 and 9 characters).
const char* const kSignerNames[] = {"orlex systems incorporated", "orlex systems inc", "orlex inc"};

// Sampling stride for a file of this size; 0 means the whole file.
uint64_t strideFor(uint64_t size) {
    // Thresholds are 1 MiB, 10 MiB and 100 MiB: a 2097152-byte file gets stride 102400, so
    // getFilebuffer reads 2097152/102400 + 1 = 21 samples of 4096 bytes, 86016 bytes in all.
    if (size < 1048576ull) return 0;
    if (size < 10485760ull) return 102400ull;
    if (size < 104857600ull) return 1024000ull;
    return 10240000ull;
}

unsigned char* newDigest(const unsigned char* digest, uint32_t length) {
    // One zero byte follows the digest; the length reported does not count it, and the caller
    // frees the array with delete[].
    auto* out = new unsigned char[length + 1];
    memcpy(out, digest, length);
    out[length] = 0;
    return out;
}

template <typename Hash>
int hashInto(const unsigned char* bytes, uint64_t length, unsigned char*& digest, uint32_t& digestLength) {
    Hash h;
    // Feed in pieces: Update takes a size_t, and a zero-length buffer may come with a null pointer.
    const uint64_t chunk = 1ull << 30;
    for (uint64_t off = 0; off < length; off += chunk)
        h.Update(bytes + off, static_cast<size_t>(std::min(chunk, length - off)));
    unsigned char out[Hash::DIGESTSIZE];
    h.Final(out);
    // Hashing itself reports no failure, so the result is 0 every time.
    digest = newDigest(out, Hash::DIGESTSIZE);
    digestLength = Hash::DIGESTSIZE;
    return 0;
}

// Runs the code-signing tool with args and returns its joined standard output and error, read to the
// end. Empty output when the tool is missing, is a folder, lies where others than root can change it (root
// processes only), cannot be started or does not finish in time.
std::string runCodesign(const std::vector<std::string>& args) {
    std::string tool = tavix::platform::CodeSignToolPath();
    struct stat st {};
    // stat follows links, so a link to the tool is judged by its target.
    if (tool.empty() || stat(tool.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
    // A root process runs the tool only from a place no other user can change, as it loads code.
    std::string why;
    if (geteuid() == 0 && !tavix::platform::IsSafeCodeLocation(tool, why)) {
        LibLog(nullptr, 40, kComponent, "Refusing to run the code-signing tool %s: %s", tool.c_str(), why.c_str());
        return {};
    }
    tavix::platform::SpawnOptions options;
    options.stdoutMode = tavix::platform::SpawnOptions::Stream::Capture;
    options.stderrIntoStdout = true;
    options.input = std::string();
    options.timeoutMs = kToolTimeoutMs;
    tavix::platform::SpawnResult result;
    // A timed-out run is treated like a failed start, and any partial output is discarded.
    if (!tavix::platform::Spawn(tool, args, options, result) || result.timedOut) return {};
    return result.output;
}

// Appends to target the rest of every output line that begins with prefix, joined by "{|}".
void runCodesignAndCollect(const std::vector<std::string>& args, const std::string& prefix, std::string& target) {
    std::string output = runCodesign(args);
    size_t start = 0;
    while (start < output.size()) {
        size_t nl = output.find('\n', start);
        if (nl == std::string::npos) nl = output.size();
        std::string line = output.substr(start, nl - start);
        // With prefix "Authority=", lines "Authority=A" and "Authority=B" append "A{|}B"; the
        // separator also goes between these and anything target already held.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, prefix.size(), prefix) == 0) {
            if (!target.empty()) target += kJoin;
            target += line.substr(prefix.size());
        }
        start = nl + 1;
    }
}

std::vector<std::string> toolArgs(std::initializer_list<std::string> args) {
    std::vector<std::string> out;
    std::string anchor = tavix::platform::CodeSignAnchorPath();
    // The anchor option, when the platform gives a path, comes before the caller's arguments.
    if (!anchor.empty()) out.push_back("--anchor-file=" + anchor);
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return s;
}

} // namespace

int CryptUtils::getFileSize(const std::string& path, uint64_t& size) {
    struct stat st {};
    // 4 is the read-error code used throughout this file; size is left untouched then.
    if (stat(path.c_str(), &st) != 0) return 4;
    size = static_cast<uint64_t>(st.st_size);
    return 0;
}

int CryptUtils::getFilebuffer(const std::string& path, uint64_t& size, unsigned char*& buffer,
                              uint64_t& bufferLength) {
    uint64_t fileSize = 0;
    // An empty file counts as unreadable, so no zero-length file is ever digested.
    if (getFileSize(path, fileSize) != 0 || fileSize == 0) return 4;
    // A file that cannot be opened is reported like a read error, not digested as zeros.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 4;

    uint64_t stride = strideFor(fileSize);
    // Samples start at 0, stride, 2·stride and so on; the +1 adds the sample at the last whole
    // multiple of stride, which may run past the end and is then zero-padded.
    uint64_t samples = stride ? fileSize / stride + 1 : 1;
    uint64_t length = stride ? samples * kSampleSize : fileSize;
    unsigned char* out = new (std::nothrow) unsigned char[length];
    if (!out) {
        close(fd);
        return 4;
    }
    memset(out, 0, length);
    // Whole file: one range; sampled: one range per sample. Bytes past the end stay zero.
    for (uint64_t i = 0; i < samples; ++i) {
        uint64_t offset = stride ? i * stride : 0;
        uint64_t want = stride ? kSampleSize : fileSize;
        uint64_t done = 0;
        while (done < want) {
            // Sample i lands at i·4096 in the buffer; for a whole file the single range starts at
            // 0.
            ssize_t n = pread(fd, out + i * (stride ? kSampleSize : 0) + done,
                              static_cast<size_t>(want - done), static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                close(fd);
                delete[] out;
                return 4;
            }
            // A file that shrank after stat leaves the rest of its range zero instead of failing.
            if (n == 0) break;  // end of file
            done += static_cast<uint64_t>(n);
        }
    }
    close(fd);
    // The size reported comes from stat, and CheckSignature compares that value.
    size = fileSize;
    buffer = out;
    bufferLength = length;
    return 0;
}

int CryptUtils::getHash(const unsigned char* bytes, uint64_t length, unsigned char*& digest,
                        uint32_t& digestLength) {
    return hashInto<CryptoPP::Weak::MD5>(bytes, length, digest, digestLength);
}

int CryptUtils::getSHAHash(const unsigned char* bytes, uint64_t length, unsigned char*& digest,
                           uint32_t& digestLength) {
    return hashInto<CryptoPP::SHA256>(bytes, length, digest, digestLength);
}

int CryptUtils::getFileHash(const std::string& path, uint64_t& size, unsigned char*& digest,
                            uint32_t& digestLength, Cryx_CryptType cryptType) {
    unsigned char* buffer = nullptr;
    uint64_t length = 0;
    int rc = getFilebuffer(path, size, buffer, length);
    if (rc != 0) return rc;
    // Every type other than kCryptSHA256File is digested with MD5.
    if (cryptType == kCryptSHA256File)
        getSHAHash(buffer, length, digest, digestLength);
    else
        getHash(buffer, length, digest, digestLength);
    delete[] buffer;
    return 0;
}

unsigned char* CryptUtils::getByteArray(const CryptoPP::Integer& value) {
    // The unsigned big-endian form without leading zero bytes; CheckSignature reads keys back in
    // the same form.
    size_t n = value.MinEncodedSize();
    auto* out = new unsigned char[n];
    value.Encode(out, n);
    return out;
}

int CryptUtils::CheckSignature(const CryptData& cryptData) {
    const CryxKey& key = cryptData.key;
    // Checked before any hashing, so incomplete input never opens the file.
    if (!key.modulus || !key.publicExponent || cryptData.size == 0 || cryptData.signature.empty())
        return kSignatureIncompleteInput;

    unsigned char* digest = nullptr;
    uint32_t digestLength = 0;
    switch (cryptData.cryptType) {
    case kCryptMD5File:
    case kCryptSHA256File: {
        uint64_t fileSize = 0;
        int rc = getFileHash(cryptData.filePath, fileSize, digest, digestLength, cryptData.cryptType);
        if (rc != 0) return rc;
        // The file must still have exactly the size recorded with the signature.
        if (fileSize != cryptData.size) {
            delete[] digest;
            return kSignatureSizeMismatch;
        }
        break;
    }
    case kCryptMD5Buffer:
    case kCryptSHA256Buffer: {
        // Never read past the data the caller gave.
        uint64_t n = std::min<uint64_t>(cryptData.size, cryptData.data.size());
        const auto* bytes = reinterpret_cast<const unsigned char*>(cryptData.data.data());
        if (cryptData.cryptType == kCryptMD5Buffer)
            getHash(bytes, n, digest, digestLength);
        else
            getSHAHash(bytes, n, digest, digestLength);
        break;
    }
    default:
        return kSignatureUnknownType;
    }

    int result = kSignatureCryptoError;
    try {
        CryptoPP::Integer n(key.modulus, key.modulusLength);
        CryptoPP::Integer e(key.publicExponent, key.publicExponentLength);
        CryptoPP::RSA::PublicKey publicKey;
        publicKey.Initialize(n, e);
        // PSS with message recovery over SHA-1: the digest is recovered from the signature itself,
        // not checked against a given message.
        CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Verifier verifier(publicKey);

        std::string signature;
        CryptoPP::StringSource(cryptData.signature, true,
                               new CryptoPP::Base64Decoder(new CryptoPP::StringSink(signature)));
        CryptoPP::SecByteBlock recovered(verifier.MaxRecoverableLengthFromSignatureLength(signature.size()));
        CryptoPP::DecodingResult decoded = verifier.RecoverMessage(
            recovered, nullptr, 0, reinterpret_cast<const CryptoPP::byte*>(signature.data()), signature.size());
        // Bad encoding means the signature does not verify; a recovered message equal in length
        // and bytes to the digest is valid; anything else signed another digest. A library
        // exception, such as one thrown for a malformed key, gives the crypto error.
        if (!decoded.isValidCoding)
            result = kSignatureDoesNotVerify;
        else if (decoded.messageLength == digestLength && memcmp(recovered.data(), digest, digestLength) == 0)
            result = kSignatureValid;
        else
            result = kSignatureOtherDigest;
    } catch (const std::exception&) {
        result = kSignatureCryptoError;
    }
    // The digest is freed on every path past hashing, including after a caught exception.
    delete[] digest;
    return result;
}

int CryptUtils::GetRSAKeyFromString(CryxKey& key, const std::string& text, bool isPrivate) {
    try {
        CryptoPP::ByteQueue queue;
        // The Redirector leaves the queue owned here rather than by the filter chain, so it can be
        // read after decoding.
        CryptoPP::StringSource(text, true, new CryptoPP::Base64Decoder(new CryptoPP::Redirector(queue)));
        queue.MessageEnd();
        if (isPrivate) {
            CryptoPP::RSA::PrivateKey privateKey;
            privateKey.BERDecodePrivateKey(queue, false, queue.MaxRetrievable());
            // Bytes left over after the key make the text invalid (7) even though a key decoded.
            if (!queue.IsEmpty()) return 7;
            CryptoPP::AutoSeededRandomPool rng;
            // Level 3 is the most thorough check; on failure the key's fields are left unset.
            if (!privateKey.Validate(rng, 3)) return 3;
            const auto& n = privateKey.GetModulus();
            const auto& e = privateKey.GetPublicExponent();
            const auto& d = privateKey.GetPrivateExponent();
            // Fields are set only after decoding and validation pass; each array belongs to the
            // caller.
            key.modulus = getByteArray(n);
            key.modulusLength = static_cast<uint32_t>(n.MinEncodedSize());
            key.publicExponent = getByteArray(e);
            key.publicExponentLength = static_cast<uint32_t>(e.MinEncodedSize());
            key.privateExponent = getByteArray(d);
            key.privateExponentLength = static_cast<uint32_t>(d.MinEncodedSize());
        } else {
            CryptoPP::RSA::PublicKey publicKey;
            publicKey.BERDecode(queue);
            if (!queue.IsEmpty()) return 7;
            const auto& n = publicKey.GetModulus();
            const auto& e = publicKey.GetPublicExponent();
            key.modulus = getByteArray(n);
            key.modulusLength = static_cast<uint32_t>(n.MinEncodedSize());
            key.publicExponent = getByteArray(e);
            key.publicExponentLength = static_cast<uint32_t>(e.MinEncodedSize());
            // A public key leaves no private exponent in the key.
            key.privateExponent = nullptr;
            key.privateExponentLength = 0;
        }
        return 0;
    } catch (const std::exception&) {
        // Any decoding failure thrown by the library returns 1.
        return 1;
    }
}

void CryptUtils::GetCANameChain(const std::string& path, std::string& chain) {
    struct stat st {};
    // lstat counts a path that is itself a link as present; with nothing there, chain is left as
    // it was.
    if (path.empty() || lstat(path.c_str(), &st) != 0) return;
    std::string collected;
    // The first run verifies against a trusted anchor and collects lines beginning with the path;
    // only when they contain the satisfied-requirement text, in any letter case, does a second run
    // read the Authority lines.
    runCodesignAndCollect(toolArgs({"--verbose", "--verify", "-R=anchor trusted", path}), path, collected);
    if (lower(collected).find("explicit requirement satisfied") != std::string::npos) {
        // Appends to whatever chain holds; GetFileDSCANameChain clears it first.
        runCodesignAndCollect(toolArgs({"-dvv", path}), "Authority=", chain);
    } else {
        LibLog(nullptr, tavix::ERROR, kComponent, "Certificate validation failed. CodeSign verify output: %s",
               collected.c_str());
    }
}

int CryptUtils::GetFileDSCANameChain(const std::string& path, std::string& chain) {
    chain.clear();
    GetCANameChain(path, chain);
    // 1 when verification failed, the tool gave nothing, or it listed no authorities.
    return chain.empty() ? 1 : 0;
}

bool CryptUtils::VerifyOrlexChainCertificate(const std::string& chain) {
    std::string text = lower(chain);
    // Letter case, commas and dots are ignored, and a signer name found anywhere in the chain,
    // even inside a longer entry, is enough for true.
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ',' || c == '.'; }), text.end());
    for (const char* name : kSignerNames)
        if (text.find(name) != std::string::npos) return true;
    return false;
}

} // namespace TavixUtils
