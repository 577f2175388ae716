// The command-line parser of both programs. Every option is one argument written as two dashes, the
// option name, "=" and the value ("--installLanguage=fr_FR"); the first argument (the program's path)
// and arguments beginning "-psn" are ignored. Names are matched exactly (case-sensitive); the first
// value given for a name is kept; rejected arguments are logged and dropped without stopping parsing.
//
// Logging (component "CommandLineParser") follows the library's rule. Each argument is logged at
// level 20, except that the values of the options proxyPassword and proxyUserName (in any letter
// case) are written as "****" so credentials never reach a log.
//
// getArgumentsXML gives the map as "<CommandLineArguments>" with one child element per option in
// ascending byte order of the names. An option whose name is not a valid XML element name, or whose
// value is not text XML can carry (not UTF-8, or a control character), is left out of that document
// (it could otherwise break the document or hide a value from tag-based masking); it stays readable
// through getValueForArgument.
//
// No lock: fill the parser on one thread before others read it.
#pragma once

#include <map>
#include <string>

namespace tavix {
class Logger;
}

namespace TavixUtils {

class CommandLineParser {
public:
    CommandLineParser() = default;
    ~CommandLineParser() = default;

    // False only when argc is below 1; accepted options are added to the map.
    bool parseCommandLineArguments(int argc, char** argv);
    // True and `value` assigned when `name` was given; false and `value` untouched otherwise.
    bool getValueForArgument(const std::string& name, std::string& value) const;
    // False, and no change, for an empty name or value; else creates or overwrites the entry.
    bool setValueForArgument(const std::string& name, const std::string& value);
    // Always true; `xml` receives the options as a pretty-printed XML document.
    bool getArgumentsXML(std::string& xml) const;
    // True when the parser holds `name` (exact comparison).
    bool isArgumentPresent(const std::string& name) const;
    // Every option, ordered by name.
    const std::map<std::string, std::string>& getArguments() const { return arguments_; }

private:
    std::map<std::string, std::string> arguments_;
    tavix::Logger* logger_ = nullptr;
};

} // namespace TavixUtils
