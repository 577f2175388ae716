/*
 * Signs and verifies code objects. A single file gets its signature appended as a trailer, and a
 * bundle folder gets a manifest and a detached CMS signature in its signature folder. Both paths
 * sign a text manifest of SHA-256 digests: for a file, one line for the content before any
 * trailer; for a bundle, one line per regular file or symlink, sorted by escaped relative path,
 * without the signature folder and the machine settings file. VerifyCode runs four steps in order:
 * the CMS signature over the stored manifest, that manifest against one computed now, the signer's
 * code-signing key usage, and the chain to a configured anchor. The status names the first step
 * that failed, and validOnDisk and satisfiesDesignatedRequirement record the steps that passed.
 */
#include "platform/CodeSignature.h"

#include "platform/PlatformSettings.h"
#include "platform/SelfPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

namespace tavix::platform {
namespace {

namespace fs = std::filesystem;

constexpr char kMagic[8] = {'T', 'V', 'X', 'C', 'S', 'I', 'G', '1'};
// A signed file therefore ends with the content, then the manifest, then the signature, then these
// 24 bytes.
constexpr size_t kTrailerFixed = 8 + 8 + 8;  // manifest length, signature length, magic
// Each trailer part is capped at 64 MiB, which readTrailer checks before sizing any buffer.
constexpr uint64_t kMaxSignaturePart = 64ull << 20;
const char* const kSigFolder = "_CodeSignature";
const char* const kManifestName = "CodeResources";
// The machine-local settings file of a bundle: configuration of this machine, not part of the code.
const char* const kMachineSettingsInBundle = "Contents/Resources/platform.conf";
const char* const kSignatureName = "CodeSignature.p7s";

// Each deleter frees its OpenSSL object with that object's own free function when its unique_ptr
// goes away.
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CmsFree { void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); } };
struct StoreFree { void operator()(X509_STORE* s) const { X509_STORE_free(s); } };
struct CtxFree { void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); } };
// pop_free frees the certificates inside the stack as well, so StackPtr may hold only a stack that
// owns its certificates.
struct StackFree { void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using CtxPtr = std::unique_ptr<X509_STORE_CTX, CtxFree>;
using StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;

// Drains the whole OpenSSL error queue and joins every message, which also leaves the queue empty
// for later calls.
std::string opensslError() {
    unsigned long e = ERR_get_error();
    std::string text;
    while (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof(buf));
        if (!text.empty()) text += "; ";
        text += buf;
        e = ERR_get_error();
    }
    return text.empty() ? std::string("unknown error") : text;
}

std::string hex(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string sha256Text(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return hex(md, len);
}

// SHA-256 of the first `limit` bytes of an open file; false on a read error.
bool sha256OfFd(int fd, uint64_t limit, std::string& out) {
    // pread at absolute offsets leaves the file position alone, and stopping at limit keeps any
    // trailer out of the digest.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
    std::vector<unsigned char> buf(1 << 16);
    uint64_t done = 0;
    while (done < limit) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - done));
        ssize_t n = pread(fd, buf.data(), want, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A file that ends before limit fails rather than yielding a digest of fewer bytes.
        if (n == 0) return false;  // shorter than expected
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
        done += static_cast<uint64_t>(n);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    out = hex(md, len);
    return true;
}

