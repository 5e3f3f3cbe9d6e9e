// The value operations that loading, saving, merging and output share.
#include <re2/re2.h>

#include "api/baseconfig/file.h"
#include "api/datamodel/datamodel.h"
#include "api/metadata/fulltext.h"
#include "api/object/model/crawl.h"
#include "api/object/model/custom_value.h"
#include "api/object/model/object.h"
#include "api/object/model/value.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/utf8.h"
#include "base/with_context.h"
#include "core/global/context.h"

namespace vyro::object {

using datamodel::types::ValueType;

namespace {

// Which stored members of a row that GetValues made follow its
// LinkedObject until the row is written.
constexpr uint8_t kRefSystemObjectId = 1;
// The flags are bits combined in linkedRefs_: a parent row from GetValues carries 1 | 2 = 3, a
// linked value 1 | 2 | 4 = 7. SyncLinked does nothing while they are 0.
constexpr uint8_t kRefVersion = 2;  // the version while above 0, else none
constexpr uint8_t kRefUuid = 4;     // the UUID as text while there is no version

}  // namespace

// ---- names

std::string Value::FullApiName() const {
  // Builds the name by recursion from the parent object value down to this column. A value without
  // a column adds an empty part.
  const datamodel::Column* c = Column();
  const std::string own = c != nullptr ? c->FullApiName() : "";
  const Value* p = context_.parentObjectValue();
  if (p == nullptr) return own;
  // The plain case: a parent that is not reverse nested, or a value deeper inside a nested table,
  // puts the column's full name after the parent's name.
  if (p->Type != ValueType::kReverseNested || context_.NestedDepth != 0) {
    return p->FullApiName() + "." + own;
  }
  // Only values directly in a row of a reverse nested parent get here. The row's own record
  // markers share the parent's name, its columns add just their ApiName instead of the full one.
  if (Type == ValueType::kRecord || Type == ValueType::kRecordEnd) return p->FullApiName();
  return p->FullApiName() + "." + (c != nullptr ? c->ApiName : "");
}

namespace {

// Recurses up parentValue to the root and appends on the way back. With parent "items", NestedIdx
// 2 and column "title" the result is "items[2].title"; a parent that needs no index gives
// "items.title". A null out switches localized names off for the whole chain.
std::string CsvName(const Value& u, const vcontext::Output* out) {
  const datamodel::Column* c = u.Column();
  std::string name;
  if (out != nullptr && out->CSVExportOpts != nullptr && out->CSVExportOpts->LocalizedColumnNames &&
      c != nullptr) {
    name = c->NameLocalized.Best(out->PrefLang.Frontend);
  }
  // Also catches a localized name that is empty in the preferred languages, so a header falls back
  // to the CSV name instead of staying blank.
  if (name.empty() && c != nullptr) name = c->CSVName();
  const Value* parent = u.context_.parentValue;
  if (parent == nullptr) return name;
  std::string idx;
  if (u.context_.NestedDepth > 0 || parent->Type == ValueType::kReverseNested) {
    idx = "[" + std::to_string(u.context_.NestedIdx) + "]";
  }
  return CsvName(*parent, out) + idx + "." + name;
}

}  // namespace

std::string Value::CSVName(const vcontext::Output& out) const { return CsvName(*this, &out); }
std::string Value::CSVApiName() const { return CsvName(*this, nullptr); }

std::string Value::XMLName() const {
  const datamodel::Column* c = Column();
  if (c == nullptr) return "";
  // Start and end markers share a case, so that opening and closing tags get the same name. A
  // nested table "item" gives "_nested__item", while each of its rows is just "item".
  switch (Type) {
    case ValueType::kNested:
    case ValueType::kNestedEnd:
      return "_nested__" + (c->OtherTable != nullptr ? c->OtherTable->Name : "");
    case ValueType::kRecord:
    case ValueType::kRecordEnd:
      return c->OtherTable != nullptr ? c->OtherTable->Name : "";
    case ValueType::kReverseNested:
    case ValueType::kReverseNestedEnd:
      // The column's type text tells the two reverse kinds apart. A "reverse" column names the
      // other table and the column there, such as "_reverse_nested__item__order".
      if (c->Type == "reverse") {
        return "_reverse_nested__" + (c->OtherTable != nullptr ? c->OtherTable->Name : "") + "__" +
               (c->OtherColumn != nullptr ? c->OtherColumn->Name : "");
      }
      // A hierarchy links a table to itself, so the name takes the column's own table and the
      // fixed "__id_parent" suffix.
      if (c->Type == "reverse_hierarchical") {
        return "_reverse_nested__" + (c->Table() != nullptr ? c->Table()->Name : "") +
               "__id_parent";
      }
      throw base::Panic("unknown xml name for col type");
    default:
      return c->Name;
  }
}

// ---- full text, files

Value::FulltextParts FilesFulltext(const Value& v) {
  Value::FulltextParts out;
  for (const auto& f : v.Files) {
    // Only preferred file versions with a loaded file count; the other versions add neither name
    // nor text.
    if (f == nullptr || !f->Preferred || f->File == nullptr) continue;
    // The name is added before the metadata is read, so a file whose full text fails to read can
    // still be found by its name.
    out.Strings.push_back(f->File->BaseFilename());
    std::optional<metadata::MetadataFulltext> text;
    try {
      text = f->File->Metadata.FileFulltext();
    } catch (const base::Panic&) {
      // Must stand before the std::exception handler, which would otherwise swallow a panic that
      // derives from it as an unreadable text.
      throw;
    } catch (const std::exception&) {
      // A "_fulltext" that does not read adds nothing.
      continue;
    }
    out.Texts.insert(out.Texts.end(), text->Text.begin(), text->Text.end());
    out.Strings.insert(out.Strings.end(), text->String.begin(), text->String.end());
    for (const auto& [lang, texts] : text->LocaText.Texts()) {
      auto& to = out.Loca[lang];
      to.insert(to.end(), texts.begin(), texts.end());
    }
  }
  return out;
}

Value::FulltextParts Value::Fulltext() const {
  FulltextParts out;
  // The text and string cases dereference ValueText unchecked and rely on IsZero being true for an
  // unset one.
  if (IsZero()) return out;
  switch (Type) {
    case ValueType::kText:
      out.Texts.push_back(*ValueText);
      break;
    case ValueType::kString:
      out.Strings.push_back(*ValueText);
      break;
    case ValueType::kTextLoca:
      for (const auto& [lang, text] : ValueLoca.Entries()) {
        if (!text.empty()) out.Loca[lang].push_back(text);
      }
      break;
    case ValueType::kCustom:
      return CustomFulltext(*this);
    case ValueType::kFiles:
      return FilesFulltext(*this);
    default:
      break;
  }
  return out;
}

Record Value::FileValues() const {
  Record out;
  // A value that already stands for a single file is not expanded again.
  if (Type == ValueType::kFile) return out;
  out.reserve(Files.size());
  for (size_t i = 0; i < Files.size(); ++i) {
    if (Files[i] == nullptr) continue;
    auto f = std::make_shared<Value>();
    // Passes the index in Files, not the position in the result: for {a, null, c} the two values
    // are filled with 0 and 2. Each value then gets the whole Files list, so the index stays valid
    // there.
    FillFileValue(*f, *this, i);
    f->Files = Files;
    out.push_back(std::move(f));
  }
  return out;
}

// ---- merge, replace

void Value::Merge(const global::Context&, const Value& b) {
  // Checked before anything is changed, so a mismatch leaves this value as it was.
  if (Type != b.Type) {
    throw base::Error("Value.Merge: Types mismatch: " + datamodel::types::String(Type) + " " +
                      datamodel::types::String(b.Type) + ". Unable to merge.");
  }
  switch (Type) {
    case ValueType::kText:
      // "a" merged with "b" becomes "a, b". An unset or empty text on this side takes b's text
      // without the separator, and an unset b changes nothing.
      if (b.ValueText) {
        if (ValueText && !ValueText->empty()) {
          *ValueText += ", " + *b.ValueText;
        } else {
          ValueText = *b.ValueText;
        }
      }
      return;
    case ValueType::kTextLoca: {
      // An absent value starts as Empty, so the merge yields a present value even when b has no
      // entries. Languages found only on this side stay unchanged.
      loca::LocaValue merged = ValueLoca.IsAbsent() ? loca::LocaValue::Empty() : ValueLoca;
      for (const auto& [lang, text] : b.ValueLoca.Entries()) {
        // mine points into merged; the joined text is complete before Set stores it under the same
        // language.
        const std::string* mine = merged.Get(lang);
        merged.Set(lang, mine != nullptr && !mine->empty() ? *mine + ", " + text : text);
      }
      ValueLoca = std::move(merged);
      return;
    }
    case ValueType::kNumber:
    case ValueType::kInteger2:
      // An unset number counts as 0 once b has one: unset plus 5 is 5. When both are unset the
      // result stays unset.
      if (b.ValueInt) ValueInt = ValueInt.value_or(0) + *b.ValueInt;
      return;
    default:
      throw base::Error(
          "Value.Merge: Unimplemented merge of type: " + datamodel::types::String(Type) + ".");
  }
}

namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Appends the replacement template for one match: "$$" is "$", "$0" and
// "${0}" the match, any other reference ($name, ${name}) nothing, and a "$"
// that starts no reference itself.
void Expand(std::string& out, std::string_view tmpl, std::string_view match) {
  // A name runs as far as it can, so "$0s" refers to "0s" and yields nothing, while "${0}s" yields
  // the match followed by "s".
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] != '$') {
      out += tmpl[i++];
      continue;
    }
    if (i + 1 < tmpl.size() && tmpl[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    std::string_view name;
    size_t next = i + 1;
    if (next < tmpl.size() && tmpl[next] == '{') {
      const size_t close = tmpl.find('}', next + 1);
      size_t j = next + 1;
      while (j < tmpl.size() && IsNameChar(tmpl[j])) ++j;
      // Braces count only around a non-empty name that reaches right up to the "}". In "${a-b}"
      // the scan stops at "-", name stays empty, and the text is copied as it stands, starting
      // with the "$" below.
      if (close != std::string_view::npos && j == close && j > next + 1) {
        name = tmpl.substr(next + 1, j - next - 1);
        next = close + 1;
      }
    } else {
      size_t j = next;
      while (j < tmpl.size() && IsNameChar(tmpl[j])) ++j;
      if (j > next) {
        name = tmpl.substr(next, j - next);
        next = j;
      }
    }
    if (name.empty()) {
      out += '$';
      ++i;
      continue;
    }
    // ReplaceText quotes its search text, so the pattern has no groups and the whole match is the
    // only thing a reference can stand for.
    if (name == "0") out += match;
    i = next;
  }
}

}  // namespace

