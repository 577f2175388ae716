// Code signatures: signing and checking bundles and single files with certificates made by the test,
// and the output of the code-signing tool.
#include "platform/CodeSignature.h"

#include "testing/TestPki.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

using tavix::platform::CodeSignCheck;
using Status = tavix::platform::CodeSignCheck::Status;
using testing_support::TempDir;
using testing_support::TestCert;
using testing_support::TestPki;

namespace {

// Each test gets a fresh temporary folder and a three-level certificate chain: root, intermediate,
// code-signing leaf. chain is a PEM bundle of the intermediate and then the root, handed to the
// signer.
class CodeSignatureTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = pki.root("root", "Test Root");
        inter = pki.intermediate("inter", "Test Intermediate", root);
        signer = pki.codeSigner("signer", "Orlex Systems, Inc. Test Signing", inter);
        chain = pki.bundle("chain.pem", {inter.certFile, root.certFile});
    }

    // The bundle holds a program, a plist, a resource two levels deep and a relative symlink. A
    // seal that misses nested files or links would let those through.
    std::string makeBundle(const std::string& name) {
        std::string b = dir.path() + "/" + name;
        dir.write(name + "/Contents/MacOS/Install", "program bytes");
        dir.write(name + "/Contents/Info.plist", "<plist/>");
        dir.write(name + "/Contents/Resources/page/index.html", "<html/>");
        // The link is created after the writes, which make the Contents folder.
        std::filesystem::create_symlink("MacOS/Install", b + "/Contents/Current");
        return b;
    }

    void sign(const std::string& path, const TestCert& cert, const std::string& chainFile) {
        std::string error;
        // A fatal assertion here leaves only this helper, so callers continue after a failed
        // signing.
        ASSERT_EQ(tavix::platform::SignCode(path, cert.certFile, cert.keyFile, chainFile, error), 0) << error;
    }

    // dir is declared before pki, so the folder exists when pki is built with its path.
    TempDir dir;
    TestPki pki{dir.path()};
    TestCert root, inter, signer;
    std::string chain;
};

TEST_F(CodeSignatureTest, SignedBundleVerifiesWithItsChainLeafFirst) {
    std::string b = makeBundle("Install.app");
    sign(b, signer, chain);
    CodeSignCheck c = tavix::platform::VerifyCode(b, root.certFile);
    // The check succeeds only with the root given as the anchor file, since the chain comes from
    // the signature.
    EXPECT_EQ(c.status, Status::Valid) << c.detail;
    EXPECT_TRUE(c.validOnDisk && c.satisfiesDesignatedRequirement && c.anchorTrusted);
    // Authorities are listed leaf first and end at the anchor.
    EXPECT_EQ(c.authorities,
              (std::vector<std::string>{"Orlex Systems, Inc. Test Signing", "Test Intermediate", "Test Root"}));
    // Signing a bundle writes its manifest to Contents/_CodeSignature/CodeResources.
    EXPECT_TRUE(std::filesystem::exists(b + "/Contents/_CodeSignature/CodeResources"));
}

TEST_F(CodeSignatureTest, AnyChangeToASignedBundleIsFound) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
        const char* detail;
    };
    // Each case expects a detail naming the kind of change and the path, relative to the bundle.
    const Case cases[] = {
        {"changed", [](const std::string& b) { std::ofstream(b + "/Contents/Info.plist") << "<plist>x</plist>"; },
         "file modified: Contents/Info.plist"},
        {"added", [](const std::string& b) { std::ofstream(b + "/Contents/Resources/extra.dylib") << "x"; },
         "file added: Contents/Resources/extra.dylib"},
        {"removed", [](const std::string& b) { std::filesystem::remove(b + "/Contents/Resources/page/index.html"); },
         "file missing: Contents/Resources/page/index.html"},
        {"relinked",
         [](const std::string& b) {
             // The link points elsewhere while its own name stays, so the seal has to cover link
             // targets for this to show as a modified file.
             std::filesystem::remove(b + "/Contents/Current");
             std::filesystem::create_symlink("/bin/sh", b + "/Contents/Current");
         },
         "file modified: Contents/Current"},
    };
    // Each case signs its own bundle named after the case, so the changes never pile up in one
    // bundle.
    for (const auto& c : cases) {
        std::string b = makeBundle(std::string(c.what) + ".app");
        sign(b, signer, chain);
        c.change(b);
        CodeSignCheck r = tavix::platform::VerifyCode(b, root.certFile);
        EXPECT_EQ(r.status, Status::ResourcesModified) << c.what;
        EXPECT_FALSE(r.validOnDisk) << c.what;
        // The detail is searched for rather than compared, so it may carry more text.
        EXPECT_NE(r.detail.find(c.detail), std::string::npos) << c.what << ": " << r.detail;
    }
}

