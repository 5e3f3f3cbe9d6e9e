/*
 * Builds an unsaved object from the XML metadata of a stored file and can return it as JSON. The
 * metadata text, followed by the technical metadata when the file is done, becomes one MetadataDoc
 * on which the mapping's XPath searches run field by field. SearchValues turns the selected nodes
 * into distinct values, and addValueToRecord places them in the object's record or in a new row of
 * a nested value. One LoadContext is shared by the conversions; the lookups gathered in it are
 * resolved together after the last field.
 */
#include "api/object/store/from_metadata.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping_fields.h"
#include "api/file/contents/contents.h"
#include "api/filesync/metadata_job.h"
#include "api/mapping/mapping.h"
#include "api/object/codec/codec.h"
#include "api/object/codec/lookup.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/model/value.h"
#include "api/object/store/lookup_find.h"
#include "api/objecttype/objecttype.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/logging/log.h"

namespace vyro::object {

namespace {

using datamodel::types::ValueType;

// One parsed metadata document with its XPath context, freed together.
class MetadataDoc {
 public:
  MetadataDoc() = default;
  MetadataDoc(const MetadataDoc&) = delete;
  MetadataDoc& operator=(const MetadataDoc&) = delete;
  // The XPath context refers to the document, so it goes first. Either pointer can still be null
  // when Parse threw partway.
  ~MetadataDoc() {
    if (xpath_ != nullptr) xmlXPathFreeContext(xpath_);
    if (doc_ != nullptr) xmlFreeDoc(doc_);
  }

  // The document of the text: its elements become top-level elements of
  // one document (the technical metadata follows the tool's root element),
  // so that absolute searches reach both. Network access, entity
  // substitution and DTD loading stay off.
  void Parse(std::string_view text) {
    // Call this once per instance: doc_ and xpath_ are assigned without freeing earlier ones.
    std::string_view body = text;
    while (!body.empty() && (body.front() == ' ' || body.front() == '\n' || body.front() == '\r' ||
                             body.front() == '\t'))
      body.remove_prefix(1);
    // An XML declaration is well-formed just at the very start of a document, so it would fail the
    // parse inside the wrapper added below.
    if (body.starts_with("<?xml")) {
      const size_t end = body.find("?>");
      if (end == std::string_view::npos) throw base::Error("XML declaration without its end");
      body.remove_prefix(end + 2);
    }
    std::string wrapped;
    wrapped.reserve(body.size() + 16);
    wrapped += "<metadata>";
    wrapped += body;
    wrapped += "</metadata>";
    // Drops an older error of libxml2, which LastXMLError would otherwise report for this parse.
    xmlResetLastError();
    doc_ = xmlReadMemory(wrapped.data(), static_cast<int>(wrapped.size()), nullptr, "UTF-8",
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc_ == nullptr) throw base::Error(LastXMLError("the metadata is no XML"));
    // The wrapper goes; its children become the document's.
    xmlNodePtr wrapper = xmlDocGetRootElement(doc_);
    xmlUnlinkNode(wrapper);
    // Unlinking clears a node's next pointer, so the successor is read first. The children must
    // leave before xmlFreeNode, which frees a whole subtree. With the roots a and b, the searches
    // /a and /b then both match.
    for (xmlNodePtr c = wrapper->children; c != nullptr;) {
      xmlNodePtr next = c->next;
      xmlUnlinkNode(c);
      xmlAddChild(reinterpret_cast<xmlNodePtr>(doc_), c);
      c = next;
    }
    xmlFreeNode(wrapper);
    xpath_ = xmlXPathNewContext(doc_);
    if (xpath_ == nullptr) throw base::Error("no XPath context");
    // Searches name elements by the prefixes the document declares.
    RegisterNamespaces(reinterpret_cast<xmlNodePtr>(doc_));
  }