std::string Value::ReplaceText(const Modifiers& modifiers) const {
  if (IsZero() || !ValueText) return "";
  // A missing modifier reads as "" here and as false in flag, so by default the search ignores
  // case and replaces with nothing.
  auto text = [&](const char* key) -> std::string {
    auto it = modifiers.find(key);
    return it == modifiers.end() ? "" : it->second.String;
  };
  auto flag = [&](const char* key) {
    auto it = modifiers.find(key);
    return it != modifiers.end() && it->second.Bool;
  };
  // Quoting makes the search literal: "a.b" does not match "axb". The "\\b" is added after the
  // quoting, or it would be searched for as text. RE2 takes only ASCII letters, digits and "_" as
  // word characters there.
  std::string pattern = RE2::QuoteMeta(text("search"));
  if (flag("full_words")) pattern = "\\b" + pattern + "\\b";
  RE2::Options opts;
  opts.set_case_sensitive(flag("case_sensitive"));
  opts.set_log_errors(false);
  const RE2 re(pattern, opts);
  // A pattern that RE2 refuses leaves the text unchanged.
  if (!re.ok()) return *ValueText;
  const std::string replace = text("replace");
  const std::string_view src = *ValueText;
  std::string out;
  // searchPos is where the next search starts, lastEnd the end of the last match. The text between
  // lastEnd and the next match is copied unchanged.
  size_t searchPos = 0, lastEnd = 0;
  // The bound is inclusive so that an empty match at the very end is found too.
  while (searchPos <= src.size()) {
    re2::StringPiece piece;
    // The whole text goes in with a start offset, not a substring, so that a word boundary at
    // searchPos still sees the character before it.
    if (!re.Match(src, searchPos, src.size(), RE2::UNANCHORED, &piece, 1)) break;
    const std::string_view m(piece.data(), piece.size());
    const size_t a = static_cast<size_t>(m.data() - src.data()), b = a + m.size();
    out.append(src.substr(lastEnd, a - lastEnd));
    // No replacement for an empty match right after the previous match.
    if (b > lastEnd || a == 0) Expand(out, replace, m);
    lastEnd = b;
    size_t width = 1;
    // Steps over a full UTF-8 character, so the next search does not start inside one. At the end
    // of the text width stays 1, which moves searchPos past the size and ends the loop.
    if (searchPos < src.size()) width = base::DecodeRune(src, searchPos).width;
    // An empty match would be found at the same place forever, so the search moves on by at least
    // one character. An empty search with replacement "-" turns "ab" into "-a-b-".
    if (searchPos + width > b) {
      searchPos += width;
    } else {
      searchPos = b;
    }
  }
  // Without a match lastEnd is still 0 and this copies the whole text.
  out.append(src.substr(lastEnd));
  return out;
}

