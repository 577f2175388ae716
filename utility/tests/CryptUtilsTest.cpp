// Digests (whole and sampled, against the standard tools), RSA signatures with message recovery made by
// the test, RSA key decoding, and the code-signing chain read through the code-signing tool.
#include "utility/CryptUtils.h"

#include "platform/PlatformSettings.h"
#include "testing/TestPki.h"
#include "testing/TestSupport.h"
#include "testing/NeedsRoot.h"
#include "utility/Logger.h"

#include <gtest/gtest.h>

// Crypto++ offers MD5 only through its Weak namespace, and only when this macro is defined before
// md5.h is included. md5Of depends on it.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/md5.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <fstream>

using TavixUtils::CryptUtils;
using testing_support::RunChild;
using testing_support::TempDir;

namespace {

// Two lowercase hex digits per byte: 0x0a becomes "0a". buf holds the two digits plus the
// terminating zero.
std::string hexOf(const unsigned char* p, size_t n) {
    std::string out;
    char buf[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(buf, sizeof(buf), "%02x", p[i]);
        out += buf;
    }
    return out;
}

// The first word of `tool file`'s output.
std::string toolDigest(const std::string& tool, const std::string& file) {
    auto r = RunChild({tool, file}, std::chrono::seconds(30));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // sha256sum and md5sum print the digest, then a space and the file name. Without a space, find
    // returns npos and substr keeps the whole output.
    return r.output.substr(0, r.output.find(' '));
}

// getFileHash returns 0 on success. It hands back a new[] buffer of len digest bytes plus one
// trailing zero byte, which the caller frees with delete[].
std::string fileDigestHex(const std::string& path, CryptUtils::Cryx_CryptType type) {
    uint64_t size = 0;
    unsigned char* digest = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(CryptUtils::getFileHash(path, size, digest, len, type), 0);
    // On failure there is no buffer, so an empty string makes the comparison fail instead of
    // reading through null.
    if (!digest) return {};
    EXPECT_EQ(digest[len], 0);  // the extra zero byte after the digest
    std::string h = hexOf(digest, len);
    delete[] digest;
    return h;
}

TEST(CryptUtilsDigest, WholeFilesMatchTheStandardTools) {
    TempDir dir;
    std::string data;
    // The i/251 term keeps the byte pattern from repeating every 256 bytes.
    for (int i = 0; i < 1048575; ++i) data += static_cast<char>((i * 7 + i / 251) & 0xff);
    // Each size stays below 1,048,576, the size at which the sampled cases below stop hashing
    // whole files. 1,048,575 is the last whole-file size.
    for (size_t size : {size_t(1), size_t(4096), size_t(65537), size_t(1048575)}) {
        std::string f = dir.write("f" + std::to_string(size), data.substr(0, size));
        EXPECT_EQ(fileDigestHex(f, CryptUtils::kCryptSHA256File), toolDigest("/usr/bin/sha256sum", f)) << size;
        EXPECT_EQ(fileDigestHex(f, CryptUtils::kCryptMD5File), toolDigest("/usr/bin/md5sum", f)) << size;
    }
    // Buffers, binary bytes included.
    std::string bin("a\0b\xff", 4);
    std::string f = dir.write("bin", bin);
    unsigned char* d = nullptr;
    uint32_t len = 0;
    // SHA-256 of a buffer, compared with the same bytes written to a file for sha256sum. The
    // embedded zero shows the length is used, not a terminator.
    CryptUtils::getSHAHash(reinterpret_cast<const unsigned char*>(bin.data()), bin.size(), d, len);
    EXPECT_EQ(hexOf(d, len), toolDigest("/usr/bin/sha256sum", f));
    delete[] d;
    CryptUtils::getHash(reinterpret_cast<const unsigned char*>(bin.data()), bin.size(), d, len);
    // getHash gives MD5, 16 bytes.
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(hexOf(d, len), toolDigest("/usr/bin/md5sum", f));
    delete[] d;
}

// A sparse file of the given size with distinct marker bytes written around every sample offset and
// the last bytes, so a sample taken from the wrong place shows.
std::string makeSparse(const TempDir& dir, uint64_t size, uint64_t stride) {
    std::string path = dir.file("sparse-" + std::to_string(size));
    // ftruncate extends the file with holes that read as zeros, so even the 1 GiB case costs
    // little disk.
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    // Writes up to 64 bytes of c at off, clipped at the file end and skipped past it.
    auto mark = [&](uint64_t off, char c) {
        if (off >= size) return;
        std::string m(static_cast<size_t>(std::min<uint64_t>(64, size - off)), c);
        EXPECT_EQ(pwrite(fd, m.data(), m.size(), static_cast<off_t>(off)), static_cast<ssize_t>(m.size()));
    };
    // With stride 0 the loop never runs. Callers pass 4096 for whole-file cases so markers are
    // still placed.
    for (uint64_t off = 0, i = 0; stride && off < size; off += stride, ++i) {
        mark(off, static_cast<char>('A' + i % 26));
        // The 64-byte run starts 32 bytes before the 4096-byte window ends and crosses that end. A
        // window one byte too short or too long therefore changes its content.
        if (off + 4096 - 32 < size) mark(off + 4096 - 32, static_cast<char>('a' + i % 26));  // sample's end
        if (off + 4096 < size) mark(off + 4096, '!');                                         // just after it
    }
    // For files under 10 bytes the marker starts at offset 0.
    mark(size - std::min<uint64_t>(size, 10), '$');
    close(fd);
    return path;
}

// The expected sample buffer read independently with a stream.
std::string expectedSamples(const std::string& path, uint64_t size, uint64_t stride) {
    std::ifstream in(path, std::ios::binary);
    // One sample per stride offset from 0 through size, so 5,000,000 / 102,400 = 48 gives 49
    // samples.
    uint64_t samples = size / stride + 1;
    std::string out(static_cast<size_t>(samples * 4096), '\0');
    for (uint64_t i = 0; i < samples; ++i) {
        uint64_t off = i * stride;
        // An offset at or past the end leaves its 4096-byte slot all zeros. For a size of 50
        // strides, the 51st offset equals the size.
        if (off >= size) continue;
        // A short earlier read sets eof and fail, and seekg would then do nothing without clear().
        in.clear();
        in.seekg(static_cast<std::streamoff>(off));
        // The last sample reads only up to the file end. The rest of its slot stays zero.
        in.read(out.data() + i * 4096, static_cast<std::streamsize>(std::min<uint64_t>(4096, size - off)));
    }
    return out;
}

TEST(CryptUtilsDigest, SampledFilesAtEveryBoundary) {
    TempDir dir;
    struct Case {
        uint64_t size, stride, samples;
    };
    const Case cases[] = {
        {1048575ull, 0, 1},                       // below 1 MiB: whole
        {1048576ull, 102400ull, 11},              // 1 MiB: 11 samples, 45,056 bytes
        {5000000ull, 102400ull, 49},              // 49 samples, 200,704 bytes
        {102400ull * 50, 102400ull, 51},          // a multiple of the stride: last sample all zeros
        {10485759ull, 102400ull, 103},
        {10485760ull, 1024000ull, 11},
        {104857599ull, 1024000ull, 103},          // the most samples below 100 MiB
        {104857600ull, 10240000ull, 11},
        {1073741824ull, 10240000ull, 105},        // 1 GiB
    };
    for (const auto& c : cases) {
        // The table implies the stride rule: whole files below 1 MiB, then 102,400 below 10 MiB,
        // 1,024,000 below 100 MiB, and 10,240,000 above.
        std::string f = makeSparse(dir, c.size, c.stride ? c.stride : 4096);
        uint64_t size = 0, length = 0;
        unsigned char* buffer = nullptr;
        ASSERT_EQ(CryptUtils::getFilebuffer(f, size, buffer, length), 0) << c.size;
        EXPECT_EQ(size, c.size);
        std::string expected = c.stride ? expectedSamples(f, c.size, c.stride) : testing_support::ReadFile(f);
        // The length is always samples × 4096, padding included. For example, 11 × 4096 = 45,056
        // for 1 MiB.
        EXPECT_EQ(length, c.stride ? c.samples * 4096 : c.size) << c.size;
        EXPECT_EQ(length, expected.size()) << c.size;
        EXPECT_TRUE(length == expected.size() && memcmp(buffer, expected.data(), length) == 0) << c.size;
        if (c.stride && c.size % c.stride == 0) {
            EXPECT_EQ(expected.substr(expected.size() - 4096), std::string(4096, '\0')) << c.size;
        }
        // The digest is the digest of that buffer.
        std::string bufFile = dir.write("buf", std::string(reinterpret_cast<char*>(buffer), length));
        // The SHA-256 file digest of a sampled file equals sha256sum of exactly the buffer
        // getFilebuffer returned.
        EXPECT_EQ(fileDigestHex(f, CryptUtils::kCryptSHA256File), toolDigest("/usr/bin/sha256sum", bufFile)) << c.size;
        delete[] buffer;
        // The file is removed so the large sparse files do not pile up in the folder.
        std::remove(f.c_str());
    }
}

TEST(CryptUtilsDigest, UnreadableInputs) {
    TempDir dir;
    uint64_t size = 0, length = 0;
    unsigned char* buffer = nullptr;
    // A missing file and an empty file both give 4.
    EXPECT_EQ(CryptUtils::getFilebuffer(dir.file("missing"), size, buffer, length), 4);
    EXPECT_EQ(CryptUtils::getFilebuffer(dir.write("empty", ""), size, buffer, length), 4);
    EXPECT_EQ(CryptUtils::getFileSize(dir.file("missing"), size), 4);
    // Failed calls leave the buffer pointer null, so there is nothing to free.
    EXPECT_EQ(buffer, nullptr);
    // A folder opens but cannot be read.
    EXPECT_EQ(CryptUtils::getFilebuffer(dir.path(), size, buffer, length), 4);
}

// Keys made by openssl, as the system receives them: Base64 of DER.
struct TestKeys {
    std::string privatePkcs1, publicSpki;
};

TestKeys makeKeys(const TempDir& dir, const std::string& name) {
    std::string pem = dir.file(name + ".pem");
    // "-traditional" keeps the PKCS#1 RSAPrivateKey layout instead of PKCS#8. "-pubout" with DER
    // gives a SubjectPublicKeyInfo.
    auto gen = RunChild({"/usr/bin/openssl", "genrsa", "-traditional", "-out", pem, "2048"}, std::chrono::seconds(60));
    EXPECT_EQ(gen.exitCode, 0) << gen.output;
    auto priv = RunChild({"/usr/bin/openssl", "rsa", "-in", pem, "-traditional", "-outform", "DER", "-out", pem + ".der"},
                         std::chrono::seconds(30));
    EXPECT_EQ(priv.exitCode, 0) << priv.output;
    auto pub = RunChild({"/usr/bin/openssl", "rsa", "-in", pem, "-pubout", "-outform", "DER", "-out", pem + ".pub.der"},
                        std::chrono::seconds(30));
    EXPECT_EQ(pub.exitCode, 0) << pub.output;
    auto b64 = [](const std::string& bytes) {
        std::string out;
        // The default Base64Encoder inserts line breaks, and SetUp shows GetRSAKeyFromString
        // accepts that text.
        CryptoPP::StringSource(bytes, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out)));
        return out;
    };
    return {b64(testing_support::ReadFile(pem + ".der")), b64(testing_support::ReadFile(pem + ".pub.der"))};
}

