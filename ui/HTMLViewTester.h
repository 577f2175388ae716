// The optional page test library "HTMLViewTester.dylib": when it lies in the kOrlexCommon folder and
// passes the loadable-code check (a valid code signature leading to the trust anchor; for a root
// process also root-owned folders that no one else may write), it is loaded, gets the program's
// arguments through `initializeTester(argc, argv)` and each page view through
// `registerHTMLView(name, HtmlView*)` with the names "main", "aurid" and "auridType3". Absent or
// refused, nothing happens (a refusal is logged). The library runs script in the real views, takes
// snapshots and answers dialogs; the program itself carries no test code.
#pragma once

#include "utility/NativeLibrary.h"

#include <string>

namespace TavixUtils::UIUtils {

class HtmlView;

constexpr const char* kHTMLViewTesterFileName = "HTMLViewTester.dylib";

class HTMLViewTester {
public:
    // Loads the library from folder (default: kOrlexCommon) and initialises it; false when it is
    // absent, refused or lacks an entry point.
    bool load(int argc, char** argv, const std::string& folder = {});
    bool loaded() const { return registerView_ != nullptr; }
    void registerHTMLView(const std::string& name, HtmlView* view);

private:
    TavixUtils::NativeLibrary library_;
    void (*registerView_)(const char*, HtmlView*) = nullptr;
};

} // namespace TavixUtils::UIUtils