  // The nodes the expression selects; throws for an expression that does
  // not compile or selects no node set.
  std::vector<const xmlNode*> QueryAll(const std::string& expr) {
    xmlResetLastError();
    xmlXPathObjectPtr r =
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr.c_str()), xpath_);
    if (r == nullptr) throw base::Error(LastXMLError("invalid expression"));
    std::vector<const xmlNode*> nodes;
    // An expression such as count(//a) compiles but yields a number. The result has no owner that
    // frees it, so this is done by hand before throwing.
    if (r->type != XPATH_NODESET) {
      xmlXPathFreeObject(r);
      throw base::Error("the expression selects no nodes");
    }
    // An empty selection may come without a node set; it gives an empty vector and is no failure.
    if (r->nodesetval != nullptr) {
      nodes.reserve(static_cast<size_t>(r->nodesetval->nodeNr));
      for (int i = 0; i < r->nodesetval->nodeNr; ++i) {
        const xmlNode* n = r->nodesetval->nodeTab[i];
        // Namespace entries in a node set are copies that are freed with the result, so keeping
        // one would leave a dangling pointer. Other nodes belong to doc_ and stay valid as long as
        // this MetadataDoc does.
        if (n != nullptr && n->type != XML_NAMESPACE_DECL) nodes.push_back(n);
      }
    }
    xmlXPathFreeObject(r);
    return nodes;
  }

 private:
  // Relies on the caller having reset the last error before the libxml2 call that failed.
  static std::string LastXMLError(std::string_view fallback) {
    const xmlError* e = xmlGetLastError();
    if (e == nullptr || e->message == nullptr) return std::string(fallback);
    std::string m(e->message);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return base::Sprintf("line %d: %s", e->line, m);
  }

  // Walks the elements depth first, in document order. A default namespace has no prefix and is
  // skipped, so a plain name in a search does not match its elements.
  void RegisterNamespaces(xmlNodePtr node) {
    for (xmlNodePtr n = node->children; n != nullptr; n = n->next) {
      if (n->type != XML_ELEMENT_NODE) continue;
      for (xmlNsPtr ns = n->nsDef; ns != nullptr; ns = ns->next) {
        if (ns->prefix == nullptr || ns->href == nullptr) continue;
        if (xmlXPathNsLookup(xpath_, ns->prefix) != nullptr) continue;  // the first one counts
        xmlXPathRegisterNs(xpath_, ns->prefix, ns->href);
      }
      RegisterNamespaces(n);
    }
  }

  xmlDocPtr doc_ = nullptr;
  xmlXPathContextPtr xpath_ = nullptr;
};

const baseconfig::ProduceVersionConfigBase& ExifReadStep(const global::Context& ctx) {
  // Static because the function returns a reference, which must stay valid after the call.
  static const baseconfig::ProduceVersionConfigBase kNone;
  const baseconfig::BaseConfig& bc = ctx.Get(baseconfig::kBaseConfigKey);
  return bc.ProduceConfigCompiled ? bc.ProduceConfigCompiled->Metadata.ExifRead.Base : kNone;
}

// The values of one mapping field for one target, in search order, equal
// ones once.
std::vector<std::shared_ptr<Value>> SearchValues(const global::Context& ctx, MetadataDoc& doc,
                                                 const mapping::MappingField& field,
                                                 const LoadContext& lc) {
  const auto& log = global::Log(ctx);
  // The caller must have set lc.mappingField to the target before this call.
  const datamodel::MappingField& mf = *lc.mappingField;
  std::vector<std::shared_ptr<Value>> values;
  for (const xmlmapping::XMLImport& search : field.XMLImport) {
    if (search.Search.empty()) continue;
    std::vector<const xmlNode*> nodes;
    try {
      nodes = doc.QueryAll(search.Search);
    } catch (const base::Panic&) {
      // A Panic goes up to the caller, while other failures are logged and cost this one search.
      throw;
    } catch (const std::exception& e) {
      log.Info()
          .Err(e)
          .Str("search", search.Search)
          .Msgf("QueryAll for %q failed", mf.MappingApiName);
      continue;
    }
    log.Trace().Msgf("Field: %q XML Search: %s Results: %d", mf.MappingApiName, search.Search,
                     nodes.size());
    for (const xmlNode* node : nodes) {
      std::shared_ptr<Value> v;
      try {
        v = NewValueFromNode(ctx, node, lc);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        log.Info().Err(e).Msgf("NewValueFromNode for %q failed", mf.MappingApiName);
        continue;
      }
      if (v != nullptr) values.push_back(std::move(v));
    }
    // With "first" the searches form a ranking: the first one to give a value ends the loop, and
    // all its values are kept. If each of its nodes failed to convert, values is still empty and
    // the next search is tried.
    if (!values.empty() && field.StrategyImport == "first") break;
  }
  std::vector<std::shared_ptr<Value>> unique;
  unique.reserve(values.size());
  // The first of several equal values keeps its place, so A, B, A becomes A, B.
  for (auto& v : values) {
    bool seen = false;
    for (const auto& u : unique) {
      if (u->Equals(ctx, *v)) {
        seen = true;
        break;
      }
    }
    if (!seen) unique.push_back(std::move(v));
  }
  return unique;
}

}  // namespace

