/*
 * Reorders a null-terminated array of locale tags so that tags matching the operating system's
 * language preferences come first. getOsLangPref reads the locale and preferred languages through
 * LocalizationUtils and joins them with ";". CLocaleList splits that text into tags, and
 * PromoteLanguageList walks the tags in order, parsing each with LocaleId and calling
 * PromoteLanguage to rotate matching entries toward the front. LocaleId gives each tag a
 * comparable full name and a parent name, and createBaseLangMap supplies a language's default
 * culture.
 */
#include "utility/LocaleOrdering.h"

#include <cctype>
#include <sstream>

#include "utility/LocalizationUtils.h"

namespace {

// The cast keeps bytes above 127 from reaching std::isalnum as negative values, which it does not
// accept.
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool isOneOf(const std::string& s, std::initializer_list<const char*> list) {
    for (const char* item : list)
        if (s == item) return true;
    return false;
}

// Language keys and the region of their default culture.
const char* const kBaseCultures =
    "af ZA;am ET;ar SA;arn CL;as IN;az-Cyrl AZ;az-Latn AZ;ba RU;be BY;bg BG;bn IN;bo CN;br FR;bs-Cyrl BA;"
    "bs-Latn BA;ca ES;co FR;cs CZ;cy GB;da DK;de DE;dsb DE;dv MV;el GR;en US;es ES;et EE;eu ES;fa IR;fi FI;"
    "fil PH;fo FO;fr FR;fy NL;ga IE;gd GB;gl ES;gsw FR;gu IN;ha-Latn NG;he IL;hi IN;hr HR;hsb DE;hu HU;"
    "hy AM;id ID;ig NG;ii CN;is IS;it IT;iu-Cans CA;iu-Latn CA;ja JP;ka GE;kk KZ;kl GL;km KH;kn IN;ko KR;"
    "kok IN;ky KG;lb LU;lo LA;lt LT;lv LV;mi NZ;mk MK;ml IN;mn CN;moh CA;mr IN;ms MY;mt MT;nb NO;ne NP;"
    "nl NL;nn NO;nso ZA;oc FR;or IN;pa IN;pl PL;prs AF;ps AF;pt BR;qut GT;quz BO;rm CH;ro RO;ru RU;rw RW;"
    "sa IN;sah RU;se NO;si LK;sk SK;sl SI;sma NO;smj NO;smn FI;sms FI;sq AL;sr-Cyrl CS;sr-Latn CS;sv SE;"
    "sw KE;syr SY;ta IN;te IN;tg-Cyrl TJ;th TH;tk TM;tn ZA;tr TR;tt RU;tzm DZ;ug CN;uk UA;ur PK;uz-Cyrl UZ;"
    "uz-Latn UZ;vi VN;wo SN;xh ZA;yo NG;zu ZA";

} // namespace

LocaleId::LocaleId(const char* tag) {
    if (tag) fromString(tag);
}

void LocaleId::clear() {
    language_.clear();
    script_.clear();
    region_.clear();
}

