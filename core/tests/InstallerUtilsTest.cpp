/*
 * Tests installer utility functions against real tools and servers. It covers the code-signature
 * check, run through a wrapped checking tool and a chosen trust anchor. It also covers the
 * platform string and folder paths inside a temporary installer layout. Finally it checks the
 * network probe's result codes against a local HTTPS services server, both directly and through an
 * authenticating proxy. The tool, anchor, CA bundle, proxy and website address are set per test
 * through ScopedSetting.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/KSBSUtils.h"
#include "core/tests/CoreTestSupport.h"
#include "platform/CodeSignature.h"
#include "platform/PlatformSettings.h"
#include "testing/BackgroundProcess.h"
#include "testing/SquidProxy.h"
#include "testing/TestPki.h"
#include "utility/FileUtils.h"

namespace fs = std::filesystem;
using tavix::platform::ScopedSetting;
using testing_support::ServicesServer;
using testing_support::SquidProxy;

TEST(InstallerUtilsTest, CodeSignatureOfTheMaker) {
    testing_support::TempDir dir;
    // The checking tool is run through a wrapper that leaves a mark, so a test can tell whether it ran.
    const std::string marker = dir.file("tool-ran");
    // The wrapper touches the marker and then execs the real tool with all arguments, so the
    // results are unchanged.
    const std::string wrapper = dir.write("codesign-wrapper", "#!/bin/sh\ntouch '" + marker + "'\nexec '" +
                                                                  testing_support::BinDir() + "/codesign' \"$@\"\n");
    chmod(wrapper.c_str(), 0755);
    ScopedSetting tool("codesign_tool", wrapper);
    ScopedSetting anchor("codesign_anchor", TAVIX_CODESIGN_ANCHOR);

    // A missing or empty path fails before the tool runs, which the absent marker shows.
    EXPECT_FALSE(checkBinaryCodeSign(dir.file("missing.dylib")));
    EXPECT_FALSE(checkBinaryCodeSign(""));
    EXPECT_FALSE(fs::exists(marker)) << "the tool ran for a missing file";

    const std::string signedCopy = dir.file("KSPIM.dylib");
    fs::copy_file(testing_support::BinDir() + "/KSPIM.dylib", signedCopy);
    EXPECT_TRUE(checkBinaryCodeSign(signedCopy));
    EXPECT_TRUE(fs::exists(marker));

    const std::string tampered = dir.file("tampered.dylib");
    fs::copy_file(signedCopy, tampered);
    {
        // Opening for both in and out changes the byte at offset 100 in place without truncating
        // the file.
        std::fstream f(tampered, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        f.put('\x7f');
    }
    EXPECT_FALSE(checkBinaryCodeSign(tampered));
    EXPECT_FALSE(checkBinaryCodeSign(dir.write("unsigned.dylib", "plain bytes")));

    // Validly signed under a trusted anchor, but not by the maker.
    testing_support::TestPki pki(dir.path());
    auto root = pki.root("root", "Other Root");
    auto signer = pki.codeSigner("signer", "Someone Else Ltd", root);
    const std::string foreign = dir.write("foreign.dylib", "code");
    std::string error;
    // SignCode returns 0 on success and otherwise fills error with the reason.
    ASSERT_EQ(tavix::platform::SignCode(foreign, signer.certFile, signer.keyFile, root.certFile, error), 0) << error;
    // The signing root becomes the anchor, so only the signer identity can make the check fail.
    ScopedSetting otherAnchor("codesign_anchor", root.certFile);
    EXPECT_FALSE(checkBinaryCodeSign(foreign));
}

TEST(InstallerUtilsTest, PlatformTextAndFolders) {
    // The layout points the self path into a temp bundle, so the library path becomes the layout's
    // app folder plus resources/<platform>.
    core_test::InstallerLayout layout;
    std::string platform = "x";
    getPlatformString(platform);
    EXPECT_EQ(platform, "osx10");  // this system reports an Intel machine
    std::string path;
    ASSERT_TRUE(getPIMLibraryPath(path));
    EXPECT_EQ(path, layout.appFolder() + "/resources/osx10/OrlexPIM.dylib");

    std::string folder;
    ASSERT_TRUE(getMirelPreferencesFilePath(folder));
    std::string userTavix;
    ASSERT_TRUE(TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kUserTavix, userTavix));
    EXPECT_EQ(folder, userTavix + "/");
    // The preferences folder is the user folder with a trailing slash, ending in two fixed folder
    // names.
    EXPECT_EQ(folder.substr(folder.size() - 13), "/Orlex/Tavix/");
}

// The network probe against the local services over HTTPS with the test CA.
class NetworkProbeTest : public ::testing::Test {
protected:
    // Fields are built in declaration order: the PKI needs the folder, the server certificate
    // needs the CA, and the CA bundle setting needs the CA's file.
    testing_support::TempDir dir{"core-probe"};
    testing_support::TestPki pki{dir.path()};
    testing_support::TestCert ca = pki.root("ca", "Probe Test CA");
    testing_support::TestCert cert = pki.server("server", &ca);
    std::string data = dir.path() + "/data";
    ScopedSetting trust{"ca_bundle", ca.certFile};
    // An empty proxy setting makes connections direct unless a test sets one.
    ScopedSetting noProxy{"proxy", ""};

    void SetUp() override { fs::create_directories(data); }

    ServicesServer::Options https(std::vector<std::string> extra = {}) {
        // The TLS arguments come first, followed by any extra ones.
        ServicesServer::Options o{{"--tls-cert", cert.certFile, "--tls-key", cert.keyFile}, true};
        o.extraArgs.insert(o.extraArgs.end(), extra.begin(), extra.end());
        return o;
    }
};

TEST_F(NetworkProbeTest, ResultCodesOfTheProbe) {
    {
        ServicesServer server(data, dir.path(), https());
        ASSERT_TRUE(server.ok()) << server.process().output();
        ScopedSetting site("website_url", server.base());
        // A reachable server gives 0 and exactly one logged request, a GET of /.
        EXPECT_EQ(checkNetworkStatus("", ""), 0);
        auto lines = server.logLines(1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("\"method\":\"GET\""), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("\"path\":\"/\""), std::string::npos) << lines[0];
    }
    {
        testing_support::TempDir work;
        // A fault that answers 503 on / makes the probe return that HTTP status.
        ServicesServer server(data, work.path(), https({"--fault", "status=503,path=/"}));
        ASSERT_TRUE(server.ok()) << server.process().output();
        ScopedSetting site("website_url", server.base());
        EXPECT_EQ(checkNetworkStatus("", ""), 503);
    }
    std::string stopped;
    {
        testing_support::TempDir work;
        ServicesServer server(data, work.path(), https());
        ASSERT_TRUE(server.ok());
        // The base address outlives the server, so the last probe reaches a closed port and gets
        // 65.
        stopped = server.base();
    }
    ScopedSetting site("website_url", stopped);
    EXPECT_EQ(checkNetworkStatus("", ""), 65);
}

TEST_F(NetworkProbeTest, ThroughAProxyWithBasicAuthentication) {
    ServicesServer server(data, dir.path(), https());
    ASSERT_TRUE(server.ok()) << server.process().output();
    SquidProxy proxy(dir.path() + "/squid", SquidProxy::Auth::Basic, "alice", "s3cret");
    // The test is skipped when the proxy cannot run here.
    if (!proxy.skipReason().empty()) GTEST_SKIP() << proxy.skipReason();
    ASSERT_TRUE(proxy.ok()) << proxy.cacheLog();
    ScopedSetting viaProxy("proxy", "127.0.0.1:" + std::to_string(proxy.port()));
    ScopedSetting site("website_url", server.base());
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        int result;
    };
    // Missing and wrong credentials both give 191; only the right pair gives 0.
    const Case cases[] = {
        {"no credentials: the connector sends none and reports the refusal", "", "", 191},
        {"wrong password", "alice", "wrong", 191},
        {"right credentials", "alice", "s3cret", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(checkNetworkStatus(c.user, c.password), c.result) << c.name;
}
