#include "core/photo/quick_xmp_reader.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using std::string_view;

constexpr string_view kRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr string_view kXml = "http://www.w3.org/XML/1998/namespace";
constexpr string_view kMeta = "adobe:ns:meta/";
constexpr string_view kXmp = "http://ns.adobe.com/xap/1.0/";
constexpr string_view kXmpDM = "http://ns.adobe.com/xmp/1.0/DynamicMedia/";
constexpr string_view kPhotoMechanic = "http://ns.camerabits.com/photomechanic/1.0/";
constexpr string_view kDigiKam = "http://www.digikam.org/ns/1.0/";

// Past these a packet is not one a tool wrote by hand, and the full parser may take it.
constexpr size_t kMaxAttributes = 128;
constexpr size_t kMaxProperties = 512;
constexpr int kMaxDepth = 64;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// Characters the XML parser accepts (valid UTF-8 without the C0 controls other than tab and
// line ends, and without U+FFFE/U+FFFF), and none of the constructs read only by the toolkit:
// references ('&'), markup declarations, comments and CDATA ("<!"), a stray CDATA end.
bool plainCharacters(string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == '&')
                return false;
            if (c == '<' && i + 1 < n && p[i + 1] == '!')
                return false;
            if (c == ']' && i + 2 < n && p[i + 1] == ']' && p[i + 2] == '>')
                return false;
            ++i;
            continue;
        }
        size_t length = 0;
        unsigned code = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            code = c & 0x07;
        } else {
            return false;
        }
        if (i + length > n)
            return false;
        for (size_t k = 1; k < length; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            code = code << 6 | (p[i + k] & 0x3F);
        }
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF)
            return false;
        i += length;
    }
    return true;
}

// A value as the XML parser reports it: in attributes every tab and line end is a space, in
// text a line end is "\n".
std::string normalised(string_view raw, bool attribute) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\r') {
            if (i + 1 < raw.size() && raw[i + 1] == '\n')
                ++i;
            c = '\n';
        }
        if (attribute && (c == '\n' || c == '\t'))
            c = ' ';
        out += c;
    }
    return out;
}

// The toolkit's reader of a simple value takes "type=..." and "lang=..." at its start as a
// type or language of its own; such values are left to it.
bool plainValue(string_view value) {
    return value.substr(0, 5) != "type=" && value.substr(0, 5) != "lang=";
}

