// Test helper for package workflows: a source tree of files, the zip recipe that packs it, the package
// fixtures (asset, validation XML, manifest) written by testing/pdmfixture.py into a services data
// folder, and a listing of a folder tree to compare an unpacked tree with its source.
#pragma once

#include <dirent.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "testing/TestSupport.h"

namespace pdm_fixture {

// Every file, folder and link below root: relative path -> "F <sha256>", "D" or "L <target>".
inline void ListTree(const std::string& root, const std::string& relative, std::map<std::string, std::string>& out) {
    const std::string folder = relative.empty() ? root : root + "/" + relative;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        const std::string full = root + "/" + rel;
        struct stat st {};
        if (lstat(full.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(full.c_str(), target, sizeof target);
            out[rel] = "L " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISDIR(st.st_mode)) {
            out[rel] = "D";
            ListTree(root, rel, out);
        } else {
            out[rel] = "F " + testing_support::Sha256OfFile(full);
        }
    }
    closedir(dir);
}

inline std::map<std::string, std::string> ListTree(const std::string& root) {
    std::map<std::string, std::string> out;
    ListTree(root, "", out);
    return out;
}

// A source tree of `files` files of random bytes (sizes varying up to maxSize) in a few folders, and
// the zipfixture entries that pack it (deflated and stored by turns).
inline Json::Value MakeSourceTree(const testing_support::TempDir& dir, const std::string& name, int files,
                                  size_t maxSize, unsigned seed) {
    Json::Value entries(Json::arrayValue);
    for (int i = 0; i < files; ++i) {
        const std::string rel = "folder" + std::to_string(i % 7) + "/sub" + std::to_string(i % 3) + "/file" +
                                std::to_string(i) + ".bin";
        const std::string path = dir.file(name + "/" + rel);
        dir.write(name + "/" + rel, "");
        const size_t size = (static_cast<size_t>(seed) * 7919u + static_cast<size_t>(i) * 104729u) % (maxSize + 1);
        testing_support::WriteRandomFile(path, size, seed + static_cast<unsigned>(i));
        Json::Value entry;
        entry["name"] = rel;
        entry["data_file"] = path;
        entry["method"] = i % 2 ? "store" : "deflate";
        entries.append(entry);
    }
    return entries;
}

inline std::string ToJson(const Json::Value& value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

// Runs testing/pdmfixture.py with the recipe; the description it printed.
inline Json::Value WritePackages(const testing_support::TempDir& dir, const Json::Value& recipe) {
    static int count = 0;
    const std::string path = dir.write("pdmfixture-" + std::to_string(++count) + ".json", ToJson(recipe));
    auto result = testing_support::RunChild(
        {"/usr/bin/python3", std::string(TAVIX_SOURCE_DIR) + "/testing/pdmfixture.py", path}, std::chrono::seconds(120));
    EXPECT_TRUE(result.started && !result.timedOut && result.exitCode == 0) << result.output;
    Json::Value description;
    std::istringstream in(result.output);
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &description, nullptr)) << result.output;
    return description;
}

} // namespace pdm_fixture
