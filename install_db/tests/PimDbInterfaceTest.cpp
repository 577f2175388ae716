// The pimDb plain functions against real database files: every function found, not found, with bad
// arguments, on a locked file, on a damaged file and with an unknown session; sessions and their memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include "install_db/InstallDb.h"
#include "install_db/PIMDBCommunicator.h"
#include "install_db/tests/DbFixtures.h"

using namespace install_db_test;

namespace {

// Opens a session on construction and closes it on destruction only if an identifier was handed
// out. The status keeps the create call's result.
struct Session {
    explicit Session(DBOpenMode mode = DB_OPEN_READ_ONLY) { status = pimDbCreateSession(&id, mode); }
    ~Session() {
        if (id) pimDbCloseSession(id);
    }
    const char* id = nullptr;
    int status = -1;
};

// Products: A (installed, folder exists), B (references A), C (Arm64Bit, stored status 7, no folder).
void MakeProducts(ScopedInstallDb& env) {
    MakeVersion2(env.pimDbPath());
    Sql db(env.pimDbPath());
    AddProduct(db, "A", "1.0", "64Bit", "1");
    AddMeta(db, "A", "1.0", "64Bit", "Name", "Alpha");
    AddMeta(db, "A", "1.0", "64Bit", "BuildVersion", "7");
    AddMeta(db, "A", "1.0", "64Bit", "InstallDir", env.makeFolder("apps/Alpha"));
    AddProduct(db, "B", "2.0", "64Bit", "2");
    AddMeta(db, "B", "2.0", "64Bit", "InstallDir", env.makeFolder("apps/Beta"));
    AddReference(db, "A", "1.0", "64Bit", "B", "2.0", "64Bit", "requires");
    AddProduct(db, "C", "3.0", "Arm64Bit", "7");
}

// On failure this returns "out pointers written" if either out pointer was set, and "" if not. On
// success each entry becomes code/version/family/status. Entries are sorted because the call does
// not fix their order, then joined with a trailing space.
std::string topLevelCodes(const char* id, int& result) {
    KSProdRefStruct** list = nullptr;
    int* count = nullptr;
    result = pimDbGetAllTopLevelProducts(id, &list, &count);
    if (result != 0) return list || count ? "out pointers written" : "";
    std::vector<std::string> codes;
    for (int i = 0; i < *count; ++i) {
        codes.push_back(std::string(list[i]->qadraCode) + "/" + list[i]->productVersion + "/" +
                        std::to_string(list[i]->processorFamily) + "/" + list[i]->typeOrStatus);
    }
    std::sort(codes.begin(), codes.end());
    std::string out;
    for (const std::string& code : codes) out += code + " ";
    return out;
}

// One question of the interface: it returns the result and writes what it answered into `out`
// ("untouched" when the out-value was left alone).
using Question = std::function<int(const char* id, std::string& out)>;

// The status starts at -1, so "untouched" means the call never wrote it. dbOnly picks the variant
// that answers from the stored row alone.
Question installStatus(const char* code, const char* version, KSProcessorFamily family, bool dbOnly) {
    return [=](const char* id, std::string& out) {
        KSInstallStatus status = -1;
        int r = dbOnly ? pimDbGetProductInstallStatusDBOnly(id, code, version, family, &status)
                       : pimDbGetProductInstallStatus(id, code, version, family, &status);
        out = status == -1 ? "untouched" : std::to_string(status);
        return r;
    };
}

// A null value pointer becomes "untouched". A not-found answer that writes an empty text shows up
// as "" instead.
Question metaByKey(const char* code, const char* version, KSProcessorFamily family, ProductMetaInfoKey key) {
    return [=](const char* id, std::string& out) {
        char* value = nullptr;
        int r = pimDbGetProductMetaInfo(id, code, version, family, key, &value);
        out = value ? value : "untouched";
        return r;
    };
}

Question metaByName(const char* code, const char* version, KSProcessorFamily family, const char* key) {
    return [=](const char* id, std::string& out) {
        char* value = nullptr;
        int r = pimDbGetProductMetaInfoC(id, code, version, family, key, &value);
        out = value ? value : "untouched";
        return r;
    };
}

// Only the folder's last name is compared, because the full path contains the temporary folder.
Question installDir(const char* code, const char* version, KSProcessorFamily family) {
    return [=](const char* id, std::string& out) {
        char* value = nullptr;
        int r = pimDbGetProductInstallDir(id, code, version, family, &value);
        out = value ? std::filesystem::path(value).filename().string() : "untouched";
        return r;
    };
}

Question topLevel() {
    return [](const char* id, std::string& out) {
        int r = 0;
        out = topLevelCodes(id, r);
        return r;
    };
}

struct Case {
    const char* name;
    Question question;
    int result;
    const char* answer;
};

// The main question of each function, answered normally; reused for the locked and damaged files.
std::vector<Case> foundCases() {
    // C is stored with status "7", which reads back as 3. Families read back as numbers: 64Bit as
    // 1, Arm64Bit as 2.
    return {
        {"status", installStatus("A", "1.0", PROCESSOR_FAMILY_64BIT, false), 0, "1"},
        {"status from the database only", installStatus("C", "3.0", PROCESSOR_FAMILY_ARM64, true), 0, "3"},
        {"meta by key", metaByKey("A", "1.0", PROCESSOR_FAMILY_64BIT, PRODUCT_META_NAME), 0, "Alpha"},
        {"meta by name", metaByName("A", "1.0", PROCESSOR_FAMILY_64BIT, "BuildVersion"), 0, "7"},
        {"install folder", installDir("A", "1.0", PROCESSOR_FAMILY_64BIT), 0, "Alpha"},
        {"top-level products", topLevel(), 0, "B/2.0/1/2 C/3.0/2/7 "},
    };
}

} // namespace

