/*
 * Turns argv into a name-to-value map and serves it back by lookup, by presence test and as an XML
 * document. Parsing keeps only arguments of the form "--name=value", logging each one with
 * credentials masked by loggable, and logging each rejection. getArgumentsXML tries every option
 * in a throwaway document before adding it to the real one. The map is the only state: parsing
 * fills it, and setValueForArgument may overwrite entries afterwards.
 */
#include "utility/CommandLineParser.h"

#include "utility/Logger.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

namespace TavixUtils {
namespace {

const char* const kComponent = "CommandLineParser";

// The argument as it may be logged: the value of a credential option replaced by "****".
std::string loggable(const std::string& argument) {
    // The option name is the text between the leading dashes and the first "=", compared in lower
    // case, so "--ProxyPassword=abc" becomes "--ProxyPassword=****"; an argument without "=" comes
    // back whole.
    size_t eq = argument.find('=');
    if (eq == std::string::npos) return argument;
    size_t start = argument.find_first_not_of('-');
    if (start == std::string::npos || start > eq) return argument;
    std::string name = StringUtils::ToLower(argument.substr(start, eq - start));
    if (name == "proxypassword" || name == "proxyusername") return argument.substr(0, eq + 1) + "****";
    return argument;
}

} // namespace

bool CommandLineParser::parseCommandLineArguments(int argc, char** argv) {
    LibLog(logger_, tavix::INFO, kComponent,
           "Parsing the command line provided. Number of command line arguments is %d", argc);
    // The only false result; every later rejection just skips its argument, so a line whose
    // options are all rejected still returns true.
    if (argc < 1 || !argv) {
        LibLog(logger_, tavix::ERROR, kComponent,
               "Argument count is zero. There should be at least one i.e. name of application.");
        return false;
    }
    LibLog(logger_, tavix::DEBUG, kComponent,
           "First command line argument is %s, Assuming the first argument to be executable address ignoring it.",
           argv[0] ? argv[0] : "");
    for (int i = 1; i < argc; ++i) {
        if (!argv[i]) continue;
        const std::string argument = argv[i];
        LibLog(logger_, tavix::DEBUG, kComponent, "Argument specified is %s", loggable(argument).c_str());
        // Skipped before the "=" check, so these arguments produce no error line.
        if (argument.compare(0, 4, "-psn") == 0) continue;
        size_t eq = argument.find('=');
        if (eq == std::string::npos) {
            LibLog(logger_, tavix::ERROR, kComponent, "The argument does not contain any \"=\"");
            continue;
        }
        // An "=" at position 0 or 1 leaves no room for the two dashes, so such arguments are
        // rejected here as well.
        if (eq < 2 || argument.compare(0, 2, "--") != 0) {
            LibLog(logger_, tavix::ERROR, kComponent,
                   "The \"--\" is not there for the argument. Every argument should have \"--\"");
            continue;
        }
        // Only the first "=" splits, so "--a=b=c" gives name "a" and value "b=c"; "--=x" and
        // "--a=" fail the emptiness check below.
        std::string name = argument.substr(2, eq - 2);
        std::string value = argument.substr(eq + 1);
        if (name.empty() || value.empty()) {
            LibLog(logger_, tavix::ERROR, kComponent, "The argument key or value is empty for %s",
                   loggable(argument).c_str());
            continue;
        }
        // The first value wins: "--x=1 --x=2" keeps "1" and logs the second as a duplicate.
        if (arguments_.count(name)) {
            LibLog(logger_, tavix::ERROR, kComponent, "The argument %s already sepecified", name.c_str());
            continue;
        }
        arguments_.emplace(std::move(name), std::move(value));
    }
    return true;
}

bool CommandLineParser::getValueForArgument(const std::string& name, std::string& value) const {
    auto it = arguments_.find(name);
    if (it == arguments_.end()) return false;
    value = it->second;
    return true;
}

bool CommandLineParser::setValueForArgument(const std::string& name, const std::string& value) {
    if (name.empty() || value.empty()) return false;
    // Unlike parsing, this overwrites an existing value.
    arguments_[name] = value;
    return true;
}

bool CommandLineParser::getArgumentsXML(std::string& xml) const {
    XMLParser1 document(logger_);
    void* root = nullptr;
    // An empty string, still with true, when even the empty root cannot be built.
    if (!document.initWithXMLString("<CommandLineArguments/>") || !document.getRootNode(root)) {
        xml.clear();
        return true;
    }
    // The document refuses names that are not XML names, and its text output refuses text that XML
    // cannot carry (bytes of another encoding, control characters); such options are left out.
    for (const auto& [name, value] : arguments_) {
        // Each option is first added and serialized in a fresh document, so one the XML layer
        // refuses is dropped before it can touch the real document.
        XMLParser1 probe(logger_);
        void* probeRoot = nullptr;
        std::string text;
        if (!probe.initWithXMLString("<CommandLineArguments/>") || !probe.getRootNode(probeRoot) ||
            !probe.addChildToNode(name, value, probeRoot) || !probe.getXMLString(text))
            continue;
        document.addChildToNode(name, value, root);
    }
    document.getXMLString(xml);
    return true;
}

bool CommandLineParser::isArgumentPresent(const std::string& name) const { return arguments_.count(name) != 0; }

} // namespace TavixUtils
