/*
 * Works out the user's locale and preferred languages and maps them to product language codes.
 * OSLanguageSettingsFrom parses a KEY=value locale file. It takes the locale from the platform
 * setting, else from the file's LC_ALL, LC_MESSAGES or LANG, else uses "en_US".
 * GetOSLanguageSettings feeds it the platform settings and the first non-empty locale file.
 * OSLocaleFrom walks the preferences in order through Convert1766ToOrlexLanguage, which tries
 * shortened and lower-cased forms of a tag against a table built on first use.
 */
#include "utility/LocalizationUtils.h"

#include <strings.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/Folders.h"
#include "platform/PlatformSettings.h"

namespace TavixUtils {
namespace {

// Whole file as bytes; "" both when it cannot be opened and when it is empty, so callers cannot
// tell those cases apart.
std::string readWholeFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The platform settings value of `key`, empty when it is not set.
std::string platformSetting(const char* key) { return tavix::platform::PlatformSettings::instance().get(key); }

// Strips spaces, tabs, CR and LF at both ends; all-blank input gives "".
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// KEY=value lines of a locale file (quotes removed, comments skipped).
std::map<std::string, std::string> parseLocaleFile(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        // A shell-style "export LANG=..." line is accepted by dropping the prefix before "=" is
        // looked for.
        if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = trim(line.substr(eq + 1));
        // Quotes are removed only as a matching pair, so LANG="fr_CA" gives fr_CA while an
        // unbalanced "fr_CA is kept as written.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // A key given twice keeps its last value.
        values[trim(line.substr(0, eq))] = value;
    }
    return values;
}

// "fr_CA.UTF-8@euro" -> "fr_CA"; "C" and "POSIX" name no language: "".
std::string localeIdentifier(const std::string& raw) {
    // Cuts at the first "." or "@", whichever comes first; text without either is kept whole.
    std::string id = raw.substr(0, raw.find_first_of(".@"));
    if (id == "C" || id == "POSIX") return "";
    return id;
}

// A locale identifier as an RFC 1766 tag: "fr_CA" -> "fr-CA".
std::string asTag(const std::string& raw) {
    std::string tag = localeIdentifier(trim(raw));
    for (char& c : tag)
        if (c == '_') c = '-';
    return tag;
}

std::vector<std::string> splitList(const std::string& text, const char* separators) {
    std::vector<std::string> items;
    size_t pos = 0;
    // "<=" lets the text after the last separator form an item. Empty text or adjacent separators
    // give empty pieces, which the check below drops, as it does "C" and "POSIX" entries.
    while (pos <= text.size()) {
        size_t next = text.find_first_of(separators, pos);
        if (next == std::string::npos) next = text.size();
        std::string tag = asTag(text.substr(pos, next - pos));
        if (!tag.empty()) items.push_back(tag);
        pos = next + 1;
    }
    return items;
}

} // namespace

void LocalizationUtils::OSLanguageSettingsFrom(const std::string& osLocaleSetting, const std::string& preferredSetting,
                                               const std::string& localeFileText, std::string& currentLocale,
                                               std::vector<std::string>& preferredLanguages) {
    auto file = parseLocaleFile(localeFileText);
    // File values also go through localeIdentifier, so LANG=C.UTF-8 yields "" and the search moves
    // on to the next key.
    auto fileValue = [&](const char* key) {
        auto it = file.find(key);
        return it == file.end() ? std::string() : localeIdentifier(it->second);
    };
    currentLocale = localeIdentifier(trim(osLocaleSetting));
    if (currentLocale.empty()) currentLocale = fileValue("LC_ALL");
    if (currentLocale.empty()) currentLocale = fileValue("LC_MESSAGES");
    if (currentLocale.empty()) currentLocale = fileValue("LANG");
    if (currentLocale.empty()) currentLocale = "en_US";

    // The setting may separate tags by commas, semicolons, colons or blanks; LANGUAGE from the
    // file only by colons.
    preferredLanguages = splitList(preferredSetting, ",;: \t");
    if (preferredLanguages.empty()) {
        auto it = file.find("LANGUAGE");
        if (it != file.end()) preferredLanguages = splitList(it->second, ":");
    }
    // Without any preference the locale becomes the single tag, "en_US" giving "en-US".
    if (preferredLanguages.empty()) preferredLanguages.push_back(asTag(currentLocale));
}

