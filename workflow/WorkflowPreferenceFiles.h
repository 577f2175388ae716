// The files the parent workflow shares with the desktop application: the data-collection notice
// preference (written once the user has seen the notice, read on later runs) and the desktop
// application's own preference file, from which the install location and language are taken.
//
// Notice file: <user application support>/Orlex/PII/com.orlex.pii.prefs, an XML document
//   <prefs><property key="piiNoticeShown">YES</property>... </prefs> with the keys piiNoticeShown,
//   piiNoticeVersion, timestamp, orlexID, userGuid, authGuid, locale and consentButtonLabel in this
//   order. It counts as accepted when piiNoticeShown reads "YES" in any letter case; anything that
//   cannot be read counts as not accepted (the notice is shown again).
// Desktop application preferences: <preferences folder>com.orlex.ruza.apps.<id>.prefs, where id is
//   the user's authId (userId when empty) cut before its first "@". The id becomes part of a file name
//   and comes from the identity service, so an id that is not one plain path component (empty, ".",
//   "..", or holding "/") is refused.
// No state; any thread. Log lines use the component "WorkflowManager".
#pragma once

#include <string>

namespace orlex::workflow {

// The maker's reverse-DNS prefix of the shared preference file names.
constexpr const char* kPreferencesIdentifierPrefix = "com.orlex";

// The notice file's path; false when the user's folders cannot be resolved.
bool DataCollectionNoticePath(std::string& path);

struct DataCollectionNoticeRecord {
    std::string email;
    std::string userId;
    std::string authId;
    std::string locale;
    std::string consentButtonLabel;
};

// Writes the record to the path: a folder or file already there is removed first, a missing parent
// folder is created. False (with a line at level 50) when it cannot be written.
bool WriteDataCollectionNotice(const std::string& path, const DataCollectionNoticeRecord& record);

// True when the file at the path records an accepted notice. A folder at the path is removed.
bool IsDataCollectionNoticeAccepted(const std::string& path);

// The desktop application's preference file name for the user (without folder); false when the id is
// empty or not one plain path component.
bool MirelPreferencesFileName(const std::string& authId, const std::string& userId, std::string& name);

// Reads the install location and language the user chose in the desktop application from its
// preference file: the property "Apps_Panel_Pref" holds an XML document with
// //lvmPreferences/prodPref/installLocation and installLanguage. Each is set only when found and not
// empty. False when the file is missing or unreadable.
bool ReadMirelPreferences(const std::string& path, std::string& installLocation, std::string& installLanguage);

} // namespace orlex::workflow
