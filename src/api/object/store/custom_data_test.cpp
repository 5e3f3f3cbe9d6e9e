#include "api/object/codec/custom_data.h"

#include <gtest/gtest.h>

#include <barrier>
#include <sstream>
#include <thread>

#include <libxml/tree.h>

#include "api/baseconfig/language.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping_fields.h"
#include "api/datamodel/test_support.h"
#include "api/object/codec/codec_testing.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/store/value_rows.h"
#include "api/objecttype/objecttype.h"
#include "api/vcontext/collect_fields.h"
#include "api/vcontext/output.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "csvwriter/csvwriter.h"
#include "db/setup/schema_testing.h"

namespace vyro::object::custom_data_test {
namespace {

using datamodel::types::ValueType;

// Also the first part of the identities checked below, so equal data under another type gets
// another UUID.
constexpr std::string_view kPlace = "custom:base.geo.place";

// What the loaded plugins would declare: "place" maps typed keys, "odd"
// maps keys to types that custom data cannot hold.
class Plugins : public datamodel::CustomTypeSource {
 public:
  // A type without an entry gets an empty mapping. Keys that a mapping leaves out, such as "z" or
  // "unmapped" below, are kept in the data but have no typed value.
  datamodel::CustomMappings CustomMapping(std::string_view type) const override {
    if (type == kPlace) {
      return {{"city", "string"},     {"note", "text"},       {"count", "number"},
              {"price", "integer.2"}, {"ok", "boolean"},      {"day", "date"},
              {"span", "daterange"},  {"label", "text_l10n"}, {"geo", "string"}};
    }
    // The two entries fail in different ways: "files" is a known type that custom data does not
    // support, "nope" is no type at all.
    if (type == "custom:base.geo.odd") return {{"files", "files"}, {"what", "nope"}};
    return {};
  }
};

// Table "item" with the custom columns "place" and "odd".
struct Model {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  // These three point into dm, which owns the mask and its fields, so they are valid as long as dm
  // is.
  datamodel::Mask* mask = nullptr;
  const datamodel::Field* place = nullptr;
  const datamodel::Field* odd = nullptr;
  global::Context ctx;

