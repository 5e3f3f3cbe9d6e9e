/*
 * Turns stored JSON documents into entries of a store::SearchBuilder according to the index's
 * mapping. For each document DocIndexer parses the source, Collector sorts its values by field
 * into a tree of FieldDocValues (one node for the root, one for each nested object), and Emit
 * writes that tree through EmitField. The tree holds pointers into the parsed JSON, so the JSON
 * has to stay alive and unmoved until Emit is done. Nested objects are written before the document
 * that holds them, an order the nested query relies on.
 */
#include "searchdb/search/indexer.h"

#include <boost/json.hpp>
#include <map>
#include <set>

#include "searchdb/analysis/analyzer.h"
#include "searchdb/analysis/collation.h"
#include "searchdb/base/json_util.h"
#include "searchdb/base/utf.h"
#include "searchdb/search/values.h"
#include "searchdb/store/segment.h"

namespace searchdb::search {

namespace json = boost::json;
using catalog::Field;
using catalog::FieldType;

namespace {

// The values of one search document, collected before anything is emitted,
// so that a document that cannot be read leaves no partial entries.
struct FieldDocValues {
  // Empty for the root document; for a nested object, the path of its nested field, as in
  // "rows.cells".
  std::string level;
  // The values are borrowed from the parsed source or, for a null_value, from the mapping's
  // parameters. Iteration follows the addresses of the fields, not their paths.
  std::map<const Field*, std::vector<const json::value*>> values;
  std::set<std::string> objects;  // object paths with a value below
  std::vector<FieldDocValues> children;
};

class Collector {
 public:
  explicit Collector(const catalog::Mapping& mapping) : mapping_(mapping) {}

  // doc is the document that receives the values, root the outermost one. They are the same object
  // until the walk enters a nested field, and differ below it.
  void Walk(const json::object& o, const std::string& prefix, FieldDocValues& doc,
            FieldDocValues& root) {
    for (const auto& kv : o) {
      std::string key(kv.key());
      Value(kv.value(), prefix.empty() ? key : prefix + "." + key, doc, root);
    }
  }

 private:
  void Value(const json::value& v, const std::string& path, FieldDocValues& doc,
             FieldDocValues& root) {
    const Field* field = mapping_.Find(path);
    // A path the mapping doesn't know is skipped with all that lies below it; it is no error here.
    if (!field) return;
    if (v.is_array()) {
      // Arrays are flattened at any depth under the same path, so [[1],[2]] gives the same values
      // as [1,2], and an empty array gives none.
      for (const auto& e : v.get_array()) Value(e, path, doc, root);
      return;
    }
    const json::value* value = &v;
    if (v.is_null()) {
      // A null counts as a missing value unless the field has a null_value parameter, which then
      // takes its place.
      value = field->params ? field->params->if_contains("null_value") : nullptr;
      if (!value) return;
    }
    if (field->type == FieldType::kObject) {
      if (!value->is_object() || !field->enabled) return;
      Walk(value->get_object(), path, doc, root);
      return;
    }
    if (field->type == FieldType::kNested) {
      if (!value->is_object() || !field->enabled) return;
      FieldDocValues child;
      child.level = path;
      Walk(value->get_object(), path, child, root);
      // Both copies have to be taken before the child is moved into doc.children below.
      if (field->includeInParent) Include(child, doc);
      // A nested object directly under the root that is included in its
      // parent is in the root already.
      if (field->includeInRoot && !(field->includeInParent && &doc == &root)) Include(child, root);
      doc.children.push_back(std::move(child));
      return;
    }
    // The value is filed under its own field, its sub-fields and the targets of copyTo. A target's
    // own sub-fields and copyTo are not followed.
    Leaf(*field, value, doc);
    for (const auto& m : field->fields) Leaf(m, value, doc);
    for (const auto& target : field->copyTo)
      if (const Field* t = mapping_.Find(target); t && t->properties.empty()) Leaf(*t, value, doc);
  }

  // The values of a nested object included in a document above it, with
  // the object paths that lead to them from there.
  static void Include(const FieldDocValues& from, FieldDocValues& into) {
    // Copies pointers, not JSON, and appends to what the outer document already has for the field.
    // The object paths are worked out anew because they depend on the level of the receiving
    // document.
    for (const auto& [f, vals] : from.values) {
      auto& list = into.values[f];
      list.insert(list.end(), vals.begin(), vals.end());
      Objects(f->path, into);
    }
    into.objects.insert(from.objects.begin(), from.objects.end());
  }

  static void Leaf(const Field& field, const json::value* v, FieldDocValues& doc) {
    // A range value is an object such as {"gte":1}, so objects pass for range fields; elsewhere an
    // object or array here is dropped.
    if (v->is_array() || (v->is_object() && !catalog::IsRange(field.type))) return;
    doc.values[&field].push_back(v);
    Objects(field.path, doc);
  }

  static void Objects(std::string_view path, FieldDocValues& doc) {
    // Adds the objects between the document's level and the leaf. For path "rows.cells.c" the dots
    // are at 4 and 10: at level "rows" (length 4) just "rows.cells" is added, while at the root
    // "rows" is added too.
    for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.', dot + 1))
      if (dot > doc.level.size()) doc.objects.insert(std::string(path.substr(0, dot)));
  }