// Signs message with recovery (PSS-R, SHA-1) under the Base64 PKCS#1 private key.
std::string signWithRecovery(const std::string& privateB64, const std::string& message) {
    CryptoPP::ByteQueue q;
    // Redirector feeds the queue without the pipeline taking ownership of it.
    CryptoPP::StringSource(privateB64, true, new CryptoPP::Base64Decoder(new CryptoPP::Redirector(q)));
    CryptoPP::RSA::PrivateKey key;
    // false means the key's parameters are not wrapped in an algorithm header, matching the PKCS#1
    // form.
    key.BERDecodePrivateKey(q, false, q.MaxRetrievable());
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Signer signer(key);
    std::string sig(signer.MaxSignatureLength(), '\0');
    // The whole message is recoverable (no non-recoverable part), so the checker can recover the
    // digest from the signature alone.
    size_t n = signer.SignMessageWithRecovery(rng, reinterpret_cast<const CryptoPP::byte*>(message.data()),
                                              message.size(), nullptr, 0,
                                              reinterpret_cast<CryptoPP::byte*>(sig.data()));
    sig.resize(n);
    std::string out;
    // false turns off line breaks in the signature text.
    CryptoPP::StringSource(sig, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
    return out;
}

std::string md5Of(const std::string& s) {
    std::string d(16, '\0');
    CryptoPP::Weak::MD5().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(d.data()),
                                          reinterpret_cast<const CryptoPP::byte*>(s.data()), s.size());
    return d;
}

