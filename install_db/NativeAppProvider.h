// Where plain application bundles are, for the install state of a native application.
//
// The provider answers three questions: the bundles with a given identifier, the bundles that open
// documents with a given extension, and a bundle's information (the text entries of its
// "Contents/Info.plist", an XML property list). This platform keeps no register of application
// bundles: FolderNativeAppProvider looks only in the folders the install database's settings list
// (InstallDbConfig.h, `nativeApplicationFolders`), for "*.app" folders directly in them or one level
// below. With no folders configured, which is how the programs run, it finds nothing and every native
// application counts as not installed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "install_db/InstallDb.h"

namespace InstallDb {

class NativeAppProvider {
public:
    virtual ~NativeAppProvider() = default;
    virtual std::vector<std::string> applicationsWithIdentifier(const std::string& bundleIdentifier) = 0;
    virtual std::vector<std::string> applicationsForDocumentExtension(const std::string& extension) = 0;
    // Every entry whose key and value are texts; false when the bundle or its information is missing.
    virtual bool bundleInformation(const std::string& bundlePath, std::map<std::string, std::string>& info) = 0;
};

class FolderNativeAppProvider : public NativeAppProvider {
public:
    explicit FolderNativeAppProvider(std::vector<std::string> folders);
    std::vector<std::string> applicationsWithIdentifier(const std::string& bundleIdentifier) override;
    std::vector<std::string> applicationsForDocumentExtension(const std::string& extension) override;
    bool bundleInformation(const std::string& bundlePath, std::map<std::string, std::string>& info) override;

private:
    std::vector<std::string> bundles() const;
    std::vector<std::string> folders_;
};

// The work of nrGetNative_InstallState with a given provider.
int NativeInstallState(NativeProductInfo* info, NativeAppProvider& provider);

} // namespace InstallDb
