/*
 * Checks how text, localized text, number and boolean values are read from API JSON and metadata
 * nodes, and written as API JSON, index JSON, CSV cells, streamed XML and mapped XML elements. The
 * helpers at the top build a value or an output, run one reader or writer, and hand back plain
 * strings or maps, so that most tests are tables of inputs and expected texts. The reading helpers
 * turn exceptions into strings, which lets a table hold failures beside successes. One test
 * compares ParseHundredths with python3's decimal module through files in the test's temporary
 * directory.
 */
#include "api/object/codec.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/object/load_context.h"
#include "api/vcontext/collect_fields.h"
#include "api/vcontext/output.h"
#include "base/utf8.h"
#include "core/global/context.h"
#include "csvwriter/csvwriter.h"

namespace vyro::object {
namespace {

using datamodel::types::ValueType;

// No content is set, so the result is the absent value of its type, which many tests use as it is.
Value Of(ValueType t) {
  Value v;
  v.Type = t;
  return v;
}

// The order of the codes is kept. Tests depend on it, both for picking a language by position and
// for the fallback from one language to the next.
baseconfig::LanguageConfigs Langs(std::initializer_list<std::string_view> codes) {
  baseconfig::LanguageConfigs out;
  for (std::string_view c : codes) {
    baseconfig::LanguageConfig l;
    l.Language = loca::LanguageTag::Make(c);
    out.push_back(std::move(l));
  }
  return out;
}

// Only the data languages are filled; without arguments the list is empty, which several writers
// answer with no output at all.
vcontext::Output Out(std::initializer_list<std::string_view> data = {}) {
  vcontext::Output o;
  o.PrefLang.Data = Langs(data);
  return o;
}

// Selects the search index form of the JSON, in which a text becomes an array of pieces.
vcontext::Output IndexOut() {
  vcontext::Output o;
  o.ForIndexFormat = true;
  return o;
}

// The cells a value writes to a CSV row named "f".
std::map<std::string, std::string> CSV(const Value& v, const vcontext::Output& out) {
  std::ostringstream sink;
  csvwriter::Writer w(sink);
  csvwriter::KeyValues row(w);
  MarshalCSVValue(v, row, "f", out);
  // A value that writes no cell leaves the map empty, which tests tell apart from a cell holding
  // an empty text.
  return row.Map();
}

std::string XMLStream(const Value& v, const vcontext::Output& out = {}) {
  XmlEncoder enc;
  MarshalXMLValue(v, enc, base::XmlStartElement{base::XmlName{{}, "f"}, {}}, out);
  return enc.Text();
}

// The XML texts of the mapped elements of the value for template p:t.
std::vector<std::string> Mapped(const Value& v, const vcontext::Output& out = {},
                                std::string prefix = "p") {
  // An empty prefix must give a tag without a colon, which is why the prefix is a parameter.
  XmlElement tmpl;
  tmpl.Prefix = std::move(prefix);
  tmpl.Tag = "t";
  std::vector<std::string> out_;
  // The order of the elements is kept, so the comparisons also check the order of the languages.
  for (const XmlElement& e : XMLCreateElementValue(v, tmpl, out)) out_.push_back(e.XML());
  return out_;
}

// A parsed document whose first element below the root is the node.
struct Doc {
  // The document is owned here and freed in the destructor, so nodes taken from it are valid only
  // while this object lives. XML_PARSE_NONET keeps the parser from loading anything over the
  // network.
  explicit Doc(const std::string& xml)
      : doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                          XML_PARSE_NONET)) {}
  ~Doc() { xmlFreeDoc(doc); }
  const xmlNode* Node() const {
    // Text between the elements is a node as well, so the loop skips everything that is no
    // element. The root is read without a test, so the XML has to be well formed.
    for (const xmlNode* c = xmlDocGetRootElement(doc)->children; c != nullptr; c = c->next)
      if (c->type == XML_ELEMENT_NODE) return c;
    return nullptr;
  }
  xmlDoc* doc;
};