std::string sha256Of(const std::string& s) {
    std::string d(32, '\0');
    CryptoPP::SHA256().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(d.data()),
                                       reinterpret_cast<const CryptoPP::byte*>(s.data()), s.size());
    return d;
}

// Frees the three arrays GetRSAKeyFromString allocated and zeroes the struct. A second call then
// deletes only null pointers, which is harmless.
void freeKey(CryptUtils::CryxKey& k) {
    delete[] k.modulus;
    delete[] k.publicExponent;
    delete[] k.privateExponent;
    k = {};
}

class CryptUtilsSignature : public ::testing::Test {
protected:
    // Generating two 2048-bit keys with openssl is slow, so it runs once per suite. Every test
    // decodes the public key afresh in SetUp.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        keys_ = new TestKeys(makeKeys(*dir_, "k1"));
        other_ = new TestKeys(makeKeys(*dir_, "k2"));
    }
    static void TearDownTestSuite() {
        delete keys_;
        delete other_;
        delete dir_;
    }
    void SetUp() override { ASSERT_EQ(CryptUtils::GetRSAKeyFromString(pub, keys_->publicSpki, false), 0); }
    void TearDown() override { freeKey(pub); }

    static TempDir* dir_;
    static TestKeys* keys_;
    static TestKeys* other_;
    CryptUtils::CryxKey pub;
};
// Out-of-class definitions of the static members. They start null until SetUpTestSuite runs.
TempDir* CryptUtilsSignature::dir_;
TestKeys* CryptUtilsSignature::keys_;
TestKeys* CryptUtilsSignature::other_;

