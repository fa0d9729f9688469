#pragma once
// The text of a title written as HTML, as a reader of that HTML sees it: the start and end of a block
// element and a line break part words, the head, styles, scripts and titles are no text, element names go
// without regard to case, and the entities of this format's HTML stand for their characters.

#include <QString>

#include <pugixml.hpp>

namespace tarnwell {

// The text below the node, white space as written.
QString htmlTextContent(pugi::xml_node node);

// The text of HTML markup held as text (a TEXT attribute), every run of white space one blank; the
// markup need not be XML. Adds to `leftOut` the characters map files may not hold its references
// stood for ("&#0;"), which are left out.
QString textOfHtml(const QString& html, qsizetype& leftOut);

// The markup with HTML's named entities as character references, so that an XML parser takes them;
// the five of XML and unknown names stay.
QString withHtmlEntitiesAsReferences(const QString& html);

}  // namespace tarnwell