std::string escapePath(const std::string& p) {
    std::string out;
    for (unsigned char c : p) {
        // Control characters, space, % and DEL become %XX. Escaping % itself keeps the mapping
        // one-to-one ("a b" becomes "a%20b", while a literal "%20" becomes "%2520"), and with no
        // spaces left, the path is everything after a line's last space.
        if (c <= 0x20 || c == '%' || c == 0x7f) {
            char buf[4];
            snprintf(buf, sizeof(buf), "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool readWhole(const std::string& path, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool writeWhole(const std::string& path, const std::string& data, std::string& error) {
    // The data goes to path.tmp and is then renamed over path, so readers see either the old file
    // or the new one whole; O_NOFOLLOW refuses a symlink at the temporary name, and on failure the
    // temporary file is removed.
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = "cannot create " + tmp + ": " + strerror(errno);
        return false;
    }
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = "cannot write " + tmp + ": " + strerror(errno);
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        off += static_cast<size_t>(n);
    }
    // close is checked too, because a failed write can first be reported there.
    if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Little-endian decoding of the trailer's lengths; putLE64 below is its inverse.
uint64_t getLE64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void putLE64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The signature trailer of a single file, when it has one.
struct Trailer {
    bool present = false;
    uint64_t contentLength = 0;  // bytes before the trailer
    std::string manifest;
    std::string signature;
};

// A file shorter than 24 bytes, or one without the magic in its last 8, counts as unsigned, with
// every byte as content. A magic followed by impossible lengths is an error, not an unsigned file.
bool readTrailer(int fd, Trailer& t, std::string& error) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        error = strerror(errno);
        return false;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    t = Trailer{};
    t.contentLength = size;
    if (size < kTrailerFixed) return true;
    unsigned char fixed[kTrailerFixed];
    if (pread(fd, fixed, kTrailerFixed, static_cast<off_t>(size - kTrailerFixed)) !=
        static_cast<ssize_t>(kTrailerFixed)) {
        error = "cannot read the file's end";
        return false;
    }
    if (memcmp(fixed + 16, kMagic, 8) != 0) return true;
    uint64_t mlen = getLE64(fixed);
    uint64_t slen = getLE64(fixed + 8);
    // Each length is capped before the sum is taken, so mlen + slen cannot overflow before it is
    // compared with the room in front of the fixed part.
    if (mlen > kMaxSignaturePart || slen > kMaxSignaturePart || mlen + slen > size - kTrailerFixed) {
        error = "damaged signature trailer";
        return false;
    }
    // Example: size 1000, mlen 100 and slen 200 give content 676; the manifest is at 676, the
    // signature at 776 and the fixed part at 976.
    t.contentLength = size - kTrailerFixed - mlen - slen;
    t.manifest.resize(mlen);
    t.signature.resize(slen);
    if ((mlen && pread(fd, t.manifest.data(), mlen, static_cast<off_t>(t.contentLength)) !=
                     static_cast<ssize_t>(mlen)) ||
        (slen && pread(fd, t.signature.data(), slen, static_cast<off_t>(t.contentLength + mlen)) !=
                     static_cast<ssize_t>(slen))) {
        error = "cannot read the signature trailer";
        return false;
    }
    t.present = true;
    return true;
}

fs::path signatureFolder(const fs::path& bundle) {
    std::error_code ec;
    // A bundle with a Contents folder keeps its signature folder inside Contents; otherwise the
    // folder sits at the bundle's top.
    if (fs::is_directory(bundle / "Contents", ec)) return bundle / "Contents" / kSigFolder;
    return bundle / kSigFolder;
}

// The manifest of a bundle folder as it is on disk now.
bool bundleManifest(const fs::path& bundle, std::string& manifest, std::string& error) {
    fs::path sig = signatureFolder(bundle);
    std::vector<std::pair<std::string, std::string>> entries;  // escaped path, line
    std::error_code ec;
    fs::recursive_directory_iterator it(bundle, fs::directory_options::none, ec), end;
    if (ec) {
        error = "cannot list " + bundle.string() + ": " + ec.message();
        return false;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            error = "cannot list " + bundle.string() + ": " + ec.message();
            return false;
        }
        const fs::path& p = it->path();
        // The signature folder is not entered, because its files are written after the manifest is
        // made and would otherwise change it.
        if (p == sig) {
            it.disable_recursion_pending();
            continue;
        }
        std::string rel = p.lexically_relative(bundle).generic_string();
        // The machine settings file is left out so that each machine can hold its own settings
        // without breaking the seal.
        if (rel == kMachineSettingsInBundle) continue;
        // symlink_status records a link as a link instead of following it; the link's line hashes
        // its target path text.
        fs::file_status st = it->symlink_status(ec);
        if (fs::is_symlink(st)) {
            std::string target = fs::read_symlink(p, ec).string();
            entries.emplace_back(escapePath(rel), "link " + sha256Text(target) + " " + escapePath(rel));
        } else if (fs::is_regular_file(st)) {
            // O_NOFOLLOW refuses to open a file that was replaced by a link between listing and
            // opening.
            int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            struct stat fst {};
            std::string digest;
            bool ok = fd >= 0 && fstat(fd, &fst) == 0 &&
                      sha256OfFd(fd, static_cast<uint64_t>(fst.st_size), digest);
            if (fd >= 0) close(fd);
            if (!ok) {
                error = "cannot read " + p.string();
                return false;
            }
            entries.emplace_back(escapePath(rel), "file " + digest + " " + escapePath(rel));
        } else if (!fs::is_directory(st)) {
            error = "unsupported file kind: " + p.string();
            return false;
        }
    }
    // Sorting by escaped path makes the text independent of listing order, so signer and verifier
    // produce identical manifests for identical trees.
    std::sort(entries.begin(), entries.end());
    manifest = "tavix-codesign 1\n";
    for (auto& e : entries) manifest += e.second + "\n";
    return true;
}