// Whether the node import set a value, or the failure's message.
std::string FromNode(Value& v, const std::string& inner, const global::Context& ctx = {},
                     const std::string& parentAttr = "") {
  // parentAttr lands on r, the parent of the imported node n, and must bring its own leading
  // space. With lang="fr" and the text Haus, the document is <r lang="fr"><n>Haus</n></r>.
  Doc d("<r" + parentAttr + "><n>" + inner + "</n></r>");
  try {
    // The three outcomes share one string: "set" and "none" for the returned bool, otherwise the
    // exception's message.
    return SetValueFromNode(v, ctx, LoadContext(), d.Node()) ? "set" : "none";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The failure of reading raw into a value of the type, empty on success.
std::string ReadAPI(Value& v, std::string_view raw) {
  try {
    // The names "obj" and "f" come back in error messages as "obj.f".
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
  // The list flag decides whether an array is accepted: with it, ["a","b"] is joined by a line
  // feed; without it, the same text fails. An array with a non-string element fails even with the
  // flag.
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
      TextUnmarshalAPI(v, LoadContext(), c.raw, c.list);
    } catch (const std::exception& e) {
      err = e.what();
    }
    EXPECT_EQ(!err.empty(), c.fails) << c.raw << ": " << err;
    // The content is compared only after a successful read; what a failed one leaves in the value
    // is not checked.
    if (!c.fails) EXPECT_EQ(v.ValueText, c.text) << c.raw;
  }
  Value absent = Of(ValueType::kText);
  // An absent text and an empty one differ by format: the API writes "" for the absent text while
  // CSV writes no cell, and the index form gives null for an empty text.
  EXPECT_EQ(MarshalAPIValue(absent, {}), R"("")");
  EXPECT_TRUE(CSV(absent, {}).empty());
  Value present = Of(ValueType::kString);
  present.ValueText = "a<b>&\"c\"";
  EXPECT_EQ(MarshalAPIValue(present, {}), R"("a\u003cb\u003e\u0026\"c\"")");
  present.ValueText = "";
  EXPECT_EQ(MarshalAPIValue(present, IndexOut()), "null");
  present.ValueText = "short";
  EXPECT_EQ(MarshalAPIValue(present, IndexOut()), R"(["short"])");
}

TEST(TextCodec, DispatcherWrapsReadingFailures) {
  Value v = Of(ValueType::kText);
  // The dispatcher puts the object, the column, the type and the raw data in front of the reader's
  // own message. The array fails here because a TEXT value is read without the list flag.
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
  // An assertion that ends the test, since the next lines index into the array.
  ASSERT_EQ(doc.as_array().size(), 3u);
  EXPECT_EQ(doc.as_array()[0].as_string().size(), 8000u);
  EXPECT_EQ(doc.as_array()[2].as_string().size(), 4000u);
  // Three-byte characters: 8000 is no multiple of 3, so a piece ends before
  // the character that would cross the boundary.
  std::string euro;
  // 3000 characters of 3 bytes are 9000 bytes. The first piece can hold 2666 of them, 7998 bytes,
  // and the second takes the other 334, 1002 bytes.
  for (int i = 0; i < 3000; ++i) euro += "\u20ac";
  v.ValueText = euro;
  doc = json::ParseStrict(MarshalAPIValue(v, IndexOut()));
  ASSERT_EQ(doc.as_array().size(), 2u);
  size_t total = 0;
  for (const auto& p : doc.as_array()) {
    const std::string_view s = p.as_string();
    EXPECT_LE(s.size(), 8000u);
    // A length divisible by 3 shows that no character was split, and the total below shows that
    // none was lost between the pieces.
    EXPECT_EQ(s.size() % 3, 0u);
    EXPECT_EQ(s.find("\xef\xbf\xbd"), std::string_view::npos);  // no U+FFFD
    total += s.size();
  }
  EXPECT_EQ(total, euro.size());
}

TEST(TextCodec, OtherForms) {
  Value v = Of(ValueType::kText);
  v.ValueText = "a & b";
  EXPECT_EQ(CSV(v, {}), (std::map<std::string, std::string>{{"f", "a & b"}}));
  EXPECT_EQ(XMLStream(v), "<f>a &amp; b</f>");
  EXPECT_EQ(Mapped(v), std::vector<std::string>{"<p:t>a &amp; b</p:t>"});
  vcontext::Output exif = Out({"de-DE", "en-US"});
  // In this mode there is one element per data language, with the language but not the region
  // added to the tag: de-DE gives t-de. A plain text has no languages, so its content is repeated.
  exif.XML.ExportLocaForExiftool = true;
  EXPECT_EQ(Mapped(v, exif),
            (std::vector<std::string>{"<p:t-de>a &amp; b</p:t-de>", "<p:t-en>a &amp; b</p:t-en>"}));
  EXPECT_EQ(Mapped(v, exif, ""),
            (std::vector<std::string>{"<t-de>a &amp; b</t-de>", "<t-en>a &amp; b</t-en>"}));
  // Without data languages this mode writes nothing, although the ordinary mode above writes one
  // element with the same empty list.
  exif.PrefLang.Data.clear();
  EXPECT_TRUE(Mapped(v, exif).empty());

  vcontext::Output collect;
  collect.CollectFieldsData = std::make_shared<vcontext::CollectFieldsData>();
  vcontext::SearchRequestField field;
  field.Key = "k";
  CollectFieldValue(v, collect, field);
  Value empty = Of(ValueType::kText);
  empty.ValueText = "";
  // The empty text adds nothing to the collected values, so one entry is expected after two calls.
  CollectFieldValue(empty, collect, field);
  ASSERT_EQ((*collect.CollectFieldsData)["k"].size(), 1u);
  EXPECT_EQ(std::get<std::string>((*collect.CollectFieldsData)["k"][0]), "a & b");
}

TEST(TextCodec, NodeImportTrimsAndSkipsWhiteSpace) {
  Value v = Of(ValueType::kText);
  // White space alone counts as no value: the import reports false and the value stays absent.
  EXPECT_EQ(FromNode(v, " \n\t "), "none");
  EXPECT_FALSE(v.ValueText);
  // The text of inner elements is included, and only the outer white space is trimmed.
  EXPECT_EQ(FromNode(v, "  a <b>inner</b> c  "), "set");
  EXPECT_EQ(v.ValueText, "a inner c");
}

// ---- localized text

TEST(TextLocaCodec, ReadingTrimsAndDropsEmptyLanguages) {
  Value v = Of(ValueType::kTextLoca);
  // Trimming comes before the test for empty, so the three spaces of en-US drop that language
  // altogether.
  EXPECT_EQ(ReadAPI(v, R"({"de-DE":"  Haus ","en-US":"   "})"), "");
  EXPECT_EQ(v.ValueLoca, (loca::LocaValue{{"de-DE", "Haus"}}));
  // Three kinds of bad input: a bare string instead of an object, a language whose text is a
  // number, and JSON that breaks off.
  EXPECT_NE(ReadAPI(v, R"("Haus")"), "");
  EXPECT_NE(ReadAPI(v, R"({"de-DE":1})"), "");
  EXPECT_NE(ReadAPI(v, R"({"de-DE":)"), "");
}

TEST(TextLocaCodec, APIForms) {
  Value v = Of(ValueType::kTextLoca);
  EXPECT_EQ(MarshalAPIValue(v, {}), "{}");
  v.ValueLoca = loca::LocaValue::Empty();
  EXPECT_EQ(MarshalAPIValue(v, IndexOut()), "{}");
  // The empty it-IT text separates the forms: the API keeps it, while the index form drops it and
  // wraps the other texts in arrays. The export form is limited to the data languages, so only
  // de-DE remains.
  v.ValueLoca = loca::LocaValue{{"de-DE", "Haus"}, {"en-US", "house"}, {"it-IT", ""}};
  EXPECT_EQ(MarshalAPIValue(v, {}), R"({"de-DE":"Haus","en-US":"house","it-IT":""})");
  EXPECT_EQ(MarshalAPIValue(v, IndexOut()), R"({"de-DE":["Haus"],"en-US":["house"]})");
  vcontext::Output exp = Out({"de-DE"});
  exp.ForExport = true;
  EXPECT_EQ(MarshalAPIValue(v, exp), R"({"de-DE":"Haus"})");
}

TEST(TextLocaCodec, CSVAndXMLWriteOnlyDataLanguages) {
  Value v = Of(ValueType::kTextLoca);
  v.ValueLoca = loca::LocaValue{{"de-DE", "Haus"}, {"en-US", "house"}, {"it-IT", "casa"}};
  const vcontext::Output out = Out({"de-DE", "en-US"});
  // Each language gets a cell of its own named "f.<language>". The Italian text is left out
  // because it-IT is not among the data languages.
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
  // Each data language still gets its element here: t-de carries the English text because de-DE
  // has none.
  EXPECT_EQ(Mapped(v, out),
            (std::vector<std::string>{"<p:t-de>house</p:t-de>", "<p:t-en>house</p:t-en>"}));
  out.PrefLang.Data.clear();
  EXPECT_TRUE(Mapped(v, out).empty());
}

TEST(TextLocaCodec, NodeImportTakesTheParentsLanguage) {
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  bc->DatabaseLanguages = Langs({"de-DE", "en-US"});
  // The import finds the database languages through the base configuration in the context, so the
  // context has to carry one.
  const global::Context ctx = global::Context().With(baseconfig::kBaseConfigKey, bc);
  struct Case {
    std::string attr;
    std::string lang;
  };
  // "en" is completed to the configured en-US, "fr" matches no configured language and is kept as
  // given, and without an attribute the first database language is used.
  for (const Case& c :
       std::vector<Case>{{R"( xml:lang="en")", "en-US"}, {R"( lang="fr")", "fr"}, {"", "de-DE"}}) {
    Value v = Of(ValueType::kTextLoca);
    EXPECT_EQ(FromNode(v, " Haus ", ctx, c.attr), "set") << c.attr;
    EXPECT_EQ(v.ValueLoca, (loca::LocaValue{{c.lang, "Haus"}})) << c.attr;
  }
  Value v = Of(ValueType::kTextLoca);
  EXPECT_EQ(FromNode(v, "  ", ctx), "none");
  EXPECT_TRUE(v.ValueLoca.IsAbsent());
}

// ---- numbers and booleans

TEST(NumberCodec, APIReadingTakesIntegersOnly) {
  struct Case {
    std::string raw;
    std::optional<int64_t> want;
    bool fails;
  };
  // Fractions and exponents are refused even where the number is whole, as in 1.0 and 1e3.
  // INT64_MAX is still read, one more fails.
  const std::vector<Case> cases = {
      {"0", 0, false},
      {"-12345", -12345, false},
      {"9223372036854775807", INT64_MAX, false},
      {"null", std::nullopt, false},
      {"1.5", std::nullopt, true},
      {"1.0", std::nullopt, true},
      {"1e3", std::nullopt, true},
      {"9223372036854775808", std::nullopt, true},
      {R"("15")", std::nullopt, true},
      {"true", std::nullopt, true},
  };
  for (ValueType t : {ValueType::kNumber, ValueType::kInteger2}) {
    for (const Case& c : cases) {
      Value v = Of(t);
      // Starting from 99 shows that null really clears the value and does not just leave it alone.
      v.ValueInt = 99;
      const std::string err = ReadAPI(v, c.raw);
      EXPECT_EQ(!err.empty(), c.fails) << c.raw << ": " << err;
      if (!c.fails) EXPECT_EQ(v.ValueInt, c.want) << c.raw;
    }
  }
  Value v = Of(ValueType::kNumber);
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
  // An integer.2 holds hundredths: the API writes the stored 7, the other forms write 0.07. For -5
  // the sign must survive although the whole part is 0, and INT64_MIN has no positive counterpart
  // in 64 bits. An absent number still streams as <f>0</f>, but has no cell and no mapped element.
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
    // Comparing the texts alone could not tell a missing cell from an empty one, so the absence is
    // checked separately.
    EXPECT_EQ(cells.empty(), !c.value) << label;
    EXPECT_EQ(XMLStream(v), c.xml) << label;
    EXPECT_EQ(Mapped(v), c.mapped) << label;
  }
}

