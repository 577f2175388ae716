// Documents whose internal entities stand for far more text than the document holds, for the tests of
// every XML reader. Each bomb is a set of entity declarations and the references that use them; Arm
// puts them into a document template at the marker "@REFS@" (inside an element or an attribute value).
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct XmlBomb {
    std::string name;
    std::string declarations;  // the internal subset's content
    std::string references;    // what replaces the marker
};

inline std::vector<XmlBomb> XmlEntityBombs() {
    std::vector<XmlBomb> bombs;
    // One 50 KB entity used 20,000 times: about 130 KB of document for 1 GB of text.
    std::string uses;
    for (int i = 0; i < 20000; ++i) uses += "&big;";
    bombs.push_back({"one large entity used many times", "<!ENTITY big \"" + std::string(50 * 1024, 'x') + "\">", uses});
    // Ten levels, each using the one below ten times: 16 bytes times ten to the ninth.
    std::string nested = "<!ENTITY e0 \"xxxxxxxxxxxxxxxx\">";
    for (int level = 1; level <= 9; ++level) {
        nested += "<!ENTITY e" + std::to_string(level) + " \"";
        for (int j = 0; j < 10; ++j) nested += "&e" + std::to_string(level - 1) + ";";
        nested += "\">";
    }
    bombs.push_back({"entities nested ten deep", nested, "&e9;"});
    // A middle case that the parser's own guards let through: 8 KB used 1,000 times (8 MB of text).
    std::string medium;
    for (int i = 0; i < 1000; ++i) medium += "&mid;";
    bombs.push_back({"a medium entity used a thousand times", "<!ENTITY mid \"" + std::string(8 * 1024, 'y') + "\">", medium});
    // The large entity declared through a parameter entity.
    bombs.push_back({"declared through a parameter entity",
                     "<!ENTITY % decl \"<!ENTITY big '" + std::string(50 * 1024, 'z') + "'>\"> %decl;", uses});
    return bombs;
}

// The template with the bomb's declarations as its internal subset (after an XML declaration, when
// there is one) and its references at "@REFS@".
inline std::string Arm(const XmlBomb& bomb, const std::string& documentTemplate, const std::string& root = "r") {
    std::string text = documentTemplate;
    size_t marker = text.find("@REFS@");
    if (marker != std::string::npos) text.replace(marker, 6, bomb.references);
    size_t at = text.compare(0, 5, "<?xml") == 0 ? text.find("?>") + 2 : 0;
    text.insert(at, "<!DOCTYPE " + root + " [" + bomb.declarations + "]>");
    return text;
}

} // namespace testing_support
