// Command lines from arbitrary bytes: the input is split at zero bytes into arguments. Checks that
// parsing never fails for a valid count, that only well-formed options are kept, and that the XML
// form can always be produced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "utility/CommandLineParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"/fuzz/program"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(current);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    TavixUtils::CommandLineParser parser;
    if (!parser.parseCommandLineArguments(static_cast<int>(args.size()), argv.data())) abort();
    for (const auto& a : args) {
        size_t eq = a.find('=');
        if (a.compare(0, 2, "--") != 0 || eq == std::string::npos || eq < 2) continue;
        std::string value;
        if (!parser.getValueForArgument(a.substr(2, eq - 2), value)) {
            // Only an empty name or value may be rejected.
            if (eq > 2 && eq + 1 < a.size()) abort();
        } else if (value.empty()) {
            abort();
        }
    }
    std::string xml;
    if (!parser.getArgumentsXML(xml) || xml.find("CommandLineArguments") == std::string::npos) abort();
    return 0;
}
