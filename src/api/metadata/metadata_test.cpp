/*
 * Exercises metadata from the getters of a single group up to whole documents. Most tests parse a
 * JSON literal, call a getter, merge or conversion, and compare the result with literal values or
 * with the JSON written back. Integer and float getters store what they convert, so the order of
 * expectations on one group matters, and copies are taken where the original is needed again.
 * Input of the wrong shape is expected to throw base::Error. The XML test needs the xmllint
 * program and a temporary file; the other tests use values in memory only.
 */
#include "api/metadata/metadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api/metadata/fulltext.h"
#include "base/test_process.h"
#include "base/test_support.h"
#include "json/json.h"

namespace vyro::metadata {
namespace {

// The root must be a JSON object: as_object throws for anything else, so a mistyped literal stops
// the test instead of giving an empty group.
MetadataGroup G(std::string_view json) {
  return MetadataGroup(json::ParseStrict(json).as_object());
}

TEST(MetadataGroup, GettersReadEveryKindAndWriteBack) {
  MetadataGroup g = G(R"({"s":"abc","digits":"12","i":1024,"f":12.5,"big":1e21,"tiny":0.00001,
      "b":true,"l":[1,"x",2.5],"o":{"k":1},"n":null,"neg":-3.9,"e":[]})");
  struct Case {
    std::string key, str, number;
    std::vector<std::string> strs;
  };
  // The text form switches to an exponent for very large and very small numbers, the number form
  // keeps plain digits: 1e21 gives "1e+21" and "1000000000000000000000". Only JSON numbers have a
  // number form, so the text "12" gives "". Null, an empty list and a missing key all yield no
  // strings, though the empty list still has the text "[]".
  const std::vector<Case> cases = {
      {"s", "abc", "", {"abc"}},
      {"digits", "12", "", {"12"}},
      {"i", "1024", "1024", {"1024"}},
      {"f", "12.5", "12.5", {"12.5"}},
      {"big", "1e+21", "1000000000000000000000", {"1e+21"}},
      {"tiny", "1e-05", "0.00001", {"1e-05"}},
      {"b", "true", "", {"true"}},
      {"l", "[1 x 2.5]", "", {"1", "x", "2.5"}},
      {"o", "map[k:1]", "", {"map[k:1]"}},
      {"n", "", "", {}},
      {"e", "[]", "", {}},
      {"missing", "", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(g.GetStr(c.key), c.str) << c.key;
    // This runs after GetStr on the same key, so it also shows that reading the text leaves the
    // stored value a number.
    EXPECT_EQ(g.GetNumber(c.key), c.number) << c.key;
    EXPECT_EQ(g.GetStrs(c.key), c.strs) << c.key;
  }

  struct IntCase {
    std::string key;
    int64_t i;
    double f;
  };
  // Fractions are cut towards zero, so -3.9 gives -3 and not -4. Text without a number, booleans,
  // lists and missing keys read as 0.
  const std::vector<IntCase> ints = {
      {"digits", 12, 12}, {"f", 12, 12.5}, {"neg", -3, -3.9}, {"s", 0, 0},
      {"b", 0, 0},        {"l", 0, 0},     {"missing", 0, 0},
  };
  for (const auto& c : ints) {
    // GetInt works on a copy because it stores the integer back: on g itself, "f" would become 12
    // and the float read after it could no longer give 12.5.
    MetadataGroup copy = g;
    EXPECT_EQ(copy.GetInt(c.key), c.i) << c.key;
    EXPECT_EQ(g.GetFloat64(c.key), c.f) << c.key;
  }
  // The converted value is stored back, the number unchanged; a text that
  // does not read stays as it was.
  EXPECT_EQ(g.GetInt("f"), 12);
  EXPECT_TRUE(g.Find("f")->is_int64());
  EXPECT_TRUE(g.Find("digits")->is_double());  // GetFloat64 above
  EXPECT_TRUE(g.Find("s")->is_string());
  EXPECT_EQ(g.Find("missing"), nullptr);

  // Values that are no finite number never stop the caller.
  MetadataGroup odd;
  odd.Set("nan", std::numeric_limits<double>::quiet_NaN());
  odd.Set("inf", std::numeric_limits<double>::infinity());
  // Finite, but far beyond the range of int64_t, so the integer read has to give 0 here as well.
  odd.Set("huge", 1e300);
  odd.Set("textinf", "inf");
  for (const char* k : {"nan", "inf", "huge", "textinf"}) {
    EXPECT_EQ(odd.GetInt(k), 0) << k;
    EXPECT_NO_THROW(odd.GetStr(k)) << k;
  }
  EXPECT_EQ(odd.GetNumber("nan"), "");
  EXPECT_EQ(odd.GetNumber("inf"), "");
  // The integer read above gave 0 for this key but stored nothing back, so the value is still a
  // NaN.
  EXPECT_TRUE(std::isnan(odd.Find("nan")->as_double()));
  EXPECT_EQ(odd.GetFloat64("textinf"), 0);
}

// Merge picks its rule by the group's name. EXIF is replaced whole, so Make is lost;
// _technical_metadata is merged key by key, so height stays 2 while width becomes 3; _fulltext
// appends list by list. A group that only one side has is kept.
TEST(Metadata, MergeReplacesAppendsOrMergesByGroup) {
  Metadata old = Metadata::Parse(R"({
    "EXIF": {"Model": "A", "Make": "M"},
    "_technical_metadata": {"width": 1, "height": 2},
    "_fulltext": {"text": ["A", "B"], "string": null, "l10ntext": {"de": ["X"]}},
    "Keep": {"k": 1}})");
  Metadata add = Metadata::Parse(R"({
    "EXIF": {"Model": "B"},
    "_technical_metadata": {"width": 3},
    "_fulltext": {"text": ["C"], "string": ["s"], "l10ntext": {"de": ["Y"], "en": ["Z"]}},
    "New": {"n": true}})");