// A single file is recorded under the path ".".
std::string fileManifest(const std::string& digest) {
    return "tavix-codesign 1\nfile " + digest + " .\n";
}

// The first line of the manifests that differ, for the failure detail.
std::string firstDifference(const std::string& signedManifest, const std::string& current) {
    auto lines = [](const std::string& s) {
        std::vector<std::string> out;
        size_t start = 0;
        while (start < s.size()) {
            size_t nl = s.find('\n', start);
            if (nl == std::string::npos) nl = s.size();
            out.push_back(s.substr(start, nl - start));
            start = nl + 1;
        }
        return out;
    };
    auto a = lines(signedManifest), b = lines(current);
    auto pathOf = [](const std::string& line) {
        size_t sp = line.rfind(' ');
        return sp == std::string::npos ? line : line.substr(sp + 1);
    };
    std::vector<std::string> pa, pb;
    for (auto& l : a) pa.push_back(pathOf(l));
    for (auto& l : b) pb.push_back(pathOf(l));
    for (auto& p : pa)
        if (std::find(pb.begin(), pb.end(), p) == pb.end()) return "file missing: " + p;
    for (auto& p : pb)
        if (std::find(pa.begin(), pa.end(), p) == pa.end()) return "file added: " + p;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) return "file modified: " + pb[i];
    return "manifest differs";
}

// Falls back to the whole subject as one line when there is no common name, and gives an empty
// string when the name cannot be converted to UTF-8.
std::string commonName(X509* cert) {
    X509_NAME* name = X509_get_subject_name(cert);
    int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (idx < 0) {
        char buf[512];
        X509_NAME_oneline(name, buf, sizeof(buf));
        return buf;
    }
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) return {};
    std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    return out;
}

// Leaf first: each next certificate is the issuer of the previous one among the given certificates.
std::vector<std::string> chainByIssuer(X509* leaf, STACK_OF(X509)* certs) {
    std::vector<std::string> names;
    X509* cur = leaf;
    for (int depth = 0; cur && depth < 16; ++depth) {
        names.push_back(commonName(cur));
        if (X509_check_issued(cur, cur) == X509_V_OK) break;  // self-signed root
        X509* next = nullptr;
        for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
            X509* c = sk_X509_value(certs, i);
            if (c != cur && X509_check_issued(c, cur) == X509_V_OK) {
                next = c;
                break;
            }
        }
        cur = next;
    }
    return names;
}

