/*
 * Checks the value codecs in each form a value can take: API JSON, search index JSON, CSV cells,
 * streamed XML, mapped XML elements, display texts and import from XML nodes. Small helpers build
 * a value, ask for one form and reduce the outcome to strings or maps; several turn exceptions
 * into text, so that tables of cases can hold failures as well. Later parts cover casts after a
 * column changes its type, the limits of the XML parser and the per-value steps of record writing,
 * driven by a crawl over an object with ancestors.
 */
#include "api/object/codec/codec.h"

#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping_fields.h"
#include "api/datamodel/test_support.h"
#include "api/object/codec/codec_testing.h"
#include "api/object/model/crawl.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/vcontext/collect_fields.h"
#include "api/vcontext/output.h"
#include "base/utf8.h"
#include "core/global/context.h"
#include "csvwriter/csvwriter.h"
#include "json/json.h"

namespace vyro::object {
namespace {

using datamodel::types::ValueType;

// Sets nothing but the type, so the result is the absent value of that type. It has no field or
// mask either, and a test that needs a column must add the context itself.
Value Of(ValueType t) {
  Value v;
  v.Type = t;
  return v;
}

using codec_testing::Langs;

// Called without tags it gives an output with no data languages, which the tests of localized text
// use as a case of its own.
vcontext::Output Out(std::initializer_list<std::string_view> data = {}) {
  vcontext::Output o;
  o.PrefLang.Data = Langs(data);
  return o;
}

vcontext::Output IndexOut() {
  vcontext::Output o;
  o.ForIndexFormat = true;
  return o;
}

// The cells a value writes to a CSV row named "f".
std::map<std::string, std::string> CSV(const Value& v, const vcontext::Output& out) {
  // An absent value shows as an empty map and a present but empty one as a cell without text, so
  // callers have to test the map before reading the cell f.
  return codec_testing::CSVCells(v, out, "f");
}

std::string XMLStream(const Value& v, const vcontext::Output& out = {}) {
  XmlEncoder enc;
  MarshalXMLValue(v, enc, base::XmlStartElement{base::XmlName{{}, "f"}, {}}, out);
  return enc.Text();
}

// The XML texts of the mapped elements of the value for template p:t.
std::vector<std::string> Mapped(const Value& v, const vcontext::Output& out = {},
                                std::string prefix = "p") {
  // The template carries a tag and a prefix but no text. Passing an empty prefix checks that the
  // elements then come out without a colon.
  XmlElement tmpl;
  tmpl.Prefix = std::move(prefix);
  tmpl.Tag = "t";
  std::vector<std::string> out_;
  for (const XmlElement& e : XMLCreateElementValue(v, tmpl, out)) out_.push_back(e.XML());
  return out_;
}

// A parsed document whose first element below the root is the node.
struct Doc {
  // The document owns its nodes, so a pointer from Node is valid only while this Doc lives.
  explicit Doc(const std::string& xml) : doc(XmlDocument::Parse(xml)) {}
  const xmlNode* Node() const {
    // White space around the elements forms text nodes of its own, so the loop looks for the first
    // real element. A root without one gives null.
    for (const xmlNode* c = doc.Root()->children; c != nullptr; c = c->next)
      if (c->type == XML_ELEMENT_NODE) return c;
    return nullptr;
  }
  XmlDocument doc;
};

// Whether the node import set a value, or the failure's message.
std::string FromNode(Value& v, const std::string& inner, const global::Context& ctx = {},
                     const std::string& parentAttr = "") {
  // Extra attributes go on the parent r, not on n, because the language of localized text is taken
  // from the parent. The three outcomes are set, none for a node without usable text, and the
  // message of the exception.
  Doc d("<r" + parentAttr + "><n>" + inner + "</n></r>");
  try {
    return SetValueFromNode(v, ctx, LoadContext(), d.Node()) ? "set" : "none";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The failure of reading raw into a value of the type, empty on success.
std::string ReadAPI(Value& v, std::string_view raw) {
  try {
    // The names obj and f are fixed here because they reappear in the wrapped messages that some
    // tests compare in full.
    UnmarshalAPIValue(v, LoadContext(), "obj", "f", raw);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// ---- text

TEST(TextCodec, APIReadingAndWriting) {
  struct Case {
    std::string raw;
    bool list;
    std::optional<std::string> text;  // nullopt: absent
    bool fails;
  };
  const std::vector<Case> cases = {
      {R"("abc")", false, "abc", false},        {"null", false, std::nullopt, false},
      {R"(["a","b"])", true, "a\nb", false},    {R"(["a","b"])", false, std::nullopt, true},
      {"12", true, std::nullopt, true},         {R"({"a":"b"})", true, std::nullopt, true},
      {R"(["a",1])", true, std::nullopt, true},
  };
  for (const Case& c : cases) {
    Value v = Of(ValueType::kText);
    std::string err;
    try {
      // The list flag decides whether an array is accepted. With it the strings are joined by a
      // line break; without it the same array fails. A number, an object or an array with a
      // non-string member fails even with the flag.
      TextUnmarshalAPI(v, LoadContext(), c.raw, c.list);
    } catch (const std::exception& e) {
      err = e.what();
    }
    EXPECT_EQ(!err.empty(), c.fails) << c.raw << ": " << err;
    // After a failure the content of the value is left unchecked, so these tests promise nothing
    // about it.
    if (!c.fails) {
      EXPECT_EQ(v.ValueText, c.text) << c.raw;
    }
  }
  Value absent = Of(ValueType::kText);
  // An absent text is an empty string in the API but writes no CSV cell.
  EXPECT_EQ(MarshalAPIValue(absent, {}), R"("")");
  EXPECT_TRUE(CSV(absent, {}).empty());
  Value present = Of(ValueType::kString);
  present.ValueText = "a<b>&\"c\"";
  EXPECT_EQ(MarshalAPIValue(present, {}), R"("a\u003cb\u003e\u0026\"c\"")");
  present.ValueText = "";
  // The index form differs from the API form: an empty text becomes null, and any other text an
  // array of pieces, even when there is just one.
  EXPECT_EQ(MarshalAPIValue(present, IndexOut()), "null");
  present.ValueText = "short";
  EXPECT_EQ(MarshalAPIValue(present, IndexOut()), R"(["short"])");
}

TEST(TextCodec, DispatcherWrapsReadingFailures) {
  Value v = Of(ValueType::kText);
  // The whole message is compared: object and field, then the type, the raw data and the cause.
  // The dispatcher reads TEXT without the list flag, which is why the array fails.
  EXPECT_EQ(ReadAPI(v, R"(["a"])"),
            "Record.UnmarshalAPI: obj.f: Type: TEXT Error reading value. Data: [\"a\"]: json: "
            "cannot unmarshal array into value of type string");
  EXPECT_EQ(GetObjectError(std::runtime_error("bad")), "getObject: Error: bad");
}

TEST(TextCodec, IndexPiecesCutBetweenCharacters) {
  // 20,000 ASCII bytes: pieces of 8000, 8000 and 4000.
  Value v = Of(ValueType::kText);
  v.ValueText = std::string(20000, 'x');
  boost::json::value doc = json::ParseStrict(MarshalAPIValue(v, IndexOut()));
  ASSERT_EQ(doc.as_array().size(), 3u);
  EXPECT_EQ(doc.as_array()[0].as_string().size(), 8000u);
  EXPECT_EQ(doc.as_array()[2].as_string().size(), 4000u);
  // Three-byte characters: 8000 is no multiple of 3, so a piece ends before
  // the character that would cross the boundary.
  std::string euro;
  // 3000 characters of 3 bytes are 9000 bytes. At most 2666 whole characters, 7998 bytes, fit into
  // one piece, so two pieces are needed.
  for (int i = 0; i < 3000; ++i) euro += "\u20ac";
  v.ValueText = euro;
  doc = json::ParseStrict(MarshalAPIValue(v, IndexOut()));
  ASSERT_EQ(doc.as_array().size(), 2u);
  size_t total = 0;
  for (const auto& p : doc.as_array()) {
    const std::string_view s = p.as_string();
    EXPECT_LE(s.size(), 8000u);
    EXPECT_EQ(s.size() % 3, 0u);
    // A character cut in half would be invalid UTF-8 and could surface as the replacement
    // character, which the length checks alone might miss.
    EXPECT_EQ(s.find("\xef\xbf\xbd"), std::string_view::npos);  // no U+FFFD
    total += s.size();
  }
  // Equal totals show that no byte was lost or written twice at a boundary.
  EXPECT_EQ(total, euro.size());
}

TEST(TextCodec, OtherForms) {
  Value v = Of(ValueType::kText);
  v.ValueText = "a & b";
  EXPECT_EQ(CSV(v, {}), (std::map<std::string, std::string>{{"f", "a & b"}}));
  EXPECT_EQ(XMLStream(v), "<f>a &amp; b</f>");
  EXPECT_EQ(Mapped(v), std::vector<std::string>{"<p:t>a &amp; b</p:t>"});
  vcontext::Output exif = Out({"de-DE", "en-US"});
  // With this flag even a text without languages is written once per data language. The tag gets
  // the language part alone, so de-DE gives t-de.
  exif.XML.ExportLocaForExiftool = true;
  EXPECT_EQ(Mapped(v, exif),
            (std::vector<std::string>{"<p:t-de>a &amp; b</p:t-de>", "<p:t-en>a &amp; b</p:t-en>"}));
  EXPECT_EQ(Mapped(v, exif, ""),
            (std::vector<std::string>{"<t-de>a &amp; b</t-de>", "<t-en>a &amp; b</t-en>"}));
  // The elements come from the list of data languages, so an empty list writes none although the
  // text is present.
  exif.PrefLang.Data.clear();
  EXPECT_TRUE(Mapped(v, exif).empty());

  vcontext::Output collect;
  collect.CollectFieldsData = std::make_shared<vcontext::CollectFieldsData>();
  vcontext::SearchRequestField field;
  field.Key = "k";
  CollectFieldValue(v, collect, field);
  Value empty = Of(ValueType::kText);
  // The empty text is offered to the collector under the same key. One entry afterwards shows that
  // it was passed over, where numbers would add a 0.
  empty.ValueText = "";
  CollectFieldValue(empty, collect, field);
  ASSERT_EQ((*collect.CollectFieldsData)["k"].size(), 1u);
  EXPECT_EQ(std::get<std::string>((*collect.CollectFieldsData)["k"][0]), "a & b");
}

TEST(TextCodec, NodeImportTrimsAndSkipsWhiteSpace) {
  Value v = Of(ValueType::kText);
  EXPECT_EQ(FromNode(v, " \n\t "), "none");
  EXPECT_FALSE(v.ValueText);
  // Text inside child elements counts as part of the node's text. Blanks at the outer ends are
  // trimmed, those between the words stay.
  EXPECT_EQ(FromNode(v, "  a <b>inner</b> c  "), "set");
  EXPECT_EQ(v.ValueText, "a inner c");
}

// ---- localized text

TEST(TextLocaCodec, ReadingTrimsAndDropsEmptyLanguages) {
  Value v = Of(ValueType::kTextLoca);
  // Blanks around a text are cut, and a language left with nothing is dropped. The en-US entry
  // therefore vanishes and is not stored as empty.
  EXPECT_EQ(ReadAPI(v, R"({"de-DE":"  Haus ","en-US":"   "})"), "");
  EXPECT_EQ(v.ValueLoca, (loca::LocaValue{{"de-DE", "Haus"}}));
  // Three kinds of refusal: a bare string in place of an object, a text that is no string, and
  // JSON that ends too early.
  EXPECT_NE(ReadAPI(v, R"("Haus")"), "");
  EXPECT_NE(ReadAPI(v, R"({"de-DE":1})"), "");
  EXPECT_NE(ReadAPI(v, R"({"de-DE":)"), "");
}

TEST(TextLocaCodec, APIForms) {
  Value v = Of(ValueType::kTextLoca);
  EXPECT_EQ(MarshalAPIValue(v, {}), "{}");
  v.ValueLoca = loca::LocaValue::Empty();
  EXPECT_EQ(MarshalAPIValue(v, IndexOut()), "{}");
  // The empty it-IT text was set directly and not read, so it is still there. The API form writes
  // it as it is, the index form leaves the language out.
  v.ValueLoca = loca::LocaValue{{"de-DE", "Haus"}, {"en-US", "house"}, {"it-IT", ""}};
  EXPECT_EQ(MarshalAPIValue(v, {}), R"({"de-DE":"Haus","en-US":"house","it-IT":""})");
  EXPECT_EQ(MarshalAPIValue(v, IndexOut()), R"({"de-DE":["Haus"],"en-US":["house"]})");
  vcontext::Output exp = Out({"de-DE"});
  // For an export the API form is limited to the data languages, so en-US and it-IT drop out.
  exp.ForExport = true;
  EXPECT_EQ(MarshalAPIValue(v, exp), R"({"de-DE":"Haus"})");
}

TEST(TextLocaCodec, CSVAndXMLWriteOnlyDataLanguages) {
  Value v = Of(ValueType::kTextLoca);
  v.ValueLoca = loca::LocaValue{{"de-DE", "Haus"}, {"en-US", "house"}, {"it-IT", "casa"}};
  // it-IT has a text but is no data language here, so neither form may show it. CSV puts the
  // language into the column name, XML into a child element.
  const vcontext::Output out = Out({"de-DE", "en-US"});
  EXPECT_EQ(CSV(v, out),
            (std::map<std::string, std::string>{{"f.de-DE", "Haus"}, {"f.en-US", "house"}}));
  EXPECT_EQ(XMLStream(v, out), "<f><de-DE>Haus</de-DE><en-US>house</en-US></f>");
}

TEST(TextLocaCodec, MappedElementsTakeTheBestText) {
  Value v = Of(ValueType::kTextLoca);
  v.ValueLoca = loca::LocaValue{{"en-US", "house"}, {"it-IT", "casa"}};
  vcontext::Output out = Out({"de-DE", "en-US"});
  // de-DE has no text: the next data language's.
  EXPECT_EQ(Mapped(v, out), std::vector<std::string>{"<p:t>house</p:t>"});
  out.XML.ExportLocaForExiftool = true;
  // With one element per data language, de-DE falls back to the English text under its own tag
  // instead of being skipped.
  EXPECT_EQ(Mapped(v, out),
            (std::vector<std::string>{"<p:t-de>house</p:t-de>", "<p:t-en>house</p:t-en>"}));
  out.PrefLang.Data.clear();
  EXPECT_TRUE(Mapped(v, out).empty());
}

TEST(TextLocaCodec, NodeImportTakesTheParentsLanguage) {
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  bc->DatabaseLanguages = Langs({"de-DE", "en-US"});
  // The database languages reach the import through the context, so a test without this entry
  // would have no list to match a language against.
  const global::Context ctx = global::Context().With(baseconfig::kBaseConfigKey, bc);
  struct Case {
    std::string attr;
    std::string lang;
  };
  // en is completed to the configured en-US, fr has no match and stays as written, and without an
  // attribute the text goes to de-DE, the first configured language. Both xml:lang and lang are
  // accepted.
  for (const Case& c :
       std::vector<Case>{{R"( xml:lang="en")", "en-US"}, {R"( lang="fr")", "fr"}, {"", "de-DE"}}) {
    Value v = Of(ValueType::kTextLoca);
    EXPECT_EQ(FromNode(v, " Haus ", ctx, c.attr), "set") << c.attr;
    EXPECT_EQ(v.ValueLoca, (loca::LocaValue{{c.lang, "Haus"}})) << c.attr;
  }
  Value v = Of(ValueType::kTextLoca);
  EXPECT_EQ(FromNode(v, "  ", ctx), "none");
  // Blank text leaves the value absent, not present with zero languages.
  EXPECT_TRUE(v.ValueLoca.IsAbsent());
}

// ---- numbers and booleans

TEST(NumberCodec, APIReadingTakesIntegersOnly) {
  struct Case {
    std::string raw;
    std::optional<int64_t> want;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"0", 0, false},
      {"-12345", -12345, false},
      {" -0\n", 0, false},
      {"01", std::nullopt, true},
      {"-", std::nullopt, true},
      {"-9223372036854775808", INT64_MIN, false},
      {"9223372036854775807", INT64_MAX, false},
      {"null", std::nullopt, false},
      {"1.5", std::nullopt, true},
      {"1.0", std::nullopt, true},
      {"1e3", std::nullopt, true},
      {"9223372036854775808", std::nullopt, true},
      {R"("15")", std::nullopt, true},
      {"true", std::nullopt, true},
  };
  // Both types share this table because the API carries integer.2 as a bare number of hundredths.
  // 1.5 is refused there too and not taken as 150.
  for (ValueType t : {ValueType::kNumber, ValueType::kInteger2}) {
    for (const Case& c : cases) {
      Value v = Of(t);
      // The preset 99 makes the null case meaningful: reading null has to clear a value and not
      // just leave it alone.
      v.ValueInt = 99;
      const std::string err = ReadAPI(v, c.raw);
      EXPECT_EQ(!err.empty(), c.fails) << c.raw << ": " << err;
      if (!c.fails) {
        EXPECT_EQ(v.ValueInt, c.want) << c.raw;
      }
    }
  }
  Value v = Of(ValueType::kNumber);
  // The message repeats 1.0 as it was sent, so it is taken from the raw text and not from the
  // parsed number.
  EXPECT_EQ(ReadAPI(v, "1.0"),
            "Record.UnmarshalAPI: obj.f: Type: NUMBER Error reading value. Data: 1.0: json: "
            "cannot unmarshal number 1.0 into value of type int64");
}

TEST(NumberCodec, Forms) {
  struct Case {
    ValueType type;
    std::optional<int64_t> value;
    std::string api, csv, xml;
    std::vector<std::string> mapped;
  };
  // The same stored integer looks different per type: 7 is 7 as a number and 0.07 as integer.2,
  // while the API form is 7 for both. The -5 and -50 rows guard the minus sign when the whole part
  // is 0, and INT64_MIN guards the magnitude that has no positive counterpart.
  const std::vector<Case> cases = {
      {ValueType::kNumber, 0, "0", "0", "<f>0</f>", {"<p:t>0</p:t>"}},
      {ValueType::kNumber, -42, "-42", "-42", "<f>-42</f>", {"<p:t>-42</p:t>"}},
      {ValueType::kNumber, std::nullopt, "null", "", "<f>0</f>", {}},
      {ValueType::kInteger2, 7, "7", "0.07", "<f>0.07</f>", {"<p:t>0.07</p:t>"}},
      {ValueType::kInteger2, -5, "-5", "-0.05", "<f>-0.05</f>", {"<p:t>-0.05</p:t>"}},
      {ValueType::kInteger2, -50, "-50", "-0.50", "<f>-0.50</f>", {"<p:t>-0.50</p:t>"}},
      {ValueType::kInteger2, 12345, "12345", "123.45", "<f>123.45</f>", {"<p:t>123.45</p:t>"}},
      {ValueType::kInteger2, 0, "0", "0.00", "<f>0.00</f>", {"<p:t>0.00</p:t>"}},
      {ValueType::kInteger2,
       INT64_MIN,
       "-9223372036854775808",
       "-92233720368547758.08",
       "<f>-92233720368547758.08</f>",
       {"<p:t>-92233720368547758.08</p:t>"}},
      {ValueType::kInteger2, std::nullopt, "null", "", "<f>0</f>", {}},
  };
  for (const Case& c : cases) {
    Value v = Of(c.type);
    v.ValueInt = c.value;
    const std::string label = datamodel::types::String(c.type) + " " + c.api;
    EXPECT_EQ(MarshalAPIValue(v, {}), c.api) << label;
    const auto cells = CSV(v, {});
    EXPECT_EQ(cells.empty() ? "" : cells.at("f"), c.csv) << label;
    // The texts compared above cannot tell a missing cell from an empty one. This line asks for no
    // cell at all when the value is absent.
    EXPECT_EQ(cells.empty(), !c.value) << label;
    EXPECT_EQ(XMLStream(v), c.xml) << label;
    EXPECT_EQ(Mapped(v), c.mapped) << label;
  }
}

TEST(NumberCodec, DisplayTexts) {
  Value v = Of(ValueType::kInteger2);
  // An absent integer.2 shows as 0, an absent plain number as an empty text.
  EXPECT_EQ(integer2ToString(v, nullptr), "0");
  const baseconfig::LanguageConfigs langs = Langs({"en-US", "de-DE"});
  v.ValueInt = 12345;
  EXPECT_EQ(integer2ToString(v, nullptr), "123.45");
  EXPECT_EQ(integer2ToString(v, &langs[0]), "123.45");
  // The language decides the decimal sign and the grouping. German swaps the comma and the point
  // of the English form.
  EXPECT_EQ(integer2ToString(v, &langs[1]), "123,45");
  v.ValueInt = 123456789;
  EXPECT_EQ(integer2ToString(v, &langs[0]), "1,234,567.89");
  EXPECT_EQ(integer2ToString(v, &langs[1]), "1.234.567,89");
  v.ValueInt = -5;
  EXPECT_EQ(integer2ToString(v, &langs[1]), "-0,05");

  Value n = Of(ValueType::kNumber);
  EXPECT_EQ(numberToString(n, &langs[0]), "");
  n.ValueInt = 1234567;
  EXPECT_EQ(numberToString(n, nullptr), "1234567");
  EXPECT_EQ(numberToString(n, &langs[0]), "1,234,567");
}

TEST(NumberCodec, CollectGivesZeroForAbsent) {
  vcontext::Output out;
  out.CollectFieldsData = std::make_shared<vcontext::CollectFieldsData>();
  vcontext::SearchRequestField field;
  field.Key = "k";
  Value v = Of(ValueType::kInteger2);
  CollectFieldValue(v, out, field);
  // 250 is collected as the stored hundredths and not as 2.5, so whoever searches this field has
  // to compare hundredths as well.
  v.ValueInt = 250;
  CollectFieldValue(v, out, field);
  const auto& got = (*out.CollectFieldsData)["k"];
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(got[0]), 0);
  EXPECT_EQ(std::get<int64_t>(got[1]), 250);
}

TEST(NumberCodec, NodeImport) {
  struct Case {
    ValueType type;
    std::string text;
    std::string result;
    std::optional<int64_t> want;
  };
  // Node import is looser than the API. A number may have a fraction, which is cut toward zero, so
  // 12.9 gives 12 and -3.7 gives -3, and 1e3 is read as 1000. An integer.2 follows the JSON number
  // grammar, which refuses a decimal comma and a leading zero.
  const std::vector<Case> cases = {
      {ValueType::kNumber, " 12.9 ", "set", 12},
      {ValueType::kNumber, "-3.7", "set", -3},
      {ValueType::kNumber, "1e3", "set", 1000},
      {ValueType::kNumber, "  ", "none", std::nullopt},
      {ValueType::kNumber, "abc", "Unable to read number \"abc\"", std::nullopt},
      {ValueType::kInteger2, "1.15", "set", 115},
      {ValueType::kInteger2, "1.239", "set", 123},
      {ValueType::kInteger2, "-0.5", "set", -50},
      {ValueType::kInteger2, "2e2", "set", 20000},
      {ValueType::kInteger2, "1,15", "Unable to read integer.2 \"1,15\"", std::nullopt},
      {ValueType::kInteger2, "01.5", "Unable to read integer.2 \"01.5\"", std::nullopt},
      {ValueType::kInteger2, "", "none", std::nullopt},
  };
  for (const Case& c : cases) {
    Value v = Of(c.type);
    const std::string got = FromNode(v, c.text);
    // Only the start of a failure is compared, since the cause from the inner reader follows it.
    EXPECT_EQ(got.substr(0, c.result.size()), c.result) << c.text << ": " << got;
    // For failures and blank text the expected value is absent: neither may leave a half-read
    // number behind.
    EXPECT_EQ(v.ValueInt, c.want) << c.text;
  }
}

// The hundredths python3's decimal module gives for each text (cut toward
// zero), one line per text; "error" for a text it does not take as a JSON
// number.
std::vector<std::string> PythonHundredths(const std::vector<std::string>& texts) {
  // Writes the texts and a script to the test directory, runs the script and returns one line per
  // text. If python3 ends with an error the list is empty, which the caller catches by comparing
  // lengths.
  const std::string dir = ::testing::TempDir();
  const std::string in = dir + "/hundredths.in", script = dir + "/hundredths.py",
                    out = dir + "/hundredths.out";
  {
    // Both streams live in an inner block, so they are closed and flushed before python3 opens the
    // files.
    std::ofstream f(in);
    for (const std::string& t : texts) f << t << "\n";
    std::ofstream s(script);
    // The precision of 1000 digits keeps the product with 100 exact even for 1e400. ROUND_DOWN
    // cuts toward zero as ParseHundredths does, and the last line of the script applies the range
    // of int64.
    s << "import re, sys, decimal\n"
         "decimal.getcontext().prec = 1000\n"
         "pat = re.compile(r'-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?\\Z')\n"
         "for line in open(sys.argv[1]):\n"
         "    t = line.rstrip('\\n')\n"
         "    if not pat.match(t):\n"
         "        print('error'); continue\n"
         "    h = int((decimal.Decimal(t) * 100).to_integral_value(decimal.ROUND_DOWN))\n"
         "    print(h if -2**63 <= h < 2**63 else 'error')\n";
  }
  const std::string cmd = "python3 " + script + " " + in + " > " + out;
  if (std::system(cmd.c_str()) != 0) return {};
  std::vector<std::string> lines;
  std::ifstream f(out);
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

TEST(NumberCodec, HundredthsAgreeWithPythonDecimal) {
  if (std::system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "python3 is missing";
  // The list mixes plain values, bounds and broken syntax. -92233720368547758.08 is the lowest
  // value that fits, and .09 just misses. 99999999999999999999e-5 has 20 digits, but its scale of
  // 2 - 5 = -3 drops three, and the remaining 17 fit: the length may only be judged after the cut.
  const std::vector<std::string> texts = {"0",
                                          "-0",
                                          "1",
                                          "1.15",
                                          "1.239",
                                          "-1.239",
                                          "0.005",
                                          "-0.009",
                                          "2e2",
                                          "2E-2",
                                          "1.5e-1",
                                          "12345.678e1",
                                          "92233720368547758.07",
                                          "92233720368547758.08",
                                          "-92233720368547758.08",
                                          "-92233720368547758.09",
                                          "1e17",
                                          "1e-400",
                                          "0.0000000000000000000000001e30",
                                          "1e400",
                                          "00",
                                          "01",
                                          "1.",
                                          ".5",
                                          "+1",
                                          "1e",
                                          "--1",
                                          "1,5",
                                          "0x10",
                                          "1.2.3",
                                          " 1",
                                          "123456789012",
                                          "99999999999999999999e-5"};
  const std::vector<std::string> want = PythonHundredths(texts);
  // Without this check an empty or short answer would be indexed past its end in the loop.
  ASSERT_EQ(want.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string got;
    try {
      // Any exception counts as error, so syntax and range failures are not told apart and their
      // wording is free to change.
      got = std::to_string(ParseHundredths(texts[i]));
    } catch (const std::exception&) {
      got = "error";
    }
    EXPECT_EQ(got, want[i]) << texts[i];
  }
}

TEST(BooleanCodec, Forms) {
  struct Case {
    std::optional<bool> value;
    std::string api, csv, xml;
    std::vector<std::string> mapped;
  };
  // For an absent boolean the forms disagree: the API says null, CSV and the mapped form write
  // nothing, and the stream writes false. A reader of the stream cannot tell absent from false.
  for (const Case& c : std::vector<Case>{
           {true, "true", "true", "<f>true</f>", {"<p:t>true</p:t>"}},
           {false, "false", "false", "<f>false</f>", {"<p:t>false</p:t>"}},
           {std::nullopt, "null", "", "<f>false</f>", {}},
       }) {
    Value v = Of(ValueType::kBoolean);
    v.ValueBool = c.value;
    EXPECT_EQ(MarshalAPIValue(v, {}), c.api);
    const auto cells = CSV(v, {});
    EXPECT_EQ(cells.empty() ? "" : cells.at("f"), c.csv);
    EXPECT_EQ(XMLStream(v), c.xml);
    EXPECT_EQ(Mapped(v), c.mapped);
  }
  Value v = Of(ValueType::kBoolean);
  EXPECT_EQ(ReadAPI(v, "true"), "");
  EXPECT_EQ(v.ValueBool, true);
  EXPECT_EQ(ReadAPI(v, "null"), "");
  EXPECT_EQ(v.ValueBool, std::nullopt);
  // The API takes neither 1 nor the quoted word, although the node import below accepts both
  // spellings.
  EXPECT_NE(ReadAPI(v, "1"), "");
  EXPECT_NE(ReadAPI(v, R"("true")"), "");
}

TEST(BooleanCodec, NodeImport) {
  // Case and outer blanks do not matter. Words outside the accepted list, such as ja, set false
  // and do not fail.
  for (const auto& [text, want] : std::vector<std::pair<std::string, bool>>{{"Yes", true},
                                                                            {"TRUE", true},
                                                                            {" 1 ", true},
                                                                            {"no", false},
                                                                            {"0", false},
                                                                            {"ja", false}}) {
    Value v = Of(ValueType::kBoolean);
    EXPECT_EQ(FromNode(v, text), "set") << text;
    EXPECT_EQ(v.ValueBool, want) << text;
  }
  Value v = Of(ValueType::kBoolean);
  EXPECT_EQ(FromNode(v, "\n"), "none");
  EXPECT_FALSE(v.ValueBool);
}

}  // namespace
}  // namespace vyro::object

namespace vyro::object {
namespace {

// ---- dates

Value Date(std::string_view text, ValueType t = ValueType::kDatetime) {
  Value v = Of(t);
  // setValueText is given no text of its own, so it has to come after setValueTime, which takes
  // the input.
  setValueTime(v, text);
  setValueText(v);
  return v;
}

TEST(DatetimeCodec, APIReading) {
  struct Case {
    std::string raw;
    std::optional<std::string> text;  // the canonical text after reading
    std::string error;                // the start of the failure
  };
  const std::vector<Case> cases = {
      {R"({"value":"2020"})", "2020", ""},
      {R"({"value":"2020-05-17T13:45:30Z","other":1})", "2020-05-17T13:45:30Z", ""},
      {R"({"value":"2020-05-17T13:45:30+02:00"})", "2020-05-17T13:45:30+02:00", ""},
      {R"({"value":""})", std::nullopt, ""},
      {R"({"value":null})", std::nullopt, ""},
      {"{}", std::nullopt, ""},
      {"null", std::nullopt, ""},
      {R"("2020")", std::nullopt, R"(Unable to read date "\"2020\"": json: cannot unmarshal)"},
      {R"({"value":)", std::nullopt, R"(Unable to read date "{\"value\":")"},
      {R"({"value":"2020-13"})", std::nullopt, R"(Unable to read date "2020-13": )"},
  };
  for (const Case& c : cases) {
    // Starting from 1999 shows that an empty, null or missing value clears an earlier date, both
    // its time and its text.
    Value v = Date("1999");
    std::string err;
    try {
      DatetimeUnmarshalAPI(v, LoadContext(), c.raw);
    } catch (const std::exception& e) {
      err = e.what();
    }
    EXPECT_EQ(err.substr(0, c.error.size()), c.error) << c.raw << ": " << err;
    // The comparison of beginnings passes trivially when no error is expected, because it then
    // compares two empty strings. This line is what catches an unexpected failure.
    EXPECT_EQ(err.empty(), c.error.empty()) << c.raw << ": " << err;
    if (c.error.empty()) {
      EXPECT_EQ(v.ValueText, c.text) << c.raw;
      // Text and parsed time have to be present or absent together.
      EXPECT_EQ(v.ValueTime.has_value(), c.text.has_value()) << c.raw;
    }
  }
}

TEST(DatetimeCodec, Forms) {
  const Value year = Date("2020");
  EXPECT_EQ(MarshalAPIValue(year, {}), R"({"value":"2020"})");
  EXPECT_EQ(CSV(year, {}), (std::map<std::string, std::string>{{"f", "2020"}}));
  EXPECT_EQ(XMLStream(year), "<f>2020</f>");
  EXPECT_EQ(Mapped(Date("2020-05", ValueType::kDate), {}, ""),
            std::vector<std::string>{"<t>2020-05</t>"});
  EXPECT_EQ(Mapped(year), std::vector<std::string>{"<p:t>2020</p:t>"});
  // An absent date writes {} in the API and no CSV cell, yet both XML forms still produce an empty
  // element. Absent numbers and booleans have no mapped element at all.
  const Value none = Of(ValueType::kDate);
  EXPECT_EQ(MarshalAPIValue(none, {}), "{}");
  EXPECT_EQ(MarshalAPIValue(none, IndexOut()), "{}");
  EXPECT_TRUE(CSV(none, {}).empty());
  EXPECT_EQ(XMLStream(none), "<f></f>");
  EXPECT_EQ(Mapped(none), std::vector<std::string>{"<p:t></p:t>"});
}

// A partial date covers its whole span, from the first to the last second. The middle is half the
// sum of both, with halves rounded away from zero: 1577836800 + 1609459199 is 3187295999, so
// 1593647999.5 becomes 1593648000. For 1969-12-31 the sum is -86401, and -43200.5 becomes -43201.
TEST(DatetimeCodec, IndexForm) {
  // 2020-01-01T00:00:00Z to 2020-12-31T23:59:59Z, the middle ends in a half.
  const std::string year2020 =
      R"({"date":{"from_to":1593648000,"range":null,"from":1577836800,"to":1609459199},)"
      R"("date_range":{"gte":1577836800,"lte":1609459199},"date_from":"2020","date_to":"2020"})";
  EXPECT_EQ(MarshalAPIValue(Date("2020"), IndexOut()), year2020);
  EXPECT_EQ(dateTimeIndex("2020"), year2020);
  // Before 1970 the seconds are negative and the middle rounds away from
  // zero.
  EXPECT_EQ(MarshalAPIValue(Date("1969-12-31"), IndexOut()),
            R"({"date":{"from_to":-43201,"range":null,"from":-86400,"to":-1},)"
            R"("date_range":{"gte":-86400,"lte":-1},"date_from":"1969-12-31",)"
            R"("date_to":"1969-12-31"})");
  EXPECT_THROW(dateTimeIndex("20x0"), base::Error);
}

TEST(DatetimeCodec, DisplayShowsSecondsAsMinutes) {
  EXPECT_EQ(datetime2Text(Of(ValueType::kDatetime), nullptr), "");
  // Display texts are compared with each other and not with fixed strings, so the default layout
  // can change as long as seconds and a zone make no difference to it.
  EXPECT_EQ(datetime2Text(Date("2020-05-17T13:45:30"), nullptr),
            datetime2Text(Date("2020-05-17T13:45"), nullptr));
  EXPECT_EQ(datetime2Text(Date("2020-05-17T13:45:30Z"), nullptr),
            datetime2Text(Date("2020-05-17T13:45"), nullptr));
  EXPECT_NE(datetime2Text(Date("2020-05-17T13:45"), nullptr),
            datetime2Text(Date("2020-05-17"), nullptr));
  // A date without a time must not show an hour, not even midnight. None of the digits of this
  // date form a 13, so the search is meaningful.
  EXPECT_EQ(datetime2Text(Date("2020-05-17"), nullptr).find("13"), std::string::npos);
  baseconfig::LanguageConfig de;
  de.Language = loca::LanguageTag::Make("de-DE");
  de.RegionFormat = "de";
  // The time is shown as it was written at +02:00; it is not converted to another zone, which
  // would give a different hour.
  EXPECT_EQ(datetime2Text(Date("2020-05-17T13:45:30+02:00"), &de), "17.05.2020 13:45");
  EXPECT_EQ(datetime2Text(Date("2020-05-17"), &de), "17.05.2020");
}

TEST(DatetimeCodec, NodeImportAndLoad) {
  Value v = Of(ValueType::kDate);
  EXPECT_EQ(FromNode(v, "  "), "none");
  EXPECT_EQ(FromNode(v, " 2020-05-17 "), "set");
  EXPECT_EQ(v.ValueText, "2020-05-17");
  // 43 is the length of the expected start, up to and including the quote before the rejected
  // input.
  EXPECT_EQ(FromNode(v, "someday").substr(0, 43), R"(Unable to parse date: Unable to read date ")");

  Value loaded = Of(ValueType::kDatetime);
  loaded.ValueText = "2020-05-17T13:45";
  // unmarshalTime rebuilds the parsed time from the stored text. The width is checked because the
  // precision of the text, here minutes, has to survive the reload.
  unmarshalTime(loaded, global::Context());
  ASSERT_TRUE(loaded.ValueTime);
  EXPECT_EQ(loaded.ValueTime->Width, iso8601::Width::Minute);
  loaded.ValueText = "no date";
  // Loading is lenient where importing is strict: a stored text that cannot be read leaves the
  // time empty and does not throw, so one bad row does not stop a load. The time parsed from the
  // earlier text must be gone too.
  EXPECT_NO_THROW(unmarshalTime(loaded, global::Context()));
  EXPECT_FALSE(loaded.ValueTime);
}

// ---- date ranges

// The failure of reading the range, empty on success.
std::string ReadRange(Value& v, std::string_view raw) {
  try {
    DaterangeUnmarshalAPI(v, LoadContext(), raw);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A failed read is recorded as a test failure but still returns the value, so the calling test
// goes on and may report follow-up mismatches.
Value Range(std::string_view raw) {
  Value v = Of(ValueType::kDaterange);
  const std::string err = ReadRange(v, raw);
  EXPECT_EQ(err, "") << raw;
  return v;
}

TEST(DaterangeCodec, ReadingAndStoredForm) {
  struct Case {
    std::string raw;
    // One field serves both kinds of case. For failures it holds the start of the message, which
    // is why the loop branches on fails before comparing.
    std::string stored;  // ValueJson, or the start of the failure
    bool fails;
  };
  // With at least one bound the stored form has all three keys, with null for a missing bound; an
  // empty string counts as missing. Without any bound it is {}, even if texts were sent. The order
  // check works on spans, so 2020 to 2020-06 is accepted, while 2020-02 starts one day after
  // 2020-01-31 and is refused.
  const std::vector<Case> cases = {
      {R"({"from":"2019","to":"2021"})", R"({"from":"2019","to":"2021","text":{}})", false},
      {R"({"from":"2020","to":"2020"})", R"({"from":"2020","to":"2020","text":{}})", false},
      {R"({"from":"2020","to":"2020-06"})", R"({"from":"2020","to":"2020-06","text":{}})", false},
      {R"({"from":"","to":"2021-03"})", R"({"from":null,"to":"2021-03","text":{}})", false},
      {R"({"from":"2019","text":{"de-DE":"lang"}})",
       R"({"from":"2019","to":null,"text":{"de-DE":"lang"}})", false},
      {R"({"text":{"de-DE":"nur Text"}})", "{}", false},
      {"null", "{}", false},
      {"{}", "{}", false},
      {R"({"from":"2021","to":"2019"})", R"(Daterange: From "2021" is bigger than To "2019")",
       true},
      {R"({"from":"2020-02","to":"2020-01-31"})",
       R"(Daterange: From "2020-02" is bigger than To "2020-01-31")", true},
      {"[1]", R"(Unmarshal Daterange "[1]" failed: json: cannot unmarshal array)", true},
      {R"({"from":1})", R"(Unmarshal Daterange "{\"from\":1}" failed)", true},
      {R"({"from":"x"})", R"(Unmarshal parsing Daterange.From "x": )", true},
      {R"({"to":"2020-99"})", R"(Unmarshal parsing Daterange.To "2020-99": )", true},
  };
  for (const Case& c : cases) {
    Value v = Of(ValueType::kDaterange);
    const std::string err = ReadRange(v, c.raw);
    if (c.fails) {
      EXPECT_EQ(err.substr(0, c.stored.size()), c.stored) << c.raw << ": " << err;
      continue;
    }
    EXPECT_EQ(err, "") << c.raw;
    EXPECT_EQ(v.ValueJson, c.stored) << c.raw;
    // What is stored reads back to the same range.
    Value back = Of(ValueType::kDaterange);
    // The second value receives nothing but the stored JSON, so equal output shows that this text
    // alone carries the whole range.
    back.ValueJson = v.ValueJson;
    unmarshalDateRange(back, global::Context());
    EXPECT_EQ(MarshalAPIValue(back, {}), c.stored) << c.raw;
  }
}

TEST(DaterangeCodec, LoadingSkipsBoundsThatNoLongerRead) {
  Value v = Of(ValueType::kDaterange);
  v.ValueJson = R"({"from":"bad","to":"2021","text":{}})";
  // One unreadable bound is dropped and the rest of the range is kept. JSON that is itself broken
  // still throws, as there is nothing left to keep.
  EXPECT_NO_THROW(unmarshalDateRange(v, global::Context()));
  ASSERT_TRUE(v.ValueDateRange);
  EXPECT_FALSE(v.ValueDateRange->From);
  v.ValueJson = R"({"from":)";
  EXPECT_THROW(unmarshalDateRange(v, global::Context()), base::Error);
}

TEST(DaterangeCodec, IndexForm) {
  struct Case {
    std::string raw;
    std::string index;
  };
  // from is the first second of the lower bound and to the last second of the upper one. With a
  // single bound, from_to is that bound, its key on the other side is missing, and date_range gets
  // a far limit there so that range queries still match.
  const std::vector<Case> cases = {
      // The middle of 2019-01-01T00:00:00 and 2021-12-31T23:59:59 ends in a
      // half and rounds up to 2020-07-01.
      {R"({"from":"2019","to":"2021"})",
       R"({"date":{"from_to":1593648000,"range":[1546300800,1577836800,1609459200],)"
       R"("from":1546300800,"to":1640995199},"date_range":{"gte":1546300800,"lte":1640995199},)"
       R"("date_from":"2019","date_to":"2021"})"},
      {R"({"from":"2019"})",
       R"({"date":{"from_to":1546300800,"range":[1546300800],"from":1546300800},)"
       R"("date_range":{"gte":1546300800,"lte":9223372036854775807},"date_from":"2019"})"},
      {R"({"to":"2019"})",
       R"({"date":{"from_to":1577836799,"range":[1577836799],"to":1577836799},)"
       R"("date_range":{"gte":-4611686018427387903,"lte":1577836799},"date_to":"2019"})"},
      // Month steps from the start of a year-precision from: only 2019.
      {R"({"from":"2019","to":"2019-03"})",
       R"({"date":{"from_to":1550188800,"range":[1546300800],"from":1546300800,)"
       R"("to":1554076799},"date_range":{"gte":1546300800,"lte":1554076799},)"
       R"("date_from":"2019","date_to":"2019-03"})"},
      {R"({"from":"2019-11","to":"2020-01"})",
       R"({"date":{"from_to":1576540800,"range":[1572566400,1575158400,1577836800],)"
       R"("from":1572566400,"to":1580515199},"date_range":{"gte":1572566400,"lte":1580515199},)"
       R"("date_from":"2019-11","date_to":"2020-01"})"},
      // Day steps in the zone of from: 22:00 at +02:00 each day.
      {R"({"from":"2020-02-28T22:00:00+02:00","to":"2020-03-01"})",
       R"({"date":{"from_to":1583013600,"range":[1582920000,1583006400,1583092800],)"
       R"("from":1582920000,"to":1583107199},"date_range":{"gte":1582920000,"lte":1583107199},)"
       R"("date_from":"2020-02-28T22:00:00+02:00","date_to":"2020-03-01"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(MarshalAPIValue(Range(c.raw), IndexOut()), c.index);
  // An empty range handed straight to ElasticDate gives zeros, which would read as the start of
  // 1970. The value's own index form therefore has to come out as {} instead.
  EXPECT_EQ(ElasticDate(DateRange{}),
            R"({"date":{"from_to":0,"range":null},"date_range":{"gte":0,"lte":0}})");
  EXPECT_EQ(MarshalAPIValue(Range("{}"), IndexOut()), "{}");
}

size_t Steps(std::string_view raw) {
  const boost::json::value doc = json::ParseStrict(MarshalAPIValue(Range(raw), IndexOut()));
  const boost::json::value& range = doc.at("date").at("range");
  // A null list counts as 0 steps. Exceeding the cap gives null for the whole list, so an
  // incomplete list is never mistaken for a full one.
  return range.is_null() ? 0 : range.as_array().size();
}

TEST(DaterangeCodec, StepListIsCapped) {
  // A day-precision year: one entry per day, both ends included.
  EXPECT_EQ(Steps(R"({"from":"2020-03-01","to":"2021-03-01"})"), 366u);
  // Starting at noon changes nothing in the count, because noon of the last day still lies before
  // the end of 2021-03-01.
  EXPECT_EQ(Steps(R"({"from":"2020-03-01T12:00","to":"2021-03-01"})"), 366u);
  // 2000-01-01 plus 9999 days is 2027-05-18: exactly the cap.
  EXPECT_EQ(Steps(R"({"from":"2000-01-01","to":"2027-05-18"})"), kMaxDateRangeSteps);
  // One day more would make 10001 entries, so the whole list is left out.
  EXPECT_EQ(Steps(R"({"from":"2000-01-01","to":"2027-05-19"})"), 0u);
  EXPECT_EQ(Steps(R"({"from":"1000-01-01","to":"2999-12-31"})"), 0u);
  // Years over the same span stay few.
  EXPECT_EQ(Steps(R"({"from":"1000","to":"2999"})"), 2000u);
}

TEST(DaterangeCodec, TextForms) {
  struct Case {
    std::string raw;
    std::string text;
  };
  // Equal bounds collapse into one text. An open range keeps the hyphen on the side of the missing
  // bound, and a range without bounds is a bare hyphen.
  for (const Case& c : std::vector<Case>{{R"({"from":"2019","to":"2021"})", "2019 - 2021"},
                                         {R"({"from":"2020","to":"2020"})", "2020"},
                                         {R"({"from":"2019"})", "2019 -"},
                                         {R"({"to":"2021"})", "- 2021"},
                                         {"{}", "-"}}) {
    const Value v = Range(c.raw);
    EXPECT_EQ(String(*v.ValueDateRange), c.text) << c.raw;
    EXPECT_EQ(Mapped(v), std::vector<std::string>{"<p:t>" + c.text + "</p:t>"}) << c.raw;
  }
  // A value without a range writes no element, in contrast to the empty range above, which writes
  // one with a hyphen.
  EXPECT_TRUE(Mapped(Of(ValueType::kDaterange)).empty());
  EXPECT_TRUE(IsZero(nullptr));
  // Zero means that both bounds are missing; texts do not count. This fits the stored form, where
  // a range with texts alone becomes {}.
  EXPECT_TRUE(IsZero(Range(R"({"text":{"de-DE":"x"}})").ValueDateRange.get()));

  // Display: the texts first, else the formatted bounds.
  EXPECT_EQ(daterange2Text(Range(R"({"from":"2020","to":"2020"})"), nullptr), "2020");
  // A text hides the bounds completely, 2019 does not appear. Without a language the single text
  // is taken; with en-US the English one is preferred below.
  EXPECT_EQ(daterange2Text(Range(R"({"from":"2019","text":{"de-DE":"Zeit"}})"), nullptr), "Zeit");
  const baseconfig::LanguageConfigs langs = Langs({"en-US"});
  EXPECT_EQ(
      daterange2Text(Range(R"({"from":"2019","text":{"de-DE":"Zeit","en-US":"time"}})"), &langs[0]),
      "time");
  EXPECT_EQ(daterange2Text(Range(R"({"from":"2019","to":"2021"})"), nullptr), "2019 - 2021");
  EXPECT_EQ(daterange2Text(Range(R"({"to":"2021"})"), nullptr), "- 2021");
  baseconfig::LanguageConfig de;
  de.Language = loca::LanguageTag::Make("de-DE");
  de.RegionFormat = "de";
  // Each bound is formatted at its own precision, so the year 2021 gets no invented day or month.
  EXPECT_EQ(daterange2Text(Range(R"({"from":"2020-05-17","to":"2021"})"), &de),
            "17.05.2020 - 2021");
}

TEST(DaterangeCodec, CSVAndXML) {
  const Value v = Range(R"({"from":"2019","to":"2021-03","text":{"de-DE":"Zeit","it-IT":"x"}})");
  // CSV writes each text of the range although this output has no data languages, whereas the XML
  // form below keeps to the data languages and omits it-IT. CSV also leaves out a missing bound,
  // where XML writes an empty element for it.
  EXPECT_EQ(CSV(v, {}), (std::map<std::string, std::string>{{"f.from", "2019"},
                                                            {"f.text.de-DE", "Zeit"},
                                                            {"f.text.it-IT", "x"},
                                                            {"f.to", "2021-03"}}));
  EXPECT_EQ(CSV(Range(R"({"to":"2021"})"), {}),
            (std::map<std::string, std::string>{{"f.to", "2021"}}));
  EXPECT_EQ(XMLStream(v, Out({"de-DE"})),
            "<f><from>2019</from><to>2021-03</to><text><de-DE>Zeit</de-DE></text></f>");
  EXPECT_EQ(XMLStream(Range(R"({"to":"2021"})")), "<f><from></from><to>2021</to><text></text></f>");
  // The stream treats a range with texts alone as empty too: the outer element is written without
  // children.
  EXPECT_EQ(XMLStream(Range(R"({"text":{"de-DE":"x"}})")), "<f></f>");
}

}  // namespace
}  // namespace vyro::object

namespace vyro::object {
namespace {

// ---- type cast

class CastTypeTest : public ::testing::Test {
 protected:
  // The configured languages matter for casts to localized text, which carries no language in its
  // source: the results below appear under de-DE, the first one. The field points at a column
  // owned by the fixture, so a test changes the target type without building a datamodel.
  void SetUp() override {
    auto bc = std::make_shared<baseconfig::BaseConfig>();
    bc->DatabaseLanguages = Langs({"de-DE", "en-US"});
    ctx_ = global::Context().With(baseconfig::kBaseConfigKey, bc);
    field_.Column = &column_;
  }
  // The value after its column's type became columnType.
  Value Cast(Value v, const std::string& columnType) {
    // The column's type is set before CastType runs, as it is the target. The value is taken as a
    // copy, so the case table is unchanged, but the returned value still points at field_ of this
    // fixture.
    column_.Type = columnType;
    v.context_.Field = &field_;
    CastType(v, ctx_);
    return v;
  }
  global::Context ctx_;
  datamodel::Column column_;
  datamodel::Field field_;
};

Value Text(ValueType t, std::string text) {
  Value v = Of(t);
  v.ValueText = std::move(text);
  return v;
}

Value Int(ValueType t, int64_t i) {
  Value v = Of(t);
  v.ValueInt = i;
  return v;
}

TEST_F(CastTypeTest, EveryConversionOfThePairTable) {
  struct Case {
    std::string label;
    Value from;
    std::string to;  // the column type
    ValueType type;
    // Fields left out of a case default to absent and are compared as well, so a leftover from the
    // old type fails the test. Where the old payload is meant to stay, as the text beside a number
    // made from it, the case says so.
    std::optional<std::string> text = std::nullopt;
    std::optional<int64_t> integer = std::nullopt;
    loca::LocaValue loca = {};
    std::optional<std::string> date = std::nullopt;   // the canonical text of ValueTime
    std::optional<std::string> range = std::nullopt;  // the stored form of the range
  };
  const Value range = Range(R"({"from":"2019-05-17","to":"2021"})");
  // A range open at the start, to show that the cast to a date falls back to the upper bound. A
  // date gets a full day, 2005-01-01, while a datetime keeps the bare year.
  const Value rangeTo = Range(R"({"to":"2005"})");
  // Casting text rounds halves away from zero, so 12.5 gives 13 and -12.5 gives -13, while the
  // node import cuts. Text that is no number, or too large for one, gives 0 and not an absent
  // value. From number to integer.2 the value is multiplied, 7 becoming 700, but the way back
  // keeps the stored 700.
  const std::vector<Case> cases = {
      {"text to string", Text(ValueType::kText, "a"), "string", ValueType::kString, "a"},
      {"string to text", Text(ValueType::kString, "a"), "text_oneline", ValueType::kText, "a"},
      {"text to loca", Text(ValueType::kText, "a"), "text_l10n", ValueType::kTextLoca, std::nullopt,
       std::nullopt, loca::LocaValue{{"de-DE", "a"}}},
      {"text 12.5 to number", Text(ValueType::kText, "12.5"), "number", ValueType::kNumber, "12.5",
       13},
      {"text -12.5 to number", Text(ValueType::kString, "-12.5"), "number", ValueType::kNumber,
       "-12.5", -13},
      {"text abc to number", Text(ValueType::kText, "abc"), "number", ValueType::kNumber, "abc", 0},
      {"text 1e400 to number", Text(ValueType::kText, "1e400"), "number", ValueType::kNumber,
       "1e400", 0},
      {"loca to text", Of(ValueType::kTextLoca), "text", ValueType::kText, "zwei"},
      {"range to text", range, "text", ValueType::kText, "2019-05-17 - 2021"},
      {"range to loca", range, "text_l10n", ValueType::kTextLoca, std::nullopt, std::nullopt,
       loca::LocaValue{{"de-DE", "2019-05-17 - 2021"}}},
      {"range to date",
       range,
       "date",
       ValueType::kDate,
       "2019-05-17",
       std::nullopt,
       {},
       "2019-05-17"},
      {"range with only an end to date",
       rangeTo,
       "date",
       ValueType::kDate,
       "2005-01-01",
       std::nullopt,
       {},
       "2005-01-01"},
      {"range with only an end to datetime",
       rangeTo,
       "datetime",
       ValueType::kDatetime,
       "2005",
       std::nullopt,
       {},
       "2005"},
      {"date to text",
       Date("2020-05", ValueType::kDate),
       "string",
       ValueType::kString,
       "2020-05",
       std::nullopt,
       {},
       "2020-05"},
      {"date to loca", Date("2020-05", ValueType::kDate), "text_l10n", ValueType::kTextLoca,
       std::nullopt, std::nullopt, loca::LocaValue{{"de-DE", "2020-05"}}},
      {"date to range",
       Date("2020-05", ValueType::kDate),
       "daterange",
       ValueType::kDaterange,
       std::nullopt,
       std::nullopt,
       {},
       std::nullopt,
       R"({"from":"2020-05","to":"2020-05","text":{}})"},
      {"date to datetime",
       Date("2020-05-17", ValueType::kDate),
       "datetime",
       ValueType::kDatetime,
       "2020-05-17T00:00:00",
       std::nullopt,
       {},
       "2020-05-17T00:00:00"},
      {"datetime to date",
       Date("2020-05-17T23:30:00+02:00"),
       "date",
       ValueType::kDate,
       "2020-05-17",
       std::nullopt,
       {},
       "2020-05-17"},
      {"number to text", Int(ValueType::kNumber, -7), "text", ValueType::kText, "-7"},
      {"number to loca", Int(ValueType::kNumber, 7), "text_l10n", ValueType::kTextLoca,
       std::nullopt, std::nullopt, loca::LocaValue{{"de-DE", "7"}}},
      {"number to integer.2", Int(ValueType::kNumber, 7), "integer.2", ValueType::kInteger2,
       std::nullopt, 700},
      {"integer.2 to text", Int(ValueType::kInteger2, 1234), "string", ValueType::kString, "12.34"},
      {"integer.2 to loca", Int(ValueType::kInteger2, -5), "text_l10n", ValueType::kTextLoca,
       std::nullopt, std::nullopt, loca::LocaValue{{"de-DE", "-0.05"}}},
      {"integer.2 to number", Int(ValueType::kInteger2, 700), "number", ValueType::kNumber,
       std::nullopt, 700},
  };
  // Each case is copied so that the localized source can be filled in here; the helpers that build
  // the other sources have no counterpart for it.
  for (Case c : cases) {
    if (c.label == "loca to text") c.from.ValueLoca = loca::LocaValue{{"en-US", "zwei"}};
    const Value v = Cast(c.from, c.to);
    EXPECT_EQ(v.Type, c.type) << c.label;
    EXPECT_EQ(v.ValueText, c.text) << c.label;
    EXPECT_EQ(v.ValueInt, c.integer) << c.label;
    EXPECT_EQ(v.ValueLoca, c.loca) << c.label;
    EXPECT_EQ(v.ValueTime ? std::optional(v.ValueTime->FromString()) : std::nullopt, c.date)
        << c.label;
    // ValueJson is looked at only when a range is present, so this does not check for stored JSON
    // left behind by other casts.
    EXPECT_EQ(v.ValueDateRange ? std::optional(v.ValueJson) : std::nullopt, c.range) << c.label;
  }
}

TEST_F(CastTypeTest, OtherPairsEmptyTheValue) {
  Value b = Of(ValueType::kBoolean);
  b.ValueBool = true;
  Value v = Cast(b, "text");
  // A pair without a conversion still takes on the new type and loses its old payload. The value
  // is then absent in its new type, not a boolean under a text column.
  EXPECT_EQ(v.Type, ValueType::kText);
  EXPECT_TRUE(v.IsZero());
  EXPECT_FALSE(v.ValueBool);

  v = Cast(Int(ValueType::kNumber, 5), "boolean");
  EXPECT_EQ(v.Type, ValueType::kBoolean);
  EXPECT_FALSE(v.ValueInt);
  EXPECT_TRUE(v.IsZero());

  v = Cast(Range(R"({"from":"2019"})"), "number");
  EXPECT_EQ(v.Type, ValueType::kNumber);
  EXPECT_FALSE(v.ValueDateRange);

  // A number too large for hundredths has no conversion either.
  v = Cast(Int(ValueType::kNumber, INT64_MAX / 10), "integer.2");
  // INT64_MAX / 10 times 100 is about ten times what int64 holds, so the cast empties the value
  // and does not wrap around.
  EXPECT_EQ(v.Type, ValueType::kInteger2);
  EXPECT_FALSE(v.ValueInt);
}

TEST_F(CastTypeTest, UnchangedAndUnknownTypesLeaveTheValue) {
  Value v = Cast(Int(ValueType::kNumber, 5), "number");
  EXPECT_EQ(v.Type, ValueType::kNumber);
  EXPECT_EQ(v.ValueInt, 5);
  // An unknown column type differs from a pair without a conversion: neither the type nor the
  // content changes, so the data is kept.
  v = Cast(Int(ValueType::kNumber, 5), "no such type");
  EXPECT_EQ(v.Type, ValueType::kNumber);
  EXPECT_EQ(v.ValueInt, 5);
  // Without a field there is no column to follow.
  Value lone = Int(ValueType::kNumber, 5);
  CastType(lone, ctx_);
  EXPECT_EQ(lone.ValueInt, 5);
}

}  // namespace
}  // namespace vyro::object

namespace vyro::object {
namespace {

// ---- metadata nodes

TEST(XmlDocument, LoadsNoDTDAndSubstitutesNoEntity) {
  // An internal entity stays a reference; an external one is not fetched.
  const std::string internal = R"(<!DOCTYPE r [<!ENTITY e "boom">]><r><n>&e;</n></r>)";
  const std::string external =
      R"(<!DOCTYPE r [<!ENTITY e SYSTEM "file:///etc/hostname">]><r><n>&e;</n></r>)";
  for (const std::string& xml : {internal, external}) {
    Doc d(xml);
    // The reference contributes no text in either document, so the node counts as empty.
    // Substituting the first entity would have given boom.
    EXPECT_EQ(getNodeTrimmedText(d.Node()), "") << xml;
  }
  // The document names an external definition. Its text has to be readable without that definition
  // being loaded.
  const std::string dtd = R"(<!DOCTYPE r SYSTEM "http://127.0.0.1:9/x.dtd"><r><n>a</n></r>)";
  // The temporary Doc lives until the end of the full expression, so the node is still valid while
  // its text is read.
  EXPECT_EQ(getNodeTrimmedText(Doc(dtd).Node()), "a");
  // Opening and closing tags that do not match are refused with an exception, not repaired.
  EXPECT_THROW(XmlDocument::Parse("<r><n></r>"), base::Error);
}

class NewValueFromNodeTest : public ::testing::Test {
 protected:
  NewValueFromNodeTest() {
    using namespace datamodel::testing;
    dm_ = std::make_shared<datamodel::Datamodel>();
    dm_->Id = 7;
    datamodel::Table& book = AddTable(*dm_, "book", 1);
    // Pointers to the columns are kept while further columns are added, so this relies on
    // AddColumn leaving earlier ones in place.
    title_ = &AddColumn(book, "title", "text", 11);
    pages_ = &AddColumn(book, "pages", "number", 12);
    price_ = &AddColumn(book, "price", "integer.2", 13);
    files_ = &AddColumn(book, "files", "files", 14);
    mask_ = &AddMask(book, "standard", 101, true);
    // The price column is left out of the mask on purpose: the failure test needs a column that
    // exists in the table but has no field.
    for (datamodel::Column* c : {title_, pages_, files_}) AddField(*mask_, *c);
    dm_->Enrich(global::Context());
  }
  std::shared_ptr<Value> FromXml(const datamodel::Column* column, const std::string& inner) {
    datamodel::MappingField mf;
    mf.Column = column;
    // The import takes its target from the load context: the mapping names the column, the mask
    // supplies the field. Mapping and document are local to this helper, so the returned value
    // must not depend on either.
    LoadContext lc;
    lc.Mask = mask_;
    lc.mappingField = &mf;
    Doc d("<r><n>" + inner + "</n></r>");
    return NewValueFromNode(global::Context(), d.Node(), lc);
  }
  std::string Failure(const datamodel::Column* column, const std::string& inner) {
    // No exception gives an empty text, which cannot match an expected message, so a missing
    // failure does not go unnoticed.
    try {
      FromXml(column, inner);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  std::shared_ptr<datamodel::Datamodel> dm_;
  datamodel::Column *title_, *pages_, *price_, *files_;
  datamodel::Mask* mask_;
};

TEST_F(NewValueFromNodeTest, FillsTheMappedColumn) {
  const std::shared_ptr<Value> v = FromXml(pages_, " 12.9 ");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Type, ValueType::kNumber);
  EXPECT_EQ(v->ValueInt, 12);
  // The new value has to carry the ids of its column and datamodel and a context that leads back
  // to the mask, as later steps find the column through them.
  EXPECT_EQ(v->ColumnApiId, 12);
  EXPECT_EQ(v->DatamodelId, mask_->DatamodelId);
  EXPECT_EQ(v->Context().Mask, mask_);
  EXPECT_EQ(v->Column(), pages_);
  // Blank text gives a null pointer and not an empty value, so callers have to test for it before
  // adding the result to a record.
  EXPECT_EQ(FromXml(title_, "  \n "), nullptr);
}

TEST_F(NewValueFromNodeTest, Failures) {
  // The column exists but has no field in the mask, which is reported with both names.
  EXPECT_EQ(Failure(price_, "1"), "NewValueFromNode: Column " + price_->FullApiName() +
                                      " not found in mask " + mask_->String() + ".");
  // The files column does have a field in the mask, so this failure comes from its type, which
  // cannot be imported from a node. 44 is the length of the expected start.
  EXPECT_EQ(Failure(files_, "a").substr(0, 44), R"(NewValueFromNode: Unsupported Type "files", )");
  const std::string bad = R"(NewValueFromNode: Unable to read number "many": )";
  EXPECT_EQ(Failure(pages_, "many").substr(0, bad.size()), bad);
}

// ---- XML well-formedness

TEST(XmlStream, WellFormedForXmllint) {
  // The check needs the external tool, so it is skipped where xmllint cannot be run.
  if (std::system("xmllint --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "xmllint is missing: the XML stream is not checked";
  }
  XmlEncoder enc;
  base::XmlStartElement root{base::XmlName{{}, "objects"}, {}};
  // Quotes, markup, a tab and a line break in an attribute, where escaping differs from element
  // text.
  root.Attr.push_back(base::XmlAttr{base::XmlName{{}, "note"}, "a\"b<c>&\td\n"});
  enc.Start(root);
  const base::XmlStartElement f{base::XmlName{"p", "f"}, {}};
  Value text = Of(ValueType::kText);
  // Mixes markup, quotes, a control character, two invalid bytes, a three-byte character and a
  // carriage return, each of which needs its own treatment in the encoder.
  text.ValueText = std::string("<&>\"'\x01\x7f\xff\xfe ok \u20ac") + "\r\n";
  Value loca = Of(ValueType::kTextLoca);
  loca.ValueLoca = loca::LocaValue{{"de-DE", "a & b"}};
  // Absent values take part on purpose: they too have to leave a closed element behind. All values
  // go into one encoder, so an unclosed element would spoil the whole document.
  for (const Value& v :
       {text, loca, Int(ValueType::kInteger2, -5), Of(ValueType::kNumber), Of(ValueType::kBoolean),
        Date("2020-05-17T13:45:30+02:00"), Range(R"({"from":"2019","text":{"de-DE":"<x>"}})"),
        Of(ValueType::kDaterange)}) {
    MarshalXMLValue(v, enc, f, Out({"de-DE"}));
  }
  enc.End(root.Name);
  const std::string path = ::testing::TempDir() + "/codecs.xml";
  {
    // The inner block closes the stream, so the file is complete before xmllint opens it.
    std::ofstream out(path);
    // The encoder writes the prefix p without declaring it. The wrapper binds it, otherwise
    // xmllint would complain about the namespace and not about the codecs.
    out << "<wrap xmlns:p=\"urn:p\">" << enc.Text() << "</wrap>";
  }
  EXPECT_EQ(std::system(("xmllint --noout " + path).c_str()), 0) << enc.Text();
  // Quotes are escaped; control characters and invalid bytes became U+FFFD.
  EXPECT_NE(enc.Text().find("&lt;&amp;&gt;&quot;&apos;\xef\xbf\xbd\x7f\xef\xbf\xbd\xef\xbf\xbd ok"),
            std::string::npos)
      << enc.Text();
}

}  // namespace
}  // namespace vyro::object

namespace vyro::object {
namespace {

TEST(Dispatch, PassedOverAndRefusedTypes) {
  vcontext::Output collect;
  collect.CollectFieldsData = std::make_shared<vcontext::CollectFieldsData>();
  vcontext::SearchRequestField field;
  field.Key = "k";
  for (ValueType t : {ValueType::kTextLoca, ValueType::kDate, ValueType::kDatetime,
                      ValueType::kDaterange, ValueType::kBoolean, ValueType::kNested}) {
    // The values are filled before they are offered, so an empty collector shows that the type was
    // passed over and not that there was nothing to collect.
    Value v = t == ValueType::kDaterange ? Range(R"({"from":"2019"})") : Date("2019", t);
    v.Type = t;
    v.ValueBool = true;
    CollectFieldValue(v, collect, field);
  }
  EXPECT_TRUE(collect.CollectFieldsData->empty());
  // Nested types write no cells and do not fail, whereas the mapped form below throws for them.
  EXPECT_TRUE(CSV(Of(ValueType::kNested), {}).empty());
  EXPECT_TRUE(CSV(Of(ValueType::kReverseNested), {}).empty());
  for (ValueType t : {ValueType::kFiles, ValueType::kNested, ValueType::kReverseNested}) {
    EXPECT_THROW(Mapped(Of(t)), base::Error) << datamodel::types::String(t);
  }
  for (ValueType t :
       {ValueType::kFiles, ValueType::kNested, ValueType::kReverseNested, ValueType::kDaterange}) {
    Value v = Of(t);
    // Neither set nor none means that the import threw. A quiet none would hide that a mapping
    // points at a type it cannot fill.
    EXPECT_NE(FromNode(v, "x"), "set") << datamodel::types::String(t);
    EXPECT_NE(FromNode(v, "x"), "none") << datamodel::types::String(t);
  }
}

}  // namespace
}  // namespace vyro::object

namespace vyro::object {
namespace {

// ---- record-level steps

// A hierarchical table "place" whose text "name" inherits and whose number
// "count" does not; the object under test is the grandchild of an object
// holding the name "x", its parent holds nothing.
class RecordStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dm_ = std::make_shared<datamodel::Datamodel>();
    dm_->Id = 7;
    datamodel::Table& place = datamodel::testing::AddTable(*dm_, "place", 3);
    place.Hierarchical = true;
    name_ = &datamodel::testing::AddColumn(place, "name", "text", 31);
    count_ = &datamodel::testing::AddColumn(place, "count", "number", 32);
    mask_ = &datamodel::testing::AddMask(place, "place", 301, true);
    // Inheritance is switched on for name alone; count stays without it as the contrast in the
    // tests below.
    datamodel::testing::AddField(*mask_, *name_).Inheritance = datamodel::FieldInheritance{true};
    datamodel::testing::AddField(*mask_, *count_);
    dm_->Enrich(global::Context());
    top_ = Place(nullptr);
    top_->Record->push_back(Val(name_, ValueType::kText, "x"));
    // The inner call makes the empty parent, which is held only through the child's Parent
    // pointer. As it has no name, an inherited value has to be searched for beyond the nearest
    // ancestor.
    child_ = Place(Place(top_));
    std::shared_ptr<Value> count = Val(count_, ValueType::kNumber, "");
    count->ValueInt = 3;
    child_->Record->push_back(count);
  }
  std::shared_ptr<Object> Place(std::shared_ptr<Object> parent) {
    auto o = std::make_shared<Object>();
    o->SetMask(mask_);
    o->Parent = std::move(parent);
    o->Record = std::make_shared<Record>();
    return o;
  }
  static std::shared_ptr<Value> Val(const datamodel::Column* c, ValueType t, std::string text) {
    auto v = std::make_shared<Value>();
    v->Type = t;
    v->ColumnApiId = c->ApiId;
    // An empty argument leaves the text absent and not empty, which is how a number value is
    // prepared before its integer is set.
    if (!text.empty()) v->ValueText = std::move(text);
    return v;
  }
  // Every value the crawl of the child visits, handed to step.
  template <class Fn>
  void Walk(Fn step, Object* o = nullptr) {
    // The crawl starts from the mask so that it can find the fields, and with them the names and
    // the inheritance setting of each value. The step always continues, so no value cuts the walk
    // short.
    ValueContext s;
    s.Mask = mask_;
    Crawl(
        o != nullptr ? *o : *child_,
        [&](Value& v) {
          step(v);
          return Step::kContinue;
        },
        s);
  }
  APIFields API(const vcontext::Output& out, Object* o = nullptr) {
    APIFields f;
    // The step adds to the same map for each value, so one value can contribute several keys, such
    // as name and name:inherited.
    Walk([&](Value& v) { RecordMarshalAPIValue(v, out, f); }, o);
    return f;
  }
  std::map<std::string, std::string> CSVRow(const vcontext::Output& out) {
    // The sink exists because the writer needs one. The result is read from the row's map, which
    // shows the cells by name independent of column order or quoting.
    std::ostringstream sink;
    csvwriter::Writer w(sink);
    csvwriter::KeyValues row(w);
    Walk([&](Value& v) { RecordMarshalCSVValue(v, row, out); });
    return row.Map();
  }
  std::string XML(const vcontext::Output& out) {
    XmlEncoder enc;
    Walk([&](Value& v) { RecordMarshalXMLValue(v, enc, out); });
    return enc.Text();
  }
  std::shared_ptr<datamodel::Datamodel> dm_;
  datamodel::Column *name_, *count_;
  datamodel::Mask* mask_;
  std::shared_ptr<Object> top_, child_;
};

vcontext::Output Inheriting(bool on) {
  vcontext::Output o;
  o.Inheritance = on;
  return o;
}

TEST_F(RecordStepsTest, InheritedValuesInEveryForm) {
  // With inheritance off the name held by the grandparent is not written, so the record shows just
  // its own count.
  EXPECT_EQ(API(Inheriting(false)), (APIFields{{"count", "3"}}));
  // The API marks an inherited value with a second key, XML with an attribute, and CSV not at all.
  EXPECT_EQ(API(Inheriting(true)),
            (APIFields{{"count", "3"}, {"name", "\"x\""}, {"name:inherited", "true"}}));
  EXPECT_EQ(CSVRow(Inheriting(false)), (std::map<std::string, std::string>{{"count", "3"}}));
  EXPECT_EQ(CSVRow(Inheriting(true)),
            (std::map<std::string, std::string>{{"count", "3"}, {"name", "x"}}));
  const std::string count = R"(<count type="number" column-api-id="32">3</count>)";
  EXPECT_EQ(XML(Inheriting(false)), count);
  EXPECT_EQ(XML(Inheriting(true)),
            R"(<name type="text" column-api-id="31" inherited="1">x</name>)" + count);

  // The parent's own value, which the child's walks took over, is its own
  // again when the parent is walked.
  EXPECT_EQ(API(Inheriting(false), top_.get()), (APIFields{{"name", "\"x\""}}));
  // For the object that holds the name the mark is false: it tells where the value comes from, not
  // that the field can inherit.
  EXPECT_EQ(API(Inheriting(true), top_.get()),
            (APIFields{{"name", "\"x\""}, {"name:inherited", "false"}}));

  // An own value of the inheriting field: written always, marked false; a
  // field that does not inherit is never marked.
  child_->Record->push_back(Val(name_, ValueType::kText, "own"));
  EXPECT_EQ(API(Inheriting(false)), (APIFields{{"count", "3"}, {"name", "\"own\""}}));
  EXPECT_EQ(API(Inheriting(true)),
            (APIFields{{"count", "3"}, {"name", "\"own\""}, {"name:inherited", "false"}}));
  // The mark depends on different things in the two forms. The API adds its key only with
  // inheritance on, while XML writes the attribute here even with it off.
  EXPECT_EQ(XML(Inheriting(false)),
            R"(<name type="text" column-api-id="31" inherited="0">own</name>)" + count);
}

TEST_F(RecordStepsTest, FieldFiltersComeBeforeTheCodec) {
  struct Case {
    std::string what;
    vcontext::Output out;
    APIFields want;
  };
  // Each case starts from an output with inheritance on, so both name and count would be written
  // if no filter applied.
  const auto with = [](auto set) {
    vcontext::Output o = Inheriting(true);
    set(o);
    return o;
  };
  // An include list alone admits just what it names. Together with an exclude list it no longer
  // shuts out the rest: place.name is on neither list and still appears.
  const Case cases[] = {
      {"include count", with([](auto& o) { o.IncludeFields = {"place.count"}; }), {{"count", "3"}}},
      {"exclude count",
       with([](auto& o) { o.ExcludeFields = {"place.count"}; }),
       {{"name", "\"x\""}, {"name:inherited", "true"}}},
      {"include and exclude: unlisted in",
       with([](auto& o) {
         o.IncludeFields = {"place.count"};
         o.ExcludeFields = {"place.other"};
       }),
       {{"count", "3"}, {"name", "\"x\""}, {"name:inherited", "true"}}},
      // Walked for collecting only: the side key, not the value.
      {"excluded, collected",
       with([](auto& o) {
         o.ExcludeFields = {"place.name"};
         o.IncludeForCollectFields = {"place.name"};
       }),
       {{"count", "3"}, {"name:inherited", "true"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(API(c.out), c.want) << c.what;

  vcontext::Output cols = Inheriting(true);
  // place.name is listed with false and stays out, so being in the map is not enough. The same map
  // governs CSV and XML, unlike the field lists above, which are tried on the API form.
  cols.IncludeColumns = {{"place.count", true}, {"place.name", false}};
  EXPECT_EQ(CSVRow(cols), (std::map<std::string, std::string>{{"count", "3"}}));
  EXPECT_EQ(XML(cols), R"(<count type="number" column-api-id="32">3</count>)");
  // A listed sub-column admits the value that holds it.
  cols.IncludeColumns = {{"place.name.de-DE", true}};
  // count is not listed in the new map and drops out, although it was admitted just before.
  EXPECT_EQ(CSVRow(cols), (std::map<std::string, std::string>{{"name", "x"}}));
}

TEST_F(RecordStepsTest, TypesWithoutAForm) {
  // The value hangs on the number column but has a type without a codec, so the test shows that
  // the value's own type decides and not that of its column.
  std::shared_ptr<Value> id = Val(count_, ValueType::kIdParent, "");
  id->ValueInt = 5;
  child_->Record->clear();
  child_->Record->push_back(id);
  try {
    API({});
    // Reached only when no exception was thrown, since otherwise control has already moved to the
    // handler.
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Record.MarshalAPI: Unsupported type: ID_PARENT"),
              std::string::npos)
        << e.what();
  }
  // The debug text is taken from the value itself, so the expectations below follow it when its
  // layout changes. CSV and XML write it as a visible placeholder, where the API form fails.
  const std::string debug = id->String();
  EXPECT_EQ(CSVRow({}),
            (std::map<std::string, std::string>{{"count", "<Unsupported " + debug + ">"}}));
  XmlEncoder enc;
  // The step is called directly here, after the walks above have already visited this value.
  RecordMarshalXMLValue(*id, enc, {});
  // The expected text comes from a second encoder, so the debug text is escaped the same way on
  // both sides.
  XmlEncoder want;
  want.Element(base::XmlStartElement{base::XmlName{{}, "count"},
                                     {base::XmlAttr{base::XmlName{{}, "type"}, "number"},
                                      base::XmlAttr{base::XmlName{{}, "column-api-id"}, "32"}}},
               "Unsupported " + debug);
  EXPECT_EQ(enc.Text(), want.Text());
}

}  // namespace
}  // namespace vyro::object
