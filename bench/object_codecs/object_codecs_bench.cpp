// The value codecs on one document of 200 values (texts, strings,
// localized texts, numbers, two-decimal numbers, booleans, dates and date
// ranges by turns): written in the API form and in the search-index form,
// and read back from the API form, each against building (or parsing) the
// same JSON values directly with the JSON library; and CastType on values
// whose column type is unchanged against one hash lookup of the column
// type per value. "of bare" is the baseline's time over ours: the limit of
// at most twice the baseline's time is >= 0.5.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/datamodel/datamodel.h"
#include "api/object/codec/codec.h"
#include "api/object/model/load_context.h"
#include "api/vcontext/output.h"
#include "core/global/context.h"
#include "json/json.h"
#include "paired.h"

namespace object_codecs_bench {

using namespace vyro;
using object::Value;
using VT = datamodel::types::ValueType;

// A multiple of the 8 value kinds, so each kind occurs 25 times; another count would shift the mix
// the timings are based on.
constexpr int kValues = 200;
constexpr int kDocsPerCall = 200;
constexpr int kCastsPerCall = 2000;

const char* kWords[] = {"Haus", "Garten", "Bild", "Sammlung", "Archiv", "Fotografie", "Karte"};

// The fixture shared by all the cases: parallel vectors in which index i is the same value
// throughout. The values point at the fields and the fields at the columns by raw pointer, so the
// Doc has to outlive every use of its values. The pointees are on the heap, so growth of the
// vectors doesn't move them.
struct Doc {
  std::vector<std::string> names;
  std::vector<std::shared_ptr<Value>> values;
  std::vector<std::string> raw;  // the API form of each value
  std::vector<std::unique_ptr<datamodel::Column>> columns;
  std::vector<std::unique_ptr<datamodel::Field>> fields;

