// Small pieces shared by the helper instance's operation files (desktop application, products,
// third-party products): the log component, the failure they throw and the lookup of an engine
// library's entry point.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "core/ApplicationMode.h"
#include "utility/NativeLibrary.h"

class WorkFlowHelper;

namespace orlex::workflow::helperops {

constexpr const char* kComponent = "WorkFlowHelper";
constexpr int kCodeGeneric = 1;
constexpr int kCodeSignCheckFailed = 72;

// Ends an operation with the code its thread procedure reports.
[[noreturn]] inline void Fail(int code) { throw KSBSException("", code); }

// The entry point of a loaded library as its function type; null when it is missing.
template <class Fn>
Fn EntryPoint(TavixUtils::NativeLibrary& library, const char* name) {
    return reinterpret_cast<Fn>(library.getMethodHandle(name));
}

// Desktop-app library support (WorkFlowHelperOLV.cpp).
// The maker's signature and, for this process, a safe place to load from.
bool PassesPIMChecks(const std::string& path);
// The base path with the components appended; empty when one cannot be appended.
std::string Joined(std::string base, std::initializer_list<std::string> parts);
// <data>[<properties><property>..</property>...</properties>][<sourcePath>..</sourcePath>]</data>
std::string DataXML(const std::vector<std::string>& properties, bool withProperties, const std::string& sourcePath);
// Waits until the library of an earlier desktop-app procedure has been unloaded.
void AwaitPreviousOrlexPIM(TavixUtils::NativeLibrary& library, WorkFlowHelper& helper);

} // namespace orlex::workflow::helperops