bool LocaleId::fromString(const char* tag) {
    clear();
    if (!tag) return false;
    struct Row {
        int state;
        size_t length;
        int field;  // 0 language, 1 script, 2 region
        int next;
    };
    // Each row allows a token of `length` characters in `state`, and says which field the token
    // fills and what the next state is. A tag is a language, then an optional four-character
    // script, then a region. State 3 has no rows, so a fourth token fails the whole tag.
    // "zh-Hant-TW" goes 0→1 (zh), 1→2 (Hant), 2→3 (TW).
    static const Row rows[] = {{0, 2, 0, 1}, {0, 3, 0, 1}, {2, 2, 2, 3}, {2, 3, 2, 3},
                               {1, 2, 2, 3}, {1, 3, 2, 3}, {1, 4, 1, 2}};
    const std::string text = tag;
    size_t pos = 0;
    int state = 0;
    while (true) {
        size_t start = pos;
        while (pos < text.size() && isAlnum(text[pos])) ++pos;
        size_t length = pos - start;
        // An empty token ends the walk, so an empty tag is accepted with every field empty. Any
        // one non-alphanumeric character separates tokens, so "en_US" parses like "en-US", while
        // "en--US" keeps only "en".
        if (length == 0) break;
        const Row* match = nullptr;
        for (const Row& row : rows) {
            if (row.state == state && row.length == length) {
                match = &row;
                break;
            }
        }
        if (!match) {
            clear();
            return false;
        }
        std::string token = text.substr(start, length);
        if (match->field == 0) language_ = lower(token);
        else if (match->field == 1) script_ = lower(token);
        else region_ = upper(token);
        state = match->next;
        if (pos >= text.size()) break;
        ++pos;  // the separator
    }
    // Scripts are kept with only the first letter upper-case, so "HANS" becomes "Hans".
    if (!script_.empty()) script_[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(script_[0])));

    // Scripts the tag left out are filled in. sr, tg and uz default to Cyrl and iu to Cans, and
    // for a few languages the region picks the script, so "zh-TW" gets "Hant" and "pa-PK" gets
    // "Arab".
    if (script_.empty()) {
        if (isOneOf(language_, {"sr", "tg", "uz"})) script_ = "Cyrl";
        else if (language_ == "iu") script_ = "Cans";
    }
    if (language_ == "zh") {
        if (isOneOf(region_, {"CN", "SG"})) script_ = "Hans";
        else if (isOneOf(region_, {"TW", "HK", "MO"})) script_ = "Hant";
    } else if (language_ == "mn") {
        if (region_ == "CN") script_ = "Mong";
        else if (region_ == "SG") script_ = "Cyrl";
    } else if (language_ == "pa") {
        if (region_ == "PK") script_ = "Arab";
        else if (region_ == "IN") script_ = "Guru";
    } else if (language_ == "ha") {
        if (isOneOf(region_, {"GH", "NE"})) script_ = "Latn";
    }
    return true;
}

bool LocaleId::needScriptAlways() const {
    return isOneOf(language_, {"az", "bs", "ha", "iu", "sr", "tg", "uz"});
}

bool LocaleId::needScriptIfNoRegion() const { return needScriptAlways() || language_ == "zh"; }

std::string LocaleId::getName() const {
    std::string name = language_;
    // Chinese carries its script only when there is no region, so "zh-Hans-CN" and "zh-CN" both
    // give "zh-CN" and compare equal in isEqual. "sr-CS" gives "sr-Cyrl-CS".
    if ((needScriptAlways() || (needScriptIfNoRegion() && region_.empty())) && !script_.empty())
        name += "-" + script_;
    if (!region_.empty()) name += "-" + region_;
    return name;
}

std::string LocaleId::getParentName() const {
    std::string name = language_;
    // The parent drops the region: "zh-CN" gives "zh-Hans" and "en-US" gives "en".
    if (needScriptIfNoRegion() && !script_.empty()) name += "-" + script_;
    return name;
}

bool LocaleId::isEqual(LocaleId other) const { return getName() == other.getName(); }

bool LocaleId::hasSameParent(LocaleId other) const { return getParentName() == other.getParentName(); }

CLocaleList::CLocaleList(const char* text) {
    if (text) FromString(text);
}

int CLocaleList::FromString(const char* text) {
    tags_.clear();
    if (!text) return 0;
    std::string current;
    for (const char* p = text;; ++p) {
        char c = *p;
        // Any character other than a letter, digit, "-" or "_" ends a tag, so "en-GB;fr-FR" gives
        // two tags.
        if (c != '\0' && (isAlnum(c) || c == '-' || c == '_')) {
            current += c;
            continue;
        }
        if (!current.empty()) tags_.push_back(current);
        current.clear();
        if (c == '\0') break;
    }
    return static_cast<int>(tags_.size());
}

void CLocaleList::AddLocale(std::string tag) { tags_.push_back(std::move(tag)); }

bool PromoteLanguage(const char** values, unsigned position, const char* tag, bool exact) {
    if (!values) return false;
    // `values` must end with a null pointer, and the count is found by walking to it.
    unsigned count = 0;
    while (values[count]) ++count;
    if (position >= count) return false;
    LocaleId wanted;
    wanted.fromString(tag);
    for (unsigned i = position; i < count; ++i) {
        LocaleId entry;
        entry.fromString(values[i]);
        bool match = exact ? entry.isEqual(wanted) : entry.hasSameParent(wanted);
        if (!match) continue;
        const char* moved = values[i];
        // Shifting the entries from position to i-1 down by one keeps their relative order, so the
        // match moves to the front of the part not yet placed.
        for (unsigned j = i; j > position; --j) values[j] = values[j - 1];
        values[position] = moved;
        return true;
    }
    return false;
}

