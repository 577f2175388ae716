// tavix-metadata-sign: signs the installer's metadata with an RSA private key (PEM, PKCS#8 or PKCS#1).
//
//   tavix-metadata-sign appinfo --key KEY.pem --folder PROGRAM_FOLDER MEMBER...
//     Writes PROGRAM_FOLDER/resources/AppInfo.json: one entry per member (a path relative to the
//     program folder, "/" between components) with the Base64 signature of the file's sampled SHA-256.
//   tavix-metadata-sign c3config --key KEY.pem --xml C3Config.xml --out C3Config.sig
//     Writes the signature document of the client configuration: its size and the Base64 signature of
//     its sampled MD5.
//
// Signatures are RSA PSS with message recovery over the digest, as the installer verifies them.
// Exit code 0 on success, 1 on a usage error, 2 when a file cannot be read, signed or written.
#include "utility/CryptUtils.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <json/json.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads the whole file in binary mode, so the bytes reach the caller unchanged; the result is
// false only when the file cannot be opened.
bool ReadText(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// Truncates any existing file. Success is judged by the stream state after the flush, so a file
// that cannot be opened or written reports false, which main turns into exit code 2.
bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

// Keeps every line not starting with "-----", which drops both the BEGIN and the END armour lines,
// and Base64-decodes the rest into a queue. Any Crypto++ exception, or a key that fails
// validation, yields false.
bool LoadPrivateKey(const std::string& path, CryptoPP::RSA::PrivateKey& key) {
    std::string pem;
    if (!ReadText(path, pem)) return false;
    // Only the PKCS#1 header is recognised by its text; any other armour is decoded as PKCS#8.
    bool pkcs1 = pem.find("BEGIN RSA PRIVATE KEY") != std::string::npos;
    std::string body;
    std::istringstream lines(pem);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("-----", 0) != 0) body += line;
    try {
        CryptoPP::ByteQueue queue;
        CryptoPP::StringSource(body, true, new CryptoPP::Base64Decoder(new CryptoPP::Redirector(queue)));
        if (pkcs1)
            key.BERDecodePrivateKey(queue, false, queue.MaxRetrievable());
        else
            key.Load(queue);
        CryptoPP::AutoSeededRandomPool rng;
        // Level 2 runs Crypto++'s more thorough key checks, which need a random generator.
        return key.Validate(rng, 2);
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

// The Base64 signature of the file's sampled digest; false when the file cannot be read.
bool SignFile(const CryptoPP::RSA::PrivateKey& key, const std::string& path, int cryptType, std::string& signature,
              uint64_t& size) {
    // getFileHash allocates the digest and fills in size as well; cryptType selects the sampled
    // SHA-256 or the sampled MD5.
    unsigned char* digest = nullptr;
    uint32_t digestLength = 0;
    if (TavixUtils::CryptUtils::getFileHash(path, size, digest, digestLength, cryptType) != 0) return false;
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Signer signer(key);
    // The buffer is sized for the longest possible signature and cut to the length actually
    // produced (n) after signing.
    std::string raw(signer.MaxSignatureLength(), '\0');
    // The whole digest is the recoverable message and there is no non-recoverable part (nullptr,
    // 0), so a verifier recovers the digest from the signature alone.
    size_t n = signer.SignMessageWithRecovery(rng, digest, digestLength, nullptr, 0,
                                              reinterpret_cast<CryptoPP::byte*>(raw.data()));
    delete[] digest;
    raw.resize(n);
    signature.clear();
    // Line breaks are turned off, so the signature is one line that fits in a JSON string or an
    // XML element.
    CryptoPP::StringSource(raw, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(signature), false));
    return true;
}

int Usage() {
    std::cerr << "usage: tavix-metadata-sign appinfo --key KEY.pem --folder PROGRAM_FOLDER MEMBER...\n"
                 "       tavix-metadata-sign c3config --key KEY.pem --xml C3Config.xml --out C3Config.sig\n";
    return 1;
}

} // namespace

// Options may come in any order; each word that is not an option becomes a member path, and the
// command word is checked only after the key has loaded.
int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::string command = argv[1];
    std::string keyPath, folder, xml, out;
    std::vector<std::string> members;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the following argument as the option's value; an option given last, with no
        // value after it, is a usage error.
        auto next = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        if (a == "--key") {
            if (!next(keyPath)) return Usage();
        } else if (a == "--folder") {
            if (!next(folder)) return Usage();
        } else if (a == "--xml") {
            if (!next(xml)) return Usage();
        } else if (a == "--out") {
            if (!next(out)) return Usage();
        } else if (a.rfind("--", 0) == 0) {
            return Usage();
        } else {
            members.push_back(a);
        }
    }
    CryptoPP::RSA::PrivateKey key;
    // A missing --key is a usage error (1); a key that is given but cannot be read or validated
    // gives 2.
    if (keyPath.empty() || !LoadPrivateKey(keyPath, key)) {
        std::cerr << "tavix-metadata-sign: cannot read the private key " << keyPath << "\n";
        return keyPath.empty() ? Usage() : 2;
    }
    if (command == "appinfo") {
        if (folder.empty() || members.empty()) return Usage();
        Json::Value list(Json::objectValue);
        list["version"] = "1.0";
        Json::Value entries(Json::arrayValue);
        for (const std::string& member : members) {
            std::string signature;
            uint64_t size = 0;
            // Members are joined to the folder with "/". The first member that cannot be signed
            // ends the run with 2, and no file is written.
            if (!SignFile(key, folder + "/" + member, TavixUtils::CryptUtils::kCryptSHA256File, signature, size)) {
                std::cerr << "tavix-metadata-sign: cannot sign " << folder << "/" << member << "\n";
                return 2;
            }
            Json::Value entry(Json::objectValue);
            entry["MemberPath"] = member;
            entry["MemberGUID"] = signature;
            entries.append(entry);
        }
        list["MemberGUIDS"] = entries;
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "  ";
        std::string resources = folder + "/resources";
        std::string path = resources + "/AppInfo.json";
        // A trailing newline is appended after the JSON text.
        if (!WriteText(path, Json::writeString(writer, list) + "\n")) {
            std::cerr << "tavix-metadata-sign: cannot write " << path << "\n";
            return 2;
        }
        return 0;
    }
    if (command == "c3config") {
        // Positional arguments have no meaning here, so any member given with c3config is a usage
        // error.
        if (xml.empty() || out.empty() || !members.empty()) return Usage();
        std::string signature;
        uint64_t size = 0;
        if (!SignFile(key, xml, TavixUtils::CryptUtils::kCryptMD5File, signature, size)) {
            std::cerr << "tavix-metadata-sign: cannot sign " << xml << "\n";
            return 2;
        }
        std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Signature>\n  <FileSize>" +
                               std::to_string(size) + "</FileSize>\n  <CheckSum>" + signature +
                               "</CheckSum>\n</Signature>\n";
        if (!WriteText(out, document)) {
            std::cerr << "tavix-metadata-sign: cannot write " << out << "\n";
            return 2;
        }
        return 0;
    }
    // An unknown command is reported only after a valid key has loaded; without one, the key error
    // above wins.
    return Usage();
}