  Model() {
    dm->Id = 9;
    datamodel::Table& item = datamodel::testing::AddTable(*dm, "item", 1);
    datamodel::testing::AddColumn(item, "place", std::string(kPlace), 11);
    datamodel::testing::AddColumn(item, "odd", "custom:base.geo.odd", 12);
    mask = &datamodel::testing::AddMask(item, "all", 101, true);
    place = &datamodel::testing::AddField(*mask, *item.ColumnByApiId(11));
    odd = &datamodel::testing::AddField(*mask, *item.ColumnByApiId(12));
    const global::Context withPlugins = global::Context().With(
        datamodel::kCustomTypesKey,
        std::shared_ptr<datamodel::CustomTypeSource>(std::make_shared<Plugins>()));
    // The plugin source has to be in the context before this call, and ctx is built from the same
    // context so that later reads find the mappings too.
    dm->Enrich(withPlugins);
    ctx = datamodel::ContextCurrent(withPlugins, dm);
  }
};

// One model for all tests, built on first use and kept to the end of the program.
const Model& M() {
  static const Model m;
  return m;
}

// Without f the value belongs to the "place" column. keepUUID decides whether a "_uuid" in the
// data sets the identity. Unreadable JSON throws, so tests of failures use ReadFails instead.
std::shared_ptr<Value> Custom(std::string_view raw, const datamodel::Field* f = nullptr,
                              bool keepUUID = false) {
  auto v = NewValue(M().mask, f != nullptr ? *f : *M().place);
  LoadContext lc;
  lc.KeepCustomUUID = keepUUID;
  CustomUnmarshalAPI(*v, lc, raw);
  return v;
}

// Data as a load finds it: stored before, not checked against the mappings.
std::shared_ptr<Value> Stored(std::string_view raw) {
  auto v = NewValue(M().mask, *M().place);
  v->ValueCustomData = std::make_shared<ValueCustomData>();
  v->ValueCustomData->Type = kPlace;
  v->ValueCustomData->Data = CustomDataMembers(raw);
  ParseSystemData(*v->ValueCustomData, global::Context());
  return v;
}

// The failure of reading raw, empty on success.
std::string ReadFails(std::string_view raw, const datamodel::Field* f = nullptr,
                      bool skip = false) {
  auto v = NewValue(M().mask, f != nullptr ? *f : *M().place);
  LoadContext lc;
  lc.SkipParseErrors = skip;
  try {
    UnmarshalAPIValue(*v, lc, "item", "place", raw);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

using codec_testing::Langs;

// ---- identity

TEST(CustomData, IdentityIsTheTypeAndTheDigestOfTheSortedCompactData) {
  // The inputs differ in key order and white space but write the number alike, as 1.50. Both come
  // down to the same sorted compact text and therefore to the same digest.
  const auto a = Custom(R"({"c":"<b>", "b" : 1.50,"a":"x"})");
  const auto b = Custom("{\n  \"a\": \"x\",\n  \"c\": \"<b>\",\n  \"b\": 1.50\n}");
  // Numbers keep their digits; "<" and ">" are escaped as the system's
  // writer escapes them.
  EXPECT_EQ(a->ValueCustomData->String(), R"({"a":"x","b":1.50,"c":"\u003cb\u003e"})");
  // The identity is the type, a colon and the digest of the text checked above.
  EXPECT_EQ(a->ValueCustomData->UUID, std::string(kPlace) + ":61282626d3dc337b8db95c04936d9a2a");
  EXPECT_EQ(b->ValueCustomData->UUID, a->ValueCustomData->UUID);
  EXPECT_EQ(a->ValueCustomData->Type, kPlace);

  // The same members under another type, then one changed letter under the same type: either is
  // enough for another identity.
  const auto other = Custom(R"({"a":"x","b":1.50,"c":"<b>"})", M().odd);
  EXPECT_NE(other->ValueCustomData->UUID, a->ValueCustomData->UUID);
  EXPECT_NE(Custom(R"({"a":"y","b":1.50,"c":"<b>"})")->ValueCustomData->UUID,
            a->ValueCustomData->UUID);

  // A "_uuid" names the identity only where the reading trusts it.
  const auto trusted = Custom(R"({"_uuid":"u-1","a":"x"})", nullptr, true);
  // A kept id follows two colons and a digest follows one, so the forms differ right after the
  // first colon and a kept id cannot pass for a digest.
  EXPECT_EQ(trusted->ValueCustomData->UUID, std::string(kPlace) + "::u-1");
  EXPECT_EQ(trusted->ValueCustomData->parsedData.UUID, "u-1");
  const auto posted = Custom(R"({"_uuid":"u-1","a":"x"})");
  // Without trust the "_uuid" is dropped from the data as well, so the result equals a post that
  // never had it.
  EXPECT_EQ(posted->ValueCustomData->UUID, Custom(R"({"a":"x"})")->ValueCustomData->UUID);
  EXPECT_EQ(posted->ValueCustomData->String(), R"({"a":"x"})");
}

TEST(CustomData, PostedJSONMustBeAnObject) {
  // The first two are valid JSON of the wrong kind, the third breaks off in the middle.
  EXPECT_NE(ReadFails(R"("x")"), "");
  EXPECT_NE(ReadFails("[1]"), "");
  EXPECT_NE(ReadFails(R"({"a":)"), "");
  // An empty object is accepted: the value has a custom data record without members, counts as
  // zero and is written back as "{}".
  const auto empty = Custom("{}");
  ASSERT_NE(empty->ValueCustomData, nullptr);
  EXPECT_TRUE(empty->ValueCustomData->Data.empty());
  EXPECT_TRUE(empty->IsZero());
  EXPECT_EQ(CustomMarshalAPI(*empty, {}), "{}");
}

// ---- typed reading

TEST(CustomData, TypedReadingThroughTheMappings) {
  const auto v = Custom(
      R"({"city":"Rome","note":["a","b"],"count":12,"price":1999,"ok":true,"day":{"value":"2024-05"},)"
      R"("span":{"from":"2020","to":"2021"},"label":{"de-DE":"Ort"},"unmapped":{"x":1}})");
  const auto subs = parseCustomData(*v, LoadContext());
  // Nine keys are posted and eight come back. "unmapped" has no mapping, and the mapped key "geo"
  // gives no entry because the data lacks it.
  EXPECT_EQ(subs.size(), 8u);
  EXPECT_FALSE(subs.contains("unmapped"));
  EXPECT_EQ(subs.at("city")->Type, ValueType::kString);
  EXPECT_EQ(subs.at("city")->ValueText, "Rome");
  // A list given for a text key is joined with line breaks.
  EXPECT_EQ(subs.at("note")->ValueText, "a\nb");
  EXPECT_EQ(subs.at("count")->ValueInt, 12);
  // The "integer.2" number is stored as posted; 1999 is not scaled by the two places.
  EXPECT_EQ(subs.at("price")->ValueInt, 1999);
  EXPECT_EQ(subs.at("ok")->ValueBool, true);
  ASSERT_TRUE(subs.at("day")->ValueTime);
  // A date given to the month stays that way and is not filled up to a full day.
  EXPECT_EQ(subs.at("day")->ValueTime->FromString(), "2024-05");
  ASSERT_NE(subs.at("span")->ValueDateRange, nullptr);
  EXPECT_EQ(subs.at("label")->ValueLoca, (loca::LocaValue{{"de-DE", "Ort"}}));
}

TEST(CustomData, TypedReadingErrors) {
  // One post with its expected outcome: type and data are the parts quoted in the message, and
  // skippable tells whether SkipParseErrors silences the failure.
  struct Case {
    std::string raw;
    const datamodel::Field* field;
    std::string type, data;  // data empty: accepted
    bool skippable;
  };
  // The first five are bad values for good types, quoted in the message as posted and open to
  // skipping. The next two fail because of the mapping itself, show a marker in place of the value
  // and fail even when skipping. The last key has no mapping and is accepted.
  const std::vector<Case> cases = {
      {R"({"count":"abc"})", M().place, "number", R"("abc")", true},
      {R"({"price":1.5})", M().place, "integer.2", "1.5", true},
      {R"({"ok":"yes"})", M().place, "boolean", R"("yes")", true},
      {R"({"city":[1]})", M().place, "string", "[1]", true},
      {R"({"day":{"value":"soon"}})", M().place, "date", R"({"value":"soon"})", true},
      {R"({"files":[]})", M().odd, "files", "<type unsupported>", false},
      {R"({"what":1})", M().odd, "nope", "<type unknown>", false},
      {R"({"other":1})", M().odd, "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::string err = ReadFails(c.raw, c.field);
    // Accepted rows end here, so their skippable flag is not looked at.
    if (c.data.empty()) {
      EXPECT_EQ(err, "");
      continue;
    }
    // The message names the column of the field, not the column name that ReadFails passes in.
    const std::string column = c.field->Column->FullApiName();
    EXPECT_NE(err.find("Custom data for column \"" + column + "\" has unparsable data for type \"" +
                       c.type + "\": \"" + c.data + "\""),
              std::string::npos)
        << err;
    // Reads the same data again with skipping on: an empty message now means that the failure was
    // passed over.
    EXPECT_EQ(ReadFails(c.raw, c.field, true).empty(), c.skippable);
  }
  // The typed error passes the record reader's wrapping.
  auto v = NewValue(M().mask, *M().place);
  try {
    UnmarshalAPIValue(*v, LoadContext(), "item", "place", R"({"count":"abc"})");
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, "CustomDataTypeFormat")) << e.what();
  }
}

TEST(CustomData, SystemKeysReadWhatTheyCan) {
  // Has to exist before the read, because the message counted below is logged during it.
  database::testing::ScopedLogCapture log;
  const auto v = Custom(
      R"({"_expires_at":"2030-01-02T03:04:05+01:00","_fulltext":{"text":"t","string":7,)"
      R"("l10ntext":{"de-DE":"d","en-US":""}},"_standard":{"text":"Rome","l10ntext":{"it-IT":"Roma"}}})");
  const customValue& p = v->ValueCustomData->parsedData;
  ASSERT_TRUE(v->ValueCustomData->ExpiresAt);
  // The offset is applied: 03:04:05 at +01:00 is 02:04:05 UTC on the same day.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*v->ValueCustomData->ExpiresAt), 1893549845);
  EXPECT_EQ(p.Fulltext.Text, "t");
  EXPECT_EQ(p.Fulltext.String, "");  // 7 does not read as text
  EXPECT_EQ(p.Fulltext.L10nText.Get("de-DE") != nullptr, true);
  EXPECT_EQ(p.Standard.Text, "Rome");
  // One entry, for the 7. The bad member is logged and left empty while its neighbours are still
  // read.
  EXPECT_EQ(log->Count("Error unmarshaling custom"), 1);

  const Value::FulltextParts ft = v->Fulltext();
  EXPECT_EQ(ft.Texts, std::vector<std::string>{"t"});
  // The unreadable "string" still gives one entry, an empty one, whereas the empty "en-US"
  // translation is dropped and leaves a single language.
  EXPECT_EQ(ft.Strings, std::vector<std::string>{""});
  EXPECT_EQ(ft.Loca.size(), 1u);
  EXPECT_EQ(ft.Loca.at("de-DE"), std::vector<std::string>{"d"});

  vcontext::Output out;
  out.StandardLangs = Langs({"it-IT", "en-US"});
  const Value s = customStandardValue(*v, out);
  // The plain text goes in front of a translation, and stands alone where there is none: Italian
  // gives "Rome, Roma", English just "Rome". Without standard languages the result has no entries.
  EXPECT_EQ(s.ValueLoca, (loca::LocaValue{{"it-IT", "Rome, Roma"}, {"en-US", "Rome"}}));
  EXPECT_TRUE(customStandardValue(*v, {}).ValueLoca.Entries().empty());
}

// ---- codec forms

TEST(CustomCodec, APIAndIndexForms) {
  const auto v = Stored(
      R"({"z":1,"city":"Rome","count":"abc","price":250,"ok":false,"_fulltext":{"text":"t"}})");
  // The API form writes the members back sorted by key, including "z" without a mapping and
  // "count" with its misfit "abc".
  EXPECT_EQ(
      MarshalAPIValue(*v, {}),
      R"({"_fulltext":{"text":"t"},"city":"Rome","count":"abc","ok":false,"price":250,"z":1})")
      << "stored data need not fit the mappings";
  // A custom value without any data is written as an empty object, not as null.
  Value none;
  none.Type = ValueType::kCustom;
  EXPECT_EQ(MarshalAPIValue(none, {}), "{}");

  vcontext::Output index;
  index.ForIndexFormat = true;
  // The index form lists all system members even when empty. Below "custom" stand just the mapped
  // keys whose value fits: "count" drops out for "abc" and "z" for want of a mapping. A string key
  // becomes a list, so "city" is ["Rome"].
  EXPECT_EQ(MarshalAPIValue(*v, index),
            R"({"system":{"_uuid":"","_expires_at":null,"_fulltext":{"text":"t","string":"",)"
            R"("l10ntext":{}},"_standard":{"text":"","l10ntext":{}}},)"
            R"("custom":{"city":["Rome"],"ok":false,"price":250}})");
  // A mapping to a type that custom data cannot hold fails the index form.
  auto odd = NewValue(M().mask, *M().odd);
  odd->ValueCustomData = std::make_shared<ValueCustomData>();
  // Members are held as JSON text, so "1" is the number 1. A misfit value was left out of the
  // index above, but a bad mapping throws.
  odd->ValueCustomData->Data["what"] = "1";
  EXPECT_THROW(MarshalAPIValue(*odd, index), base::Error);
}

TEST(CustomCodec, CollectsTextAndNumberSubValues) {
  const auto v = Custom(R"({"city":"Rome","count":3,"ok":true,"count2":"x"})");
  vcontext::Output out;
  out.CollectFieldsData = std::make_shared<vcontext::CollectFieldsData>();
  for (const char* sub : {"city", "count", "ok", "missing"}) {
    vcontext::SearchRequestField f;
    // Results are filed under Key while SubField picks the member, so the two are kept different
    // here.
    f.Key = std::string("k.") + sub;
    f.SubField = sub;
    CollectFieldValue(*v, out, f);
  }
  auto& got = *out.CollectFieldsData;
  ASSERT_EQ(got["k.city"].size(), 1u);
  EXPECT_EQ(std::get<std::string>(got["k.city"][0]), "Rome");
  ASSERT_EQ(got["k.count"].size(), 1u);
  EXPECT_EQ(std::get<int64_t>(got["k.count"][0]), 3);
  // A boolean is mapped but not collected, as only text and number values are. The index operator
  // adds an empty entry where there is none, so this holds whether or not the key was created.
  EXPECT_TRUE(got["k.ok"].empty());
  EXPECT_TRUE(got["k.missing"].empty());
}

// Writes the value as CSV under the column name "N" and gives the cells by header.
std::map<std::string, std::string> CSV(const Value& v, const vcontext::Output& out) {
  return codec_testing::CSVCells(v, out, "N");
}

TEST(CustomCodec, CSVCellsPerMappedKey) {
  // "geo" is mapped as a string but holds an object here, which Stored allows because it does not
  // check the mappings.
  const auto v =
      Stored(R"({"geo":{"a":1000000,"b":"x","c":[1,0.00001],"d":null},"city":"Rome","z":1,)"
             R"("_standard":{"text":"Rome","l10ntext":{"it-IT":"Roma"}}})");
  vcontext::Output out;
  out.StandardLangs = Langs({"it-IT"});
  out.PrefLang.Data = Langs({"it-IT"});
  const auto all = CSV(*v, out);
  EXPECT_EQ(all.at("N"), MarshalAPIValue(*v, {}));
  // Members of an object get a column each, and numbers are written in short form: 1000000 becomes
  // 1e+06 and 0.00001 becomes 1e-05. A list stands in brackets with spaces between its items, and
  // null becomes "<nil>".
  EXPECT_EQ(all.at("N.geo.a"), "1e+06");
  EXPECT_EQ(all.at("N.geo.b"), "x");
  EXPECT_EQ(all.at("N.geo.c"), "[1 1e-05]");
  EXPECT_EQ(all.at("N.geo.d"), "<nil>");
  EXPECT_EQ(all.at("N.city"), "Rome");
  EXPECT_EQ(all.at("N._standard.it-IT"), "Rome, Roma");
  EXPECT_FALSE(all.contains("N.z")) << "a key without mapping stands only in N";
  // Seven cells: the whole JSON in N, four for "geo", one for "city" and one for the standard text
  // in the single language.
  EXPECT_EQ(all.size(), 7u);

  vcontext::Output standardOnly = out;
  const std::string n = v->FullApiName();
  // Columns are chosen by the full API name of the field plus the key. Once a choice is given, N
  // itself disappears along with the other keys.
  standardOnly.IncludeColumns = vcontext::ColumnFlags{{n + "._standard", true}};
  EXPECT_EQ(CSV(*v, standardOnly),
            (std::map<std::string, std::string>{{"N._standard.it-IT", "Rome, Roma"}}));
}

// Encodes the value inside an element "f", so the expected texts below start and end with it.
std::string XMLStream(const Value& v, const vcontext::Output& out) {
  XmlEncoder enc;
  MarshalXMLValue(v, enc, base::XmlStartElement{base::XmlName{{}, "f"}, {}}, out);
  return enc.Text();
}

TEST(CustomCodec, XMLStream) {
  const auto v = Stored(R"({"geo":{"a":1000000,"b":["x","y"],"n":null},"city":"R&D","z":true,)"
                        R"("_standard":{"text":"Rome"}})");
  vcontext::Output out;
  out.StandardLangs = Langs({"it-IT"});
  out.PrefLang.Data = Langs({"it-IT"});
  // The output has two parts. First comes a generic tree with all members sorted by key, each in
  // an element named after its JSON type; "z" appears there although it has no mapping. Then come
  // plain elements for the standard text and the mapped keys, where a list repeats its element and
  // the null member "n" is left out.
  EXPECT_EQ(
      XMLStream(*v, out),
      "<f><object>"
      R"(<object name="_standard"><string name="text">Rome</string></object>)"
      R"(<string name="city">R&amp;D</string>)"
      R"(<object name="geo"><number name="a">1e+06</number><array name="b"><string>x</string>)"
      R"(<string>y</string></array><null name="n"></null></object>)"
      R"(<bool name="z">true</bool>)"
      "</object>"
      "<_standard><it-IT>Rome</it-IT></_standard>"
      "<city>R&amp;D</city>"
      "<geo><a>1e+06</a><b>x</b><b>y</b></geo>"
      "</f>");
  // Members of "geo" may be plain values or lists, but an object one level further down has no
  // plain form and throws.
  const auto nested = Stored(R"({"geo":{"a":{"deep":1}}})");
  EXPECT_THROW(XMLStream(*nested, out), base::Error);
  vcontext::Output only;
  // Choosing one key drops the generic tree as well as the other elements.
  only.IncludeColumns = vcontext::ColumnFlags{{v->FullApiName() + ".city", true}};
  EXPECT_EQ(XMLStream(*v, only), "<f><city>R&amp;D</city></f>");
}

TEST(CustomCodec, MappedXML) {
  const auto v = Stored(R"({"geo":{"b":2,"a":"x"},"city":"Rome","_standard":{"text":"Rome"}})");
  vcontext::Output out;
  out.PrefLang.Data = Langs({"it-IT"});
  out.StandardLangs = Langs({"it-IT"});
  // The template gives each created element its prefix and tag; the text comes from the value.
  XmlElement tmpl;
  tmpl.Prefix = "p";
  tmpl.Tag = "t";
  // Turns the created elements into text. An empty list means that no element was made, as for
  // "missing" below.
  const auto xml = [&](std::string_view sub) {
    std::vector<std::string> out_;
    for (const XmlElement& e : CustomXMLCreateElement(*v, sub, tmpl, out)) out_.push_back(e.XML());
    return out_;
  };
  EXPECT_EQ(xml("_standard"), std::vector<std::string>{"<p:t>Rome</p:t>"});
  EXPECT_EQ(xml("city"), std::vector<std::string>{"<p:t>Rome</p:t>"});
  // An object is written in map form with its keys sorted, so "a" comes before "b" although the
  // data has them the other way round.
  EXPECT_EQ(xml("geo"), std::vector<std::string>{"<p:t>map[a:x b:2]</p:t>"});
  EXPECT_TRUE(xml("missing").empty());
  // An empty key takes the whole data as indented JSON in a CDATA section. The top-level keys are
  // sorted, but inside "geo" the stored order remains, with "b" before "a".
  EXPECT_EQ(xml(""), std::vector<std::string>{
                         "<p:t><![CDATA[{\n  \"_standard\": {\n    \"text\": \"Rome\"\n  },\n  "
                         "\"city\": \"Rome\",\n  \"geo\": {\n    \"b\": 2,\n    \"a\": \"x\"\n  "
                         "}\n}]]></p:t>"});

  // The input may hold several root elements. The declaration, the comment and the loose text
  // between the roots are dropped, while names keep their prefix.
  const XmlElements els = etreeElementsFromBytes(
      R"(<?xml version="1.0" encoding="ISO-8859-1"?><!-- c --><a:x xmlns:a="u" k="1">t<y/></a:x>)"
      "text<z/>");
  ASSERT_EQ(els.size(), 2u);
  EXPECT_EQ(els[0].Name(), "a:x");
  EXPECT_EQ(els[0].Text, "t");
  ASSERT_EQ(els[0].Children.size(), 1u);
  EXPECT_EQ(els[1].Name(), "z");
  EXPECT_THROW(etreeElementsFromBytes("<a>"), base::Error);
}

TEST(CustomCodec, NodeImport) {
  // The nodes collected below point into this document, so it has to live until the last import.
  // The elements stand without white space between them, which is why exactly three children are
  // found.
  XmlDocument doc = XmlDocument::Parse("<r><n>  Berlin </n><e> </e><j>{\"a\":1}</j></r>");
  const _xmlNode* n = nullptr;
  std::vector<const _xmlNode*> nodes;
  for (const xmlNode* c = doc.Root()->children; c != nullptr; c = c->next) nodes.push_back(c);
  ASSERT_EQ(nodes.size(), 3u);
  n = nodes[0];
  datamodel::MappingField mf;
  mf.Column = M().place->Column;
  mf.SubField = "city";
  LoadContext lc;
  // lc holds a pointer to mf, so clearing SubField further down changes how the following imports
  // read their node.
  lc.mappingField = &mf;
  lc.Mask = M().mask;
  const auto v = NewValueFromNode(M().ctx, n, lc);
  ASSERT_NE(v, nullptr);
  // With a sub field the trimmed node text becomes the value of that one key.
  EXPECT_EQ(v->ValueCustomData->String(), R"({"city":"Berlin"})");
  // A node with nothing but white space gives no value at all, not an empty text.
  EXPECT_EQ(NewValueFromNode(M().ctx, nodes[1], lc), nullptr);
  mf.SubField.clear();
  // Without a sub field the node text must itself be the JSON of the whole data.
  EXPECT_EQ(NewValueFromNode(M().ctx, nodes[2], lc)->ValueCustomData->String(), R"({"a":1})");
  EXPECT_THROW(NewValueFromNode(M().ctx, nodes[0], lc), base::Error) << "Berlin is no JSON";
}

// ---- storage

std::shared_ptr<Object> Item(int64_t id, std::vector<std::shared_ptr<Value>> values) {
  // Sets up what saving and loading below need of an object: its id, its mask, an object type with
  // the table, and a record. The values are shared with the caller, so a test can read ids from
  // them after a save.
  auto o = std::make_shared<Object>();
  o->Id = id;
  o->SetMask(M().mask);
  auto ot = std::make_shared<objecttype::Objecttype>();
  ot->Table = M().mask->Table;
  o->Objecttype = ot;
  o->Record = std::make_shared<Record>();
  for (auto& v : values) o->Record->push_back(std::move(v));
  return o;
}

// The custom data and value rows of the objects, as a save writes them.
void SaveObjects(database::Tx& tx, const std::vector<std::shared_ptr<Object>>& objects) {
  std::vector<std::shared_ptr<Value>> rows;
  CustomValueMap custom;
  for (const auto& o : objects) {
    // Custom values go into both lists: the map brings equal data together by UUID, while rows
    // keeps one row for each value.
    for (auto& row : o->GetValues(tx.Ctx())) {
      if (row->Type == ValueType::kCustom) custom.Add(row);
      rows.push_back(row);
    }
  }
  // Must run before the rows are inserted, since each custom value row carries the id of its
  // custom data row and that id is settled here.
  custom.Sync(tx);
  InsertValueRows(tx, rows);
}

class CustomStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<database::testing::TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // The value rows of the tests refer to these three objects by the first number, the id passed
    // to Item.
    db_->Exec(setup::testing::ObjectRows({{1, 10, 1}, {2, 11, 1}, {3, 12, 1}}));
  }
  // Each call is a write transaction of its own, so a second Save meets the rows of the first as
  // stored data.
  void Save(const std::vector<std::shared_ptr<Object>>& objects) {
    database::ExecWriteTX(M().ctx, [&](database::Tx& tx) { SaveObjects(tx, objects); });
  }
  std::vector<std::shared_ptr<Object>> Load(std::vector<int64_t> ids) {
    std::vector<std::shared_ptr<Object>> out;
    std::vector<Object*> entries;
    for (int64_t id : ids) {
      out.push_back(Item(id, {}));
      // These pointers stay valid while out grows, because growing moves the shared pointers and
      // not the objects.
      entries.push_back(out.back().get());
    }
    database::ExecReadTX(M().ctx, [&](database::Tx& tx) {
      auto rows = LoadValueRows(tx, ids);
      LoadContext lc;
      lc.MaxDepth = 1;
      // Loading takes two steps: ReadValueRows fills the records of the entries and returns the
      // custom data still to be fetched, then LoadCustomValues fetches it.
      LoadCustomValues(tx, ReadValueRows(tx.Ctx(), lc, rows, entries).CustomData);
    });
    return out;
  }
  int64_t Rows() const { return db_->Count("SELECT COUNT(*) FROM value_custom_data"); }
  // Ordered by value id, so the references come back in a fixed order.
  std::vector<int64_t> RefIds() const {
    std::vector<int64_t> ids;
    global::G().DB->Query(rowsmith::Context{}, ids,
                          "SELECT value_custom_data_id FROM value WHERE type = 10 ORDER BY id");
    return ids;
  }
  std::unique_ptr<database::testing::TestDB> db_;
};

TEST_P(CustomStoreTest, EqualDataShareOneRowAndLoadBackAlike) {
  auto a = Custom(R"({"city":"Rome","count":1})");
  auto b = Custom(R"({"count":1, "city":"Rome"})");
  Save({Item(1, {a}), Item(2, {b})});
  EXPECT_EQ(Rows(), 1);
  // The two values started with separate records; after the save both point to one.
  EXPECT_EQ(a->ValueCustomData, b->ValueCustomData) << "merged by UUID within the save";
  const auto refs = RefIds();
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0], refs[1]);
  // The save also puts the id of the stored row back into the record in memory.
  EXPECT_EQ(refs[0], a->ValueCustomData->Id);

  // Another content gives another row; the first stays as it was.
  auto c = Custom(R"({"city":"Rome","count":2})");
  Save({Item(3, {c})});
  EXPECT_EQ(Rows(), 2);
  EXPECT_NE(c->ValueCustomDataId, refs[0]);

  const auto loaded = Load({1, 2, 3});
  std::vector<const ValueCustomData*> got;
  for (const auto& o : loaded) {
    ASSERT_EQ(o->Record->size(), 1u);
    const Value& v = *(*o->Record)[0];
    ASSERT_EQ(v.Type, ValueType::kCustom);
    ASSERT_NE(v.ValueCustomData, nullptr);
    got.push_back(v.ValueCustomData.get());
  }
  EXPECT_EQ(got[0]->String(), R"({"city":"Rome","count":1})");
  EXPECT_EQ(got[0]->UUID, a->ValueCustomData->UUID);
  EXPECT_EQ(got[0]->Type, kPlace);
  // Sharing a row does not mean sharing memory after a load: the pointers differ, while text and
  // id are equal.
  EXPECT_NE(got[0], got[1]) << "each value its own record";
  EXPECT_EQ(got[1]->String(), got[0]->String());
  EXPECT_EQ(got[1]->Id, got[0]->Id);
  EXPECT_EQ(got[2]->String(), R"({"city":"Rome","count":2})");
}

