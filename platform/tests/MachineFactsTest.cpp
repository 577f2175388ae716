/*
 * Tests the text parsers for cpuinfo, os-release and mount tables, then queries real volumes
 * through a temporary folder. The checks cover mount points and their errors, item flags, and case
 * sensitivity. IsCaseSensitive uses a probe that tests can replace; the test restores it with
 * nullptr at the end, so later tests see the real result.
 */
#include "platform/OSInfo.h"
#include "platform/Volumes.h"

#include "testing/TestSupport.h"

#include <gtest/gtest.h>

using namespace tavix::platform;

namespace {

TEST(MachineFactsTest, CpuInfoAndOsRelease) {
    // Two sockets, two cores each, hyper-threaded: four physical cores.
    std::string cpuinfo;
    int n = 0;
    // This builds eight processor entries but only four distinct pairs of physical id and core id,
    // so cores must come out as 4, not 8.
    for (int socket = 0; socket < 2; ++socket)
        for (int core = 0; core < 2; ++core)
            for (int thread = 0; thread < 2; ++thread)
                cpuinfo += "processor\t: " + std::to_string(n++) + "\nmodel name\t: Test CPU @ 2.40GHz\n"
                           "physical id\t: " + std::to_string(socket) + "\ncore id\t\t: " + std::to_string(core) +
                           "\ncpu cores\t: 2\ncpu MHz\t\t: 2400.000\n\n";
    CpuFacts facts = ParseCpuInfo(cpuinfo);
    EXPECT_EQ(facts.name, "Test CPU @ 2.40GHz");
    EXPECT_EQ(facts.cores, 4);
    // "cpu MHz : 2400.000" becomes 2400 × 1,000,000 = 2,400,000,000 hertz.
    EXPECT_EQ(facts.hertz, 2400000000ull);
    // Without physical or core ids, each processor entry counts as one core; with no MHz or model
    // lines, hertz is 0 and the name empty.
    CpuFacts bare = ParseCpuInfo("processor : 0\nprocessor : 1\n");
    EXPECT_EQ(bare.cores, 2);
    EXPECT_EQ(bare.hertz, 0u);
    EXPECT_EQ(bare.name, "");

    EXPECT_EQ(ParseOsReleasePrettyName("NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              "Debian GNU/Linux 12 (bookworm)");
    // Single quotes are stripped, and the backslash escapes become plain double quotes.
    EXPECT_EQ(ParseOsReleasePrettyName("PRETTY_NAME='A \\\"b\\\"'\n"), "A \"b\"");
    EXPECT_EQ(ParseOsReleasePrettyName("NAME=x\n"), "");
    // This reads the real machine's release file, so it only checks that some name was found.
    EXPECT_FALSE(OsPrettyName().empty());
}

TEST(MachineFactsTest, MountTableAndVolumes) {
    // Two mountinfo lines: the mount point is the fifth field, with \040 decoded to a space; the
    // type and source follow " - ", and major comes from "98:0". The line that does not parse is
    // dropped, leaving two entries.
    auto entries = ParseMountTable(
        "36 35 98:0 /mnt1 /mnt/with\\040space rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
        "37 35 7:2 / /media/img ro shared:2 - squashfs /dev/loop2 ro\n"
        "garbage line\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].mountPoint, "/mnt/with space");
    EXPECT_EQ(entries[0].fsType, "ext3");
    EXPECT_EQ(entries[0].major, 98u);
    EXPECT_EQ(entries[1].source, "/dev/loop2");

    testing_support::TempDir dir("volumes");
    VolumeFacts facts;
    ASSERT_TRUE(QueryVolume(dir.path(), facts));
    std::string mountPoint;
    // MountPointOf returns 0 or an errno: ENOENT for a missing path, ENOTDIR for a path below a
    // regular file.
    ASSERT_EQ(MountPointOf(dir.path(), mountPoint), 0);
    EXPECT_EQ(facts.mountPoint, mountPoint);
    EXPECT_FALSE(facts.network);
    EXPECT_EQ(MountPointOf(dir.file("missing"), mountPoint), ENOENT);
    EXPECT_EQ(MountPointOf(dir.write("f", "") + "/below", mountPoint), ENOTDIR);
    ASSERT_TRUE(QueryVolume("/proc", facts));
    EXPECT_EQ(facts.fsType, "proc");

    // Both flags start true, so the test shows that ItemFlags writes each one.
    bool immutable = true, folded = true;
    ASSERT_TRUE(ItemFlags(dir.path(), immutable, folded));
    EXPECT_FALSE(immutable);
    EXPECT_FALSE(folded);

    bool sensitive = false;
    ASSERT_TRUE(IsCaseSensitive(dir.path(), sensitive));
    EXPECT_TRUE(sensitive);
    EXPECT_FALSE(CaseSensitiveVolumesUnsupported());
    // The replacement probe reports every volume as case-insensitive; passing nullptr at 501
    // restores the real probe.
    SetCaseSensitivityProbeForTesting([](const std::string&, bool& out) {
        out = false;
        return true;
    });
    ASSERT_TRUE(IsCaseSensitive(dir.path(), sensitive));
    EXPECT_FALSE(sensitive);
    SetCaseSensitivityProbeForTesting(nullptr);
}

} // namespace