TEST_F(CryptUtilsSignature, ResultCodes) {
    const std::string data = "<config>signed member list</config>";
    std::string file = dir_->write("signed.xml", data);
    // 5,000,000 bytes is sampled, so its signature is over the SHA-256 of the sample buffer, not
    // of the file.
    std::string bigFile = makeSparse(*dir_, 5000000, 102400);
    uint64_t bs = 0, bl = 0;
    unsigned char* bb = nullptr;
    ASSERT_EQ(CryptUtils::getFilebuffer(bigFile, bs, bb, bl), 0);
    std::string bigSamples(reinterpret_cast<char*>(bb), bl);
    delete[] bb;

    std::string good = signWithRecovery(keys_->privatePkcs1, sha256Of(data));
    std::string tampered = good;
    // Swaps one Base64 letter for another, which changes the decoded signature bytes.
    tampered[10] = tampered[10] == 'A' ? 'B' : 'A';

    // Two MD5 digests that agree up to a zero byte and differ after it.
    std::string zeroData, zeroDigest;
    // Tries "data 0", "data 1", and so on until an MD5 digest has a zero byte before its last
    // byte, then flips the last byte's low bit. A string-style comparison would stop at the zero
    // and call the two equal. z < 15 keeps the flip from landing on the zero itself.
    for (int i = 0; zeroDigest.empty(); ++i) {
        std::string d = md5Of("data " + std::to_string(i));
        size_t z = d.find('\0');
        if (z != std::string::npos && z < 15) {
            zeroData = "data " + std::to_string(i);
            zeroDigest = d;
            zeroDigest[15] ^= 0x01;
        }
    }

    struct Case {
        const char* name;
        int type;
        std::string path, buffer;
        uint64_t size;
        std::string signature;
        int expected;
    };
    // Type numbers follow the case names: 0 MD5 file, 1 MD5 buffer, 3 SHA-256 buffer, 4 SHA-256
    // file. 2 gives 8. "wrong file size" gives 5 despite a signature that is not Base64, so the
    // size is checked before the signature is decoded.
    const Case cases[] = {
        {"sha256 buffer", 3, "", data, data.size(), good, 0},
        {"md5 buffer", 1, "", data, data.size(), signWithRecovery(keys_->privatePkcs1, md5Of(data)), 0},
        {"sha256 file", 4, file, "", data.size(), good, 0},
        {"md5 file", 0, file, "", data.size(), signWithRecovery(keys_->privatePkcs1, md5Of(data)), 0},
        {"sampled sha256 file", 4, bigFile, "", 5000000, signWithRecovery(keys_->privatePkcs1, sha256Of(bigSamples)), 0},
        {"prefix of the buffer", 3, "", data + "tail", data.size(), good, 0},
        {"wrong file size", 4, file, "", data.size() + 1, "not even base64", 5},
        {"missing file", 4, dir_->file("missing"), "", 10, good, 4},
        {"other digest", 3, "", "other data", 10, good, 6},
        {"equal up to a zero byte", 1, "", zeroData, zeroData.size(),
         signWithRecovery(keys_->privatePkcs1, zeroDigest), 6},
        {"signed with another key", 3, "", data, data.size(), signWithRecovery(other_->privatePkcs1, sha256Of(data)), 3},
        {"tampered signature", 3, "", data, data.size(), tampered, 3},
        {"truncated signature", 3, "", data, data.size(), good.substr(0, good.size() / 2), 3},
        {"signature longer than the key", 3, "", data, data.size(), good + good, 3},
        {"empty signature", 3, "", data, data.size(), "", 2},
        {"size 0", 3, "", data, 0, good, 2},
        {"unknown type", 2, "", data, data.size(), good, 8},
    };
    for (const auto& c : cases) {
        CryptUtils::CryptData in;
        in.cryptType = c.type;
        in.filePath = c.path;
        in.data = c.buffer;
        in.size = c.size;
        in.key = pub;
        in.signature = c.signature;
        EXPECT_EQ(CryptUtils::CheckSignature(in), c.expected) << c.name;
    }

    CryptUtils::CryptData noKey;
    noKey.cryptType = 3;
    noKey.data = data;
    noKey.size = data.size();
    noKey.signature = good;
    // A default, empty key gives 2, like an empty signature or size 0.
    EXPECT_EQ(CryptUtils::CheckSignature(noKey), 2);

    // A key the library cannot work with.
    unsigned char zero = 0;
    noKey.key = pub;
    noKey.key.modulus = &zero;
    noKey.key.modulusLength = 1;
    EXPECT_EQ(CryptUtils::CheckSignature(noKey), 1);
}