// Only Contents/Resources/platform.conf is left out of the seal. Changing it or deleting it after
// signing still leaves the bundle valid.
TEST_F(CodeSignatureTest, MachineSettingsFileIsOutsideTheSeal) {
    std::string b = makeBundle("Install.app");
    dir.write("Install.app/Contents/Resources/platform.conf", "root=/before\n");
    sign(b, signer, chain);
    std::ofstream(b + "/Contents/Resources/platform.conf") << "root=/after\n";
    EXPECT_EQ(tavix::platform::VerifyCode(b, root.certFile).status, Status::Valid);
    std::filesystem::remove(b + "/Contents/Resources/platform.conf");
    EXPECT_EQ(tavix::platform::VerifyCode(b, root.certFile).status, Status::Valid);
    // Only that one file: a settings file elsewhere in the bundle is sealed like any other.
    std::ofstream(b + "/Contents/platform.conf") << "root=/x\n";
    EXPECT_EQ(tavix::platform::VerifyCode(b, root.certFile).status, Status::ResourcesModified);
}

TEST_F(CodeSignatureTest, SignedFileKeepsWorkingAndResigningReplacesTheTrailer) {
    // dir.write makes the file, which is then overwritten with a real program so the signed copy
    // can be run.
    std::string f = dir.write("tool", "");
    ASSERT_TRUE(std::filesystem::copy_file("/bin/true", f, std::filesystem::copy_options::overwrite_existing));
    chmod(f.c_str(), 0755);
    std::string original = testing_support::ReadFile(f);
    sign(f, signer, chain);
    // Signing twice tests that re-signing replaces the earlier trailer.
    sign(f, signer, chain);
    // One trailer after the program's own bytes, not two.
    std::string signedBytes = testing_support::ReadFile(f);
    EXPECT_EQ(signedBytes.compare(0, original.size(), original), 0);
    // The marker must begin exactly where the program's bytes end, and a second search from one
    // byte later must find nothing.
    EXPECT_EQ(signedBytes.find("tavix-codesign 1"), original.size());
    EXPECT_EQ(signedBytes.find("tavix-codesign 1", original.size() + 1), std::string::npos);
    EXPECT_EQ(tavix::platform::VerifyCode(f, root.certFile).status, Status::Valid);
    // The program still runs with its signature appended.
    auto run = testing_support::RunChild({f}, std::chrono::seconds(10));
    EXPECT_EQ(run.exitCode, 0);

    // A copy carries its signature; a changed byte of the program is found.
    std::string copy = dir.file("copy");
    // A plain copy is checked to show the signature travels with the file's bytes.
    std::filesystem::copy_file(f, copy);
    EXPECT_EQ(tavix::platform::VerifyCode(copy, root.certFile).status, Status::Valid);
    {
        // An fstream opened for both reading and writing does not truncate, so only the byte at
        // offset 100 changes.
        std::fstream io(copy, std::ios::in | std::ios::out | std::ios::binary);
        io.seekp(100);
        io.put('\x7f');
    }
    EXPECT_EQ(tavix::platform::VerifyCode(copy, root.certFile).status, Status::ResourcesModified);
}