// The value must not be null. On a merge it is not stored itself; the value already in the record
// takes over its content.
void mergeValueWithRecord(const global::Context& ctx, Record& record,
                          std::shared_ptr<Value> value) {
  for (const auto& have : record) {
    if (have != nullptr && have->ColumnApiId == value->ColumnApiId) {
      have->Merge(ctx, *value);
      return;
    }
  }
  // This is a plain pointer, so the record has to stay at its address as long as the value uses
  // it.
  value->context_.record = &record;
  record.push_back(std::move(value));
}

void addValueToRecord(const global::Context& ctx, Record& record, std::shared_ptr<Value> value,
                      const datamodel::MappingField& mf) {
  // The holding column is the one that contains the nested table; a top-level column has none. For
  // a heading in a nested table "chapters", it is the "chapters" column of the outer table.
  const datamodel::Column* column = mf.RootColumn();
  const datamodel::Table* table = column != nullptr ? column->table_ : nullptr;
  const datamodel::Column* holding = table != nullptr ? table->ColumnInNested() : nullptr;
  if (holding == nullptr) {
    mergeValueWithRecord(ctx, record, std::move(value));
    return;
  }
  // Checked before anything is added, so a refused value leaves the record unchanged.
  if (holding->table_ != nullptr && holding->table_->ColumnInNested() != nullptr) {
    throw base::Error(base::Sprintf("Unable to map \"%s\" into nested nested.", mf.MappingApiName));
  }
  Value* nested = nullptr;
  for (const auto& v : record) {
    if (v != nullptr && v->Type == ValueType::kNested && v->ColumnApiId == holding->ApiId) {
      nested = v.get();
      break;
    }
  }
  // The first value for this nested table creates the nested value; later ones find it in the loop
  // above and add their rows to it.
  if (nested == nullptr) {
    auto v = std::make_shared<Value>();
    v->Type = ValueType::kNested;
    v->ColumnApiId = holding->ApiId;
    v->DatamodelId = holding->DatamodelId;
    v->context_.Mask = value->context_.Mask;
    v->context_.record = &record;
    if (value->context_.Mask != nullptr) {
      v->context_.Field = value->context_.Mask->FieldByColumnApiIdDeep(holding->ApiId);
    }
    nested = v.get();
    record.push_back(std::move(v));
  }
  // Each value gets a row of its own, so three headings make three rows, and values of two
  // different columns are not joined into one row.
  auto row = std::make_shared<Record>();
  value->context_.parentValue = nested;
  nested->Nested.push_back(row);
  mergeValueWithRecord(ctx, *row, std::move(value));
}