TEST_F(CryptUtilsSignature, KeyDecoding) {
    // The private key's public half equals the public key; private exponent present.
    CryptUtils::CryxKey priv;
    ASSERT_EQ(CryptUtils::GetRSAKeyFromString(priv, keys_->privatePkcs1, true), 0);
    // A 2048-bit key has a 256-byte modulus.
    EXPECT_EQ(priv.modulusLength, 256u);
    ASSERT_EQ(priv.modulusLength, pub.modulusLength);
    EXPECT_EQ(memcmp(priv.modulus, pub.modulus, pub.modulusLength), 0);
    // The exponent openssl uses by default, 65537, in minimal big-endian bytes.
    EXPECT_EQ(hexOf(pub.publicExponent, pub.publicExponentLength), "010001");
    EXPECT_NE(priv.privateExponent, nullptr);
    EXPECT_EQ(pub.privateExponent, nullptr);
    EXPECT_EQ(pub.privateExponentLength, 0u);
    freeKey(priv);

    // Decodes the key text, optionally flips the low bit of one DER byte, appends extra, and
    // encodes again.
    auto reencode = [](const std::string& b64, const std::string& extra, int flip) {
        std::string der;
        CryptoPP::StringSource(b64, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(der)));
        if (flip >= 0) der[static_cast<size_t>(flip)] ^= 0x01;
        der += extra;
        std::string out;
        CryptoPP::StringSource(der, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out)));
        return out;
    };
    // A private key whose values do not fit together: flip a bit inside the private exponent, which
    // follows the 0x30 0x82 .. header, version, modulus (~265 bytes) and public exponent.
    std::string badPrivate = reencode(keys_->privatePkcs1, "", 300);
    struct Case {
        const char* name;
        std::string text;
        bool isPrivate;
        int expected;
    };
    const Case cases[] = {
        {"public key with extra bytes", reencode(keys_->publicSpki, "xyz", -1), false, 7},
        {"private key with extra bytes", reencode(keys_->privatePkcs1, "xyz", -1), true, 7},
        {"not a key", "bm90IGEga2V5IGF0IGFsbA==", false, 1},
        {"private text read as public", keys_->privatePkcs1, false, 1},
        {"empty text", "", true, 1},
        {"inconsistent private key", badPrivate, true, 3},
    };
    // The sentinel values show that a failed decode leaves every checked field of the output key
    // unchanged.
    for (const auto& c : cases) {
        CryptUtils::CryxKey k;
        unsigned char sentinel = 0;
        k.modulus = &sentinel;
        k.modulusLength = 99;
        EXPECT_EQ(CryptUtils::GetRSAKeyFromString(k, c.text, c.isPrivate), c.expected) << c.name;
        EXPECT_EQ(k.modulus, &sentinel) << c.name << ": key changed on failure";
        EXPECT_EQ(k.modulusLength, 99u) << c.name;
    }

    CryptoPP::Integer big("0x0102030405");
    // Minimal big-endian bytes in a new[] array: 0x0102030405 gives 5 bytes, 01 through 05.
    unsigned char* bytes = CryptUtils::getByteArray(big);
    EXPECT_EQ(hexOf(bytes, big.MinEncodedSize()), "0102030405");
    delete[] bytes;
}

