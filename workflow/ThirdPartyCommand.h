// The pieces of a third-party product's install and launch commands that the helper instance judges
// before and after it runs them: where the program may lie, how its arguments are expanded, and which
// exit statuses count as success.
//
// Decisions of this implementation:
// - The root helper runs an installer only from inside the installer's own products folder: the
//   program's canonical path (links resolved) must be a regular file strictly below the canonical
//   products folder, compared on whole path components, so neither "../" nor a link nor a sibling
//   folder whose name merely begins like it ("products2") leads elsewhere.
// - Success exit codes are read as NativeStringToLong reads them (decimal, or hexadecimal with 0x);
//   an empty list accepts every status.
// No state, no lock.
#pragma once

#include <string>
#include <vector>

#include "utility/KSProperty.h"

namespace orlex::workflow {

// The canonical path of `program` (relative paths resolve against the working folder) when it is a
// regular file strictly below the canonical `folder`; false otherwise (missing files included).
bool ResolveProgramInsideFolder(const std::string& program, const std::string& folder, std::string& resolved);

// True when `successCodes` is empty or one entry equals the status.
bool IsAcceptedExitStatus(const std::vector<std::string>& successCodes, int64_t status);

// The property bag of an install: installLanguage, then (install location empty) the determined path
// tokens and the expansion of defaultInstallDir ("[OrlexProgramFiles]" when empty) as the location,
// and installDir. `installLocation` is updated to the location used.
void BuildThirdPartyProperties(KSProperty& bag, std::string& installLocation, const std::string& installLanguage,
                               const std::string& platform, const std::string& defaultInstallDir);

} // namespace orlex::workflow