TEST(PimDbInterface, EveryFunctionFindsNotFoundAndRefusesBadArguments) {
    ScopedInstallDb env;
    MakeProducts(env);
    Session session;
    ASSERT_EQ(session.status, 0);
    std::vector<Case> cases = foundCases();
    // The database-only answer for C is found (0). The full answer is 10 because C has no stored
    // folder, so the full status also depends on the install folder. Key number 8 reads
    // BuildVersion, and key 12 reads nothing. A family of 5 on the by-name call still writes an
    // empty text, while the other bad-argument cases leave their out-values alone.
    std::vector<Case> more = {
        // not found
        {"status, no row", installStatus("Z", "1.0", PROCESSOR_FAMILY_64BIT, false), 10, "3"},
        {"status, no folder", installStatus("C", "3.0", PROCESSOR_FAMILY_ARM64, false), 10, "3"},
        {"status, other family", installStatus("C", "3.0", PROCESSOR_FAMILY_64BIT, true), 10, "3"},
        {"meta by key, number outside the table", metaByKey("A", "1.0", PROCESSOR_FAMILY_64BIT, 12), 10, ""},
        {"meta by key 8 reads BuildVersion", metaByKey("A", "1.0", PROCESSOR_FAMILY_64BIT, 8), 0, "7"},
        {"meta by name, no such key", metaByName("A", "1.0", PROCESSOR_FAMILY_64BIT, "Nope"), 10, ""},
        {"install folder, none stored", installDir("C", "3.0", PROCESSOR_FAMILY_ARM64), 10, ""},
        // bad arguments
        {"status, family 3", installStatus("A", "1.0", 3, false), 1, "untouched"},
        {"status, null code", installStatus(nullptr, "1.0", PROCESSOR_FAMILY_64BIT, true), 1, "untouched"},
        {"meta by key, null version", metaByKey("A", nullptr, PROCESSOR_FAMILY_64BIT, 7), 1, "untouched"},
        {"meta by name, family 5", metaByName("A", "1.0", 5, "Name"), 1, ""},
        {"install folder, null code", installDir(nullptr, "1.0", PROCESSOR_FAMILY_64BIT), 1, "untouched"},
        {"top-level, null out pointer",
         [](const char* id, std::string& out) {
             // The count pointer is set, but the list pointer is null, which is enough for result
             // 1.
             int* count = nullptr;
             out = "";
             return pimDbGetAllTopLevelProducts(id, nullptr, &count);
         },
         1, ""},
        {"transactions",
         [](const char* id, std::string& out) {
             // Both results are packed into the answer as two digits, so "00" means both calls
             // succeeded and "11" means both were refused.
             out = std::to_string(pimDbBeginTransaction(id, "T"));
             out += std::to_string(pimDbEndTransaction(id, "T"));
             return 0;
         },
         0, "00"},
        {"transactions, null name",
         [](const char* id, std::string& out) {
             out = std::to_string(pimDbBeginTransaction(id, nullptr));
             out += std::to_string(pimDbEndTransaction(id, nullptr));
             return 0;
         },
         0, "11"},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(c.question(session.id, out), c.result) << c.name;
        EXPECT_EQ(out, c.answer) << c.name;
    }
    // A copy of the identifier text is not the session.
    std::string copy = session.id;
    for (const Case& c : foundCases()) {
        std::string out;
        // Every question, and both transaction calls and close, answer 20 for a text that is equal
        // to the identifier but is not the pointer that was handed out.
        EXPECT_EQ(c.question(copy.c_str(), out), 20) << c.name;
    }
    EXPECT_EQ(pimDbBeginTransaction(copy.c_str(), "T"), 20);
    EXPECT_EQ(pimDbEndTransaction(copy.c_str(), "T"), 20);
    EXPECT_EQ(pimDbCloseSession(copy.c_str()), 20);
}