// Captures the library's log lines.
std::vector<std::string>* gLines = nullptr;
// Matches the logger callback passed to SetLogger. Messages longer than 4095 bytes are cut by
// vsnprintf, and each line is recorded as "level component text".
int captureLog(int level, const char*, const char* component, const char*, const char*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char buf[4096];
    vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    if (gLines) gLines->push_back(std::to_string(level) + " " + component + " " + buf);
    return 0;
}

class CryptUtilsCodeSigning : public ::testing::Test {
protected:
    void SetUp() override {
        root = pki.root("root", "Test Root");
        inter = pki.intermediate("inter", "Test Intermediate", root);
        // The bundle lists the intermediate before the root.
        chain = pki.bundle("chain.pem", {inter.certFile, root.certFile});
        std::string conf = dir.write("platform.conf", "codesign_tool=" + testing_support::BinDir() +
                                                          "/codesign\ncodesign_anchor=" + root.certFile + "\n");
        // PlatformSettings is a single shared instance, so TearDown resets it and later tests do
        // not see this file.
        tavix::platform::PlatformSettings::instance().useFile(conf);
        gLines = &lines;
        TavixUtils::SetLogger(captureLog, nullptr);
    }
    void TearDown() override {
        TavixUtils::SetLogger(nullptr, nullptr);
        gLines = nullptr;
        tavix::platform::PlatformSettings::instance().reset();
    }
    std::string signedFile(const std::string& name, const testing_support::TestCert& signer, const std::string& chainFile) {
        std::string f = dir.write(name, "library bytes of " + name);
        auto r = RunChild({testing_support::BinDir() + "/codesign-sign", "--cert", signer.certFile, "--key",
                           signer.keyFile, "--chain", chainFile, f},
                          std::chrono::seconds(20));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return f;
    }

