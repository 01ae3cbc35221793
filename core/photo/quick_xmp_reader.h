#pragma once

#include <QByteArrayView>
#include <optional>
#include <string>

// Reads the few culling properties of an XMP packet without the XMP toolkit: a packet as the
// common tools write it (x:xmpmeta, rdf:RDF, rdf:Description with properties as attributes or
// simple elements; arrays and structures of other properties passed over) takes a scan of its
// bytes, where a full parse costs some fifteen times more and holds a process-wide lock.
//
// It answers only where it is sure the toolkit reads the packet the same way: any shape it does
// not know (entities or character references, CDATA, comments, a property of ours as an array or
// structure, properties named twice, Descriptions about different things, names or characters
// outside the plain cases, text the toolkit would read as a typed value) gives no answer, and the
// caller asks the toolkit. Namespace prefixes are resolved to their URIs, scoped as XML scopes
// them, so a packet that binds its own prefix to a known URI reads the same.
namespace QuickXmpReader {

// The raw values (as the XML parser hands them on: attribute whitespace made spaces, line ends
// made "\n") of the properties read, each when the packet names it.
struct Values {
    std::optional<std::string> rating;    // xmp:Rating
    std::optional<std::string> label;     // xmp:Label
    std::optional<std::string> pick;      // xmpDM:pick
    std::optional<std::string> good;      // xmpDM:good
    std::optional<std::string> tagged;    // photomechanic:Tagged
    std::optional<std::string> pickLabel; // digiKam:PickLabel
};

// Nothing when the packet is not of a shape read here (the caller then parses it in full).
// Bounded by the packet: one pass, nesting as deep as the packet's (the caller bounds both).
std::optional<Values> read(QByteArrayView packet);

} // namespace QuickXmpReader
