/*
 * Checks that a warning raised when platform settings are read before any log exists is later
 * written to the install log once, at warning level, when a SetupLogger flushes its early
 * warnings.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/Folders.h"
#include "platform/PlatformSettings.h"
#include "setup/SetupLogger.h"
#include "testing/TestSupport.h"
#include "testing/NeedsRoot.h"

namespace {

using tavix::platform::PlatformSettings;

TEST(SetupLogger, SettingsWarningFromBeforeTheLogExistedReachesTheLog) {
    TAVIX_SKIP_UNLESS_ROOT("only a root process ignores a settings file others may write");
    testing_support::TempDir dir;
    const std::string conf = dir.write("platform.conf", "console_user=none\n");
    // A settings file that others may write (mode 0666) is what a root process ignores, which
    // produces the warning.
    ASSERT_EQ(chmod(conf.c_str(), 0666), 0);
    PlatformSettings::instance().reset();
    PlatformSettings::instance().useFile(conf);
    // The scoped root setting stays in place while the logger writes and while the log path is
    // mapped below.
    tavix::platform::ScopedSetting root("root", dir.file("root"));
    // The program's first lookups read the file before its log exists: the warning has nowhere to go.
    EXPECT_EQ(PlatformSettings::instance().get("console_user"), "");
    const std::string warning = "Ignoring the platform settings file " + conf;
    // rfind from position 0 checks that the stored warning starts with this text.
    EXPECT_EQ(PlatformSettings::instance().fileWarning().rfind(warning, 0), 0u);
    {
        SetupLogger logger;
        // The logger is destroyed at the end of this block, before the log file is read.
        logger.logEarlyWarnings();
    }
    std::string log = testing_support::ReadFile(tavix::platform::MapSystemPath("/Library/Logs/Orlex/Installers") +
                                                "/Install.log");
    // Reset before the assertions, so a failing check cannot leave this test's file in the shared
    // settings.
    PlatformSettings::instance().reset();
    auto at = log.find(warning);
    ASSERT_NE(at, std::string::npos) << log;
    // Searching again from just after the first hit must find no second copy.
    EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << "logged once";
    EXPECT_NE(log.find("[WARN]"), std::string::npos) << log;
}

} // namespace