    TempDir dir;
    // Members are built in declaration order, so dir must stay above pki, which uses its path.
    testing_support::TestPki pki{dir.path()};
    testing_support::TestCert root, inter;
    std::string chain;
    std::vector<std::string> lines;
};

TEST_F(CryptUtilsCodeSigning, ChainOfASignedFileAndTheMakerCheck) {
    auto maker = pki.codeSigner("maker", "Orlex Systems, Inc.", inter);
    std::string f = signedFile("KSIM.dylib", maker, chain);
    std::string out = "old";
    EXPECT_EQ(CryptUtils::GetFileDSCANameChain(f, out), 0);
    // Names run from the signer to the root, joined by "{|}". The old content of out is replaced.
    EXPECT_EQ(out, "Orlex Systems, Inc.{|}Test Intermediate{|}Test Root");
    EXPECT_TRUE(CryptUtils::VerifyOrlexChainCertificate(out));
    EXPECT_TRUE(lines.empty());

    // GetCANameChain appends with the separator.
    std::string appended = "before";
    // Unlike GetFileDSCANameChain, this appends to the existing text after a separator.
    CryptUtils::GetCANameChain(f, appended);
    EXPECT_EQ(appended, "before{|}Orlex Systems, Inc.{|}Test Intermediate{|}Test Root");

    // A valid signature by someone else: a chain, but not the maker's.
    auto stranger = pki.codeSigner("stranger", "Someone Else Software", inter);
    std::string g = signedFile("other.dylib", stranger, chain);
    EXPECT_EQ(CryptUtils::GetFileDSCANameChain(g, out), 0);
    EXPECT_FALSE(CryptUtils::VerifyOrlexChainCertificate(out));
}

TEST_F(CryptUtilsCodeSigning, FailedChecksGiveAnEmptyChainAndOneLogLine) {
    auto otherRoot = pki.root("other-root", "Other Root");
    auto untrusted = pki.codeSigner("untrusted", "Orlex Systems, Inc.", otherRoot);
    auto maker = pki.codeSigner("maker", "Orlex Systems, Inc.", inter);
    std::string changed = signedFile("changed.dylib", maker, chain);
    // Opening with in|out does not truncate, so this overwrites the first byte after signing.
    std::ofstream(changed, std::ios::in | std::ios::out | std::ios::binary).put('X');
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"unsigned", dir.write("plain.dylib", "bytes")},
        {"untrusted root", signedFile("untrusted.dylib", untrusted, otherRoot.certFile)},
        {"changed after signing", changed},
    };
    for (const auto& c : cases) {
        lines.clear();
        std::string out = "old";
        EXPECT_EQ(CryptUtils::GetFileDSCANameChain(c.path, out), 1) << c.name;
        EXPECT_EQ(out, "") << c.name;
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].rfind("50 CryptUtils Certificate validation failed. CodeSign verify output: ", 0), 0u)
            << lines[0];
        // Text from a successful check must not show up in the failure line.
        EXPECT_EQ(lines[0].find("explicit requirement satisfied"), std::string::npos);
    }

    // No file: nothing at all, not even a log line.
    lines.clear();
    std::string out;
    EXPECT_EQ(CryptUtils::GetFileDSCANameChain(dir.file("missing"), out), 1);
    EXPECT_TRUE(lines.empty());

    // No tool: an empty chain.
    tavix::platform::PlatformSettings::instance().useFile(dir.write("notool.conf", "codesign_tool=" + dir.file("nothing") + "\n"));
    auto maker2 = signedFile("maker2.dylib", maker, chain);
    EXPECT_EQ(CryptUtils::GetFileDSCANameChain(maker2, out), 1);
}

