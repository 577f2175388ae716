// Message data: the XML documents with the root "messageData" that travel inside a message envelope,
// and their conversion to and from the JSON objects the HTML page exchanges.
//
// Contract:
// - The builders replace `out` with a pretty-printed document: one child per value, named by its key,
//   whose text is the value (escaped as XML requires). A key that is not a valid XML element name is
//   left out.
// - The error form: "errorData" with "errorCode", "isResumable" ("true"/"false"), then "moreInfoLink"
//   and "errorDetail" when not empty, in that order.
// - The progress form: "progressPercentage" written with six decimals ("45.500000"), then the root
//   element of the fragment when it is well-formed XML.
// - The converters work in place; text that does not parse is left unchanged. JSON to XML keeps the
//   scalar members of the root object (arrays and objects are left out) in ascending byte order of
//   their names; XML to JSON makes one string member per child of the root holding the XML text of the
//   child's first non-comment child (a later child whose name matches without regard to ASCII case
//   replaces the earlier member), written compactly on one line with a final line feed.
// No state, no lock.
#pragma once

#include <map>
#include <string>

void getMessageXMLForData(std::string& out, const std::string& key, const std::string& value);
void getMessageXMLForData(std::string& out, const std::map<std::string, std::string>& values);
void getMessageXMLForError(std::string& out, int errorCode, bool isResumable, const std::string& moreInfoLink,
                           const std::string& errorDetail);
void getMessageXMLForProgress(std::string& out, float percentage, const std::string& progressFragment);
void getMessageXMLForJson(std::string& text);
void getMessageJsonForXml(std::string& text);
// The element name under which message data carries a name built from outside data (such as a
// product's "<code>-<platform>-<version>"): the name itself when it is a valid XML name, else "_"
// followed by it. The page applies the same rule, so every such name round-trips.
std::string MessageDataNodeName(const std::string& name);
