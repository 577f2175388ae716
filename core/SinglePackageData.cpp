#include "core/SinglePackageData.h"

#include "utility/JSONUtils.h"

bool SinglePackageData::initWithPackageJSON(const std::string& json) {
    Json::Value root;
    // Only an object describes a package: a bare text or number would otherwise fill every field.
    if (!JSONUtils::parse(json, root) || !root.isObject()) return false;
    const std::pair<const char*, std::string*> members[] = {
        {"packageName", &packageName},         {"packageId", &packageId},
        {"orgName", &orgName},                 {"orgId", &orgId},
        {"expiryTimestamp", &expiryTimestamp}, {"downloadUrl", &downloadUrl},
        {"headUrl", &headUrl},                 {"downloadFileSize", &downloadFileSize},
        {"downloadFileName", &downloadFileName}, {"adminConsoleUrl", &adminConsoleUrl},
    };
    for (const auto& [name, field] : members) {
        std::string text;
        // A missing member is null (the empty text); an array or object leaves the field empty.
        if (!JSONUtils::jsonGetValue(root, text, name)) text.clear();
        *field = text;
    }
    return true;
}
