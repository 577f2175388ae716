// Signs files and bundles for the system's code-signing check (see platform/CodeSignature.h).
//
//   codesign-sign --cert CERT.pem --key KEY.pem [--chain CHAIN.pem] PATH...
//
// Each PATH (a file or a bundle folder) is signed in place; an existing signature is replaced.
// Exit 0 when every path was signed, 1 on the first failure, 2 on a usage error.
#include "platform/CodeSignature.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::string cert, key, chain;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--cert" || a == "--key" || a == "--chain") && i + 1 < argc) {
            std::string v = argv[++i];
            (a == "--cert" ? cert : a == "--key" ? key : chain) = v;
        } else if (!a.empty() && a[0] == '-') {
            paths.clear();
            break;
        } else {
            paths.push_back(a);
        }
    }
    if (cert.empty() || key.empty() || paths.empty()) {
        fprintf(stderr, "Usage: codesign-sign --cert CERT.pem --key KEY.pem [--chain CHAIN.pem] PATH...\n");
        return 2;
    }
    for (const auto& p : paths) {
        std::string error;
        if (tavix::platform::SignCode(p, cert, key, chain, error) != 0) {
            fprintf(stderr, "codesign-sign: %s: %s\n", p.c_str(), error.c_str());
            return 1;
        }
    }
    return 0;
}