TEST(NumberCodec, DisplayTexts) {
  Value v = Of(ValueType::kInteger2);
  // An absent integer.2 is shown as "0", while an absent number below is shown as an empty text.
  EXPECT_EQ(integer2ToString(v, nullptr), "0");
  const baseconfig::LanguageConfigs langs = Langs({"en-US", "de-DE"});
  v.ValueInt = 12345;
  // Without a language there is a decimal point and no grouping; the language decides both
  // separators, which German and English use the other way round.
  EXPECT_EQ(integer2ToString(v, nullptr), "123.45");
  EXPECT_EQ(integer2ToString(v, &langs[0]), "123.45");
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
  // Unlike an empty text, an absent number is collected, as 0. The same value is then set to 250
  // and collected again, so the order of the entries matters.
  CollectFieldValue(v, out, field);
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
  // Metadata is read more leniently than the API: fractions and exponents are accepted and cut
  // toward zero, so -3.7 gives -3 and 1.239 gives 123. 1.15 must give exactly 115; multiplying it
  // by 100 as a double and cutting would give 114. A decimal comma and a leading zero are errors
  // for integer.2.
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
    // Only the start of the message is compared, so a cause may follow it.
    EXPECT_EQ(got.substr(0, c.result.size()), c.result) << c.text << ": " << got;
    EXPECT_EQ(v.ValueInt, c.want) << c.text;
  }
}