TEST_P(CustomStoreTest, AStoredRowIsNeverRewritten) {
  auto first = Custom(R"({"_uuid":"plugin-7","city":"Rome"})", nullptr, true);
  Save({Item(1, {first})});
  // The same trusted identity with other content. The stored row is found by its UUID and used as
  // it is, so "Milan" is not written and object 2 reads back "Rome".
  auto again = Custom(R"({"_uuid":"plugin-7","city":"Milan"})", nullptr, true);
  Save({Item(2, {again})});
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(again->ValueCustomDataId, first->ValueCustomDataId);
  EXPECT_EQ((*Load({2})[0]->Record)[0]->ValueCustomData->String(),
            R"({"_uuid":"plugin-7","city":"Rome"})");
}

TEST_P(CustomStoreTest, APostedUUIDDoesNotReachAnotherObjectsRow) {
  auto secret = Custom(R"({"_uuid":"plugin-7","city":"Secret"})", nullptr, true);
  Save({Item(1, {secret})});
  // A client posts the identity of that row with data of its own.
  auto forged = Custom(R"({"_uuid":"plugin-7","city":"Mine"})");
  Save({Item(2, {forged})});
  EXPECT_EQ(Rows(), 2);
  EXPECT_NE(forged->ValueCustomDataId, secret->ValueCustomDataId);
  const auto loaded = Load({1, 2});
  EXPECT_EQ((*loaded[0]->Record)[0]->ValueCustomData->String(),
            R"({"_uuid":"plugin-7","city":"Secret"})");
  EXPECT_EQ((*loaded[1]->Record)[0]->ValueCustomData->String(), R"({"city":"Mine"})");
}

