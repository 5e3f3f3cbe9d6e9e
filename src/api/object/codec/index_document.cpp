/*
 * Builds the keys that the search index reads from a rendered object, and the whole index document
 * around such a rendering. IndexDocument renders through ObjectToApi and marshals the result,
 * while IndexKeys looks at the output options and hands over to FacetKeys, TopLevelKeys or both.
 * Facet and sort texts start from the TermSource that SourceOf makes of the object and its
 * parents, and leave through Padded. TopLevelKeys walks the values once with Crawl, and that one
 * walk fills the terms, the full text and the list of linked objects, so these three can be
 * encoded only after it has ended.
 */
#include "api/object/codec/index_document.h"

#include <algorithm>
#include <span>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "api/datamodel/datamodel.h"
#include "api/facet/facet.h"
#include "api/group/group.h"
#include "api/object/codec/facet_terms.h"
#include "api/object/codec/standard.h"
#include "api/object/codec/terms.h"
#include "api/object/model/crawl.h"
#include "api/object/model/object_tags.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/pool/pool_api.h"
#include "api/right/right.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/text.h"
#include "base/with_context.h"
#include "json/codec.h"

namespace vyro::object {

namespace {

using datamodel::types::ValueType;

// Keeps the configured order; an empty configuration gives an empty list, which DataLangs takes as
// the sign to fall back.
std::vector<loca::LanguageTag> Tags(const baseconfig::LanguageConfigs& langs) {
  std::vector<loca::LanguageTag> tags;
  for (const auto& l : langs) tags.push_back(l.Language);
  return tags;
}

// The data languages of the options; the standard languages when the
// preferred languages name none.
std::vector<loca::LanguageTag> DataLangs(const vcontext::Output& out) {
  // The result is still empty when the standard languages are empty too, so the callers test for
  // that before they build facet terms.
  std::vector<loca::LanguageTag> tags = Tags(out.PrefLang.Data);
  if (tags.empty()) tags = Tags(out.StandardLangs);
  return tags;
}

// The common exit of facet and sort maps, so that both are padded to the same width.
boost::json::value Padded(const facet::FacetTermsMap& m) {
  return boost::json::value_from(m.StringsPaddedMap(kFacetPadWidth));
}

// Gives 0 without a mask, so that Term also works for an object rendered without one.
int64_t MaskApiId(const ObjectApiOut& a) {
  return a.OutputContext.Mask != nullptr ? a.OutputContext.Mask->ApiId : 0;
}

// Null without a mask; callers test the result before they read the hierarchy flags.
const datamodel::Table* TableOf(const ObjectApiOut& a) {
  return a.OutputContext.Mask != nullptr ? a.OutputContext.Mask->Table : nullptr;
}

facet::FacetLocaTerm Term(const ObjectApiOut& a) {
  return TermOf(a.StandardRecord.get(), a.ObjectId, MaskApiId(a));
}

// The parents of a, top first.
std::vector<const ObjectApiOut*> Ancestors(const ObjectApiOut& a) {
  std::vector<const ObjectApiOut*> chain;
  // The pointers are borrowed from the Parent chain that a holds, so the list must not outlive a.
  for (const ObjectApiOut* p = a.Parent.get(); p != nullptr; p = p->Parent.get()) {
    chain.push_back(p);
  }
  // The walk collects the nearest parent first: city, country, continent becomes continent,
  // country, city.
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// The hierarchical flag is asked first and wins if both are set. A table with neither flag, or no
// table at all, leaves only Self filled and the table kind at its default.
TermSource SourceOf(const ObjectApiOut& a) {
  TermSource s;
  s.Self = Term(a);
  const datamodel::Table* t = TableOf(a);
  if (t != nullptr && t->Hierarchical) {
    s.Table = TermTable::kHierarchical;
    for (const ObjectApiOut* p : Ancestors(a)) s.Parents.push_back(Term(*p));
  } else if (t != nullptr && t->Polyhierarchical) {
    s.Table = TermTable::kPolyhierarchical;
    for (const auto& chain : a.Paths()) {
      facet::FacetLocaTerms path;
      for (const auto& e : chain) path.push_back(Term(*e));
      s.ParentPaths.push_back(std::move(path));
    }
  }
  return s;
}

// Texts are grouped by language in the order of the levels. A language gets an entry only with its
// first non-empty text, so blank languages leave no empty list behind.
void AddStandardTexts(const StandardApi* s, MetadataFulltext& ft) {
  if (s == nullptr) return;
  for (const auto& level : s->Levels) {
    if (!level) continue;
    for (const auto& [lang, text] : level->Text.Entries()) {
      if (!text.empty()) ft.L10nText[lang].push_back(text);
    }
  }
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Keeps the order of first appearance: 4, 7, 4 gives [4, 7]. as_int64 throws for another kind of
// value, so the array must hold nothing but ids stored as int64.
void AppendUnique(boost::json::array& ids, int64_t id) {
  for (const auto& v : ids) {
    if (v.as_int64() == id) return;
  }
  ids.push_back(id);
}

// The pool facet terms: every prefix of the pool's path, root first.
facet::FacetTermsMap PoolFacetTerms(const pool::Pool& p, std::span<const loca::LanguageTag> langs) {
  std::vector<facet::FacetLocaTerms> prefixes;
  facet::FacetLocaTerms path;
  for (const pool::Pool* e : p.Path()) {
    path.push_back({e->Name, e->Id, 0});
    // Stores a copy of the path so far: a pool path of root, A, B gives [root], [root, A] and
    // [root, A, B].
    prefixes.push_back(path);
  }
  return facet::NewFacetTermsMap(langs, prefixes);
}

// One object of the linked-object list: its rendering, the object and the
// mask it is linked through.
struct LinkedEntry {
  // Borrowed from the value that holds the link; the list lives no longer than the walk's caller,
  // TopLevelKeys.
  const Object* object = nullptr;
  // The link mask of the field, which together with the object identifies the entry; the mask of
  // the rendering is found in rendered.
  const datamodel::Mask* mask = nullptr;
  std::shared_ptr<const ObjectApiOut> rendered;
};

// Two objects without a system object id are the same only by address, so two new objects with id
// 0 stay apart. With ids the versions must match too: object 5 in version 2 and in version 3 are
// two entries.
bool SameObject(const Object& a, const Object& b) {
  if (&a == &b) return true;
  return a.SystemObjectId > 0 && a.SystemObjectId == b.SystemObjectId && a.Version == b.Version;
}

// What is gathered for one table name. pathKey stays null for tables without parents, and then no
// path key is written.
struct Digest {
  facet::FacetTermsMap facets;
  boost::json::array ids;
  boost::json::array pathIds;
  const char* pathKey = nullptr;
};

// Groups the entries by table name in the order of first appearance, joins their ids and facet
// terms, and encodes the groups at the end.
boost::json::object LinkedDigest(const std::vector<LinkedEntry>& entries) {
  std::vector<std::pair<std::string, Digest>> byName;
  for (const LinkedEntry& e : entries) {
    const ObjectApiOut& a = *e.rendered;
    const datamodel::Table* t = TableOf(a);
    const std::string name = t != nullptr ? t->Name : "<objecttype nil>";
    auto it = std::find_if(byName.begin(), byName.end(),
                           [&](const auto& kv) { return kv.first == name; });
    if (it == byName.end()) {
      byName.emplace_back(name, Digest{});
      // emplace_back may move the elements and invalidate iterators, so the position is taken anew
      // from the end.
      it = byName.end() - 1;
      if (t != nullptr && t->Hierarchical) it->second.pathKey = "_path._id";
      if (t != nullptr && t->Polyhierarchical) it->second.pathKey = "_paths._id";
    }
    Digest& d = it->second;
    // An object linked through two masks has two entries here, but its id is listed once.
    AppendUnique(d.ids, a.ObjectId);
    if (t != nullptr && t->Hierarchical) {
      for (const ObjectApiOut* p : Ancestors(a)) AppendUnique(d.pathIds, p->ObjectId);
      AppendUnique(d.pathIds, a.ObjectId);
    } else if (t != nullptr && t->Polyhierarchical) {
      for (const auto& chain : a.Paths()) {
        for (const auto& p : chain) AppendUnique(d.pathIds, p->ObjectId);
      }
    }
    // The languages come from the linked object's own output options, not from those of the object
    // that holds the link.
    const std::vector<loca::LanguageTag> langs = DataLangs(a.OutputContext);
    if (!langs.empty()) {
      for (auto& [key, paths] : FacetTerms(SourceOf(a), langs)) {
        facet::FacetTermsList& into = d.facets[key];
        for (const auto& path : paths) into.push_back(path);
      }
    }
  }
  boost::json::object linked;
  for (auto& [name, d] : byName) {
    boost::json::object m;
    // Different entries can bring equal terms, which are joined here after all entries are in.
    m["_facet_term"] = Padded(d.facets.DeDuplicate());
    m["_id"] = std::move(d.ids);
    if (d.pathKey != nullptr) m[d.pathKey] = std::move(d.pathIds);
    linked[name] = std::move(m);
  }
  return linked;
}

// Without any language no key is written. The condensed paths are added only for tables with
// parents, the plain facet terms for every table.
void FacetKeys(const ObjectApiOut& a, boost::json::object& keys) {
  const std::vector<loca::LanguageTag> langs = DataLangs(a.OutputContext);
  if (langs.empty()) return;
  const TermSource s = SourceOf(a);
  const datamodel::Table* t = TableOf(a);
  if (t != nullptr && t->AnyHierarchical()) {
    keys["_standard_1_with_path"] = Padded(FacetTermsCondensed(s, langs));
  }
  keys["_facet_term"] = Padded(FacetTerms(s, langs));
}

// A hierarchical table gets one sort key, a polyhierarchical one gets two that differ in the last
// argument of SortTermParent. Tables without parents get none.
void ParentSortKeys(const ObjectApiOut& a, boost::json::object& keys) {
  const datamodel::Table* t = TableOf(a);
  if (t == nullptr || !t->AnyHierarchical()) return;
  const std::vector<loca::LanguageTag> langs = DataLangs(a.OutputContext);
  if (langs.empty()) return;
  const TermSource s = SourceOf(a);
  if (t->Hierarchical) {
    keys["_standard_parent:sort"] = Padded(SortTermParent(s, langs, false));
    return;
  }
  keys["_standard_parent:sort"] = Padded(SortTermParent(s, langs, true));
  keys["_standard_parents:sort"] = Padded(SortTermParent(s, langs, false));
}

// Reads the object, the mask and its table without testing them; IndexKeys has ruled out null for
// all three.
void TopLevelKeys(const global::Context& ctx, const ObjectApiOut& a, boost::json::object& keys) {
  const vcontext::Output& out = a.OutputContext;
  Object& o = *a.object;
  const datamodel::Mask* mask = out.Mask;
  const datamodel::Table* t = mask->Table;
  keys["_basetype"] = "object";
  if (out.ObjectIdMaskfilter > 0) keys["__object_id_maskfilter"] = out.ObjectIdMaskfilter;
  const int64_t poolId = o.Pool != nullptr ? o.Pool->Id : 0;
  // Pool 0 stands for no pool: mask 12 gives "12:3" in pool 3 and "12:0" without a pool.
  keys["__mask_id_pool_id"] = std::to_string(mask->ApiId) + ":" + std::to_string(poolId);
  keys["__ot_id_pool_id"] = std::to_string(t->ApiId) + ":" + std::to_string(poolId);
  if (o.Pool != nullptr) {
    // Pool names use the front-end languages, while the object's own facet terms use the data
    // languages.
    const facet::FacetTermsMap terms = PoolFacetTerms(*o.Pool, out.PrefLang.Frontend);
    keys["_pool._facet_term"] = Padded(terms);
    keys["_pool"] = json::Encode(pool::ObjectToApiStandard(*o.Pool));
    keys["_pool:sort"] = Padded(terms.LastEntryOnly());
  }
  right::Check read;
  read.RightName = "read";
  // A pool row may grant only some object types: the question names this one.
  read.ObjecttypeId = o.Objecttype != nullptr ? o.Objecttype->ApiId : o.TableApiId;
  const group::RightFilter who =
      group::compileRightFilter(o.Owner.get(), o.CompiledRightList, read);
  keys["__who_read"] = boost::json::value_from(who.Right);
  keys["__who_preset"] = boost::json::value_from(who.Preset);
  ParentSortKeys(a, keys);

  ObjectTerms terms;
  terms.AddObject(o, {});
  MetadataFulltext ft;
  std::vector<LinkedEntry> linked;
  ValueContext state;
  state.Mask = mask;
  Crawl(
      o,
      [&](Value& v) {
        // These are passed over with kContinue, not kSkipField, so that the walk still enters the
        // rows below them.
        if (static_cast<int32_t>(v.Type) < 0 || v.Type == ValueType::kRecord) {
          return Step::kContinue;
        }
        terms.AddValue(o, v);
        const datamodel::Field* f = v.context_.Field;
        if (f == nullptr) return Step::kContinue;
        // The term of the value has been added above, so a field with neither search flag still
        // gives one; the skip only keeps the walk from going deeper into it.
        if (!f->SearchExpert && !f->SearchFulltext) return Step::kSkipField;
        if (f->SearchFulltext) {
          const Value::FulltextParts parts = v.Fulltext();
          Append(ft.Text, parts.Texts);
          Append(ft.String, parts.Strings);
          for (const auto& [lang, texts] : parts.Loca) Append(ft.L10nText[lang], texts);
        }
        Object* lo = v.LinkedObject.get();
        // A field that is only in the expert search gets this far too, so its links enter the
        // digest. A deferred object may not exist yet and is left out.
        if (v.Type != ValueType::kLinked || lo == nullptr || lo->context_.deferred) {
          return Step::kContinue;
        }
        const datamodel::Mask* linkMask = f->LinkMask;
        // The pair of link mask and object is the key: two fields that link object 5 through the
        // same mask share one rendering, two different masks make two.
        auto known = std::find_if(linked.begin(), linked.end(), [&](const LinkedEntry& e) {
          return e.mask == linkMask && SameObject(*e.object, *lo);
        });
        // The linked object's texts stay out of this object's full text: a
        // user who may not read the linked object would find this one by
        // its words. The digest takes its ids and facet terms.
        if (known == linked.end()) {
          std::shared_ptr<const ObjectApiOut> r;
          vcontext::Output lout;
          base::WithContext("linked output context", [&] { lout = v.linkedOutputContext(out); });
          // Without an output mask there is nothing to render. The link is not remembered, so a
          // second link to the same object asks for the options again.
          if (lout.Mask == nullptr) return Step::kContinue;
          base::WithContext("linked object render",
                            [&] { r = ObjectToApi(ctx, *lo, lout, a.cache); });
          linked.push_back({lo, linkMask, r});
        }
        return Step::kContinue;
      },
      state);
  keys["_linked._asset"] = boost::json::array();
  AddStandardFulltext(a, ft);
  // Texts are cut only here, after the standard texts have joined: 20000 ASCII bytes become chunks
  // of 8000, 8000 and 4000.
  keys["_fulltext"] = ft.SplitStringChunks(kIndexTextChunk).Json();
  keys["_token"] = boost::json::value_from(terms.IndexTerms());
  keys["_linked"] = LinkedDigest(linked);
}

}  // namespace

// Works on a copy and keeps the order of texts. A language whose texts are all empty keeps its key
// with an empty list.
MetadataFulltext MetadataFulltext::SplitStringChunks(size_t limit) const {
  auto split = [limit](const std::vector<std::string>& in) {
    std::vector<std::string> out;
    for (const auto& s : in) Append(out, base::StringByteChunks(s, limit));
    return out;
  };
  MetadataFulltext r;
  r.Text = split(Text);
  r.String = split(String);
  for (const auto& [lang, texts] : L10nText) r.L10nText[lang] = split(texts);
  return r;
}

// The three keys are present even when there is no text for them.
boost::json::object MetadataFulltext::Json() const {
  boost::json::object o;
  o["text"] = boost::json::value_from(Text);
  o["string"] = boost::json::value_from(String);
  boost::json::object l10n;
  for (const auto& [lang, texts] : L10nText) l10n[lang] = boost::json::value_from(texts);
  o["l10ntext"] = std::move(l10n);
  return o;
}

void AddStandardFulltext(const ObjectApiOut& a, MetadataFulltext& ft) {
  // The texts of the object's parents stay out: a user who may not read a
  // parent would find its children by the parent's words.
  AddStandardTexts(a.StandardRecord.get(), ft);
}

boost::json::object IndexKeys(const global::Context& ctx, const ObjectApiOut& a) {
  boost::json::object keys;
  // Stubs and incomplete renderings get an empty object, not an error. TopLevelKeys depends on
  // these tests.
  if (a.Stub || a.object == nullptr || a.OutputContext.Mask == nullptr ||
      a.OutputContext.Mask->Table == nullptr) {
    return keys;
  }
  if (a.OutputContext.IndexFacets) FacetKeys(a, keys);
  if (a.OutputContext.ForIndexTopLevel) TopLevelKeys(ctx, a, keys);
  return keys;
}

const Object* VersionToIndex(const Object& o, const objecttype::ObjecttypeApi& ot,
                             const datamodel::Mask& mask) {
  // Without a filter the given object is returned even when AllVersions holds others.
  const std::optional<tagfilter::TagfilterApi> filter = ot.Tagfilter(mask);
  if (!filter) return &o;
  auto passes = [&](const Object& v) { return filter->Matches(TagIds(v.Tags)); };
  if (o.AllVersions.empty()) return passes(o) ? &o : nullptr;
  // Testing before decrementing lets the unsigned index end at 0 without wrapping. Of versions 1,
  // 2, 3 where 1 and 2 pass, version 2 is returned; the pointer is borrowed from o.
  for (size_t i = o.AllVersions.size(); i-- > 0;) {
    const Object* v = o.AllVersions[i].get();
    if (v != nullptr && passes(*v)) return v;
  }
  return nullptr;
}

boost::json::object IndexDocument(const global::Context& ctx, Object& o,
                                  const vcontext::Output& out, std::shared_ptr<RenderCache> cache) {
  // A caller that passes its own cache can share renderings between documents; otherwise the cache
  // lives for this document.
  if (cache == nullptr) cache = NewRenderCache();
  return ObjectToApi(ctx, o, out, std::move(cache))->MarshalJSONValue();
}

}  // namespace vyro::object
