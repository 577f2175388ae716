// Install folders: which stored record decides, existence, and the Trash test.
#include <gtest/gtest.h>

#include <fstream>

#include "install_db/InstallDb.h"
#include "install_db/InstallFolderResolution.h"
#include "install_db/tests/DbFixtures.h"

using namespace install_db_test;

// Each case gets its own product code (P0, P1, …) in one version-2 file, so a single read-only
// session answers every case. The case order fixes which code carries which stored records.
TEST(InstallFolder, StoredRecordsDecideTheFolder) {
    ScopedInstallDb env;
    // makeFolder creates apps/Present, and with it the apps folder that the file written two lines
    // down needs. The path ending in Missing is never created.
    const std::string present = env.makeFolder("apps/Present");
    const std::string missing = env.root() + "/apps/Missing";
    // This gives a path that exists but is not a folder. The case using it shows that a plain
    // stored path is returned with result 0 without checking that it is a folder.
    std::ofstream(env.root() + "/apps/file") << "x";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> meta;
        int result;
        // The out pointer starts as null, so "untouched" is what the check sees whenever the call
        // wrote nothing.
        std::string folder;  // what the out pointer holds; "untouched" when not written
    } cases[] = {
        {"plain folder that exists", {{"InstallDir", present}}, 0, present},
        {"plain folder that is missing", {{"InstallDir", missing}}, 10, missing},
        {"plain path of a file", {{"InstallDir", env.root() + "/apps/file"}}, 0, env.root() + "/apps/file"},
        {"no record at all", {}, 10, ""},
        {"alias record that cannot resolve, even with a plain folder",
         {{"installDirAliasData", "AAAAAAFoAAIAAA=="}, {"InstallDir", present}}, 10, "untouched"},
        {"empty alias record: the plain folder decides", {{"installDirAliasData", ""}, {"InstallDir", present}}, 0, present},
        {"bookmark record that cannot resolve", {{"installDirBookmarkData", "Ym9vaw=="}, {"InstallDir", present}}, 10, "untouched"},
        {"empty bookmark record", {{"installDirBookmarkData", ""}, {"InstallDir", present}}, 0, present},
        {"empty alias wins over a bookmark", {{"installDirAliasData", ""}, {"installDirBookmarkData", "Ym9vaw=="},
                                              {"InstallDir", present}}, 0, present},
    };
    MakeVersion2(env.pimDbPath());
    {
        Sql db(env.pimDbPath());
        int n = 0;
        for (const Case& c : cases) {
            // These names must match the ones the checking loop builds from its own counter, so
            // both loops must visit the cases in the same order.
            const std::string code = "P" + std::to_string(n++);
            AddProduct(db, code, "1", "64Bit", "1");
            for (const auto& [key, value] : c.meta) AddMeta(db, code, "1", "64Bit", key, value);
        }
    }
    // The writing connection is closed when its block ends above, before the session opens and
    // reads the file.
    const char* id = nullptr;
    ASSERT_EQ(pimDbCreateSession(&id, DB_OPEN_READ_ONLY), 0);
    int n = 0;
    for (const Case& c : cases) {
        const std::string code = "P" + std::to_string(n++);
        char* folder = nullptr;
        EXPECT_EQ(pimDbGetProductInstallDir(id, code.c_str(), "1", PROCESSOR_FAMILY_64BIT, &folder), c.result) << c.name;
        EXPECT_EQ(folder ? std::string(folder) : "untouched", c.folder) << c.name;
        KSInstallStatus status = -1;
        EXPECT_EQ(pimDbGetProductInstallStatus(id, code.c_str(), "1", PROCESSOR_FAMILY_64BIT, &status), c.result) << c.name;
        // Every product is stored with status "1". The status answer still follows the folder
        // answer: 1 when the folder lookup gives 0, and 3 when it gives 10.
        EXPECT_EQ(status, c.result == 0 ? 1 : 3) << c.name;
    }
    char* folder = nullptr;
    // A copy with the same characters is answered with 20. Only the pointer that the create call
    // handed out names the session.
    std::string copy = id;
    EXPECT_EQ(pimDbGetProductInstallDir(copy.c_str(), "P0", "1", PROCESSOR_FAMILY_64BIT, &folder), 20);
    // A null out pointer gives 1, the result for bad arguments.
    EXPECT_EQ(pimDbGetProductInstallDir(id, "P0", "1", PROCESSOR_FAMILY_64BIT, nullptr), 1);
    EXPECT_EQ(pimDbCloseSession(id), 0);
}

TEST(InstallFolder, TrashFolders) {
    struct Case {
        const char* path;
        bool inTrash;
    } cases[] = {
        {"/Users/u/.Trash/App", true},
        {"/Users/u/.Trash", false},
        {"/Volumes/V/.Trashes/501/App", true},
        {"/Volumes/V/.Trashes", false},
        {"/home/u/.local/share/Trash/files/App", true},
        {"/home/u/.local/share/Trash", false},
        {"/media/v/.Trash-1000/files/App", true},
        {"/media/v/.Trash-1000", false},
        {"/media/v/.Trash-abc/files/App", false},
        {"/opt/Trash/App", false},
        {"/opt/My.Trash/App", false},
    };
    // Only paths below a trash folder count, never the trash folder itself. The ".Trash-" form
    // counts only with a number after the dash. A folder merely named Trash, or ending in
    // ".Trash", does not count.
    for (const Case& c : cases) EXPECT_EQ(InstallDb::IsPathInTrash(c.path), c.inTrash) << c.path;
}