// Names each run after its database driver.
INSTANTIATE_TEST_SUITE_P(Drivers, CustomStoreTest, ::testing::Values("sqlite3", "postgres"),
                         [](const auto& info) { return info.param; });

// Two saves of equal new data at once: the later insert waits for the
// earlier transaction, finds its row, and both commit sharing it.
TEST(CustomStorePostgres, ConcurrentSavesOfEqualDataShareOneRow) {
  database::testing::TestDB db("postgres", setup::testing::DriverSchema("postgres"), 4);
  db.Exec(setup::testing::ObjectRows({{1, 10, 1}, {2, 11, 1}}));
  auto a = Custom(R"({"city":"Rome"})");
  auto b = Custom(R"({"city":"Rome"})");
  // Lets the second save start once the first has inserted its rows but still holds its
  // transaction open; without it the two might simply run one after the other.
  std::barrier inserted(2);
  std::string failA, failB;
  std::thread first([&] {
    try {
      database::ExecWriteTX(M().ctx, [&](database::Tx& tx) {
        SaveObjects(tx, {Item(1, {a})});
        inserted.arrive_and_wait();
        // Long enough for the other save to block on the row's key.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
      });
    } catch (const std::exception& e) {
      // An exception leaving a thread would end the program, so failures are kept as text and
      // checked after the joins.
      failA = e.what();
    }
  });
  std::thread second([&] {
    // Waits before opening the transaction, so the row of the first save is already inserted but
    // not committed when this save begins.
    inserted.arrive_and_wait();
    try {
      database::ExecWriteTX(M().ctx, [&](database::Tx& tx) { SaveObjects(tx, {Item(2, {b})}); });
    } catch (const std::exception& e) {
      failB = e.what();
    }
  });
  // Both threads must be done before the texts and the values are read here.
  first.join();
  second.join();
  EXPECT_EQ(failA, "");
  EXPECT_EQ(failB, "");
  // One custom data row, one distinct reference and two value rows together show that both saves
  // committed and that neither replaced the other.
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM value_custom_data"), 1);
  EXPECT_EQ(db.Count("SELECT COUNT(DISTINCT value_custom_data_id) FROM value WHERE type = 10"), 1);
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM value WHERE type = 10"), 2);
  EXPECT_EQ(a->ValueCustomDataId, b->ValueCustomDataId);
}

}  // namespace
}  // namespace vyro::object::custom_data_test
