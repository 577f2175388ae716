// Locale tags from arbitrary bytes: the first line is the preference string, the other lines a
// product's locales. Ordering must keep every entry exactly once; parsing and conversion must give a
// clear answer for anything.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "utility/LocaleOrdering.h"
#include "utility/LocalizationUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    if (input.find('\0') != std::string::npos) return 0;
    std::istringstream in(input);
    std::string preference, line;
    std::getline(in, preference);
    std::vector<std::string> tags;
    while (std::getline(in, line) && tags.size() < 64) tags.push_back(line);

    std::vector<const char*> values;
    for (const auto& t : tags) values.push_back(t.c_str());
    values.push_back(nullptr);
    int moved = PromoteLanguageList(values.data(), CLocaleList(preference.c_str()));
    if (moved < 0 || static_cast<size_t>(moved) > tags.size()) abort();
    std::vector<const char*> before, after(values.begin(), values.end() - 1);
    for (const auto& t : tags) before.push_back(t.c_str());
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    if (before != after) abort();  // a permutation: nothing lost, nothing doubled

    for (const auto& t : tags) {
        LocaleId id(t.c_str());
        (void)id.getName();
        (void)id.getParentName();
        std::string code = "unchanged";
        if (!TavixUtils::Convert1766ToOrlexLanguage(t, code) && code != "unchanged") abort();
    }
    return 0;
}