TEST_F(CryptUtilsCodeSigning, RootRunsTheToolOnlyFromAPlaceOnlyRootCanChange) {
    TAVIX_SKIP_UNLESS_ROOT("the place check applies to root processes only");
    auto maker = pki.codeSigner("maker", "Orlex Systems, Inc.", inter);
    std::string f = signedFile("KSIM.dylib", maker, chain);
    // A copy of the tool that records each start, in a folder of its own.
    std::string folder = dir.file("tools");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // The wrapper appends to "started" before running the real tool, so any start leaves that file
    // behind.
    std::string tool = dir.write("tools/codesign", "#!/bin/sh\necho run >> " + dir.file("started") + "\nexec " +
                                                      testing_support::BinDir() + "/codesign \"$@\"\n");
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    tavix::platform::PlatformSettings::instance().useFile(
        dir.write("copy.conf", "codesign_tool=" + tool + "\ncodesign_anchor=" + root.certFile + "\n"));

    // 0775 is group-writable and 0777 is writable by anyone. Both must be refused at level 40
    // without starting the tool.
    for (mode_t unsafe : {0775, 0777}) {
        ASSERT_EQ(chmod(folder.c_str(), unsafe), 0);
        lines.clear();
        std::string out = "old";
        EXPECT_EQ(CryptUtils::GetFileDSCANameChain(f, out), 1);
        EXPECT_EQ(out, "");
        EXPECT_NE(access(dir.file("started").c_str(), F_OK), 0) << "the tool ran from a folder others can write";
        ASSERT_FALSE(lines.empty());
        const std::string refusal = "40 CryptUtils Refusing to run the code-signing tool " + tool;
        EXPECT_EQ(lines[0].rfind(refusal + ": writable by group or others", 0), 0u) << lines[0];
    }
    // The same tool in a folder only root can change runs.
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    std::string out;
    EXPECT_EQ(CryptUtils::GetFileDSCANameChain(f, out), 0);
    EXPECT_EQ(out, "Orlex Systems, Inc.{|}Test Intermediate{|}Test Root");
    EXPECT_EQ(access(dir.file("started").c_str(), F_OK), 0);
}

TEST(CryptUtilsMakerNames, CaseCommasAndDotsAreIgnored) {
    // Matching ignores case, commas and dots, and may hit any member of the chain or text inside a
    // longer name. Spaces count, so a doubled space fails, and the name without its "Inc" suffix
    // fails.
    const std::pair<const char*, bool> cases[] = {
        {"Orlex Systems, Incorporated{|}Root", true},
        {"ORLEX SYSTEMS INC.", true},
        {"Leaf{|}O.r.l.e.x, Inc.", true},
        {"Code Signing: orlex inc (dev)", true},
        {"Orlex  Inc", false},
        {"Orlex Systems", false},
        {"", false},
    };
    for (const auto& [chain, expected] : cases)
        EXPECT_EQ(CryptUtils::VerifyOrlexChainCertificate(chain), expected) << chain;
}

} // namespace
