// The OS locale and the product language codes. Products and the installer name languages by codes
// of the form language "_" region ("en_US", "fr_CA", "zh_TW"). GetOSLocale picks the code that best
// matches the user's preferred languages; Convert1766ToOrlexLanguage turns one RFC 1766 tag ("en-US",
// "zh-Hant-TW") into a code through a fixed table.
//
// On Linux the user's locale and preferred languages come from the platform settings ("os_locale",
// "preferred_languages"), else from /etc/locale.conf or /etc/default/locale (LANG, LANGUAGE), else the
// locale is "en_US". Preferred languages are RFC 1766 tags ("_" becomes "-", encodings and modifiers
// such as ".UTF-8" and "@euro" are dropped); without any, the locale's own tag is the only preference.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace TavixUtils {

class LocalizationUtils {
public:
    // Always true; `locale` receives a product language code, "en_US" when no preference converts.
    static bool GetOSLocale(std::string& locale);
    // The rule of GetOSLocale on given values: the preferred languages (most preferred first) and the
    // current locale identifier ("ar_MA").
    static std::string OSLocaleFrom(const std::vector<std::string>& preferredLanguages,
                                    const std::string& currentLocale);
    // The user's current locale identifier ("en_US") and preferred languages (RFC 1766 tags, most
    // preferred first), as described above.
    static void GetOSLanguageSettings(std::string& currentLocale, std::vector<std::string>& preferredLanguages);
    // The same from the texts of a settings file and a locale file (either may be empty): what
    // GetOSLanguageSettings reads, for callers that have the texts already.
    static void OSLanguageSettingsFrom(const std::string& osLocaleSetting, const std::string& preferredSetting,
                                       const std::string& localeFileText, std::string& currentLocale,
                                       std::vector<std::string>& preferredLanguages);
};

// The conversion table: tag (exact, case-sensitive) to product language code. Built once, thread-safely.
const std::map<std::string, std::string>& GetOrlexLanguageConversionTable();
// True with the code written to `code` when the tag (or a shortened or lower-cased form of it) is in the
// table; false leaves `code` untouched.
bool Convert1766ToOrlexLanguage(const std::string& tag, std::string& code);

} // namespace TavixUtils
