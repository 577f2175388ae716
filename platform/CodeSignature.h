// Code signatures of programs, libraries and bundles.
//
// A signature is a CMS (PKCS#7) detached signature over a manifest that lists the SHA-256 of every
// file of the signed code, made with a code-signing certificate whose chain must lead to the trust
// anchor (the `codesign_anchor` platform setting: a PEM file of trusted root certificates).
//
// Where the signature lives:
// - a folder (bundle): "Contents/_CodeSignature/" when the folder has "Contents", else
//   "_CodeSignature/", holding "CodeResources" (the manifest) and "CodeSignature.p7s" (the CMS
//   signature, DER). The manifest lists every regular file and symbolic link below the folder except
//   that signature folder and the machine-local settings file "Contents/Resources/platform.conf"
//   (written per machine after signing); any other kind of file makes the bundle unsignable.
// - a single file: a trailer appended to the file (manifest, signature, their lengths and an 8-byte
//   magic), so the signature travels with copies of the file; the manifest's digest covers the bytes
//   before the trailer. ELF programs and libraries run and load unchanged with the trailer.
//
// The manifest is text: a first line "tavix-codesign 1", then one line per entry sorted by path:
// "file <sha256-hex> <path>" or "link <sha256-hex of the link text> <path>", paths relative with
// bytes below 0x21, "%" and 0x7f written as %XX; a single file is listed under the path ".".
//
// A check reports, as the code-signing tool prints them: valid on disk (the signature verifies over
// the manifest and the manifest matches the files), the designated requirement (the signer
// certificate is marked for code signing), and the explicit requirement "anchor trusted" (the
// signer's chain verifies up to the trust anchor at the current time).
#pragma once

#include <string>
#include <vector>

namespace tavix::platform {

struct CodeSignCheck {
    enum class Status {
        Valid,              // all three checks passed
        NotSigned,          // no signature found
        SignatureInvalid,   // the signature does not verify over its manifest, or is malformed
        ResourcesModified,  // a file was changed, added or removed since signing
        RequirementFailed,  // signer certificate not marked for code signing
        NotTrusted,         // the chain does not lead to the trust anchor (or no anchor is set)
        Error,              // the path cannot be read
    };
    Status status = Status::Error;
    bool validOnDisk = false;
    bool satisfiesDesignatedRequirement = false;
    bool anchorTrusted = false;
    std::string detail;                    // why a check failed, for the tool's output and logs
    std::vector<std::string> authorities;  // certificate common names, leaf first (when signed)
};

// Signs path (file or bundle folder) with the PEM certificate and key; chainFile (PEM, may be empty)
// adds the intermediate and root certificates to the signature. An existing signature is replaced.
// 0 on success; otherwise non-zero with error set.
int SignCode(const std::string& path, const std::string& certFile, const std::string& keyFile,
             const std::string& chainFile, std::string& error);

// Checks path's signature; anchorFile empty means no trust anchor (the explicit requirement fails).
CodeSignCheck VerifyCode(const std::string& path, const std::string& anchorFile);

// The trust anchor file of this process (`codesign_anchor`; empty when not set).
std::string CodeSignAnchorPath();

// The code-signing tool this system runs: `codesign_tool` from the platform settings, else the
// program "codesign" in the running program's folder.
std::string CodeSignToolPath();

} // namespace tavix::platform
