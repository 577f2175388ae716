// Certificates and keys made by tests: roots, intermediates, code-signing certificates and TLS
// server certificates for 127.0.0.1/localhost, written as PEM files into a test's folder. Keys are
// EC P-256 (fast to make). Validity can be moved into the past to make expired certificates.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct TestCert {
    std::string certFile;  // PEM certificate
    std::string keyFile;   // PEM private key
};

class TestPki {
public:
    explicit TestPki(std::string folder) : folder_(std::move(folder)) {}

    enum class Kind { Root, Intermediate, CodeSigner, Server, Plain };
    struct Options {
        Kind kind = Kind::Plain;
        const TestCert* issuer = nullptr;  // null: self-signed
        long notBeforeDaysAgo = 1;
        long validDays = 365;              // counted from notBefore
    };
    // Makes <name>.pem and <name>.key in the folder.
    TestCert make(const std::string& name, const std::string& commonName, const Options& options);

    TestCert root(const std::string& name, const std::string& cn) { return make(name, cn, {Kind::Root}); }
    TestCert intermediate(const std::string& name, const std::string& cn, const TestCert& issuer) {
        return make(name, cn, {Kind::Intermediate, &issuer});
    }
    TestCert codeSigner(const std::string& name, const std::string& cn, const TestCert& issuer) {
        return make(name, cn, {Kind::CodeSigner, &issuer});
    }
    TestCert server(const std::string& name, const TestCert* issuer, bool expired = false) {
        Options o{Kind::Server, issuer};
        if (expired) {
            o.notBeforeDaysAgo = 30;
            o.validDays = 10;
        }
        return make(name, "localhost", o);
    }
    // Concatenates PEM files into one.
    std::string bundle(const std::string& name, const std::vector<std::string>& pemFiles);

private:
    std::string folder_;
    long serial_ = 1;
};

} // namespace testing_support
