// The command line as the installer logs it at start-up: every argument at level 20 and the XML form
// of the options, written by the real file target. Credentials must not reach the file in the clear.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/TestSupport.h"
#include "utility/CommandLineParser.h"
#include "utility/LogTargetDefault.h"
#include "utility/Logger.h"

namespace {

TEST(CommandLineLog, CredentialsNeverReachTheLogFile) {
    testing_support::TempDir dir;
    tavix::LogTargetDefault target("cmdline-file-log");
    ASSERT_TRUE(target.setLogFile("Install.log", dir.path().c_str()));
    target.setLogLevel(tavix::TRACE);
    target.setLockWaitTimeoutMs(2000);
    ASSERT_TRUE(tavix::LoggingCore::getInstance()->registerTarget(&target));
    tavix::Logger logger("cmdline-file-log");
    TavixUtils::SetLogger(nullptr, &logger);

    const std::string password = "Pw-C4nary-91", user = "User-C4nary-17";
    std::vector<std::string> args = {"/opt/Install", "--proxyPassword=" + password, "--proxyUserName=" + user,
                                     "--silent=1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    TavixUtils::CommandLineParser parser;
    ASSERT_TRUE(parser.parseCommandLineArguments(int(argv.size()), argv.data()));
    std::string xml;
    ASSERT_TRUE(parser.getArgumentsXML(xml));
    logger.info("Command line arguments: %s", xml.c_str());

    TavixUtils::SetLogger(nullptr, nullptr);
    tavix::LoggingCore::getInstance()->unregisterTarget(&target);
    const std::string log = testing_support::ReadFile(dir.file("Install.log"));
    EXPECT_NE(log.find("Argument specified is --silent=1"), std::string::npos) << log;
    EXPECT_NE(log.find("<silent>1</silent>"), std::string::npos) << log;
    EXPECT_EQ(log.find(password), std::string::npos) << log;
    EXPECT_EQ(log.find(user), std::string::npos) << log;
}

} // namespace