void Value::SyncLinked() {
  // Can be called repeatedly: each call reads the linked object's present state again.
  if (LinkedObject == nullptr || linkedRefs_ == 0) return;
  const Object& o = *LinkedObject;
  if (linkedRefs_ & kRefSystemObjectId) ValueLinkedSystemObjectId = o.SystemObjectId;
  if (linkedRefs_ & kRefVersion) {
    if (o.Version > 0) {
      ValueLinkedVersion = o.Version;
    } else {
      ValueLinkedVersion.reset();
    }
  }
  if (linkedRefs_ & kRefUuid) {
    // Reads the version set just above, so the order of the two blocks matters. An object with
    // version 0 and UUID "u" is referenced by the text "u"; once its version is 1, the version is
    // stored and the text cleared. With neither version nor UUID the text stays as it is.
    if (!ValueLinkedVersion && !o.Uuid.empty()) {
      ValueText = o.Uuid;
    } else if (ValueLinkedVersion) {
      ValueText.reset();
    }
  }
}

// ---- storage

std::vector<std::shared_ptr<Value>> Object::GetValues(const global::Context& ctx) {
  // The result starts with the row for the parent, then one per poly parent, then the object's
  // values in crawl order.
  std::vector<std::shared_ptr<Value>> out;
  auto parentRow = [&](const std::shared_ptr<Object>& parent, int64_t datamodelId) {
    auto v = std::make_shared<Value>();
    v->Type = ValueType::kIdParent;
    v->ObjectId = Id;
    v->DatamodelId = datamodelId;
    if (parent != nullptr) {
      v->LinkedObject = parent;
      v->linkedRefs_ = kRefSystemObjectId | kRefVersion;
      v->SyncLinked();
    }
    return v;
  };
  // A child index or numbering alone is enough for a row, which then has no linked object and no
  // references to sync.
  if (Parent != nullptr || ParentChildIdx || !ParentChildNumbering.empty()) {
    auto v = parentRow(Parent, DatamodelId);
    if (ParentChildIdx) v->ValueInt = *ParentChildIdx;
    if (!ParentChildNumbering.empty()) v->ValueText = ParentChildNumbering;
    out.push_back(std::move(v));
  }
  for (const auto& p : PolyParents) {
    // Unlike the row above, this one carries the parent's DatamodelId, not the object's own.
    if (p != nullptr) out.push_back(parentRow(p, p->DatamodelId));
  }

  const datamodel::Mask* mask = nullptr;
  base::WithContext("GetValues failed", [&] {
    const datamodel::Datamodel* dm = ctx.Find(datamodel::kCurrentKey);
    if (dm == nullptr) throw base::Error("no committed data model in the context");
    // The crawl uses this mask of the current data model and not the object's own Mask().
    mask = dm->MaskByName(ObjecttypeName(), "_all_fields");
  });

  // Values met by the crawl are kept by reference; the rows it makes for
  // markers and files are copied.
  auto keep = [&](Value& v) {
    // lock() gives null for a value that no shared_ptr owns, and only such a value is copied. A
    // shared value goes into the result itself, so a later change to the row also changes the
    // object.
    std::shared_ptr<Value> own = v.weak_from_this().lock();
    if (own == nullptr) own = std::make_shared<Value>(v);
    out.push_back(std::move(own));
    return out.back().get();
  };
  ValueContext state;
  state.Mask = mask;
  base::WithContext("Object.AfterSave: Error during crawl", [&] {
    Crawl(
        *this,
        [&](Value& v) {
          // Containers and end markers get no row; the files of a kFiles value arrive one by one
          // as kFile. kRecord is not listed, so the start marker of a nested row is kept if it is
          // not zero. Reverse nested fields are skipped.
          switch (v.Type) {
            case ValueType::kFiles:
            case ValueType::kNested:
            case ValueType::kNestedEnd:
            case ValueType::kRecordEnd:
              return Step::kContinue;
            case ValueType::kReverseNested:
              return Step::kSkipField;
            default:
              break;
          }
          if (v.IsZero()) return Step::kContinue;
          // Written to the crawled value before it is kept or copied, so no row carries an earlier
          // id.
          v.Id = 0;
          v.ObjectId = Id;
          switch (v.Type) {
            case ValueType::kLinked:
              if (v.LinkedObject != nullptr) {
                if (v.LinkedObjectChildIdx) v.ValueInt = *v.LinkedObjectChildIdx;
                // The flags have to be set before SyncLinked, which copies only what they name.
                // They stay on the value, so a later call can pick up an id or version that the
                // linked object has gained since.
                v.linkedRefs_ = kRefSystemObjectId | kRefVersion | kRefUuid;
                v.SyncLinked();
              }
              keep(v);
              break;
            case ValueType::kFile:
              if (v.ValueFile != nullptr && v.ValueFile->File != nullptr) {
                v.ValueFileId = v.ValueFile->File->Id;
              }
              keep(v);
              break;
            case ValueType::kTextLoca: {
              // One row per language with a text, numbered without gaps: "de" filled, "en" empty
              // and "fr" filled give rows 0 and 1. The combined JSON is cleared in the copies, as
              // each holds a single text.
              int64_t n = 0;
              for (const auto& [lang, text] : v.ValueLoca.Entries()) {
                if (lang.empty() || text.empty()) continue;
                auto row = std::make_shared<Value>(v);
                row->ValueText = text;
                row->ValueJson.clear();
                row->ValueLang = lang;
                row->ValueInt = n++;
                out.push_back(std::move(row));
              }
              break;
            }
            default:
              keep(v);
          }
          return Step::kContinue;
        },
        state);
  });
  return out;
}