std::shared_ptr<Object> ObjectFromMetadata(database::Tx& tx, baseconfig::File& file,
                                           const mapping::Mapping& m, const datamodel::Mask& mask) {
  const global::Context& ctx = tx.Ctx();
  const auto& log = global::Log(ctx);
  // lc.mappingField points into this map, so it has to outlive the loop over the mapping.
  const datamodel::MappingFields fields = mask.CompileMappingFields();

  std::string text = base::WithContext("Files: Unable to get XML Metadata", [&] {
    return filesync::MetadataText(ctx, file, "xml", ExifReadStep(ctx));
  });
  // Without the "done" status the object is still built, from the embedded metadata alone.
  if (file.Status == "done") {
    text += base::WithContext("XmlTechnicalMetadata failed",
                              [&] { return file::contents::XMLTechnicalMetadata(file); });
  } else {
    log.Warn().Msgf(
        "Unable to merge technical metadata for object from metadata, file not in status "
        "\"done\" but %q",
        file.Status);
  }
  log.Trace().Msgf("XML for metadata parsing:\n%s", text);
  MetadataDoc doc;
  base::WithContext("Unable to build XML to map metadata", [&] { doc.Parse(text); });

  auto o = std::make_shared<Object>();
  o->Record = std::make_shared<Record>();
  // The object keeps a pointer to the caller's mask, which therefore has to outlive it.
  o->SetMask(&mask);
  if (mask.Table != nullptr) {
    o->TableApiId = mask.Table->ApiId;
    o->DatamodelId = mask.Table->DatamodelId;
    if (const auto* ots = ctx.Find(objecttype::kObjecttypeListKey))
      o->Objecttype = ots->ByApiId(mask.Table->ApiId);
  }
  o->context_.datamodel = ctx.FindShared(datamodel::kCurrentKey);
  o->MappedMetadataCreated = true;

  LoadContext lc;
  lc.Mask = &mask;
  // Shared by the conversions of all fields, so that linked objects are looked up in one call at
  // the end instead of once per value.
  lc.lookups = std::make_shared<Lookups>();
  lc.object = o.get();
  for (const mapping::MappingField& field : m.MappingFields) {
    for (const mapping::MappingFieldAmbrel& target : field.Ambrel) {
      auto it = fields.find(target.Column);
      if (it == fields.end()) {
        log.Warn().Msgf("Unsupported in mapping: %q", target.Column);
        continue;
      }
      if (!it->second.Import) {
        log.Warn().Msgf("%q not supported for import", target.Column);
        continue;
      }
      lc.mappingField = &it->second;
      for (auto& v : SearchValues(ctx, doc, field, lc)) {
        try {
          addValueToRecord(ctx, *o->Record, std::move(v), it->second);
        } catch (const base::Panic&) {
          throw;
        } catch (const std::exception& e) {
          log.Error().Msg(e.what());
        }
      }
    }
  }
  lc.mappingField = nullptr;

  if (!lc.lookups->empty()) {
    LoadContext load;
    load.Parent = true;
    load.Values = true;
    load.HasChildren = true;
    load.Reverse = true;
    load.MaxDepth = 1;
    load.Debug = "metadata_lookup";
    base::WithContext("Lookup failed.", [&] { FindLookups(tx, *lc.lookups, load); });
  }
  return o;
}

boost::json::object ObjectApiFromMetadata(database::Tx& tx, baseconfig::File& file,
                                          const mapping::Mapping& m, const datamodel::Mask& mask) {
  std::shared_ptr<Object> o = ObjectFromMetadata(tx, file, m, mask);
  const global::Context& ctx = tx.Ctx();
  auto out = std::make_shared<vcontext::Output>();
  out->Format = "mapped_metadata";
  out->Values = true;
  if (const auto* bc = ctx.Find(baseconfig::kBaseConfigKey)) {
    out->StandardLangs = bc->DatabaseLanguages;
  }
  // Linked objects are written with the same options, so the options hold a shared pointer to
  // themselves. That cycle would keep them alive forever, which is why both ways out of this
  // function reset it.
  out->LinkedObjectOutput = out;
  boost::json::object api;
  try {
    // Marshalling runs inside the wrapper too, so its failures carry the same prefix as those of
    // ObjectToApi.
    api = base::WithContext("ObjectToApi failed.",
                            [&] { return ObjectToApi(ctx, *o, *out)->MarshalJSONValue(); });
  } catch (...) {
    out->LinkedObjectOutput.reset();  // the options referred to themselves
    throw;
  }
  out->LinkedObjectOutput.reset();
  return api;
}

}  // namespace vyro::object
