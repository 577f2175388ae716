// KSProperty: a small ordered table of named text values. Names may be treated without regard to
// letter case (setIgnoreCase), and a text can have names in square brackets replaced by their values
// ("[OrlexProgramFiles]/Tool" becomes that folder followed by "/Tool").
//
// The table of virtual operations below is shared with code built separately (engine libraries and
// the programs hand bags to each other), so the eleven operations, their order and the absence of a
// virtual destructor are a binary interface and must not change. The class is final so that it is
// never deleted through a base pointer.
//
// A value of "<<ERROR>>" marks a name whose value could not be determined: expanding a text that
// refers to it fails. Expansion makes at most 32 passes, which bounds it also for values that refer
// to themselves.
//
// No lock: a bag belongs to one owner at a time.
#pragma once

#include <map>
#include <string>

class KSProperty final {
public:
    using PropertyMap = std::map<std::string, std::string>;

    KSProperty() = default;
    ~KSProperty() = default;
    KSProperty(const KSProperty&) = default;
    KSProperty& operator=(const KSProperty&) = default;

    // The virtual operations, in their fixed order.
    // True and `value` assigned when found; false and `value` untouched otherwise.
    virtual bool getProperty(const std::string& name, std::string& value) const;
    // The stored value, or a shared empty text when absent.
    virtual const std::string& getProperty(const std::string& name) const;
    virtual std::string getExpandedProperty(const std::string& name) const;
    // Inserts or overwrites; the name is lower-cased first while ignore-case is on.
    virtual void setProperty(const std::string& name, const std::string& value);
    virtual void mergeProperties(const KSProperty& other);
    // setProperty for every entry, in the map's order.
    virtual void mergeProperties(const PropertyMap& entries);
    virtual PropertyMap getAllProperties() const;
    virtual PropertyMap* getPropertyMap();
    // Replaces bracketed names in place; false when a name was not found or its value is
    // "<<ERROR>>" (then it stops at once, keeping the replacements already made).
    virtual bool expand(std::string& text) const;
    virtual std::string expand(const std::string& text) const;
    // The first comma-separated language of "InstallLang"; "en_US" when there is none.
    virtual std::string getInstallLanguage() const;

    // Exact name first; while ignore-case is on, then its lower-case form.
    PropertyMap::const_iterator find(const std::string& name) const;
    PropertyMap::const_iterator end() const { return entries_.end(); }
    // Switching it on re-inserts every entry under its lower-case name: of names that differ only in
    // case, the one that sorts last (the all-lower-case form) wins.
    void setIgnoreCase(bool on);

    static constexpr int kMaxExpandPasses = 32;

private:
    PropertyMap entries_;
    bool ignoreCase_ = false;
};