// ---- nested rows

Record filterUniqueKeyIfExists(const Record& row) {
  if (row.empty()) return row;
  Record out;
  for (const auto& v : row) {
    const datamodel::Field* f = v != nullptr ? v->context_.Field : nullptr;
    const datamodel::Table* t = f != nullptr && f->Mask != nullptr ? f->Mask->Table : nullptr;
    // A single value without a table or unique keys makes the whole row the thing to compare.
    if (t == nullptr || t->UniqueKeys.empty()) return row;
    for (const auto& key : t->UniqueKeys) {
      for (const auto& kc : key.Columns) {
        // Zero values do not identify a row and are left out. A column that belongs to two keys is
        // added once for each.
        if (kc.Column != nullptr && v->ColumnApiId == kc.Column->ApiId && !v->IsZero()) {
          out.push_back(v);
        }
      }
    }
  }
  // When all key columns are zero the whole row is compared; otherwise rows without key values
  // would all look equal.
  return out.empty() ? row : out;
}

int64_t indexOf(const global::Context& ctx, const Records& rows, const Record& row,
                RowFilter filter) {
  // The searched row is filtered once, the candidates in the loop. The first match wins, and -1
  // means none. With a filter, a candidate also matches if its unfiltered values equal the
  // filtered row.
  const Record r = filter != nullptr ? filter(row) : row;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] == nullptr) continue;
    const Record& x = *rows[i];
    if (filter != nullptr && filter(x).Equals(ctx, r)) return static_cast<int64_t>(i);
    if (x.Equals(ctx, r)) return static_cast<int64_t>(i);
  }
  return -1;
}

