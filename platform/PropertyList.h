// XML property lists (the "plist" format of bundle Info.plist files, disk-image data and preference
// files), read and written with libxml2. Reading never touches the network and loads no external
// entities or DTDs; nesting deeper than 256 levels, files above 64 MiB and internal entities that expand
// past the bound of platform/XmlEntities.h are refused.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tavix::platform {

struct PlistEntry;

struct PlistValue {
    enum Type { None, String, Integer, Real, Boolean, Date, Data, Array, Dictionary };
    Type type = None;
    std::string text;   // String and Date as written; Data decoded; Integer and Real as written
    long long integer = 0;
    double real = 0;
    bool boolean = false;
    std::vector<PlistValue> items;                            // Array
    std::vector<PlistEntry> entries;  // Dictionary, in document order

    // A dictionary's value for a key (the last one when a key repeats); null when absent or not a dictionary.
    const PlistValue* find(const std::string& key) const;
    // The string of a key, or fallback when the key is missing or not a string.
    std::string stringFor(const std::string& key, const std::string& fallback = {}) const;
    // Sets a dictionary entry (replacing one of the same key); turns None into a dictionary.
    void set(const std::string& key, PlistValue value);

    static PlistValue makeString(const std::string& s);
    static PlistValue makeInteger(long long n);
    static PlistValue makeBoolean(bool b);
    static PlistValue makeDictionary();
    static PlistValue makeArray();
};

struct PlistEntry {
    std::string key;
    PlistValue value;
};

bool ParsePlist(const std::string& xml, PlistValue& out);
// The Base64 text of bytes (RFC 4648, "=" padding), as data elements hold them.
std::string Base64Encode(const std::string& bytes);
bool ReadPlistFile(const std::string& path, PlistValue& out);
std::string WritePlist(const PlistValue& value);
// Written to a temporary file beside the target and renamed over it.
bool WritePlistFile(const std::string& path, const PlistValue& value);

} // namespace tavix::platform
