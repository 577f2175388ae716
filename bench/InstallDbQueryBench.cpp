// pimDbGetAllTopLevelProducts on an install database of many products (one session per round: open,
// list, close) against the sqlite3 shell answering the same question with one query (one process per
// round). Both must report the same number of top-level products.
// Usage: bench_install_db_query [products] [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "install_db/InstallDb.h"
#include "install_db/InstallDbConfig.h"
#include "install_db/PIMSqliteWrapper.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char* kTopLevelQuery =
    "SELECT QadraCode, ProductVersion, ProcessorFamily, Status FROM product_installation_info p WHERE NOT EXISTS "
    "(SELECT 1 FROM product_reference_info r WHERE r.QadraCode = p.QadraCode AND r.ProductVersion = "
    "p.ProductVersion AND r.ProcessorFamily = p.ProcessorFamily)";

bool exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) fprintf(stderr, "%s: %s\n", sql.c_str(), error ? error : "");
    sqlite3_free(error);
    return rc == SQLITE_OK;
}

// Products P0000...; every fifth of the first products is referenced by a later one.
bool makeDatabase(const std::string& path, int products) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    bool ok = exec(db, "BEGIN");
    for (const std::string& statement : PIMSqliteWrapper::schemaStatements()) ok = ok && exec(db, statement);
    ok = ok && exec(db, "INSERT INTO pim_meta VALUES ('schema_version', '2'), ('schema_compatibility_version', '1')");
    char code[32], other[32];
    for (int i = 0; ok && i < products; ++i) {
        snprintf(code, sizeof code, "P%04d", i);
        ok = exec(db, std::string("INSERT INTO product_installation_info VALUES ('") + code + "', '1.0', '64Bit', 1)");
        if (ok && i % 5 == 0 && i + 1 < products) {
            snprintf(other, sizeof other, "P%04d", i + 1);
            ok = exec(db, std::string("INSERT INTO product_reference_info VALUES ('") + code + "', '1.0', '64Bit', '" +
                              other + "', '1.0', '64Bit', 'requires')");
        }
    }
    ok = ok && exec(db, "COMMIT");
    sqlite3_close(db);
    return ok;
}

// Runs the shell with the query; returns the number of rows it printed, -1 on failure.
int runShell(const std::string& path) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    std::vector<std::string> args = {"sqlite3", "-readonly", path, kTopLevelQuery};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    int lines = 0;
    char buffer[65536];
    ssize_t n;
    while (spawned == 0 && (n = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
    }
    close(pipeFds[0]);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? lines : -1;
}

} // namespace

int main(int argc, char** argv) {
    const int products = argc > 1 ? atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? atoi(argv[2]) : 20;
    char folderTemplate[] = "/tmp/tavix-bench-db-XXXXXX";
    if (!mkdtemp(folderTemplate)) return 1;
    const std::string folder = folderTemplate;
    InstallDb::Config config;
    config.makerFolder = folder + "/Orlex";
    InstallDb::SetConfig(config);
    std::filesystem::create_directories(folder + "/Orlex/caps");
    const std::string path = folder + "/Orlex/caps/kspim.db";
    if (!makeDatabase(path, products)) return 1;

    int ourCount = -1;
    double listOnly = 0;
    const auto ourStart = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        const char* session = nullptr;
        if (pimDbCreateSession(&session, DB_OPEN_READ_ONLY) != 0) return 1;
        KSProdRefStruct** list = nullptr;
        int* count = nullptr;
        const auto listStart = Clock::now();
        if (pimDbGetAllTopLevelProducts(session, &list, &count) != 0) return 1;
        listOnly += std::chrono::duration<double>(Clock::now() - listStart).count();
        ourCount = *count;
        pimDbCloseSession(session);
    }
    const double ours = std::chrono::duration<double>(Clock::now() - ourStart).count() / rounds;
    listOnly /= rounds;

    int shellCount = -1;
    const auto shellStart = Clock::now();
    for (int r = 0; r < rounds; ++r) shellCount = runShell(path);
    const double shell = std::chrono::duration<double>(Clock::now() - shellStart).count() / rounds;

    printf("products %d, top-level: ours %d, sqlite3 shell %d%s\n", products, ourCount, shellCount,
           ourCount == shellCount ? "" : "  MISMATCH");
    printf("%-40s %10.3f ms\n", "pimDb session + top-level list", ours * 1000);
    printf("%-40s %10.3f ms\n", "  of which the list call", listOnly * 1000);
    printf("%-40s %10.3f ms\n", "sqlite3 shell, one query (process)", shell * 1000);
    printf("ratio ours / shell: %.2f (list call alone: %.2f)\n", ours / shell, listOnly / shell);
    std::filesystem::remove_all(folder);
    return ourCount == shellCount ? 0 : 2;
}