TEST(PimDbInterface, LockedAndDamagedFilesGiveTheirStatusCodes) {
    {
        SCOPED_TRACE("another connection holds an exclusive lock");
        ScopedInstallDb env;
        MakeProducts(env);
        Session session;
        ASSERT_EQ(session.status, 0);
        Sql holder(env.pimDbPath());
        // The exclusive transaction is opened after the session, so the session exists before the
        // lock.
        holder.exec("BEGIN EXCLUSIVE");
        for (const Case& c : foundCases()) {
            std::string out;
            // Every function reports PIMDB_BUSY while the lock is held.
            EXPECT_EQ(c.question(session.id, out), PIMDB_BUSY) << c.name;
        }
        Session blocked;
        // Creating a session also reads the file, so it reports busy too and hands out no
        // identifier.
        EXPECT_EQ(blocked.status, PIMDB_BUSY);
        EXPECT_EQ(blocked.id, nullptr);
        holder.exec("COMMIT");
        std::string out;
        // After the commit the older session answers again, so a busy answer does not spoil it.
        EXPECT_EQ(foundCases()[0].question(session.id, out), 0);
    }
    {
        SCOPED_TRACE("the product tables are damaged");
        ScopedInstallDb env;
        MakeProducts(env);
        CorruptTables(env.pimDbPath(),
                      {"product_installation_info", "product_installation_meta_info", "product_reference_info"});
        Session session;
        // Opening a session still succeeds with the product tables overwritten. Each question then
        // reports PIMDB_CORRUPT.
        ASSERT_EQ(session.status, 0);
        for (const Case& c : foundCases()) {
            std::string out;
            EXPECT_EQ(c.question(session.id, out), PIMDB_CORRUPT) << c.name;
        }
    }
}

TEST(PimDbInterface, StoredStatusTextsAreReadAsTheEngineWroteThem) {
    ScopedInstallDb env;
    MakeVersion2(env.pimDbPath());
    struct Stored {
        const char* text;
        int status;
    } stored[] = {{"0", 0}, {"1", 1}, {"2", 2}, {"7", 3}, {"-1", 3}, {"", 3}, {"abc", 0}, {"2x", 2}};
    {
        Sql db(env.pimDbPath());
        for (const Stored& s : stored) AddProduct(db, std::string("P") + s.text, "1", "32Bit", s.text);
    }
    Session session;
    for (const Stored& s : stored) {
        KSInstallStatus status = -1;
        EXPECT_EQ(pimDbGetProductInstallStatusDBOnly(session.id, (std::string("P") + s.text).c_str(), "1",
                                                     PROCESSOR_FAMILY_32BIT, &status),
                  0)
            << s.text;
        EXPECT_EQ(status, s.status) << s.text;
    }
    // The status out pointer may be null.
    EXPECT_EQ(pimDbGetProductInstallStatus(session.id, "P1", "1", PROCESSOR_FAMILY_32BIT, nullptr), 10);
}

