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
//   their names; XML to JSON makes one string member per child of the root: a plain value as its text
//   (unescaped, exactly as it was built), a value with an element inside as the XML text of its first
//   non-comment child (a later child whose name matches without regard to ASCII case replaces the
//   earlier member), written compactly on one line with a final line feed.
// - Message data is text: a value that is not UTF-8, or holds a character XML cannot carry (a control
//   character other than tab, line feed and carriage return), is never sent altered. The builders (and
//   JSON to XML) then leave the result empty, log the failure and return false; the caller does not
//   send the message. Bytes that are not UTF-8 (a folder name in another encoding) cannot travel
//   inside a message: the page's JSON needs UTF-8 and so do the XML envelopes on the pipe.
// No state, no lock.
#pragma once

#include <map>
#include <string>

bool getMessageXMLForData(std::string& out, const std::string& key, const std::string& value);
bool getMessageXMLForData(std::string& out, const std::map<std::string, std::string>& values);
bool getMessageXMLForError(std::string& out, int errorCode, bool isResumable, const std::string& moreInfoLink,
                           const std::string& errorDetail);
bool getMessageXMLForProgress(std::string& out, float percentage, const std::string& progressFragment);
bool getMessageXMLForJson(std::string& text);
bool getMessageJsonForXml(std::string& text);
// The element name under which message data carries a name built from outside data (such as a
// product's "<code>-<platform>-<version>"): the name itself when it is a valid XML name, else "_"
// followed by it. The page applies the same rule, so every such name round-trips.
std::string MessageDataNodeName(const std::string& name);
