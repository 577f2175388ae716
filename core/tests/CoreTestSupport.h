// Test support of the installer core: the lines written through the process-wide log function, a
// temporary installer layout (program bundle, products folder, machine folders) for in-process tests,
// and what a run left in the temporary folder.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/PlatformSettings.h"
#include "testing/TestSupport.h"

namespace core_test {

// The string value of the first node the query selects in the document; "<missing>" when it selects
// nothing, "<not xml>" when the text is not XML.
std::string XmlValue(const std::string& xml, const std::string& query);

// Captures the lines of kLogMessageFnPtr while alive ("<level> <component> <text>").
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;
    size_t count(const std::string& text) const;
    void clear();
};

// A temporary folder that holds the running program's bundle ("Install.app"), its "products" folder,
// and, through the `root` setting, every machine-wide and user folder.
class InstallerLayout {
public:
    InstallerLayout();
    ~InstallerLayout();
    const std::string& path() const { return temp_.path(); }
    std::string appFolder() const { return temp_.path() + "/app"; }
    std::string productsFolder() const { return appFolder() + "/products"; }
    std::string write(const std::string& relative, const std::string& content) const {
        return temp_.write(relative, content);
    }

private:
    testing_support::TempDir temp_;
    tavix::platform::ScopedSetting root_;
};

// The names of the entries directly in /tmp.
std::set<std::string> TempEntries();

// The entries made in /tmp since `before` that the log names as "/tmp/<name>" (whole name): what the
// logged run left there of its own, whatever other processes make there meanwhile.
std::vector<std::string> TempLeftovers(const std::set<std::string>& before, const std::vector<std::string>& log);

} // namespace core_test