  Doc() {
    const VT kinds[] = {VT::kText,     VT::kString,  VT::kTextLoca, VT::kNumber,
                        VT::kInteger2, VT::kBoolean, VT::kDate,     VT::kDaterange};
    // Runs parallel to kinds: entry k is the column type for kinds[k], so both lists must be
    // changed together.
    const char* columnTypes[] = {"text",      "string",  "text_l10n", "number",
                                 "integer.2", "boolean", "date",      "daterange"};
    for (int i = 0; i < kValues; ++i) {
      const int k = i % 8;
      auto v = std::make_shared<Value>();
      v->Type = kinds[k];
      // The factor 3 pairs the words differently from value to value: i = 10 takes words 3 and 2
      // and gives "Sammlung Bild Nr. 10 aus dem Bestand".
      std::string text = std::string(kWords[i % 7]) + " " + kWords[(i * 3) % 7] + " Nr. " +
                         std::to_string(i) + " aus dem Bestand";
      switch (v->Type) {
        case VT::kText:
        case VT::kString:
          v->ValueText = text;
          break;
        case VT::kTextLoca:
          v->ValueLoca = loca::LocaValue{{"de-DE", text}, {"en-US", text}};
          break;
        case VT::kNumber:
          v->ValueInt = 1000 + i * 37;
          break;
        case VT::kInteger2:
          v->ValueInt = 129999 + i;
          break;
        case VT::kBoolean:
          v->ValueBool = i % 3 == 0;
          break;
        case VT::kDate:
          // 10 + i % 10 stays within 10 to 19, so the year has four digits: i = 6 gives
          // 2016-05-17.
          object::setValueTime(*v, "20" + std::to_string(10 + i % 10) + "-05-17");
          // Bare dereferences ValueText for dates too, so the text has to be filled here as well
          // as the time.
          object::setValueText(*v);
          break;
        default:
          // The same range for every value of this kind; Bare repeats both dates as literals, so a
          // change here has to be made there too.
          object::DaterangeUnmarshalAPI(*v, object::LoadContext(),
                                        R"({"from":"2019-03-01","to":"2019-03-31"})");
      }
      auto c = std::make_unique<datamodel::Column>();
      c->Type = columnTypes[k];
      auto f = std::make_unique<datamodel::Field>();
      f->Column = c.get();
      // CastType's baseline reaches the column type through this link, by way of Column().
      v->context_.Field = f.get();
      columns.push_back(std::move(c));
      fields.push_back(std::move(f));
      names.push_back("field_" + std::to_string(i));
      // Has to come before the move into values below, which leaves v null.
      raw.push_back(object::MarshalAPIValue(*v, {}));
      values.push_back(std::move(v));
    }
  }
};

// Joins the codec's text for each value into one object by hand. The names go in unescaped, which
// holds because they are only "field_" and a number. The form, API or index, depends on out alone.
std::string Ours(const Doc& d, const vcontext::Output& out) {
  std::string doc = "{";
  for (int i = 0; i < kValues; ++i) {
    if (i > 0) doc += ',';
    doc += '"';
    doc += d.names[i];
    doc += "\":";
    doc += object::MarshalAPIValue(*d.values[i], out);
  }
  doc += '}';
  return doc;
}

// The index form of a date or range, from its bounds in Unix seconds and its two texts.
boost::json::value Index(int64_t gte, int64_t lte, boost::json::value range,
                         const std::string& from, const std::string& to) {
  boost::json::object date;
  // The midpoint is taken in double and rounded, halves away from zero: bounds 10 and 13 give
  // 11.5, stored as 12. Integer division would give 11.
  date["from_to"] = static_cast<int64_t>(std::llround((double(gte) + double(lte)) / 2));
  date["range"] = std::move(range);
  date["from"] = gte;
  date["to"] = lte;
  boost::json::object o;
  o["date"] = std::move(date);
  o["date_range"] = boost::json::object{{"gte", gte}, {"lte", lte}};
  o["date_from"] = from;
  o["date_to"] = to;
  return o;
}

// The same document built as JSON values from the value's fields.
std::string Bare(const Doc& d, bool index) {
  // Main compares this text with that of Ours for equality, so each branch has to follow the
  // codec's output exactly, in both forms.
  boost::json::object doc;
  doc.reserve(kValues);
  for (int i = 0; i < kValues; ++i) {
    const Value& v = *d.values[i];
    boost::json::value j;
    switch (v.Type) {
      case VT::kText:
      case VT::kString:
        if (index) {
          // The index form wraps a text in an array of one element; the API form has the bare
          // string.
          j = boost::json::array{boost::json::string(*v.ValueText)};
        } else {
          j = boost::json::string(*v.ValueText);
        }
        break;
      case VT::kTextLoca: {
        boost::json::object o;
        for (const auto& [code, text] : v.ValueLoca.Entries()) {
          if (index) {
            o[code] = boost::json::array{boost::json::string(text)};
          } else {
            o[code] = text;
          }
        }
        j = std::move(o);
        break;
      }
      case VT::kNumber:
      case VT::kInteger2:
        // Two-decimal numbers are written as the stored integer: i = 4 gives 130003, without a
        // decimal point.
        j = *v.ValueInt;
        break;
      case VT::kBoolean:
        j = *v.ValueBool;
        break;
      case VT::kDate:
        if (index) {
          // A single date has no list of days, so its "range" is null.
          j = Index(v.ValueTime->From.Unix, v.ValueTime->To.Unix, nullptr, *v.ValueText,
                    *v.ValueText);
        } else {
          j = boost::json::object{{"value", *v.ValueText}};
        }
        break;
      default: {
        const object::DateRange& r = *v.ValueDateRange;
        if (index) {
          boost::json::array steps;
          // One entry per day, 86400 seconds apart, starting at the range's first second and
          // including the upper bound if a step lands on it.
          for (int64_t t = r.From->From.Unix; t <= r.To->To.Unix; t += 86400) steps.push_back(t);
          j = Index(r.From->From.Unix, r.To->To.Unix, std::move(steps), "2019-03-01", "2019-03-31");
        } else {
          j = boost::json::object{
              {"from", "2019-03-01"}, {"to", "2019-03-31"}, {"text", boost::json::object()}};
        }
      }
    }
    doc[d.names[i]] = std::move(j);
  }
  return json::Write(doc);
}

}  // namespace object_codecs_bench

