// install_db_seed DATABASE CODE VERSION FAMILY STATUS [KEY=VALUE...]: adds one product row (and its meta
// values) to a version-2 install database, creating the database and its folders when missing. Made
// with the test fixtures' own SQL, independently of the code under test.
#include "install_db/tests/DbFixtures.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: install_db_seed DATABASE CODE VERSION FAMILY STATUS [KEY=VALUE...]\n");
        return 2;
    }
    try {
        std::filesystem::path db = argv[1];
        std::filesystem::create_directories(db.parent_path());
        if (!std::filesystem::exists(db)) install_db_test::MakeVersion2(db.string());
        install_db_test::Sql sql(db.string());
        install_db_test::AddProduct(sql, argv[2], argv[3], argv[4], argv[5]);
        for (int i = 6; i < argc; ++i) {
            std::string pair = argv[i];
            size_t eq = pair.find('=');
            if (eq == std::string::npos) return 2;
            install_db_test::AddMeta(sql, argv[2], argv[3], argv[4], pair.substr(0, eq), pair.substr(eq + 1));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "install_db_seed: %s\n", e.what());
        return 1;
    }
    return 0;
}