  // Each scenario starts from its own copy, which keeps old and add unchanged for the cases
  // further down.
  Metadata merged = old;
  merged.Merge(add);
  EXPECT_EQ(merged.Find("EXIF")->ToJson(), json::ParseStrict(R"({"Model":"B"})"));
  EXPECT_EQ(merged.Find("_technical_metadata")->ToJson(),
            json::ParseStrict(R"({"height":2,"width":3})"));
  const MetadataFulltext ft = merged.FileFulltext();
  EXPECT_EQ(ft.Text, (std::vector<std::string>{"A", "B", "C"}));
  // The null list of the old side counts as empty, so only the added entry remains.
  EXPECT_EQ(ft.String, (std::vector<std::string>{"s"}));
  EXPECT_EQ(ft.LocaText.Texts().at("de"), (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(ft.LocaText.Texts().at("en"), (std::vector<std::string>{"Z"}));
  EXPECT_NE(merged.Find("Keep"), nullptr);
  EXPECT_NE(merged.Find("New"), nullptr);
  // Taking the other's groups merges the same way.
  Metadata taken = old;
  // Merge receives a temporary copy whose groups it may take, since add itself is still needed
  // below.
  taken.Merge(Metadata(add));
  EXPECT_EQ(taken, merged);

  // A fulltext side that does not read as fulltext is replaced whole.
  Metadata bad = Metadata::Parse(R"({"_fulltext": {"text": "single"}})");
  Metadata replaced = old;
  replaced.Merge(bad);
  EXPECT_EQ(*replaced.Find("_fulltext"), *bad.Find("_fulltext"));
  // Now the unreadable side is the one merged into: there is nothing to append to, so the result
  // is the added group alone.
  Metadata back = bad;
  back.Merge(add);
  EXPECT_EQ(*back.Find("_fulltext"), *add.Find("_fulltext"));

  // MergeGroups merges every group key by key.
  Metadata groups = old;
  groups.MergeGroups(add);
  EXPECT_EQ(groups.Find("EXIF")->ToJson(), json::ParseStrict(R"({"Make":"M","Model":"B"})"));
  // Key by key also holds for the fulltext here: the list ["C"] replaces ["A","B"], where Merge
  // would have given all three.
  EXPECT_EQ(groups.Find("_fulltext")->GetStrs("text"), (std::vector<std::string>{"C"}));

  // The JSON form is an object of objects with keys in byte order.
  EXPECT_EQ(Metadata::Parse(R"({"b":{"z":1,"a":2},"a":{}})").JsonText(),
            R"({"a":{},"b":{"a":2,"z":1}})");
  EXPECT_THROW(Metadata::Parse(R"({"a":[1]})"), base::Error);
}

TEST(TechnicalMetadata, ReadsTypedFieldsAndKeepsTheGroup) {
  TechnicalMetadata tm;
  // Reading converts the group along with the fields: 768.9 ends up as 768 and the text "77" as 77
  // in both, which the JSON at the end of this block shows.
  tm.UnmarshalJSON(json::ParseStrict(R"({"width": 1024, "height": 768.9, "duration": 12.5,
      "aspect_ratio": 1.3333, "orientation": 6, "colorspace": "rgb", "audio_codec": "aac",
      "video_codec": ["h264", "vp9"], "gps_location": {"latitude": 52.5, "altitude": 0},
      "custom": "kept", "filesize": "77"})"));
  EXPECT_EQ(tm.Parsed.Width, 1024);
  EXPECT_EQ(tm.Parsed.Height, 768);
  EXPECT_EQ(tm.Parsed.Duration, "12.5");
  EXPECT_EQ(tm.Parsed.AspectRatio, "1.3333");
  // The field is text although the input is a number; the group keeps the number 6.
  EXPECT_EQ(tm.Parsed.Orientation, "6");
  EXPECT_EQ(tm.Parsed.Filesize, 77);
  // A single text reads as a list of one, while the group still holds the plain text.
  EXPECT_EQ(tm.Parsed.AudioCodec, (std::vector<std::string>{"aac"}));
  EXPECT_EQ(tm.Parsed.VideoCodec, (std::vector<std::string>{"h264", "vp9"}));
  ASSERT_TRUE(tm.Parsed.GPSlocation.has_value());
  EXPECT_EQ(tm.Parsed.GPSlocation->Latitude, 52.5);
  // A coordinate of 0 is a value, unlike the missing longitude, which stays unset.
  EXPECT_EQ(tm.Parsed.GPSlocation->Altitude, 0.0);
  EXPECT_FALSE(tm.Parsed.GPSlocation->Longitude.has_value());
  EXPECT_TRUE(tm.Metadata.Find("height")->is_int64());
  EXPECT_EQ(tm.Metadata.GetStr("custom"), "kept");
  // The keys of the group come out sorted, but those inside gps_location keep their input order,
  // latitude before altitude.
  EXPECT_EQ(json::Write(tm.MarshalJSON()),
            R"({"aspect_ratio":1.3333,"audio_codec":"aac","colorspace":"rgb","custom":"kept",)"
            R"("duration":12.5,"filesize":77,"gps_location":{"latitude":52.5,"altitude":0},)"
            R"("height":768,"orientation":6,"video_codec":["h264","vp9"],"width":1024})");

  // A location of the wrong shape fails the whole read, whereas a text field such as a duration of
  // "x" merely counts as 0 seconds below.
  for (const char* bad :
       {R"({"gps_location": "north"})", R"({"gps_location": {"latitude": "x"}})"}) {
    TechnicalMetadata t;
    EXPECT_THROW(t.UnmarshalJSON(json::ParseStrict(bad)), base::Error) << bad;
  }

  struct Dur {
    std::string d;
    int64_t s;
  };
  for (const Dur& c : std::vector<Dur>{{"12.5", 13}, {"0.4", 0}, {"-2.5", -3}, {"x", 0}, {"", 0}}) {
    TechnicalMetadataParsed p;
    p.Duration = c.d;
    EXPECT_EQ(p.TimeDuration().count(), c.s) << c.d;
  }

  // The parsed fields written as a group leave out empty keys and write
  // decimal texts as numbers.
  TechnicalMetadataParsed p;
  p.Width = 10;
  p.AspectRatio = "0.75";
  p.GPSlocation = GPSlocation{std::nullopt, std::nullopt, 120.0};
  EXPECT_EQ(json::Write(p.ToGroup().ToJson()),
            R"({"aspect_ratio":0.75,"gps_location":{"altitude":120},"width":10})");
  // Equality holds because fields left out of the group read back as zero or empty, and 0.75 turns
  // into the same text again.
  EXPECT_EQ(TechnicalMetadata::FromGroup(p.ToGroup()).Parsed, p);
}

TEST(PagesZipInfo, RoundTrips) {
  // The literal is already in the form ToJson writes, with its fixed key order and null for a page
  // without versions, so the texts can be compared byte by byte.
  const std::string text =
      R"({"Source":"doc.pdf","Metadata":{"Pages":{"PageCount":2}},"Pages":[)"
      R"({"Page":1,"Versions":[{"Version":"1000","Path":"1000/page-1.jpg",)"
      R"("TechnicalMetadata":{"height":1000,"width":707}}]},{"Page":2,"Versions":null}]})";
  const PagesZipInfo info = PagesZipInfo::Parse(text);
  ASSERT_EQ(info.Pages.size(), 2u);
  EXPECT_EQ(info.Pages[0].Versions.at(0).TechnicalMetadata.Parsed.Width, 707);
  EXPECT_EQ(info.Metadata.Find("Pages")->GetStr("PageCount"), "2");
  EXPECT_EQ(json::Write(info.ToJson()), text);
  // Pages may be null or missing, but an object in its place is refused.
  EXPECT_THROW(PagesZipInfo::Parse(R"({"Pages":{}})"), base::Error);
}

// The XML of a group read back by xmllint: well-formed, every key found by
// an XPath, the types and number forms as written.
TEST(MetadataGroup, XMLIsWellFormedAndSearchable) {
  // Several keys are no valid XML names and must be rewritten: a character that does not fit
  // becomes "_" ("a:b" gives a_b), a leading digit gets "_" in front ("1st" gives _1st), and the
  // empty key becomes "_". Letters beyond ASCII, as in Ünï, stay.
  MetadataGroup g = G(R"({"Title":"a<b & \"c\"","Big":1500000,"Small":123456,"Tiny":0.00001,
      "Flag":false,"Keywords":["k1","k2"],"Nested":{"Inner":"x","Deep":{"Z":1}},"Null":null,
      "with blank":"b","1st":"d","a:b":"c","<evil>":"e","Ünï":"u","":"empty"})");
  // Set stores an int64_t directly, while the literal's numbers come through the parser; of those,
  // Big is expected with the type float64 and the form 1.5e+06.
  g.Set("Count", int64_t{7});
  std::string xml;
  // The attribute text brings its own leading blank and belongs to the root element, as the first
  // case checks.
  g.MarshalXML(xml, "EXIF", R"( group="1")");

  // The directory has to stay in scope for the whole test, since each xpath call reads the file
  // again.
  base::test::TempDir dir;
  const auto path = (dir.path() / "g.xml").string();
  base::test::WriteFile(path, xml);
  auto xpath = [&](const std::string& expr) {
    auto r = base::test::Run({"xmllint", "--xpath", expr, path});
    // xmllint exits with an error for malformed XML as well as for a failing expression, so this
    // one check covers well-formedness. It does not end the test, and it prints the XML.
    EXPECT_EQ(r.exit, 0) << expr << ": " << r.out << "\n" << xml;
    // The newline that xmllint adds after its result is no part of the value; just one is removed.
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  };
  struct Case {
    std::string expr, want;
  };
  // In XPath, string() of a missing node is simply "", so absence is tested with count(): a null
  // value writes no element and a nested object has no type attribute. A list writes one element
  // per item.
  const std::vector<Case> cases = {
      {"string(/EXIF/@group)", "1"},
      {"string(/EXIF/Title)", "a<b & \"c\""},
      {"string(/EXIF/Title/@type)", "string"},
      {"string(/EXIF/Big)", "1.5e+06"},
      {"string(/EXIF/Big/@type)", "float64"},
      {"string(/EXIF/Small)", "123456"},
      {"string(/EXIF/Tiny)", "1e-05"},
      {"string(/EXIF/Count)", "7"},
      {"string(/EXIF/Flag)", "false"},
      {"string(/EXIF/Flag/@type)", "bool"},
      {"count(/EXIF/Keywords)", "2"},
      {"string(/EXIF/Keywords[2])", "k2"},
      {"string(/EXIF/Nested/Inner)", "x"},
      {"count(/EXIF/Nested/@type)", "0"},
      {"string(/EXIF/Nested/Deep/Z)", "1"},
      {"count(/EXIF/Null)", "0"},
      {"string(/EXIF/with_blank)", "b"},
      {"string(/EXIF/_1st)", "d"},
      {"string(/EXIF/a_b)", "c"},
      {"string(/EXIF/_evil_)", "e"},
      {"string(/EXIF/Ünï)", "u"},
      {"string(/EXIF/_)", "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(xpath(c.expr), c.want) << c.expr;
}

TEST(MetadataFulltext, ReadsChunksAndAddsLocalizedValues) {
  // Without a _fulltext group the result is an empty fulltext, not an error.
  EXPECT_EQ(Metadata().FileFulltext(), MetadataFulltext{});
  const Metadata bad = Metadata::Parse(R"({"_fulltext":{"text":"single"}})");
  const std::string err = base::test::ErrorText([&] { bad.FileFulltext(); });
  // Searching backwards from position 0 makes this a prefix test; the text after the last colon is
  // left open.
  EXPECT_EQ(err.rfind("Unable to parse metadata _fulltext: {\n    \"text\": \"single\"\n}: ", 0),
            0u)
      << err;
  for (const char* b : {R"({"_fulltext":{"string":[1]}})", R"({"_fulltext":{"l10ntext":["x"]}})",
                        R"({"_fulltext":{"l10ntext":{"de":"x"}}})"}) {
    EXPECT_THROW(Metadata::Parse(b).FileFulltext(), base::Error) << b;
  }
  // Keys read as a record's: without regard to case; unknown keys ignored.
  EXPECT_EQ(Metadata::Parse(R"({"_fulltext":{"Text":["t"],"other":5}})").FileFulltext().Text,
            (std::vector<std::string>{"t"}));

  struct Chunk {
    std::string text;
    std::vector<std::string> chunks;
  };
  // The limit of 5 counts bytes and never cuts through a character. "€" takes 3 bytes, so two of
  // them (6) do not fit in one chunk, while "ab€" is exactly 5.
  const std::vector<Chunk> cases = {
      {"abcdefgh", {"abcde", "fgh"}},
      {"€€€", {"€", "€", "€"}},
      {"ab€cd", {"ab€", "cd"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    MetadataFulltext ft;
    ft.Text = {c.text};
    ft.String = {c.text};
    ft.LocaText.Texts()["de"] = {c.text};
    const MetadataFulltext out = ft.SplitStringChunks(5);
    EXPECT_EQ(out.Text, c.chunks) << c.text;
    // The language key survives even when its only text is empty; it then holds an empty list, and
    // at() would throw if the key were gone.
    EXPECT_EQ(out.LocaText.Texts().at("de"), c.chunks) << c.text;
    if (c.chunks.empty()) {
      EXPECT_TRUE(out.String.empty());
    } else {
      // String keeps just the first chunk of an entry and drops the rest, where Text keeps all
      // chunks.
      EXPECT_EQ(out.String, std::vector<std::string>{c.chunks.front()}) << c.text;
    }
  }
  MetadataFulltext strings;
  strings.String = {"a", "", "bcdefgh", "", "c"};
  // Empty entries disappear, and "bcdefgh" is cut to "bcdef" without a second entry for "gh".
  EXPECT_EQ(strings.SplitStringChunks(5).String, (std::vector<std::string>{"a", "bcdef", "c"}));

  MetadataFulltext ft;
  // The empty en-US value creates no entry, so one language remains, and the second call appends
  // to its list.
  ft.AddLocaValue(loca::LocaValue{{"en-US", ""}, {"de-DE", "Haus"}});
  ft.AddLocaValue(loca::LocaValue{{"de-DE", "Dach"}});
  EXPECT_EQ(ft.LocaText.Texts().size(), 1u);
  EXPECT_EQ(ft.LocaText.Texts().at("de-DE"), (std::vector<std::string>{"Haus", "Dach"}));
  // Empty lists are written as null instead of being left out.
  EXPECT_EQ(json::Write(ft.MetadataGroup().ToJson()),
            R"({"l10ntext":{"de-DE":["Haus","Dach"]},"string":null,"text":null})");
}

}  // namespace
}  // namespace vyro::metadata