Records appendUnique(const global::Context& ctx, const Records& rows, const Records& add,
                     RowFilter filter) {
  Records out = rows;
  for (const auto& n : add) {
    if (n == nullptr) continue;
    // Searches out, not rows, so duplicates within add collapse as well, the last one winning. A
    // match is replaced in place: with A1 and A2 sharing a key, [A1, B] plus [A2, C] gives [A2, B,
    // C].
    const int64_t i = indexOf(ctx, out, *n, filter);
    if (i >= 0) {
      out[static_cast<size_t>(i)] = n;
    } else {
      out.push_back(n);
    }
  }
  return out;
}

Records prependUnique(const global::Context& ctx, const Records& rows, const Records& add,
                      RowFilter filter) {
  // The added rows come first and win over existing ones with the same key: [A1, B] and [A2, C]
  // give [A2, C, B].
  Records out = add;
  for (const auto& s : rows) {
    if (s != nullptr && indexOf(ctx, out, *s, filter) < 0) out.push_back(s);
  }
  return out;
}

Records remove(const global::Context& ctx, const Records& rows, const Records& drop,
               RowFilter filter) {
  Records out;
  for (const auto& s : rows) {
    // Keeps the order of the remaining rows; null entries are dropped too.
    if (s != nullptr && indexOf(ctx, drop, *s, filter) < 0) out.push_back(s);
  }
  return out;
}

