// The bound on internal entity expansion that every XML reader of the system applies to a parsed
// document before it reads any text from it (the XML document of the utility library and the property
// list reader).
//
// The readers parse without substituting entities: a reference stays a reference node in the tree, and
// its text is produced only when a value is read (string values, XPath comparisons). A small document
// can therefore stand for gigabytes of text (one 50 KB entity used 20,000 times; or entities that each
// use the one before ten times). The check adds up, over every reference in elements and attribute
// values, the length of the text the reference stands for, nested references included, and refuses the
// document when the total passes EntityExpansionLimit. The length of an entity's text is taken from its
// replacement text (an upper bound of the characters its reading yields). An entity that refers to
// itself counts as over the limit; a reference to an undeclared entity yields no text and counts 0.
#pragma once

#include <cstddef>
#include <string>

struct _xmlDoc;

namespace tavix::platform {

// Text that entity references may add to a document of this many bytes: 1 MiB, or the document's own
// size when that is larger. Real documents use few, short entities (if any) and stay far below it.
size_t EntityExpansionLimit(size_t documentBytes);

// True when the entity references of the document stand for at most `limit` bytes of text in total.
// Otherwise false, with a reason for the log in `why` when it is given.
bool EntityExpansionWithin(_xmlDoc* doc, size_t limit, std::string* why = nullptr);

} // namespace tavix::platform