// A folder whose manifest or signature file cannot be read counts as unsigned (present false,
// result true). A file goes through readTrailer, and contentLength is set only for files. False
// means the path could not be read at all.
bool loadSignature(const std::string& path, bool& isFolder, std::string& manifest, std::string& signature,
                   uint64_t& contentLength, bool& present, std::string& error) {
    struct stat st {};
    present = false;
    if (stat(path.c_str(), &st) != 0) {
        error = std::string("cannot read: ") + strerror(errno);
        return false;
    }
    isFolder = S_ISDIR(st.st_mode);
    if (isFolder) {
        fs::path sig = signatureFolder(path);
        std::string m, s;
        if (!readWhole((sig / kManifestName).string(), m) || !readWhole((sig / kSignatureName).string(), s))
            return true;
        manifest = std::move(m);
        signature = std::move(s);
        present = true;
        return true;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot open: ") + strerror(errno);
        return false;
    }
    Trailer t;
    bool ok = readTrailer(fd, t, error);
    close(fd);
    if (!ok) return false;
    contentLength = t.contentLength;
    if (!t.present) return true;
    manifest = std::move(t.manifest);
    signature = std::move(t.signature);
    present = true;
    return true;
}

} // namespace

// Returns 0 on success and 1 on failure, with error set.
int SignCode(const std::string& path, const std::string& certFile, const std::string& keyFile,
             const std::string& chainFile, std::string& error) {
    BioPtr certBio(BIO_new_file(certFile.c_str(), "r"));
    X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) {
        error = "cannot read the certificate " + certFile;
        return 1;
    }
    BioPtr keyBio(BIO_new_file(keyFile.c_str(), "r"));
    KeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        error = "cannot read the key " + keyFile;
        return 1;
    }
    StackPtr chain(sk_X509_new_null());
    if (!chainFile.empty()) {
        BioPtr chainBio(BIO_new_file(chainFile.c_str(), "r"));
        if (!chainBio) {
            error = "cannot read the chain " + chainFile;
            return 1;
        }
        while (X509* c = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), c);
        // The loop ends when a read fails at the file's end; that expected error is dropped from
        // the queue.
        ERR_clear_error();
    }

    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = "cannot read " + path + ": " + strerror(errno);
        return 1;
    }
    std::string manifest;
    uint64_t contentLength = 0;
    if (S_ISDIR(st.st_mode)) {
        if (!bundleManifest(path, manifest, error)) return 1;
    } else if (S_ISREG(st.st_mode)) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = "cannot open " + path + ": " + strerror(errno);
            return 1;
        }
        Trailer t;
        std::string digest;
        // Only the content before an existing trailer is hashed, so signing a signed file again
        // yields the same manifest.
        bool ok = readTrailer(fd, t, error) && sha256OfFd(fd, t.contentLength, digest);
        close(fd);
        if (!ok) {
            // sha256OfFd sets no message, so a bare read failure gets a generic one here.
            if (error.empty()) error = "cannot read " + path;
            return 1;
        }
        contentLength = t.contentLength;
        manifest = fileManifest(digest);
    } else {
        error = path + " is neither a file nor a folder";
        return 1;
    }

    BioPtr data(BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size())));
    // CMS_DETACHED keeps the manifest out of the signature, and CMS_BINARY signs its bytes
    // exactly, without newline translation.
    CmsPtr cms(CMS_sign(cert.get(), key.get(), chain.get(), data.get(), CMS_DETACHED | CMS_BINARY));
    if (!cms) {
        error = "signing failed: " + opensslError();
        return 1;
    }
    BioPtr out(BIO_new(BIO_s_mem()));
    if (i2d_CMS_bio(out.get(), cms.get()) != 1) {
        error = "cannot encode the signature: " + opensslError();
        return 1;
    }
    char* p = nullptr;
    // The pointer refers to memory owned by out, so the bytes are copied before out is freed.
    long n = BIO_get_mem_data(out.get(), &p);
    std::string signature(p, static_cast<size_t>(n));

    if (S_ISDIR(st.st_mode)) {
        fs::path sig = signatureFolder(path);
        std::error_code ec;
        fs::create_directories(sig, ec);
        if (ec) {
            error = "cannot create " + sig.string() + ": " + ec.message();
            return 1;
        }
        // Each of the two files is replaced atomically on its own by writeWhole.
        if (!writeWhole((sig / kManifestName).string(), manifest, error) ||
            !writeWhole((sig / kSignatureName).string(), signature, error))
            return 1;
        return 0;
    }
    // Replace any old trailer in place, keeping the file's mode and identity.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // Truncating to contentLength drops any old trailer, and the new one is written at that same
    // offset.
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(contentLength)) != 0) {
        error = "cannot write " + path + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return 1;
    }
    std::string trailer = manifest + signature;
    putLE64(trailer, manifest.size());
    putLE64(trailer, signature.size());
    trailer.append(kMagic, sizeof(kMagic));
    ssize_t w = pwrite(fd, trailer.data(), trailer.size(), static_cast<off_t>(contentLength));
    bool ok = w == static_cast<ssize_t>(trailer.size());
    if (!ok) error = "cannot write " + path + ": " + strerror(errno);
    // A close error is reported only when the write itself succeeded, so the first error is the
    // one kept.
    if (close(fd) != 0 && ok) {
        error = "cannot write " + path + ": " + strerror(errno);
        ok = false;
    }
    return ok ? 0 : 1;
}