// The namespaces Exiv2 knows from the start (and photomechanic, which we register with it). A
// packet that names any other makes Exiv2 register it for the whole process, under a prefix the
// XMP toolkit chooses, and later packets may then read otherwise: such a packet is left to it.
constexpr string_view kKnownNamespaces[] = {
    "adobe:ns:meta/",
    "http://cipa.jp/exif/1.0/",
    "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/",
    "http://iptc.org/std/Iptc4xmpExt/2008-02-29/",
    "http://ns.acdsee.com/iptc/1.0/",
    "http://ns.adobe.com/DICOM/",
    "http://ns.adobe.com/StockPhoto/1.0/",
    "http://ns.adobe.com/album/1.0/",
    "http://ns.adobe.com/asf/1.0/",
    "http://ns.adobe.com/camera-raw-saved-settings/1.0/",
    "http://ns.adobe.com/camera-raw-settings/1.0/",
    "http://ns.adobe.com/creatorAtom/1.0/",
    "http://ns.adobe.com/exif/1.0/",
    "http://ns.adobe.com/exif/1.0/aux/",
    "http://ns.adobe.com/iX/1.0/",
    "http://ns.adobe.com/jp2k/1.0/",
    "http://ns.adobe.com/jpeg/1.0/",
    "http://ns.adobe.com/lightroom/1.0/",
    "http://ns.adobe.com/pdf/1.3/",
    "http://ns.adobe.com/pdfx/1.3/",
    "http://ns.adobe.com/photoshop/1.0/",
    "http://ns.adobe.com/png/1.0/",
    "http://ns.adobe.com/tiff/1.0/",
    "http://ns.adobe.com/xap/1.0/",
    "http://ns.adobe.com/xap/1.0/bj/",
    "http://ns.adobe.com/xap/1.0/g/",
    "http://ns.adobe.com/xap/1.0/g/img/",
    "http://ns.adobe.com/xap/1.0/mm/",
    "http://ns.adobe.com/xap/1.0/rights/",
    "http://ns.adobe.com/xap/1.0/sType/Dimensions#",
    "http://ns.adobe.com/xap/1.0/sType/Font#",
    "http://ns.adobe.com/xap/1.0/sType/Job#",
    "http://ns.adobe.com/xap/1.0/sType/ManifestItem#",
    "http://ns.adobe.com/xap/1.0/sType/ResourceEvent#",
    "http://ns.adobe.com/xap/1.0/sType/ResourceRef#",
    "http://ns.adobe.com/xap/1.0/sType/Version#",
    "http://ns.adobe.com/xap/1.0/t/",
    "http://ns.adobe.com/xap/1.0/t/pg/",
    "http://ns.adobe.com/xmp/1.0/DynamicMedia/",
    "http://ns.adobe.com/xmp/Identifier/qual/1.0/",
    "http://ns.adobe.com/xmp/note/",
    "http://ns.adobe.com/xmp/sType/Area#",
    "http://ns.adobe.com/xmp/wav/1.0/",
    "http://ns.camerabits.com/photomechanic/1.0/",
    "http://ns.google.com/photos/1.0/panorama/",
    "http://ns.iview-multimedia.com/mediapro/1.0/",
    "http://ns.microsoft.com/expressionmedia/1.0/",
    "http://ns.microsoft.com/photo/1.0/",
    "http://ns.microsoft.com/photo/1.2/",
    "http://ns.microsoft.com/photo/1.2/t/Region#",
    "http://ns.microsoft.com/photo/1.2/t/RegionInfo#",
    "http://ns.useplus.org/ldf/xmp/1.0/",
    "http://purl.org/dc/elements/1.1/",
    "http://purl.org/dc/terms/",
    "http://rs.tdwg.org/dwc/index.htm",
    "http://www.aiim.org/pdfa/ns/extension/",
    "http://www.aiim.org/pdfa/ns/field#",
    "http://www.aiim.org/pdfa/ns/id/",
    "http://www.aiim.org/pdfa/ns/property#",
    "http://www.aiim.org/pdfa/ns/schema#",
    "http://www.aiim.org/pdfa/ns/type#",
    "http://www.audio/",
    "http://www.digikam.org/ns/1.0/",
    "http://www.digikam.org/ns/kipi/1.0/",
    "http://www.metadataworkinggroup.com/schemas/keywords/",
    "http://www.metadataworkinggroup.com/schemas/regions/",
    "http://www.npes.org/pdfx/ns/id/",
    "http://www.video/",
    "http://www.w3.org/1999/02/22-rdf-syntax-ns#",
};

bool knownNamespace(string_view uri) {
    return std::binary_search(std::begin(kKnownNamespaces), std::end(kKnownNamespaces), uri);
}

// Exiv2 names the properties of a namespace by the prefix it knows for it, and takes a packet's
// prefix for a namespace it does not know: a packet binding "xmp" to another URI is read by it as
// if it were the real one. Such a packet is left to it.
bool knownPrefixKept(string_view prefix, string_view uri) {
    if (prefix == "xmp")
        return uri == kXmp;
    if (prefix == "xmpDM")
        return uri == kXmpDM;
    if (prefix == "photomechanic")
        return uri == kPhotoMechanic;
    if (prefix == "digiKam")
        return uri == kDigiKam;
    return true;
}

struct Name {
    string_view raw, prefix, local, uri;
    bool is(string_view u, string_view l) const { return uri == u && local == l; }
};

struct Attribute {
    Name name;
    string_view value;
    bool declaration = false; // xmlns:prefix
};

struct Tag {
    Name name;
    std::vector<Attribute> attributes;
    bool empty = false;
    size_t bindingsBefore = 0;
};

class Parser {
  public:
    explicit Parser(string_view text) : s_(text) {}