// ---- linked objects

vcontext::Output Value::linkedOutputContext(const vcontext::Output& o) const {
  if (o.LinkedObjectOutput == nullptr) {
    throw base::Error("Value.LinkedMarshalAPI: Missing LinkedObjectOutput: " + String());
  }
  const vcontext::Output* from = o.LinkedObjectOutput.get();
  if (o.LinkedObjectOutputDeep != nullptr && o.MaxLinkedObjectDepth > 0) {
    const datamodel::Mask* linkedMask = LinkedObject != nullptr ? LinkedObject->Mask() : nullptr;
    // An unknown mask or table counts as not in the main search, so such a link is embedded deeply
    // under both "not_in_main_search" modes.
    const bool notMain =
        linkedMask == nullptr || linkedMask->Table == nullptr || !linkedMask->Table->MainSearch;
    const std::string& mode = o.LinkedObjectEmbedMode;
    bool merged = mode == "all" || (mode == "not_in_main_search" && notMain);
    if (mode == "not_in_main_search_unless_reverse") {
      const datamodel::Column* c = Column();
      // A reverse-edit column embeds its object deeply even if that object is in the main search.
      merged = notMain || (c != nullptr && c->ReverseEdit);
    }
    // With a maximum of 2, links met at depth 0 and 1 use the deep output and those at depth 2 the
    // regular one.
    if (merged && o.LinkedObjectDepth < o.MaxLinkedObjectDepth) {
      from = o.LinkedObjectOutputDeep.get();
    }
  }
  // Starts from a copy of the chosen output, so the outputs for the next level are those of *from,
  // not of o. The request-wide settings are then carried over from o, and the depth grows by one.
  vcontext::Output out = *from;
  out.MaxLinkedObjectDepth = o.MaxLinkedObjectDepth;
  out.LinkedObjectEmbedMode = o.LinkedObjectEmbedMode;
  out.LinkedObjectDepth = o.LinkedObjectDepth + 1;
  // Cleared first, because the copied output may hold an index that does not belong to this link.
  out.LinkedObjectChildIdx.reset();
  if (LinkedObjectChildIdx) out.LinkedObjectChildIdx = static_cast<int>(*LinkedObjectChildIdx);
  out.Mask = context_.Field != nullptr ? context_.Field->LinkMask : nullptr;
  out.Field = context_.Field;
  out.Fields = false;
  out.XML = o.XML;
  out.User = o.User;
  out.PrefLang = o.PrefLang;
  out.StandardLangs = o.StandardLangs;
  out.StandardVersions = o.StandardVersions;
  out.ForExport = o.ForExport;
  out.ForPlugin = o.ForPlugin;
  out.ExportFilesForObjectsFunc = o.ExportFilesForObjectsFunc;
  out.CollectFields = o.CollectFields;
  out.CollectFieldsData = o.CollectFieldsData;
  out.IncludeColumns = o.IncludeColumns;
  out.IncludeFields = o.IncludeFields;
  out.ExcludeFields = o.ExcludeFields;
  out.FileLookupByReference = o.FileLookupByReference;
  out.CSVExportOpts = o.CSVExportOpts;
  return out;
}