// The steps run in order and each failure returns at once, so the fields set on the result show
// how far verification got.
CodeSignCheck VerifyCode(const std::string& path, const std::string& anchorFile) {
    CodeSignCheck r;
    bool isFolder = false, present = false;
    std::string manifest, signature, error;
    uint64_t contentLength = 0;
    if (!loadSignature(path, isFolder, manifest, signature, contentLength, present, error)) {
        r.status = CodeSignCheck::Status::Error;
        r.detail = error;
        return r;
    }
    if (!present) {
        r.status = CodeSignCheck::Status::NotSigned;
        r.detail = "code object is not signed at all";
        return r;
    }

    // 1. The signature over its manifest, without judging the signer yet.
    const unsigned char* der = reinterpret_cast<const unsigned char*>(signature.data());
    // Parsing fails to null on bytes that are not DER, which lands in the invalid-signature case
    // below.
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(signature.size())));
    // The manifest goes in through a buffering filter, not a bare memory BIO: the library copies a
    // memory BIO and does not free the copy when the signature's content cannot be set up.
    struct BioAllFree { void operator()(BIO* b) const { BIO_free_all(b); } };
    std::unique_ptr<BIO, BioAllFree> content(BIO_push(BIO_new(BIO_f_buffer()),
                                                      BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size()))));
    // Only detached signed data is ours (and a signature that embeds content is not checked further).
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1 ||
        CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                           CMS_DETACHED | CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        // All failures of this step share one status. CMS_NO_SIGNER_CERT_VERIFY limits the check
        // to the signature itself, and the signer is judged in steps 3 and 4.
        ERR_clear_error();
        r.status = CodeSignCheck::Status::SignatureInvalid;
        r.detail = "invalid signature (code or signature have been modified)";
        return r;
    }
    StackPtr signers(CMS_get0_signers(cms.get()));  // get0: the stack is ours, the certs are not
    // Anything other than exactly one signer leaves leaf null.
    X509* leaf = signers && sk_X509_num(signers.get()) == 1 ? sk_X509_value(signers.get(), 0) : nullptr;
    if (signers) {
        // release followed by sk_X509_free frees only the stack: StackFree would also free the
        // certificates, which cms still owns and which leaf points into.
        sk_X509_free(signers.release());
    }
    // get1 returns owned copies, freed by StackPtr; they serve as the display chain and as
    // intermediates for step 4.
    StackPtr embedded(CMS_get1_certs(cms.get()));
    if (!leaf) {
        r.status = CodeSignCheck::Status::SignatureInvalid;
        r.detail = "the signature must have exactly one signer";
        return r;
    }
    // Provisional names from the embedded certificates, kept even if a later step fails.
    r.authorities = chainByIssuer(leaf, embedded.get());

    // 2. The manifest against the files as they are now.
    std::string current;
    // The current manifest is rebuilt by the same routine used at signing time.
    if (isFolder) {
        if (!bundleManifest(path, current, error)) {
            r.status = CodeSignCheck::Status::Error;
            r.detail = error;
            return r;
        }
    } else {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::string digest;
        // Only contentLength bytes are hashed, matching what SignCode hashed before the trailer.
        bool ok = fd >= 0 && sha256OfFd(fd, contentLength, digest);
        if (fd >= 0) close(fd);
        if (!ok) {
            r.status = CodeSignCheck::Status::Error;
            r.detail = "cannot read the file";
            return r;
        }
        current = fileManifest(digest);
    }
    // The manifests are compared as exact text.
    if (current != manifest) {
        r.status = CodeSignCheck::Status::ResourcesModified;
        r.detail = "a sealed resource is missing or invalid (" + firstDifference(manifest, current) + ")";
        return r;
    }
    r.validOnDisk = true;

    // 3. Designated requirement: a certificate made for code signing.
    uint32_t xku = X509_get_extended_key_usage(leaf);
    // The flag test is needed because, when the extension is absent, X509_get_extended_key_usage
    // reports every usage as allowed; a certificate with no extended key usage is therefore
    // refused here.
    if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) == 0 || (xku & XKU_CODE_SIGN) == 0) {
        r.status = CodeSignCheck::Status::RequirementFailed;
        r.detail = "the signing certificate is not a code-signing certificate";
        return r;
    }
    r.satisfiesDesignatedRequirement = true;

    // 4. Explicit requirement: the chain leads to the trust anchor.
    if (anchorFile.empty()) {
        r.status = CodeSignCheck::Status::NotTrusted;
        r.detail = "no trust anchor is configured";
        return r;
    }
    StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_load_file(store.get(), anchorFile.c_str()) != 1) {
        ERR_clear_error();
        r.status = CodeSignCheck::Status::NotTrusted;
        r.detail = "cannot read the trust anchor " + anchorFile;
        return r;
    }
    CtxPtr ctx(X509_STORE_CTX_new());
    // The embedded certificates act only as untrusted intermediates; trust comes from the anchor
    // store.
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, embedded.get()) != 1) {
        ERR_clear_error();
        r.status = CodeSignCheck::Status::Error;
        r.detail = "cannot set up the chain check";
        return r;
    }
    // Any purpose is allowed here because the code-signing usage was already required in step 3.
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
    if (X509_verify_cert(ctx.get()) != 1) {
        int err = X509_STORE_CTX_get_error(ctx.get());
        ERR_clear_error();
        r.status = CodeSignCheck::Status::NotTrusted;
        r.detail = std::string("the signer is not trusted: ") + X509_verify_cert_error_string(err);
        return r;
    }
    // The chain belongs to ctx, so names are copied out; they replace the provisional list with
    // the verified chain, leaf first.
    STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(ctx.get());
    r.authorities.clear();
    for (int i = 0; i < sk_X509_num(verified); ++i) r.authorities.push_back(commonName(sk_X509_value(verified, i)));
    r.anchorTrusted = true;
    r.status = CodeSignCheck::Status::Valid;
    return r;
}

// Empty when nothing is configured, which makes VerifyCode report NotTrusted.
std::string CodeSignAnchorPath() { return PlatformSettings::instance().get("codesign_anchor"); }

std::string CodeSignToolPath() {
    std::string tool = PlatformSettings::instance().get("codesign_tool");
    if (!tool.empty()) return tool;
    std::string self = SelfExecutablePath();
    size_t slash = self.rfind('/');
    // Without a configured tool, "codesign" beside this executable is used; the result is empty
    // when the executable path holds no slash.
    return slash == std::string::npos ? std::string() : self.substr(0, slash) + "/codesign";
}

} // namespace tavix::platform