  const catalog::Mapping& mapping_;
};

void EmitField(store::SearchBuilder& b, const Field& f,
               const std::vector<const json::value*>& vals) {
  const std::string& path = f.path;
  switch (f.type) {
    case FieldType::kText: {
      // Recorded before the check below, so an exists query finds a text field that is not
      // indexed.
      b.AddExists(path);
      if (!f.index || !f.indexAnalyzer) return;
      // The values of an array follow each other position_increment_gap
      // positions apart.
      int32_t gap = 100;
      if (f.params)
        if (auto g = f.params->if_contains("position_increment_gap"); g && g->is_int64())
          gap = static_cast<int32_t>(g->get_int64());
      int32_t base = 0;
      uint32_t count = 0;
      for (const auto* v : vals) {
        std::vector<std::u16string> one{base::Utf8ToUtf16(base::ScalarText(*v))};
        auto tokens = f.indexAnalyzer->Analyze(one);
        int32_t last = -1;
        for (const auto& t : tokens) {
          std::string term = base::Utf16ToUtf8(t.term);
          b.AddTerm(path, term, base + t.position);
          if (f.fielddata) b.AddSortBytes(path, term);
          last = std::max(last, t.position);
        }
        count += static_cast<uint32_t>(tokens.size());
        // With the default gap, a first value whose tokens stand at 0 and 1 makes the next value
        // start at 0 + 1 + 1 + 100 = 102, so a phrase can't run across the two. A value without
        // tokens leaves base as it was.
        if (last >= 0) base += last + 1 + gap;
      }
      // The length is the number of tokens over all values, without the gaps. BM25 reads it as the
      // document's length.
      b.AddLength(path, count);
      return;
    }
    case FieldType::kKeyword:
    case FieldType::kIcuCollationKeyword:
      for (const auto* v : vals) {
        std::string text = base::ScalarText(*v);
        // A value over the limit leaves no exists entry either, so a document with no other value
        // counts as lacking the field.
        if (f.ignoreAbove && static_cast<int64_t>(text.size()) > *f.ignoreAbove) continue;
        std::string term =
            f.type == FieldType::kKeyword ? Normalized(f, text) : f.collation->SortKey(text);
        b.AddExists(path);
        if (f.index) b.AddTerm(path, term);
        if (f.docValues) b.AddSortBytes(path, term);
      }
      return;
    default:
      break;
  }
  if (catalog::IsRange(f.type)) {
    // The two bounds go to two separate number fields, which range queries match independently of
    // each other.
    const std::string from = RangeFromField(path), to = RangeToField(path);
    for (const auto* v : vals) {
      if (auto k = RangeKeys(f, *v)) {
        b.AddExists(path);
        if (!f.index) continue;
        b.AddNumber(from, k->first);
        b.AddNumber(to, k->second);
      }
    }
    return;
  }
  // Types without a numeric form can be asked for existence only.
  if (NumericOf(f) == Numeric::kNone) {
    b.AddExists(path);
    return;
  }
  for (const auto* v : vals)
    if (auto key = IndexKey(f, *v)) {
      b.AddExists(path);
      b.AddNumber(path, *key);
    }
}

void Emit(store::SearchBuilder& b, const FieldDocValues& d, const std::string* id) {
  // Children come first, recursively, so a nested object's holder is the next document of the
  // holder's level. A root with two nested objects is written as child, child, root;
  // Nested::Parents finds holders by this order.
  for (const auto& c : d.children) Emit(b, c, nullptr);
  b.BeginDoc(d.level);
  // Nested documents get no _id, so a lookup by _id finds the root alone.
  if (id) b.AddTerm("_id", *id);
  for (const auto& [f, vals] : d.values) EmitField(b, *f, vals);
  for (const auto& o : d.objects) b.AddExists(o);
}

class DocIndexer : public store::Indexer {
 public:
  explicit DocIndexer(std::function<std::shared_ptr<const catalog::Index>()> current)
      : current_(std::move(current)) {}

  void Add(store::SearchBuilder& b,
           const std::vector<const store::StoredDoc*>& docs) const override {
    // Taken once for the batch, so its documents are all read by one definition. The shared
    // pointer keeps the mapping's fields alive while the trees point at them.
    auto index = current_();
    for (const auto* doc : docs) {
      FieldDocValues root;
      json::value v;  // root points into it
      if (index) {
        try {
          v = json::parse(doc->source);
          Collector c(index->GetMapping());
          if (v.is_object()) c.Walk(v.get_object(), "", root, root);
        } catch (const std::exception&) {
          // The document was checked when it was written; one that cannot
          // be read now is kept, found by _id only.
          root = FieldDocValues();
        }
      }
      Emit(b, root, &doc->id);
    }
  }

 private:
  std::function<std::shared_ptr<const catalog::Index>()> current_;
};

}  // namespace

std::shared_ptr<const store::Indexer> NewIndexer(
    std::function<std::shared_ptr<const catalog::Index>()> current) {
  return std::make_shared<DocIndexer>(std::move(current));
}

}  // namespace searchdb::search