void LocalizationUtils::GetOSLanguageSettings(std::string& currentLocale, std::vector<std::string>& preferredLanguages) {
    // The second file is read only when the first is missing or empty.
    std::string localeFile = readWholeFile(tavix::platform::MapSystemPath("/etc/locale.conf").c_str());
    if (localeFile.empty()) localeFile = readWholeFile(tavix::platform::MapSystemPath("/etc/default/locale").c_str());
    OSLanguageSettingsFrom(platformSetting("os_locale"), platformSetting("preferred_languages"), localeFile,
                           currentLocale, preferredLanguages);
}

const std::map<std::string, std::string>& GetOrlexLanguageConversionTable() {
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> t;
        // code, and whether its bare language is a key (the language's default).
        const std::pair<const char*, bool> codes[] = {
            {"cs_CZ", true},  {"da_DK", true}, {"de_DE", true}, {"el_GR", true}, {"en_US", true},
            {"en_GB", false}, {"es_ES", true}, {"es_LA", false}, {"es_NA", false}, {"es_MX", false},
            {"fi_FI", true},  {"fr_FR", true}, {"fr_CA", false}, {"hu_HU", true}, {"it_IT", true},
            {"ja_JP", true},  {"ko_KR", true}, {"nb_NO", true}, {"nl_NL", true}, {"pl_PL", true},
            {"pt_BR", true},  {"ro_RO", true}, {"ru_RU", true}, {"sv_SE", true}, {"tr_TR", true},
            {"uk_UA", true},  {"zh_CN", true}, {"zh_TW", false}};
        // Each code yields three keys, "fr_CA" giving "fr-ca", "fr_CA" and "fr_ca", plus the bare
        // language when flagged, so "fr" maps to fr_FR only. The language is the first two
        // characters and the region starts at the fourth.
        for (const auto& [code, isDefault] : codes) {
            std::string c = code;
            std::string lang = c.substr(0, 2);
            std::string lowerRegion = c.substr(3);
            for (char& ch : lowerRegion) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            t[lang + "-" + lowerRegion] = c;
            t[c] = c;
            t[lang + "_" + lowerRegion] = c;
            if (isDefault) t[lang] = c;
        }
        t["zh-Hans"] = "zh_CN";
        for (const char* key : {"zh-Hant", "zh-hk", "zh_HK", "zh_hk"}) t[key] = "zh_TW";
        return t;
    }();
    return table;
}

// Lookup order, stopping at the first hit: the tag as given, its first seven characters, its first
// five, that lower-cased, then the lower-cased part before the first "-" or "_". "zh-Hant-TW" hits
// as "zh-Hant" (zh_TW), "en-GB-oxendict" as "en-gb" (en_GB), and "pt-PT" falls back to "pt"
// (pt_BR).
bool Convert1766ToOrlexLanguage(const std::string& tag, std::string& code) {
    const auto& table = GetOrlexLanguageConversionTable();
    auto lookup = [&](const std::string& key) {
        auto it = table.find(key);
        if (it == table.end()) return false;
        code = it->second;
        return true;
    };
    std::string text = tag;
    if (lookup(text)) return true;
    if (text.size() >= 8) {
        text = text.substr(0, 7);
        if (lookup(text)) return true;
    }
    if (text.size() >= 6) {
        text = text.substr(0, 5);
        if (lookup(text)) return true;
    }
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lookup(text)) return true;
    size_t cut = text.find('-');
    if (cut == std::string::npos) cut = text.find('_');
    if (cut == std::string::npos) return false;
    return lookup(text.substr(0, cut));
}

std::string LocalizationUtils::OSLocaleFrom(const std::vector<std::string>& preferredLanguages,
                                            const std::string& currentLocale) {
    // Only a bare "ar" or "he" (any case) is special-cased. "ar" gives fr_MA when the current
    // locale is ar_DZ, ar_TN or ar_MA, and en_AE otherwise. Tags the table does not know, such as
    // "ar-SA", are skipped and the next preference is tried.
    for (const std::string& entry : preferredLanguages) {
        if (strcasecmp(entry.c_str(), "ar") == 0) {
            for (const char* maghreb : {"ar_DZ", "ar_TN", "ar_MA"})
                if (strcasecmp(currentLocale.c_str(), maghreb) == 0) return "fr_MA";
            return "en_AE";
        }
        if (strcasecmp(entry.c_str(), "he") == 0) return "en_IL";
        std::string code;
        if (Convert1766ToOrlexLanguage(entry, code)) return code;
    }
    return "en_US";
}

bool LocalizationUtils::GetOSLocale(std::string& locale) {
    std::string current;
    std::vector<std::string> preferred;
    GetOSLanguageSettings(current, preferred);
    locale = OSLocaleFrom(preferred, current);
    return true;
}

} // namespace TavixUtils
