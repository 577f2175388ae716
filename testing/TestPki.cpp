/*
 * Makes certificates with OpenSSL: each call generates a fresh P-256 key, fills a version 3
 * certificate, adds extensions chosen by kind, signs it with its own key or with the issuer's key
 * read back from PEM files, and writes certificate and key as PEM into the folder. The serial
 * counter is the only state carried between calls.
 */
#include "testing/TestPki.h"

#include "testing/TestSupport.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace testing_support {
namespace {

EVP_PKEY* readKey(const std::string& file) {
    BIO* b = BIO_new_file(file.c_str(), "r");
    // A missing or unreadable file yields null rather than an exception; make turns null into an
    // error.
    EVP_PKEY* k = b ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    return k;
}

X509* readCert(const std::string& file) {
    BIO* b = BIO_new_file(file.c_str(), "r");
    X509* c = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    return c;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Passing the issuer lets extensions such as the authority key identifier be taken from it.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

} // namespace

TestCert TestPki::make(const std::string& name, const std::string& commonName, const Options& o) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("key generation failed");
    X509* cert = X509_new();
    // Version value 2 stands for X.509 version 3, which is required for extensions.
    X509_set_version(cert, 2);
    // Serials start at 1001 and rise by one for each certificate this object makes.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial_++ + 1000);
    // Both bounds are relative to now: with notBeforeDaysAgo 30 and validDays 10, notBefore is 30
    // days ago and notAfter 20 days ago, so the certificate is already expired.
    X509_gmtime_adj(X509_getm_notBefore(cert), -o.notBeforeDaysAgo * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert), (o.validDays - o.notBeforeDaysAgo) * 86400L);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);

    // Without an issuer the certificate names and signs itself.
    X509* issuerCert = cert;
    EVP_PKEY* issuerKey = key;
    if (o.issuer) {
        issuerCert = readCert(o.issuer->certFile);
        issuerKey = readKey(o.issuer->keyFile);
        if (!issuerCert || !issuerKey) throw std::runtime_error("cannot read the issuer");
    }
    X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
    addExt(cert, issuerCert, NID_subject_key_identifier, "hash");
    // Only issued certificates get an authority key identifier; keyid:always needs the issuer's
    // subject key identifier, which every certificate made here carries.
    if (o.issuer) addExt(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
    switch (o.kind) {
    case Kind::Root:
    case Kind::Intermediate:
        addExt(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
        break;
    case Kind::CodeSigner:
        addExt(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExt(cert, issuerCert, NID_key_usage, "critical,digitalSignature");
        addExt(cert, issuerCert, NID_ext_key_usage, "codeSigning");
        break;
    case Kind::Server:
        addExt(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExt(cert, issuerCert, NID_ext_key_usage, "serverAuth");
        // Server certificates name localhost and both loopback addresses, so a TLS client accepts
        // them for the host name or either IP.
        addExt(cert, issuerCert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
        break;
    case Kind::Plain:
        break;
    }
    X509_sign(cert, issuerKey, EVP_sha256());

    // Existing files with these names are overwritten.
    TestCert out{folder_ + "/" + name + ".pem", folder_ + "/" + name + ".key"};
    BIO* b = BIO_new_file(out.certFile.c_str(), "w");
    PEM_write_bio_X509(b, cert);
    BIO_free(b);
    b = BIO_new_file(out.keyFile.c_str(), "w");
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(b);
    // Only issuer objects read from files are freed here; for a self-signed certificate they are
    // cert and key, which are freed just below.
    if (o.issuer) {
        X509_free(issuerCert);
        EVP_PKEY_free(issuerKey);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

std::string TestPki::bundle(const std::string& name, const std::vector<std::string>& pemFiles) {
    std::string path = folder_ + "/" + name;
    std::ofstream out(path, std::ios::binary);
    // Files are appended byte for byte in the given order; a file that cannot be read adds
    // nothing.
    for (const auto& f : pemFiles) out << ReadFile(f);
    return path;
}

} // namespace testing_support
