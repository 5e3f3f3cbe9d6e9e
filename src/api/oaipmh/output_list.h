// oaipmh list element: one page of a list verb's items and its
// resumption token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "api/oaipmh/oaipmh.h"

namespace vyro::object {
class XmlEncoder;
}

namespace vyro::oaipmh {

// Writes the element `name` with the first r.limit of the count items
// (write(i) writes item i, then delivered(i) is called when given). An item
// at position r.limit (the one beyond the page) adds a token for the next
// page; without one, a harvest past its first page ends with a token of
// empty text. A list with no item is the protocol error "noRecordsMatch"
// ("noSetHierarchy" for "ListSets"), as the protocol allows no empty list.
// With keyOf the token of a further page is keyOf of the page's last item
// (the key the next page's search starts after) instead of the next cursor.
// The token carries r's metadataPrefix, set, from and until.
void outputList(object::XmlEncoder& enc, std::string_view name, size_t count,
                const std::function<void(size_t)>& write, const Request& r,
                int64_t completeListSize, const std::function<void(size_t)>& delivered = {},
                const std::function<int64_t(size_t)>& keyOf = {});

// The token element through the encoder.
void Encode(object::XmlEncoder& enc, const resumptionToken& t);

}  // namespace vyro::oaipmh