    std::optional<QuickXmpReader::Values> run() {
        if (!plainCharacters(s_))
            return std::nullopt;
        if (s_.substr(0, 3) == "\xEF\xBB\xBF")
            i_ = 3;
        if (s_.substr(i_, 5) == "<?xml" && i_ + 5 < s_.size() && isSpace(s_[i_ + 5])) {
            const size_t end = s_.find("?>", i_);
            if (end == string_view::npos)
                return std::nullopt;
            i_ = end + 2;
        }
        if (!misc() || !at('<') || at("</"))
            return std::nullopt;
        Tag root;
        if (!startTag(root))
            return std::nullopt;
        if (root.name.is(kMeta, "xmpmeta")) {
            for (const Attribute& a : root.attributes) {
                if (!a.declaration && a.name.uri != kMeta)
                    return std::nullopt;
            }
            Tag rdf;
            if (root.empty || !spaceThenTag(rdf) || !rdf.name.is(kRdf, "RDF") || !rdfBody(rdf) ||
                !spaceThenEnd(root))
                return std::nullopt;
        } else if (!root.name.is(kRdf, "RDF") || !rdfBody(root)) {
            return std::nullopt;
        }
        if (!misc() || i_ != s_.size())
            return std::nullopt;
        return std::move(values_);
    }

  private:
    bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool at(string_view text) const { return s_.substr(i_, text.size()) == text; }
    void skipSpace() {
        while (i_ < s_.size() && isSpace(s_[i_]))
            ++i_;
    }

    // Space and <?xpacket ...?> instructions between the top-level parts.
    bool misc() {
        for (;;) {
            skipSpace();
            if (!at("<?"))
                return true;
            if (!at("<?xpacket") || i_ + 9 >= s_.size() ||
                !(isSpace(s_[i_ + 9]) || s_[i_ + 9] == '?'))
                return false;
            const size_t end = s_.find("?>", i_ + 9);
            if (end == string_view::npos)
                return false;
            i_ = end + 2;
        }
    }

    bool name(Name& out) {
        const size_t start = i_;
        while (i_ < s_.size() && isNameChar(s_[i_]))
            ++i_;
        const size_t colon = i_;
        if (colon == start || !at(':') || !(s_[start] < '0' || s_[start] > '9') || s_[start] == '-')
            return false;
        ++i_;
        const size_t localStart = i_;
        while (i_ < s_.size() && isNameChar(s_[i_]))
            ++i_;
        if (i_ == localStart || (s_[localStart] >= '0' && s_[localStart] <= '9') ||
            s_[localStart] == '-')
            return false;
        out.raw = s_.substr(start, i_ - start);
        out.prefix = s_.substr(start, colon - start);
        out.local = s_.substr(localStart, i_ - localStart);
        return true;
    }