TEST(PimDbInterface, TopLevelProductsAndReferences) {
    ScopedInstallDb env;
    MakeVersion2(env.pimDbPath());
    {
        Sql db(env.pimDbPath());
        AddProduct(db, "LIB", "1.0", "64Bit", "1");
        AddProduct(db, "APP", "1.0", "64Bit", "1");
        // This product references nothing, yet its lowercase family text keeps it out of the
        // top-level list.
        AddProduct(db, "ODD", "1.0", "64bit", "1");  // family text in the wrong case: never top-level
        // LIB references APP (as Arm64Bit) and TOOL. Only products that reference nothing are
        // top-level, so APP is the one answer and LIB is left out.
        AddReference(db, "LIB", "1.0", "64Bit", "APP", "1.0", "Arm64Bit", "requires");
        AddReference(db, "LIB", "1.0", "64Bit", "TOOL", "2'0", "32Bit", "uses");
    }
    {
        Session session;
        int result = -1;
        EXPECT_EQ(topLevelCodes(session.id, result), "APP/1.0/1/1 ");
        EXPECT_EQ(result, 0);

        PIMWrapper::PIMDBCommunicator communicator;
        ASSERT_EQ(communicator.initWithPath(env.pimDbPath(), DB_OPEN_READ_ONLY), 0);
        KSProdRefStruct** list = nullptr;
        int* count = nullptr;
        ASSERT_EQ(communicator.getProductReferenceProductList("LIB", "1.0", PROCESSOR_FAMILY_64BIT, &list, &count), 0);
        ASSERT_EQ(*count, 2);
        std::vector<std::string> refs;
        for (int i = 0; i < *count; ++i)
            refs.push_back(std::string(list[i]->qadraCode) + "/" + list[i]->productVersion + "/" +
                           std::to_string(list[i]->processorFamily) + "/" + list[i]->typeOrStatus);
        std::sort(refs.begin(), refs.end());
        // The version text "2'0" comes back with its quote intact. 32Bit reads back as family 0.
        EXPECT_EQ(refs, (std::vector<std::string>{"APP/1.0/2/requires", "TOOL/2'0/0/uses"}));
        // APP references nothing, so its reference list is not found.
        EXPECT_EQ(communicator.getProductReferenceProductList("APP", "1.0", PROCESSOR_FAMILY_64BIT, &list, &count), 10);
    }
    {
        // Every product referenced by another, and an empty database: nothing is top-level.
        Sql db(env.pimDbPath());
        // With APP now referencing LIB, every product references another, so none is top-level.
        AddReference(db, "APP", "1.0", "64Bit", "LIB", "1.0", "64Bit", "cycle");
    }
    Session session;
    KSProdRefStruct** list = nullptr;
    int* count = nullptr;
    EXPECT_EQ(pimDbGetAllTopLevelProducts(session.id, &list, &count), 10);
    // On this not-found answer both out pointers stay null.
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, nullptr);
    ScopedInstallDb empty;
    MakeVersion2(empty.pimDbPath());
    Session emptySession;
    EXPECT_EQ(pimDbGetAllTopLevelProducts(emptySession.id, &list, &count), 10);
}

