// Test helper: archives made by testing/zipfixture.py (an independent writer in Python), and tree
// checks for extraction results.
#pragma once

#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zipfixture {

struct Archive {
    std::string path;
    std::string description; // the generator's JSON description
};

// Writes the archive described by recipeJson to dir/name.
inline Archive Make(const testing_support::TempDir& dir, const std::string& name, const std::string& recipeJson) {
    std::string recipePath = dir.write(name + ".json", recipeJson);
    Archive archive{dir.file(name), {}};
    auto result = testing_support::RunChild(
        {"/usr/bin/python3", std::string(TAVIX_SOURCE_DIR) + "/testing/zipfixture.py", archive.path, recipePath},
        std::chrono::seconds(60));
    EXPECT_TRUE(result.started && !result.timedOut && result.exitCode == 0) << result.output;
    archive.description = result.output;
    return archive;
}

// The number after "key": at the n-th occurrence of the key in the description.
inline uint64_t Field(const std::string& description, const std::string& key, int occurrence = 0) {
    size_t at = 0;
    std::string needle = "\"" + key + "\": ";
    for (int i = 0; i <= occurrence; ++i) {
        at = description.find(needle, i == 0 ? 0 : at + 1);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no " << key << " in " << description;
            return 0;
        }
    }
    return std::stoull(description.substr(at + needle.size()));
}

} // namespace zipfixture