TEST_F(CodeSignatureTest, SignatureAndTrustFailures) {
    // The extra certificates each break one condition: a root that is not the anchor, a
    // certificate not made for code, and a leaf of the CodeSigner kind.
    TestCert otherRoot = pki.root("other-root", "Other Root");
    TestCert otherSigner = pki.codeSigner("other-signer", "Orlex Systems, Inc. Test Signing", otherRoot);
    TestCert notForCode = pki.make("plain", "Orlex Systems Inc Plain", {TestPki::Kind::Plain, &inter});
    TestCert expired = pki.make("expired", "Orlex Inc Old", {TestPki::Kind::CodeSigner, &inter, 30, 10});

    struct Case {
        const char* name;
        const TestCert* cert;
        std::string chainFile;
        std::string anchor;
        Status expected;
    };
    // Trust failures all give NotTrusted: a wrong root, no anchor, a missing intermediate, an
    // expired leaf or the wrong anchor. The certificate not made for code gives RequirementFailed
    // instead.
    const Case cases[] = {
        {"untrusted root", &otherSigner, otherRoot.certFile, root.certFile, Status::NotTrusted},
        {"no anchor set", &signer, chain, "", Status::NotTrusted},
        {"missing intermediate", &signer, "", root.certFile, Status::NotTrusted},
        {"expired signer", &expired, chain, root.certFile, Status::NotTrusted},
        {"not a code-signing certificate", &notForCode, chain, root.certFile, Status::RequirementFailed},
        {"anchor is the other root", &signer, chain, otherRoot.certFile, Status::NotTrusted},
    };
    for (const auto& c : cases) {
        std::string f = dir.write(std::string("f-") + c.name, "content");
        // An empty chain file signs without the intermediate, so no path to the root can be built.
        sign(f, *c.cert, c.chainFile);
        CodeSignCheck r = tavix::platform::VerifyCode(f, c.anchor);
        EXPECT_EQ(r.status, c.expected) << c.name << ": " << r.detail;
        // anchorTrusted is expected false in every case, including RequirementFailed.
        EXPECT_FALSE(r.anchorTrusted) << c.name;
    }

    std::string unsignedFile = dir.write("unsigned", "content");
    // A file that was never signed is NotSigned, while a missing file is Error.
    EXPECT_EQ(tavix::platform::VerifyCode(unsignedFile, root.certFile).status, Status::NotSigned);
    EXPECT_EQ(tavix::platform::VerifyCode(dir.file("missing"), root.certFile).status, Status::Error);

    // A signature block that was swapped for another file's does not verify over this manifest.
    std::string a = dir.write("a", "first"), b = dir.write("b", "second");
    sign(a, signer, chain);
    sign(b, signer, chain);
    std::string ta = testing_support::ReadFile(a), tb = testing_support::ReadFile(b);
    // "first" is 5 bytes, so substr(5) is a's trailer alone. Appending it to "second" pairs b's
    // content with a's valid signature.
    std::string forged = "second" + ta.substr(5);  // b's bytes with a's manifest and signature
    std::ofstream(dir.file("forged"), std::ios::binary) << forged;
    EXPECT_EQ(tavix::platform::VerifyCode(dir.file("forged"), root.certFile).status, Status::ResourcesModified);
    // A corrupted signature block.
    std::string broken = tb;
    // One byte 200 from the end is flipped, inside b's trailer. Either a signature failure or a
    // parse error is accepted.
    broken[tb.size() - 200] ^= 0x55;
    std::ofstream(dir.file("broken"), std::ios::binary) << broken;
    Status s = tavix::platform::VerifyCode(dir.file("broken"), root.certFile).status;
    EXPECT_TRUE(s == Status::SignatureInvalid || s == Status::Error) << static_cast<int>(s);
}

// The code-signing tool built next to the test binaries.
std::string tool() { return testing_support::BinDir() + "/codesign"; }

TEST_F(CodeSignatureTest, ToolPrintsTheLinesOfEachCheck) {
    std::string b = makeBundle("Tool.app");
    sign(b, signer, chain);
    std::string anchor = "--anchor-file=" + root.certFile;

    // With the trusted root as anchor, --verify --verbose prints one line per passed check and
    // exits 0.
    auto ok = testing_support::RunChild({tool(), anchor, "--verbose", "--verify", "-R=anchor trusted", b},
                                        std::chrono::seconds(20));
    EXPECT_EQ(ok.exitCode, 0);
    EXPECT_EQ(ok.output, b + ": valid on disk\n" + b + ": satisfies its Designated Requirement\n" + b +
                             ": explicit requirement satisfied\n");

    // -dvv lists the Authority lines in chain order, leaf first.
    auto shown = testing_support::RunChild({tool(), anchor, "-dvv", b}, std::chrono::seconds(20));
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_NE(shown.output.find("Authority=Orlex Systems, Inc. Test Signing\nAuthority=Test Intermediate\n"
                                "Authority=Test Root\n"),
              std::string::npos)
        << shown.output;

    TestCert otherRoot = pki.root("other-root2", "Other Root");
    auto untrusted = testing_support::RunChild(
        {tool(), "--anchor-file=" + otherRoot.certFile, "--verbose", "--verify", "-R=anchor trusted", b},
        std::chrono::seconds(20));
    // With another root as anchor, the designated requirement is still met, but "anchor trusted"
    // fails and the tool exits 1.
    EXPECT_EQ(untrusted.exitCode, 1);
    EXPECT_NE(untrusted.output.find(b + ": satisfies its Designated Requirement\n"), std::string::npos);
    EXPECT_EQ(untrusted.output.find("explicit requirement satisfied"), std::string::npos);

    // After a sealed file changes, the tool no longer prints "valid on disk" and reports the
    // broken seal.
    std::ofstream(b + "/Contents/Info.plist") << "changed";
    auto changed = testing_support::RunChild({tool(), anchor, "--verbose", "--verify", "-R=anchor trusted", b},
                                             std::chrono::seconds(20));
    EXPECT_EQ(changed.exitCode, 1);
    EXPECT_EQ(changed.output.find("valid on disk"), std::string::npos);
    EXPECT_NE(changed.output.find(b + ": a sealed resource is missing or invalid\n"), std::string::npos);
}

TEST(CodeSignatureBuild, BuiltToolIsSignedWithTheDevelopmentCa) {
    // The anchor is the development root kept in the codesign folder beside the bin folder; the
    // built tool must verify against it.
    std::string anchor = testing_support::BinDir() + "/../codesign/dev-root.pem";
    CodeSignCheck c = tavix::platform::VerifyCode(tool(), anchor);
    EXPECT_EQ(c.status, Status::Valid) << c.detail;
}

} // namespace
