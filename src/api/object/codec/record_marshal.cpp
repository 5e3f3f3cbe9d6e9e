/*
 * Walks a record in the order of the mask's fields and hands each value that is kept to a step
 * function. The field keys and the "_values" entries are two steps on that same walk, so both
 * follow the same rules on what is shown. Nested rows lead from FillTyped back into the walk with
 * the field's sub-mask. The position is passed on in the value's own context_, which the walk
 * writes just before the step, so code that reads it has to run inside the step. Collected fields
 * use Crawl instead.
 */
#include "api/object/codec/record_marshal.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "api/baseconfig/language.h"
#include "api/datamodel/datamodel.h"
#include "api/object/codec/custom_data.h"
#include "api/object/model/crawl.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/vcontext/collect_fields.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/with_context.h"
#include "json/json.h"

namespace vyro::object {

using datamodel::types::ValueType;

namespace {

constexpr std::string_view kWalkOff = "off";

// The index form decides alone: with ForIndexFormat neither the edit mode nor SkipReverseNested is
// looked at. Otherwise a field with edit mode "off" is still walked when a single one of its three
// output flags is set.
bool Walked(const datamodel::Field& f, const vcontext::Output& out) {
  if (f.Splitter || f.Column == nullptr) return false;
  if (out.ForIndexFormat) return f.NeededForIndex();
  if (!out.AllFields && std::string_view(f.EditMode) == kWalkOff && !f.OutputDetail &&
      !f.OutputText && !f.OutputTable)
    return false;
  if (out.SkipReverseNested &&
      (f.Column->Type == "reverse" || f.Column->Type == "reverse_hierarchical"))
    return false;
  return true;
}

// The link column that an object shown inside a "reverse" field points back
// with; none elsewhere (a "reverse_hierarchical" field shows it).
const datamodel::Column* BackLink(const vcontext::Output& out) {
  if (out.Field == nullptr || out.Field->Column == nullptr) return nullptr;
  if (out.Field->Column->Type != "reverse") return nullptr;
  return out.Field->Column->OtherColumn;
}

}  // namespace

// r may be null here; the walk then yields just inherited values and, with ZeroValues, empty ones.
void RecordMarshal(Record* r, const MarshalStep& step, const vcontext::Output& out,
                   const ValueContext& ctx) {
  if (out.Mask == nullptr) throw base::Error("Record.MarshalAPI: mask cannot be <nil>");
  const datamodel::Column* back = BackLink(out);
  // Empty values made for ZeroValues live until the walk ends.
  std::vector<std::shared_ptr<Value>> made;
  for (const auto& fp : out.Mask->Fields) {
    const datamodel::Field& f = *fp;
    if (!Walked(f, out)) continue;
    const int64_t apiId = f.Column->ApiId;
    Value* w = nullptr;
    if (r != nullptr) {
      // The first value with the column's id wins; a later duplicate is not visited.
      for (const auto& v : *r) {
        if (v != nullptr && v->ColumnApiId == apiId) {
          w = v.get();
          break;
        }
      }
    }
    // An own value counts as own even when it is empty: the inherited one is not asked for, and
    // without ZeroValues the field is then passed over. The mark false makes RecordFor write
    // "inherited": false.
    if (w != nullptr && f.HasInheritance()) w->context_.Inherited = false;
    if (w == nullptr && ctx.Object != nullptr) w = ctx.Object->getInheritedValue(f);
    if (w == nullptr) {
      if (!out.ZeroValues) continue;
      base::WithContext("NewValue failed", [&] { made.push_back(NewValue(out.Mask, f)); });
      w = made.back().get();
    }
    // Tested before the position is written, so the step never sees the link back and its value
    // keeps its former position.
    if (back != nullptr && back->ApiId == apiId) continue;
    if (!out.ZeroValues && w->IsZero()) continue;
    // For an inherited value this is the position in the record being walked, not in the
    // ancestor's record that holds it. The next walk that reaches the same value overwrites it, so
    // a step must not keep the value for its position.
    ValueContext& wc = w->context_;
    wc.record = r;
    wc.Field = &f;
    wc.Mask = out.Mask;
    wc.Object = ctx.Object;
    wc.parentValue = ctx.parentValue;
    step(*w);
  }
}

// Unlike the walk itself, this refuses a null record, even if inherited values could be shown.
APIFields RecordMarshalAPI(Record* r, const vcontext::Output& out, const ValueContext& ctx) {
  if (r == nullptr) throw base::Error("Record.MarshalAPI: <nil> Record");
  APIFields fields;
  RecordMarshal(
      r, [&](Value& v) { RecordMarshalAPIValue(v, out, fields); }, out, ctx);
  return fields;
}

boost::json::object RecordMarshalAPIJson(Record* r, const vcontext::Output& out,
                                         const ValueContext& ctx) {
  boost::json::object o;
  const APIFields fields = RecordMarshalAPI(r, out, ctx);
  o.reserve(fields.size());
  // Each codec text must be one complete JSON value; ParseStrict fails the whole object otherwise.
  for (const auto& [k, raw] : fields) o.emplace(k, json::ParseStrict(raw));
  return o;
}

// ---- value records

namespace {

// Called just where a printed form is computed, so records of text or booleans can be written
// without a data language.
const baseconfig::LanguageConfig& DataLang(const vcontext::Output& out) {
  if (out.PrefLang.Data.empty()) {
    throw base::Error("Value.valueApi: the output options carry no data language");
  }
  return out.PrefLang.Data[0];
}

std::string InstantRfc3339(const iso8601::Instant& at) {
  return iso8601::FormatInstant(at, iso8601::Width::SecondOffset);
}

boost::json::value LocaJson(const loca::LocaValue& l) { return boost::json::value_from(l); }

boost::json::value RecordFor(Value& v, const vcontext::Output& out, std::string_view apiName,
                             const loca::LocaValue* displayName);

// Replaces the type name set by RecordFor with the API's name and adds the typed part. Types that
// end in the default branch keep the name from RecordFor and get no part of their own.
void FillTyped(boost::json::object& rec, Value& v, const vcontext::Output& out) {
  switch (v.Type) {
    case ValueType::kText:
    case ValueType::kString:
      rec["type"] = "text";
      // A missing text leaves out the key, while the type is still written.
      if (v.ValueText) rec["text"] = *v.ValueText;
      return;
    case ValueType::kFiles: {
      // The file record of the preferred file comes with the files codec;
      // without a preferred file the type stays "FILES".
      for (const auto& f : v.Files) {
        if (f != nullptr && f->Preferred) rec["type"] = "file";
      }
      return;
    }
    case ValueType::kLinked:
      rec["type"] = "linked_object";
      rec["linked_object"] = json::ParseStrict(LinkedMarshalAPI(v, out));
      return;
    case ValueType::kNested: {
      rec["type"] = "nested";
      const datamodel::Field* f = v.context_.Field;
      // The rows need the field for their sub-mask, and the field comes from the walk; a value
      // that no walk has positioned gets the type alone.
      if (v.Nested.empty() || f == nullptr) return;
      // The nested field replaces the current one in the copy, so BackLink judges the rows by the
      // nested field and not by a "reverse" field further out.
      vcontext::Output sub = out;
      sub.Field = f;
      sub.Mask = f->SubMask.get();
      ValueContext rc;
      // The rows belong to the same object, so a field missing in a row asks that object for an
      // inherited value.
      rc.Object = v.context_.Object;
      rc.parentValue = &v;
      boost::json::array rows;
      for (const auto& row : v.Nested) {
        // A null row still takes its place as an empty list, which keeps the positions: rows A,
        // null, B give [[...], [], [...]].
        rows.push_back(row == nullptr || sub.Mask == nullptr ? boost::json::array()
                                                             : RecordValueApis(row.get(), sub, rc));
      }
      rec["nested"] = std::move(rows);
      return;
    }
    case ValueType::kReverseNested: {
      rec["type"] = "reverse_nested";
      boost::json::value list = json::ParseStrict(ReverseNestedMarshalAPI(v, out));
      // An empty list or a null is left out, so "reverse_nested" is present only with at least one
      // object.
      if (list.is_array() && !list.as_array().empty()) rec["reverse_nested"] = std::move(list);
      return;
    }
    case ValueType::kTextLoca:
      rec["type"] = "text_loca";
      rec["text_loca"] = LocaJson(v.ValueLoca);
      return;
    case ValueType::kCustom: {
      rec["type"] = "custom";
      boost::json::object custom;
      const Value standard = customStandardValue(v, out);
      if (!standard.ValueLoca.IsEmpty()) custom["_standard"] = LocaJson(standard.ValueLoca);
      boost::json::array values;
      // The parts of a custom value have no column, so the key serves as API name and, under "und"
      // (undetermined language), as display name. RecordFor is called on them directly, without a
      // walk, so no position is set here.
      for (const auto& [key, sub] : parseCustomData(v, LoadContext{})) {
        loca::LocaValue name;
        name.Set("und", key);
        values.push_back(RecordFor(*sub, out, key, &name));
      }
      custom["_values"] = std::move(values);
      rec["custom"] = std::move(custom);
      return;
    }
    case ValueType::kDaterange: {
      rec["type"] = "date_range";
      boost::json::object dr;
      const DateRange* range = v.ValueDateRange.get();
      // A stored text in its languages goes before the computed one, which has a single language
      // and needs a data language in the options.
      if (range != nullptr && !range->Text.IsEmpty()) {
        dr["print"] = LocaJson(range->Text);
      } else {
        const baseconfig::LanguageConfig& lang = DataLang(out);
        boost::json::object print;
        print[lang.Name()] = daterange2Text(v, &lang);
        dr["print"] = std::move(print);
      }
      // Each bound is a span of its own: "from" is the start of the first and "to" the end of the
      // second. An open bound leaves out its key.
      if (range != nullptr && range->From) dr["from"] = InstantRfc3339(range->From->From);
      if (range != nullptr && range->To) dr["to"] = InstantRfc3339(range->To->To);
      rec["date_range"] = std::move(dr);
      return;
    }
    case ValueType::kDate:
    case ValueType::kDatetime: {
      rec["type"] = "date";
      boost::json::object d;
      // Here "print" is plain text, not an object by language as for a date range. The language is
      // needed even when the value holds no time.
      d["print"] = datetime2Text(v, &DataLang(out));
      if (v.ValueTime) {
        d["from"] = InstantRfc3339(v.ValueTime->From);
        d["to"] = InstantRfc3339(v.ValueTime->To);
      }
      rec["date"] = std::move(d);
      return;
    }
    case ValueType::kBoolean:
      rec["type"] = "bool";
      if (v.ValueBool) rec["bool"] = *v.ValueBool;
      return;
    case ValueType::kNumber:
    case ValueType::kInteger2: {
      rec["type"] = "number";
      const bool two = v.Type == ValueType::kInteger2;
      // Without a language the text is the bare number, which is read back as JSON to be written
      // unquoted. For an empty text "number" is left out, but "print" is still written.
      const std::string plain = two ? integer2ToString(v, nullptr) : numberToString(v, nullptr);
      boost::json::object n;
      if (!plain.empty()) n["number"] = json::ParseStrict(plain);
      n["print"] = two ? integer2ToString(v, &DataLang(out)) : numberToString(v, &DataLang(out));
      rec["number"] = std::move(n);
      return;
    }
    default:
      return;
  }
}

boost::json::value RecordFor(Value& v, const vcontext::Output& out, std::string_view apiName,
                             const loca::LocaValue* displayName) {
  boost::json::object rec;
  rec["type"] = datamodel::types::String(v.Type);
  rec["api_name"] = apiName;
  rec["display_name"] = displayName != nullptr ? LocaJson(*displayName) : boost::json::object();
  // Three states: no mark gives no key, otherwise true or false is written.
  if (v.context_.Inherited) rec["inherited"] = *v.context_.Inherited;
  FillTyped(rec, v, out);
  return rec;
}

}  // namespace

boost::json::value ValueApi(Value& v, const vcontext::Output& out) {
  const datamodel::Column* c = v.Column();
  if (c == nullptr) return RecordFor(v, out, "", nullptr);
  const loca::LocaValue name = c->CompileNameLocalized();
  return RecordFor(v, out, c->ApiName, &name);
}

// Together with FillTyped this recurses through nested rows, one sub-mask deeper each time.
boost::json::array RecordValueApis(Record* r, const vcontext::Output& out,
                                   const ValueContext& ctx) {
  boost::json::array list;
  RecordMarshal(
      r, [&](Value& v) { list.push_back(ValueApi(v, out)); }, out, ctx);
  return list;
}

boost::json::array ObjectValueApis(Object& o, const vcontext::Output& out) {
  ValueContext ctx;
  ctx.Object = &o;
  // The cast is needed as the context holds a pointer to a non-const value.
  ctx.parentValue = const_cast<Value*>(out.ParentValue);
  return RecordValueApis(o.Record.get(), out, ctx);
}

// ---- collected fields

namespace {

// The types with a collector; the others (and the crawl's markers) collect
// nothing.
bool Collects(ValueType t) {
  switch (t) {
    case ValueType::kFiles:
    case ValueType::kText:
    case ValueType::kString:
    case ValueType::kLinked:
    case ValueType::kCustom:
    case ValueType::kNumber:
    case ValueType::kInteger2:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Neither Walked nor ZeroValues is consulted here, so a field that the rendering leaves out is not
// excluded by those rules.
void RecordCollectField(Record* r, const vcontext::Output& out, const ValueContext& ctx) {
  if (out.CollectFields == nullptr) return;
  ValueContext state = ctx;
  state.Mask = out.Mask;
  Crawl(
      r,
      [&](Value& v) {
        const datamodel::Field* f = v.context_.Field;
        // Continue, not stop: a nested value collects nothing itself, but the values in its rows
        // must still be reached.
        if (f == nullptr || !Collects(v.Type)) return Step::kContinue;
        // One value can serve several requests, for example one for its full name and one for a
        // sub-field below it.
        for (const vcontext::SearchRequestField& req :
             out.CollectFields->ByKeyPrefix(f->FullApiName())) {
          base::WithContext("Collecting Field failed", [&] { CollectFieldValue(v, out, req); });
        }
        return Step::kContinue;
      },
      state);
}

}  // namespace vyro::object