int PromoteLanguageList(const char** values, const CLocaleList& preferred) {
    unsigned position = 0;
    // For each preference in order, the steps are: its full name, its parent, the parent's base
    // culture, then every remaining entry with the same parent. Preference "fr-CA" on
    // {"en-US","fr-FR","fr-CA"} moves "fr-CA" to 0, finds no "fr", moves the base "fr-FR" to 1,
    // and the parent loop stops at "en-US", returning 2.
    for (size_t i = 0; i < preferred.size(); ++i) {
        LocaleId id;
        id.fromString(preferred[i].c_str());
        if (PromoteLanguage(values, position, id.getName().c_str(), true)) ++position;
        std::string parent = id.getParentName();
        if (PromoteLanguage(values, position, parent.c_str(), true)) ++position;
        std::string base = getBaseLanguage(parent);
        if (!base.empty() && PromoteLanguage(values, position, base.c_str(), true)) ++position;
        while (PromoteLanguage(values, position, parent.c_str(), false)) ++position;
    }
    return static_cast<int>(position);
}

std::string getOsLangPrefFromDefaults(const std::string& locale, const std::vector<std::string>& languages) {
    std::string result, suffix;
    size_t underscore = locale.find('_');
    if (underscore != std::string::npos) {
        // Only a two-letter region becomes a suffix: "en_GB" gives "-GB", and "sr_Latn_RS" gives
        // none.
        std::string candidate = "-" + locale.substr(underscore + 1);
        if (candidate.size() == 3 && std::isalpha(static_cast<unsigned char>(candidate[1])) &&
            std::isalpha(static_cast<unsigned char>(candidate[2])))
            suffix = candidate;
    }
    for (const std::string& entry : languages) {
        if (!result.empty()) result += ";";
        // Bare two- or three-letter languages take the region suffix, so {"en","fr-FR"} with
        // "en_GB" gives "en-GB;fr-FR".
        bool bare = (entry.size() == 2 || entry.size() == 3) && entry.find_first_of("-_") == std::string::npos;
        result += bare ? entry + suffix : entry;
    }
    return result;
}

std::string getOsLangPref() {
    std::string locale;
    std::vector<std::string> languages;
    TavixUtils::LocalizationUtils::GetOSLanguageSettings(locale, languages);
    return getOsLangPrefFromDefaults(locale, languages);
}

std::string getFlavoredOsLangPref() { return getOsLangPref(); }

const std::map<std::string, std::string>& createBaseLangMap() {
    // Built once on first use, and C++ makes that initialisation safe across threads. Each "key
    // region" item maps key to "key-region", so "de DE" becomes "de-DE" and "az-Cyrl AZ" becomes
    // "az-Cyrl-AZ".
    static const std::map<std::string, std::string> map = [] {
        std::map<std::string, std::string> m;
        std::istringstream in(kBaseCultures);
        std::string item;
        while (std::getline(in, item, ';')) {
            size_t blank = item.find(' ');
            std::string key = item.substr(0, blank);
            m[key] = key + "-" + item.substr(blank + 1);
        }
        m["zh-Hans"] = "zh-CN";
        m["zh-Hant"] = "zh-TW";
        return m;
    }();
    return map;
}

std::string getBaseLanguage(const std::string& key) {
    const auto& map = createBaseLangMap();
    auto it = map.find(key);
    // Empty for keys outside the table, and PromoteLanguageList then skips its base-culture step.
    return it == map.end() ? std::string() : it->second;
}

// Reorders the caller's null-terminated array in place and returns how many entries it moved to
// the top.
extern "C" long MuiSortLocalesFlavoredTop(const char** values) {
    CLocaleList preferred(getFlavoredOsLangPref().c_str());
    return PromoteLanguageList(values, preferred);
}
