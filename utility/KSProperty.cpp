/*
 * Keeps the bag's texts in one std::map. While ignore-case is on, setProperty stores names
 * lower-cased and find tries the exact name before its lower-case form. Both getProperty
 * overloads, getExpandedProperty and expand resolve names through find.
 */
#include "utility/KSProperty.h"

#include <vector>

#include "utility/StringUtils.h"

namespace {

// Returned by reference for absent names, so it has static storage and outlives every call.
const std::string kEmpty;
const char* const kErrorValue = "<<ERROR>>";

} // namespace

KSProperty::PropertyMap::const_iterator KSProperty::find(const std::string& name) const {
    auto it = entries_.find(name);
    if (it == entries_.end() && ignoreCase_) it = entries_.find(StringUtils::ToLower(name));
    return it;
}

void KSProperty::setIgnoreCase(bool on) {
    if (ignoreCase_ == on) return;
    ignoreCase_ = on;
    if (on && !entries_.empty()) {
        // Swapping leaves entries_ empty, and re-inserting through setProperty lower-cases every
        // name. Entries are re-keyed only when switching on; switching off keeps the lower-case
        // names.
        PropertyMap copy;
        copy.swap(entries_);
        mergeProperties(copy);
    }
}

bool KSProperty::getProperty(const std::string& name, std::string& value) const {
    auto it = find(name);
    if (it == entries_.end()) return false;
    value = it->second;
    return true;
}

const std::string& KSProperty::getProperty(const std::string& name) const {
    auto it = find(name);
    return it == entries_.end() ? kEmpty : it->second;
}

std::string KSProperty::getExpandedProperty(const std::string& name) const { return expand(getProperty(name)); }

void KSProperty::setProperty(const std::string& name, const std::string& value) {
    entries_[ignoreCase_ ? StringUtils::ToLower(name) : name] = value;
}

void KSProperty::mergeProperties(const KSProperty& other) {
    // Copy first: merging a bag into itself must not walk a map that is being written.
    PropertyMap entries = other.entries_;
    mergeProperties(entries);
}

void KSProperty::mergeProperties(const PropertyMap& entries) {
    for (const auto& [name, value] : entries) setProperty(name, value);
}

KSProperty::PropertyMap KSProperty::getAllProperties() const { return entries_; }

KSProperty::PropertyMap* KSProperty::getPropertyMap() { return &entries_; }

bool KSProperty::expand(std::string& text) const {
    bool result = true;
    size_t scan = 0;
    // Each pass replaces the first bracketed name at or after `scan`, then restarts from 0 so that
    // names inside inserted values are expanded too. "[A]/x" with A = "[B]" and B = "c" becomes
    // "c/x" after two passes and stops on the third, which finds no "[".
    for (int pass = 0; pass < kMaxExpandPasses; ++pass) {
        size_t open = text.find('[', scan);
        if (open == std::string::npos) break;
        size_t close = text.find(']', open + 1);
        if (close == std::string::npos) continue;  // the next pass looks at the same "[" again
        std::string value;
        if (!getProperty(text.substr(open + 1, close - open - 1), value)) {
            result = false;
            // An unknown name stays in the text, and moving past its "[" lets later names still be
            // replaced. "[X]-[A]" with only A known keeps "[X]" and returns false.
            scan = open + 1;
            continue;
        }
        if (value == kErrorValue) return false;
        text.replace(open, close - open + 1, value);
        scan = 0;
    }
    return result;
}

std::string KSProperty::expand(const std::string& text) const {
    std::string copy = text;
    expand(copy);
    return copy;
}

std::string KSProperty::getInstallLanguage() const {
    std::string value;
    getProperty("InstallLang", value);
    std::vector<std::string> pieces;
    // "de_DE,fr_FR" gives "de_DE".
    if (StringUtils::SplitStrings(pieces, value, ",") == 0) return "en_US";
    return pieces.front();
}