// The hundredths python3's decimal module gives for each text (cut toward
// zero), one line per text; "error" for a text it does not take as a JSON
// number.
std::vector<std::string> PythonHundredths(const std::vector<std::string>& texts) {
  const std::string dir = ::testing::TempDir();
  const std::string in = dir + "/hundredths.in", script = dir + "/hundredths.py",
                    out = dir + "/hundredths.out";
  {
    // Both streams live in this inner block; leaving it closes them, so that the files are
    // complete before python3 opens them.
    std::ofstream f(in);
    for (const std::string& t : texts) f << t << "\n";
    std::ofstream s(script);
    // The pattern is the JSON number syntax, and the precision of 1000 digits keeps the
    // multiplication exact for these texts. Results outside the signed 64-bit range print "error"
    // too. Only the line feed is stripped, so the leading space of " 1" reaches the pattern and is
    // refused.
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
  // A failed run gives an empty list, which the caller notices by its length.
  if (std::system(cmd.c_str()) != 0) return {};
  std::vector<std::string> lines;
  std::ifstream f(out);
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

TEST(NumberCodec, HundredthsAgreeWithPythonDecimal) {
  // A machine without python3 skips the test instead of failing it.
  if (std::system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "python3 is missing";
  // The texts surround the limits: 92233720368547758.07 is INT64_MAX in hundredths and .08 is too
  // much, while the negative side still allows .08 and refuses .09. Others have digits beyond 64
  // bits with a result that fits, as 99999999999999999999e-5, or vanish to 0, as 1e-400.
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
  // Results are matched to texts by position, so each text must have produced exactly one line.
  ASSERT_EQ(want.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string got;
    try {
      got = std::to_string(ParseHundredths(texts[i]));
    } catch (const std::exception&) {
      // Any exception counts as "error": the test compares which texts are accepted, not the
      // messages.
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
  // An absent boolean differs by format, like an absent number: the stream writes false, the API
  // null, and CSV and the mapped elements nothing.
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
  // The value is true from the read before, so this shows that null clears it.
  EXPECT_EQ(ReadAPI(v, "null"), "");
  EXPECT_EQ(v.ValueBool, std::nullopt);
  // The API takes JSON booleans only; the number 1 and the string "true" are refused, although the
  // metadata import below accepts both texts.
  EXPECT_NE(ReadAPI(v, "1"), "");
  EXPECT_NE(ReadAPI(v, R"("true")"), "");
}

TEST(BooleanCodec, NodeImport) {
  // Case and outer white space do not matter. Text that is not recognized, such as "ja", is no
  // error: it sets false.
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
  // Blank text sets nothing, so the value stays absent and does not become false.
  EXPECT_EQ(FromNode(v, "\n"), "none");
  EXPECT_FALSE(v.ValueBool);
}

}  // namespace
}  // namespace vyro::object
