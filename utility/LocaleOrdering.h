// Locale tags, lists of them and the ordering of a product's supported locales so that the languages
// the user prefers come first. LocaleId parses a tag ("zh-Hant-TW", "en_US", "es-419") into language,
// script and region; CLocaleList splits a preference string ("en-GB;fr-CA;de"); PromoteLanguageList
// moves the matching entries of a null-terminated array of tags to its top; MuiSortLocalesFlavoredTop
// does that with the user's preferred languages.
//
// A name whose language needs a script that the tag did not give (az-AZ, or zh without script and
// region) is written without the script segment; names are only compared with names built alike.
#pragma once

#include <map>
#include <string>
#include <vector>

class LocaleId {
public:
    LocaleId() = default;
    explicit LocaleId(const char* tag);

    // False for null or a tag that matches no pattern (the identifier is then empty).
    bool fromString(const char* tag);
    void clear();
    bool needScriptAlways() const;
    bool needScriptIfNoRegion() const;
    std::string getName() const;
    std::string getParentName() const;
    bool isEqual(LocaleId other) const;
    bool hasSameParent(LocaleId other) const;

    const std::string& language() const { return language_; }
    const std::string& script() const { return script_; }
    const std::string& region() const { return region_; }

private:
    std::string language_;
    std::string script_;
    std::string region_;
};

class CLocaleList {
public:
    explicit CLocaleList(const char* text = nullptr);
    // Clears the list and splits the text: every character other than a letter, digit, "-" or "_" ends
    // a tag; empty tags are skipped. Returns the number of tags (0 for null).
    int FromString(const char* text);
    void AddLocale(std::string tag);
    size_t size() const { return tags_.size(); }
    const std::string& operator[](size_t index) const { return tags_[index]; }

private:
    std::vector<std::string> tags_;
};

// values: tags ending with a null entry; moves the first entry from `position` on that matches `tag`
// (exact: same name; else same parent) to `position`, shifting the ones between down. True when moved.
bool PromoteLanguage(const char** values, unsigned position, const char* tag, bool exact);
// Promotes, for each preferred tag in order, its exact name, its parent, its language's default culture
// and then every entry with the same parent. Returns the number of entries now at the top.
int PromoteLanguageList(const char** values, const CLocaleList& preferred);

// The preference string from the user's locale and language list: entries joined by ";", bare two- and
// three-letter languages completed with the locale's region ("en" with "en_GB" gives "en-GB").
std::string getOsLangPrefFromDefaults(const std::string& locale, const std::vector<std::string>& languages);
// The user's preferred languages joined by ";" (see LocalizationUtils.h for where they come from).
std::string getOsLangPref();
std::string getFlavoredOsLangPref();

// The default culture of each language ("en" -> "en-US", "sr-Latn" -> "sr-Latn-CS").
const std::map<std::string, std::string>& createBaseLangMap();
// The key's default culture, "" when it has none.
std::string getBaseLanguage(const std::string& key);

// Orders `values` (null-terminated) with the user's preferred languages on top; returns how many
// entries were moved to the top.
extern "C" long MuiSortLocalesFlavoredTop(const char** values);