namespace {

void DeepCrawl(Object& o, int depth, const CrawlFn& cb, const vcontext::Output& out,
               const ValueContext& s) {
  ValueContext state = s;
  state.Object = &o;
  Crawl(
      o.Record.get(),
      [&](Value& v) {
        // The callback sees the link before its object is entered. Any step other than kContinue
        // is passed to Crawl and keeps the linked object out.
        const Step step = cb(v);
        if (step != Step::kContinue) return step;
        if (out.Values && v.Type == ValueType::kLinked && v.LinkedObject != nullptr) {
          const vcontext::Output linked = v.linkedOutputContext(out);
          ValueContext ls;
          ls.Mask = linked.Mask;
          ls.Field = linked.Field;
          // Ties the linked object's values to the link, so that CsvName can go on upwards through
          // it. The pointer is needed only during the nested crawl below.
          ls.parentValue = &v;
          // The nested crawl returns nothing, so a step that the callback returns inside the
          // linked object does not stop this crawl.
          DeepCrawl(*v.LinkedObject, depth + 1, cb, linked, ls);
        }
        return Step::kContinue;
      },
      state);
}

}  // namespace

void CrawlWithLinked(Object& o, const CrawlFn& cb, const vcontext::Output& out) {
  const datamodel::Mask* mask = out.Mask != nullptr ? out.Mask : o.Mask();
  if (mask == nullptr) throw base::Error("Object.DeepCrawl: Output.mask is <nil>.");
  ValueContext s;
  s.Mask = mask;
  if (out.Mask != nullptr) {
    DeepCrawl(o, 0, cb, out, s);
    return;
  }
  // The nested calls read the mask from the output too, so a mask taken from the object is set on
  // a copy. The caller's output stays unchanged.
  vcontext::Output withMask = out;
  withMask.Mask = mask;
  DeepCrawl(o, 0, cb, withMask, s);
}

}  // namespace vyro::object
