/*
 * Writes one page of a list answer as an XML element, item by item through callbacks, and closes
 * it with the token that continues or ends the harvest. The caller passes one item more than the
 * page holds when there is one; outputList does not write that item and takes its presence as the
 * sign of a further page. Encode puts the position, the total and the token text into the token
 * element.
 */
#include "api/oaipmh/output_list.h"

#include <string>

#include "api/object/codec/codec.h"
#include "base/xml_attr.h"

namespace vyro::oaipmh {

void Encode(object::XmlEncoder& enc, const resumptionToken& t) {
  base::XmlStartElement e{base::XmlName{{}, "resumptionToken"}, {}};
  base::XmlAttrInt64Append(e, "cursor", t.Cursor);
  base::XmlAttrInt64Append(e, "completeListSize", t.CompleteListSize);
  enc.Element(e, t.Token());
}

void outputList(object::XmlEncoder& enc, std::string_view name, size_t count,
                const std::function<void(size_t)>& write, const Request& r,
                int64_t completeListSize, const std::function<void(size_t)>& delivered,
                const std::function<int64_t(size_t)>& keyOf) {
  // Thrown before the start tag, so an empty list leaves nothing in the encoder.
  if (count == 0) throw name == "ListSets" ? ErrNoSetHierarchy() : ErrNoRecordsMatch();
  const base::XmlName element{{}, std::string(name)};
  enc.Start(base::XmlStartElement{element, {}});
  bool tokenWritten = false;
  for (size_t i = 0; i < count; ++i) {
    if (static_cast<int64_t>(i) == r.limit) {
      if (i > 0) {
        // Example: offset 2, limit 2 and 3 items write items 0 and 1, then at i = 2 a token with
        // cursor 2 and next cursor 4, or the key of item 1 when keyOf is given.
        Encode(enc, resumptionToken{.Cursor = r.offset,
                                    .nextCursor = keyOf ? keyOf(i - 1) : r.offset + r.limit,
                                    .CompleteListSize = completeListSize,
                                    .Arguments = TokenState{.Keyed = static_cast<bool>(keyOf),
                                                            .MetadataPrefix = r.MetadataPrefix,
                                                            .Set = r.Set,
                                                            .From = r.From,
                                                            .Until = r.Until}});
        tokenWritten = true;
      }
      break;
    }
    write(i);
    // Reached only when write(i) returned, so an item whose writing threw is not reported as
    // delivered.
    if (delivered) delivered(i);
  }
  if (!tokenWritten && r.offset > 0) {
    resumptionToken last;
    last.Cursor = r.offset;
    last.CompleteListSize = completeListSize;
    Encode(enc, last);
  }
  enc.End(element);
}

}  // namespace vyro::oaipmh