TEST(PimDbInterface, SessionsOwnTheirIdentifiersAndReturnedTexts) {
    ScopedInstallDb env;
    MakeProducts(env);
    EXPECT_EQ(pimDbCreateSession(nullptr, DB_OPEN_READ_WRITE), 1);
    EXPECT_EQ(pimDbCloseSession(nullptr), 1);

    const char* first = nullptr;
    const char* second = nullptr;
    ASSERT_EQ(pimDbCreateSession(&first, DB_OPEN_READ_ONLY), 0);
    ASSERT_EQ(pimDbCreateSession(&second, DB_OPEN_READ_WRITE), 0);
    // Each identifier is 36 characters: dashes at positions 8, 13, 18 and 23, and digits or
    // uppercase A to F everywhere else. Two sessions get different identifiers.
    ASSERT_EQ(std::strlen(first), 36u);
    EXPECT_STRNE(first, second);
    for (size_t i = 0; i < 36; ++i) {
        const char ch = first[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(ch, '-');
        } else {
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(ch)) || (ch >= 'A' && ch <= 'F')) << first;
        }
    }

    // A null key name gives the first value stored for the product; texts stay valid across calls.
    char* anyValue = nullptr;
    ASSERT_EQ(pimDbGetProductMetaInfoC(first, "A", "1.0", PROCESSOR_FAMILY_64BIT, nullptr, &anyValue), 0);
    const std::string anyCopy = anyValue;
    // The test accepts any text containing "Alpha", or "7", because the call does not fix which of
    // A's values comes first.
    EXPECT_TRUE(anyCopy == "Alpha" || anyCopy == "7" || anyCopy.find("Alpha") != std::string::npos) << anyCopy;
    char* name = nullptr;
    ASSERT_EQ(pimDbGetProductMetaInfo(first, "A", "1.0", PROCESSOR_FAMILY_64BIT, PRODUCT_META_NAME, &name), 0);
    // Fifty further answers each come back at a new address. The first text still reads "Alpha"
    // afterwards, so later calls neither reuse nor overwrite earlier returned texts.
    for (int i = 0; i < 50; ++i) {
        char* again = nullptr;
        pimDbGetProductMetaInfo(first, "A", "1.0", PROCESSOR_FAMILY_64BIT, PRODUCT_META_NAME, &again);
        EXPECT_NE(again, name);
    }
    EXPECT_STREQ(name, "Alpha");
    EXPECT_EQ(anyValue, anyCopy);

    EXPECT_EQ(pimDbCloseSession(first), 0);
    // After a close, the same identifier is unknown to close and to every question, which all
    // answer 20.
    EXPECT_EQ(pimDbCloseSession(first), 20);
    char* value = nullptr;
    EXPECT_EQ(pimDbGetProductMetaInfo(first, "A", "1.0", PROCESSOR_FAMILY_64BIT, PRODUCT_META_NAME, &value), 20);
    EXPECT_EQ(pimDbCloseSession(second), 0);
}

TEST(PimDbInterface, SessionsAreUsedAndClosedFromSeveralThreads) {
    ScopedInstallDb env;
    MakeProducts(env);
    const char* shared = nullptr;
    ASSERT_EQ(pimDbCreateSession(&shared, DB_OPEN_READ_ONLY), 0);
    const char* victim = nullptr;
    ASSERT_EQ(pimDbCreateSession(&victim, DB_OPEN_READ_ONLY), 0);
    std::atomic<int> failures{0};
    std::atomic<bool> victimClosed{false};
    std::vector<std::thread> threads;
    // Four threads each open, use and close 25 sessions of their own. Meanwhile they all ask the
    // one shared session, so every answer must stay correct under concurrent use.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                const char* own = nullptr;
                if (pimDbCreateSession(&own, DB_OPEN_READ_ONLY) != 0) {
                    ++failures;
                    continue;
                }
                char* name = nullptr;
                if (pimDbGetProductMetaInfo(own, "A", "1.0", PROCESSOR_FAMILY_64BIT, PRODUCT_META_NAME, &name) != 0 ||
                    std::string(name) != "Alpha")
                    ++failures;
                KSInstallStatus status = -1;
                if (pimDbGetProductInstallStatus(shared, "A", "1.0", PROCESSOR_FAMILY_64BIT, &status) != 0 || status != 1)
                    ++failures;
                if (pimDbCloseSession(own) != 0) ++failures;
            }
        });
    }
    // A session closed while another thread asks it questions: answers stay whole, then it is unknown.
    threads.emplace_back([&] {
        int result = 0;
        do {
            KSProdRefStruct** list = nullptr;
            int* count = nullptr;
            result = pimDbGetAllTopLevelProducts(victim, &list, &count);
            // Any result other than 0 (a whole answer) or 20 (an unknown session) counts as a
            // failure.
            if (result != 0 && result != 20) ++failures;
        } while (result != 20 || !victimClosed);
    });
    // The victim session is closed while its thread may be in the middle of a question.
    EXPECT_EQ(pimDbCloseSession(victim), 0);
    victimClosed = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(pimDbCloseSession(shared), 0);
}
