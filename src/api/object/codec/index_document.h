// object index documents: the keys that only the search index reads,
// added to the top level of an object rendered in the index options.
//
// With IndexFacets (the linked form "index_standard"): the facet terms of
// the object ("_facet_term") and, in tables with parents, its condensed
// paths ("_standard_1_with_path"). With ForIndexTopLevel (the document of
// an object index): "_basetype", the mask and pool markers that the
// best-mask filter matches, the pool's facet and sort keys, the read
// filter, the parents' sort keys, the full text, the object's terms and a
// digest of every object it links to. Files are not yet part of the
// document: "_linked._asset" stays empty.
//
// Each linked object is rendered once per document, in the linked options
// of the value that holds it; that one rendering gives its ids and facet
// terms to the digest. Its texts are not part of the full text (a user who
// may not read it would find the linking object by them). Renderings
// run in the caller's thread (see object_to_api.h).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "api/object/codec/object_to_api.h"

namespace vyro::objecttype {
struct ObjecttypeApi;
}

namespace vyro::object {

// The padded width of facet and sort texts in the index.
inline constexpr int kFacetPadWidth = 50;
// The byte limit of one index text chunk.
inline constexpr size_t kIndexTextChunk = 8000;

// The full text of an object: its searchable texts, strings and localized
// texts by language.
struct MetadataFulltext {
  std::vector<std::string> Text;
  std::vector<std::string> String;
  std::map<std::string, std::vector<std::string>, std::less<>> L10nText;

  // Every text cut into chunks of at most limit bytes on character
  // boundaries (empty texts give no chunk).
  MetadataFulltext SplitStringChunks(size_t limit) const;
  // {"text":[..],"string":[..],"l10ntext":{lang:[..]}}.
  boost::json::object Json() const;
};

// Appends the non-empty texts of levels "1" to "3" of the object's standard
// display to L10nText; those of its parents are left out.
void AddStandardFulltext(const ObjectApiOut& a, MetadataFulltext& ft);

// The index keys of the rendered object for its options (none without
// IndexFacets and ForIndexTopLevel). Throws the walk's and the linked
// renderings' failures ("linked output context: ...", "linked object
// render: ...").
boost::json::object IndexKeys(const global::Context& ctx, const ObjectApiOut& a);

// The version of the object that an index of the mask shows: o itself when
// the object type has no tag filter for the mask; else the newest of
// o.AllVersions (oldest first; o itself without them) whose own tags pass
// the filter, none when no version passes.
const Object* VersionToIndex(const Object& o, const objecttype::ObjecttypeApi& ot,
                             const datamodel::Mask& mask);

// The complete search-index document of the object in the options (as a
// rule OutputIndex with ObjectIdMaskfilter set by the caller).
boost::json::object IndexDocument(const global::Context& ctx, Object& o,
                                  const vcontext::Output& out,
                                  std::shared_ptr<RenderCache> cache = nullptr);

}  // namespace vyro::object
