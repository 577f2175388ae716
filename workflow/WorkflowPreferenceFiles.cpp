/*
 * Reads and writes the XML preference files the workflow shares with the desktop application.
 * Writing the notice replaces whatever is at the path with a fresh prefs document built one
 * property at a time. The acceptance check parses that file back and compares one property.
 * Reading the desktop preferences takes two passes: the outer file is parsed into a key-to-value
 * map, then the XML text held under one key is parsed for the install location and language.
 */
#include "workflow/WorkflowPreferenceFiles.h"

#include "core/CoreLog.h"
#include "utility/FileUtils.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

#include <ctime>
#include <map>

using orlex::core::CoreLog;
using TavixUtils::FileUtils;

namespace orlex::workflow {
namespace {

constexpr const char* kComponent = "WorkflowManager";

// localtime_r fills a local tm, so concurrent callers never share one static buffer. The formatted
// text has 19 characters and fits the 32-byte array.
std::string LocalTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// For "/a/b.prefs" this gives "/a". For "/b.prefs" (slash at 0) or "b.prefs" it gives an empty
// string, and the caller then creates no folder.
std::string ParentFolder(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// Values of the property elements of a "prefs" document by their "key" attribute (the first wins).
bool ReadProperties(TavixUtils::XMLParser1& parser, std::map<std::string, std::string>& properties) {
    int count = 0;
    // A null list means the query failed; the map is left untouched and the caller gets false.
    void* list = parser.getNodeListForXQuery("//prefs/property", &count);
    if (!list) return false;
    for (int i = 0; i < count; ++i) {
        void* node = parser.getNodeAtIndexFromNodeList(list, i);
        auto attributes = parser.getAttrsMapOfNode(node);
        auto key = attributes.find("key");
        std::string value;
        // A property without a key, or whose value cannot be read, is skipped.
        if (key == attributes.end() || !parser.getNodeValueAtIndexFromNodeList(list, i, value)) continue;
        // emplace does not overwrite, so for a duplicated key the earlier value is kept.
        properties.emplace(key->second, value);
    }
    return true;
}

} // namespace

bool DataCollectionNoticePath(std::string& path) {
    std::string folder;
    // An empty folder is refused so the path never starts at "/Orlex".
    if (!FileUtils::GetDirectoryPath(FileUtils::kUserCommon, folder) || folder.empty()) return false;
    path = folder + "/Orlex/PII/" + kPreferencesIdentifierPrefix + ".pii.prefs";
    return true;
}

bool WriteDataCollectionNotice(const std::string& path, const DataCollectionNoticeRecord& record) {
    bool isDirectory = false;
    if (!FileUtils::PathExists(path, isDirectory)) {
        const std::string parent = ParentFolder(path);
        // The result is not checked here; a failure shows up when the file is created below.
        if (!parent.empty()) FileUtils::CreateDirectoryAtPathEx(parent);
    } else if (isDirectory) {
        FileUtils::DeleteDirectoryAtPath(path, true);
    } else {
        FileUtils::DeleteFileAtPath(path);
    }
    TavixUtils::XMLParser1 parser;
    void* root = nullptr;
    std::string text;
    // Once built is false, the && chain skips every later step, so a single log line covers any
    // failure.
    bool built = parser.initWithXMLString("<prefs></prefs>") && parser.getRootNode(root);
    const std::pair<const char*, std::string> values[] = {
        {"piiNoticeShown", "YES"},        {"piiNoticeVersion", "2.0"},     {"timestamp", LocalTimestamp()},
        {"orlexID", record.email},        {"userGuid", record.userId},     {"authGuid", record.authId},
        {"locale", record.locale},        {"consentButtonLabel", record.consentButtonLabel},
    };
    for (const auto& [key, value] : values) {
        void* property = nullptr;
        built = built && parser.addChildToNode("property", value, root, property) &&
                parser.addAttributeToNode(property, "key", key);
    }
    if (!built || !parser.getXMLString(text) || !FileUtils::CreateFileWithContentAtPath(path, text)) {
        CoreLog(tavix::ERROR, kComponent, "Save PII failed - File: %s", path.c_str());
        return false;
    }
    return true;
}

bool IsDataCollectionNoticeAccepted(const std::string& path) {
    bool isDirectory = false;
    // A folder at the path is removed and counts as not accepted.
    if (!FileUtils::PathExists(path, isDirectory)) return false;
    if (isDirectory) {
        FileUtils::DeleteDirectoryAtPath(path, true);
        return false;
    }
    TavixUtils::XMLParser1 parser;
    if (!parser.initWithXMLPath(path)) return false;
    std::string shown;
    // A missing property reads as not accepted.
    if (!parser.stringValueForXQuery("/prefs/property[@key='piiNoticeShown']", shown)) return false;
    // "Yes" and "YES" both lower to "yes" and count as accepted.
    return StringUtils::ToLower(shown) == "yes";
}

bool MirelPreferencesFileName(const std::string& authId, const std::string& userId, std::string& name) {
    std::string id = authId.empty() ? userId : authId;
    size_t at = id.find('@');
    if (at != std::string::npos) id.erase(at);
    // Checking for '\0' also rejects an embedded NUL character, which could cut the name short.
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
        id.find('\0') != std::string::npos)
        return false;
    name = std::string(kPreferencesIdentifierPrefix) + ".ruza.apps." + id + ".prefs";
    return true;
}

bool ReadMirelPreferences(const std::string& path, std::string& installLocation, std::string& installLanguage) {
    if (!FileUtils::PathExists(path)) {
        CoreLog(tavix::WARN, kComponent, "Failed to find OLV preferences files %s", path.c_str());
        return false;
    }
    TavixUtils::XMLParser1 parser;
    if (!parser.initWithXMLPath(path)) {
        CoreLog(tavix::WARN, kComponent, "Failed to load OLV preferences file from location %s", path.c_str());
        return false;
    }
    std::map<std::string, std::string> properties;
    if (!ReadProperties(parser, properties)) return false;
    TavixUtils::XMLParser1 panel;
    // operator[] yields an empty string when the property is absent, and that empty text is what
    // gets parsed.
    if (!panel.initWithXMLString(properties["Apps_Panel_Pref"])) return false;
    std::string value;
    if (panel.stringValueForXQuery("//lvmPreferences/prodPref/installLocation", value) && !value.empty())
        installLocation = value;
    // Cleared so the installLanguage check cannot see text left over from the location query.
    value.clear();
    if (panel.stringValueForXQuery("//lvmPreferences/prodPref/installLanguage", value) && !value.empty())
        installLanguage = value;
    CoreLog(tavix::INFO, kComponent, "Successfully parsed OLV preferences files %s", path.c_str());
    return true;
}

} // namespace orlex::workflow
