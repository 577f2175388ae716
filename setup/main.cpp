// Setup: performs product operations through the KSPIM install engine, for a client over the pipe link
// (option pipeName) or from the command line.
#include <cstdio>
#include <cstring>

#include "setup/AppContext.h"

int main(int argc, char** argv) {
    initCrashReporter(argc, argv);
    if (argc == 2 && std::strncmp(argv[1], "--help", 6) == 0) return 0;

    AppContext* context = AppContext::getInstance();
    context->setArgs(argc, argv);
    context->run();
    context->finish();

    int code = context->exitCode();
    std::printf("Exit Code: %d          \n", code);
    std::fflush(stdout);
    return code;
}