    bool resolve(Name& n, bool element) {
        if (n.prefix == "xml") {
            n.uri = kXml;
            return !element;
        }
        for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
            if (it->first == n.prefix) {
                n.uri = it->second;
                return true;
            }
        }
        return false;
    }

    // A start tag at '<': its name, attributes and namespace declarations, all resolved.
    bool startTag(Tag& tag) {
        if (++depth_ > kMaxDepth)
            return false;
        ++i_;
        tag.attributes.clear();
        tag.bindingsBefore = bindings_.size();
        if (!name(tag.name))
            return false;
        for (;;) {
            const size_t before = i_;
            skipSpace();
            if (at('>')) {
                ++i_;
                tag.empty = false;
                break;
            }
            if (at("/>")) {
                i_ += 2;
                tag.empty = true;
                break;
            }
            Attribute a;
            if (i_ == before || !name(a.name))
                return false;
            skipSpace();
            if (!at('='))
                return false;
            ++i_;
            skipSpace();
            if (!at('"') && !at('\''))
                return false;
            const size_t end = s_.find(s_[i_], i_ + 1);
            if (end == string_view::npos)
                return false;
            a.value = s_.substr(i_ + 1, end - i_ - 1);
            i_ = end + 1;
            if (a.value.find('<') != string_view::npos)
                return false;
            if (a.name.prefix == "xmlns") {
                // Reserved prefixes and undeclaring are left to the full parser.
                if (a.value.empty() || a.name.local.substr(0, 3) == "xml" ||
                    !knownNamespace(a.value) || !knownPrefixKept(a.name.local, a.value))
                    return false;
                a.declaration = true;
                bindings_.emplace_back(a.name.local, a.value);
            } else if (a.name.prefix.substr(0, 3) == "xml" && a.name.prefix != "xml") {
                return false;
            }
            tag.attributes.push_back(a);
            if (tag.attributes.size() > kMaxAttributes)
                return false;
        }
        if (!resolve(tag.name, true))
            return false;
        for (size_t k = 0; k < tag.attributes.size(); ++k) {
            Attribute& a = tag.attributes[k];
            if (!a.declaration && !resolve(a.name, false))
                return false;
            for (size_t j = 0; j < k; ++j) {
                const Attribute& b = tag.attributes[j];
                if (b.name.raw == a.name.raw ||
                    (!a.declaration && !b.declaration && b.name.is(a.name.uri, a.name.local)))
                    return false;
            }
        }
        return true;
    }

    // Leaves the element whose start tag was read: its end tag, unless it was empty.
    bool close(const Tag& tag) {
        --depth_;
        bindings_.resize(tag.bindingsBefore);
        if (tag.empty)
            return true;
        if (!at("</"))
            return false;
        i_ += 2;
        if (!at(tag.name.raw))
            return false;
        i_ += tag.name.raw.size();
        skipSpace();
        if (!at('>'))
            return false;
        ++i_;
        return true;
    }

    bool spaceThenTag(Tag& tag) {
        skipSpace();
        return at('<') && !at("</") && startTag(tag);
    }
    bool spaceThenEnd(const Tag& tag) {
        skipSpace();
        return close(tag);
    }

    // Children of an element that holds only elements: false on text; `each` reads each child.
    template <typename Each> bool children(const Tag& parent, Each&& each) {
        if (parent.empty)
            return close(parent);
        for (;;) {
            skipSpace();
            if (at("</"))
                return close(parent);
            Tag child;
            if (!at('<') || !startTag(child) || !each(child))
                return false;
        }
    }

    bool rdfBody(const Tag& rdf) {
        for (const Attribute& a : rdf.attributes) {
            if (!a.declaration)
                return false;
        }
        int descriptions = 0;
        const bool read = children(rdf, [&](const Tag& d) {
            ++descriptions;
            return d.name.is(kRdf, "Description") && description(d);
        });
        return read && descriptions > 0;
    }

    std::optional<std::string>* ours(const Name& n) {
        if (n.uri == kXmp)
            return n.local == "Rating" ? &values_.rating
                                       : (n.local == "Label" ? &values_.label : nullptr);
        if (n.uri == kXmpDM)
            return n.local == "pick" ? &values_.pick
                                     : (n.local == "good" ? &values_.good : nullptr);
        if (n.uri == kPhotoMechanic && n.local == "Tagged")
            return &values_.tagged;
        if (n.uri == kDigiKam && n.local == "PickLabel")
            return &values_.pickLabel;
        return nullptr;
    }

    // A top-level property, once in the whole packet.
    bool firstTime(const Name& n) {
        for (const auto& [uri, local] : properties_) {
            if (uri == n.uri && local == n.local)
                return false;
        }
        properties_.emplace_back(n.uri, n.local);
        return properties_.size() <= kMaxProperties;
    }

    // (Making line ends and tabs spaces leaves the start of a value as it was, so the raw
    // value tells whether it is plain.)
    bool simpleValue(const Name& n, string_view raw, bool attribute, bool topLevel) {
        if (!plainValue(raw))
            return false;
        if (topLevel) {
            if (std::optional<std::string>* slot = ours(n))
                *slot = normalised(raw, attribute);
        }
        return true;
    }

    bool description(const Tag& d) {
        bool about = false;
        for (const Attribute& a : d.attributes) {
            if (a.declaration)
                continue;
            if (a.name.is(kRdf, "about")) {
                // Descriptions about different resources are the toolkit's to refuse.
                if (about_ && *about_ != a.value)
                    return false;
                about_ = a.value;
                about = true;
            } else if (a.name.uri == kRdf || a.name.uri == kXml || !firstTime(a.name) ||
                       !simpleValue(a.name, a.value, true, true)) {
                return false;
            }
        }
        return about && children(d, [&](const Tag& p) { return property(p, true); });
    }

    // A property element: simple text, a structure (rdf:parseType="Resource" or fields as
    // attributes), or one rdf:Bag/Seq/Alt. Ours are read only as simple text at the top.
    bool property(const Tag& p, bool topLevel) {
        if (p.name.uri == kRdf || p.name.uri == kXml || (topLevel && !firstTime(p.name)))
            return false;
        const bool mine = topLevel && ours(p.name);
        bool resource = false, fields = false;
        for (const Attribute& a : p.attributes) {
            if (a.declaration)
                continue;
            if (a.name.is(kRdf, "parseType") && a.value == "Resource")
                resource = true;
            else if (a.name.uri == kRdf || a.name.uri == kXml || !plainValue(a.value))
                return false;
            else
                fields = true;
        }
        if ((resource || fields) && mine)
            return false;
        if (fields)
            return !resource && p.empty && close(p);
        if (resource)
            return children(p, [&](const Tag& f) { return property(f, false); });
        if (p.empty)
            return simpleValue(p.name, {}, false, topLevel) && close(p);
        const size_t start = i_;
        const size_t lt = s_.find('<', i_);
        if (lt == string_view::npos)
            return false;
        const string_view text = s_.substr(start, lt - start);
        i_ = lt;
        if (at("</"))
            return simpleValue(p.name, text, false, topLevel) && close(p);
        for (char c : text) {
            if (!isSpace(c))
                return false;
        }
        Tag array;
        if (mine || !startTag(array) || array.name.uri != kRdf)
            return false;
        const bool alt = array.name.local == "Alt";
        if (!alt && array.name.local != "Bag" && array.name.local != "Seq")
            return false;
        for (const Attribute& a : array.attributes) {
            if (!a.declaration)
                return false;
        }
        std::vector<string_view> languages;
        return children(array, [&](const Tag& li) { return item(li, alt, languages); }) &&
               spaceThenEnd(p);
    }

    // One rdf:li: text (with its xml:lang in an Alt), or a structure.
    bool item(const Tag& li, bool alt, std::vector<string_view>& languages) {
        if (!li.name.is(kRdf, "li"))
            return false;
        bool resource = false, fields = false;
        std::optional<string_view> language;
        for (const Attribute& a : li.attributes) {
            if (a.declaration)
                continue;
            if (a.name.is(kXml, "lang"))
                language = a.value;
            else if (a.name.is(kRdf, "parseType") && a.value == "Resource")
                resource = true;
            else if (a.name.uri == kRdf || a.name.uri == kXml || !plainValue(a.value))
                return false;
            else
                fields = true;
        }
        if (alt != bool(language))
            return false;
        if (language) {
            if (resource || fields || language->empty())
                return false;
            for (char c : *language) {
                if (!isNameChar(c) || c == '_')
                    return false;
            }
            for (string_view seen : languages) {
                if (seen == *language)
                    return false;
            }
            languages.push_back(*language);
        }
        if (fields)
            return !resource && li.empty && close(li);
        if (resource)
            return children(li, [&](const Tag& f) { return property(f, false); });
        if (li.empty)
            return close(li);
        const size_t lt = s_.find('<', i_);
        if (lt == string_view::npos)
            return false;
        const string_view text = s_.substr(i_, lt - i_);
        i_ = lt;
        return plainValue(text) && close(li);
    }

    string_view s_;
    size_t i_ = 0;
    int depth_ = 0;
    std::vector<std::pair<string_view, string_view>> bindings_;   // prefix, URI; innermost last
    std::vector<std::pair<string_view, string_view>> properties_; // URI, name at the top
    std::optional<string_view> about_;
    QuickXmpReader::Values values_;
};

} // namespace

std::optional<QuickXmpReader::Values> QuickXmpReader::read(QByteArrayView packet) {
    Parser parser(string_view(packet.data(), size_t(packet.size())));
    return parser.run();
}