int main(int argc, char** argv) {
  using namespace object_codecs_bench;
  benchmark::Initialize(&argc, argv);
  Doc d;
  vcontext::Output api, index;
  index.ForIndexFormat = true;
  // Timing means something only if both sides produce the same text, so a difference in either
  // form ends the program with 1 before anything is measured.
  if (Ours(d, api) != Bare(d, false) || Ours(d, index) != Bare(d, true)) {
    std::fprintf(stderr, "outputs differ:\n%s\n%s\n", Ours(d, index).c_str(),
                 Bare(d, true).c_str());
    return 1;
  }
  std::printf("%d values, %zu bytes in the API form, %zu in the index form\n", kValues,
              Ours(d, api).size(), Ours(d, index).size());

  // Targets for the reading case, made once so that their allocation isn't timed, and separate
  // from d.values so that reading leaves the fixture as it is.
  std::vector<std::shared_ptr<Value>> readInto;
  for (const auto& v : d.values) {
    auto r = std::make_shared<Value>();
    r->Type = v->Type;
    readInto.push_back(std::move(r));
  }
  const object::LoadContext lc;
  const global::Context ctx;
  std::unordered_map<std::string, VT> kinds;
  // Only the lookup matters, so the mapped kind is a dummy. emplace ignores repeated keys: 200
  // columns leave 8 entries.
  for (const auto& c : d.columns) kinds.emplace(c->Type, VT::kText);

  vyro::bench::Paired paired;
  paired.Add(
      "API form/200-value document", kDocsPerCall, "doc", 0.5,
      [&] {
        for (int n = 0; n < kDocsPerCall; ++n) benchmark::DoNotOptimize(Ours(d, api));
      },
      [&] {
        for (int n = 0; n < kDocsPerCall; ++n) benchmark::DoNotOptimize(Bare(d, false));
      });
  paired.Add(
      "index form/200-value document", kDocsPerCall, "doc", 0.5,
      [&] {
        for (int n = 0; n < kDocsPerCall; ++n) benchmark::DoNotOptimize(Ours(d, index));
      },
      [&] {
        for (int n = 0; n < kDocsPerCall; ++n) benchmark::DoNotOptimize(Bare(d, true));
      });
  paired.Add(
      "API reading/200-value document", kDocsPerCall, "doc", 0.5,
      [&] {
        for (int n = 0; n < kDocsPerCall; ++n) {
          for (int i = 0; i < kValues; ++i)
            object::UnmarshalAPIValue(*readInto[i], lc, "t", d.names[i], d.raw[i]);
        }
      },
      [&] {
        for (int n = 0; n < kDocsPerCall; ++n) {
          // The baseline only parses each value's text; the codec's side also stores the result in
          // a Value.
          for (int i = 0; i < kValues; ++i) benchmark::DoNotOptimize(json::ParseStrict(d.raw[i]));
        }
      });
  // Counted per value, not per document: 2000 passes over 200 values are 400,000 units a call.
  paired.Add(
      "CastType unchanged/value", double(kCastsPerCall) * kValues, "val", 0.5,
      [&] {
        for (int n = 0; n < kCastsPerCall; ++n) {
          for (const auto& v : d.values) object::CastType(*v, ctx);
        }
      },
      [&] {
        for (int n = 0; n < kCastsPerCall; ++n) {
          for (const auto& v : d.values) {
            auto it = kinds.find(v->Column()->Type);
            benchmark::DoNotOptimize(it);
          }
        }
      });
  // The callbacks hold the locals above by reference, so these must still be alive here.
  paired.Run();
  return 0;
}
