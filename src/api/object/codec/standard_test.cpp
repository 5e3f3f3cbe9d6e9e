// The standard display over objects in memory: the separator table and the
// rendering, each contribution rule and value type, numbering, the
// no-duplicates form, the index chunks, the XML and CSV forms and linked
// objects that link each other.
#include "api/object/codec/standard.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/bestmask/bestmask.h"

#include "api/baseconfig/language.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/codec/codec.h"
#include "api/object/codec/codec_testing.h"
#include "api/object/codec/custom_data.h"
#include "api/object/codec/nested_sort.h"
#include "api/object/codec/render_standard.h"
#include "api/object/model/object.h"
#include "api/object/model/value.h"
#include "api/vcontext/output.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "csvwriter/csvwriter.h"

namespace vyro::object {
namespace standard_test {

using codec_testing::Langs;
using datamodel::Field;
using datamodel::Mask;
using datamodel::Table;
using namespace datamodel::testing;

// book (1) mask "standard": title text (1, comma), label text_l10n (1,
// space), flag boolean (1), authors nested first row only (name text, 1,
// round-parentheses), other link to book (1, pipe, files), sub string (2,
// dash), cust custom (2, comma), pages number, price integer.2, when date,
// span daterange (3, comma), files (files), back reverse of other (dive),
// loose link to book without order. Mask "numbered": title only.
struct Model {
  // Holds the whole model; the raw pointers below are addresses of the parts that the Add helpers
  // return by reference, so they must not be used once the model is gone.
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  Mask *standard, *numbered;
  Field *title, *label, *flag, *authors, *name, *other, *sub, *cust, *pages, *price, *when, *span,
      *files, *back;

  // Gives the field its level (order) and its separator key, and returns the same field so that
  // the constructor can store its address in one expression.
  static Field& Std(Field& f, int order, std::string format) {
    f.StandardOrder = order;
    f.StandardFormat = std::move(format);
    return f;
  }

  // The order of steps counts: a field is made from the column that ColumnByApiId finds, so each
  // column must be in its table before a mask asks for it.
  Model() {
    dm->Id = 3;
    Table& book = AddTable(*dm, "book", 1);
    AddColumn(book, "title", "text", 11);
    AddColumn(book, "label", "text_l10n", 12);
    AddColumn(book, "flag", "boolean", 13);
    Table& authorsT = AddNested(book, "authors", 14, 2);
    AddColumn(authorsT, "name", "text", 21);
    // The link goes from book to book, which lets two test objects link each other. The column is
    // kept because the reverse column 24 is made from it.
    datamodel::Column& otherC = AddLink(book, "other", book, 15);
    AddColumn(book, "sub", "string", 16);
    AddColumn(book, "cust", "custom:x", 17);
    AddColumn(book, "pages", "number", 18);
    AddColumn(book, "price", "integer.2", 19);
    AddColumn(book, "when", "date", 20);
    AddColumn(book, "span", "daterange", 22);
    AddColumn(book, "files", "files", 23);
    AddReverse(book, otherC, 24);

    standard = &AddMask(book, "standard", 101, true);
    title = &Std(AddField(*standard, *book.ColumnByApiId(11)), 1, "comma");
    label = &Std(AddField(*standard, *book.ColumnByApiId(12)), 1, "space");
    flag = &Std(AddField(*standard, *book.ColumnByApiId(13)), 1, "comma");
    authors = &AddField(*standard, *book.ColumnByApiId(14));
    // With rows Ann and Bob, level 1 shows "(Ann)" and nothing of Bob.
    authors->NestedStandardFirstOnly = true;
    name =
        &Std(AddField(AddSubMask(*authors), *authorsT.ColumnByApiId(21)), 1, "round-parentheses");
    // A key's Start is written before the next value, so " | " shows only when something follows
    // the linked text. Title "A" linking to "B" gives "A, B": the comma comes from the title, and
    // the pipe does not appear.
    other = &Std(AddField(*standard, *book.ColumnByApiId(15)), 1, "pipe");
    // The same slot order as the files field, so the files of a linked object land in the slot of
    // the object that links to it.
    other->StandardUxoOrder = 1;
    sub = &Std(AddField(*standard, *book.ColumnByApiId(16)), 2, "dash");
    cust = &Std(AddField(*standard, *book.ColumnByApiId(17)), 2, "comma");
    pages = &Std(AddField(*standard, *book.ColumnByApiId(18)), 3, "comma");
    price = &Std(AddField(*standard, *book.ColumnByApiId(19)), 3, "comma");
    when = &Std(AddField(*standard, *book.ColumnByApiId(20)), 3, "comma");
    span = &Std(AddField(*standard, *book.ColumnByApiId(22)), 3, "comma");
    files = &AddField(*standard, *book.ColumnByApiId(23));
    files->StandardUxoOrder = 1;
    // This field gets no order, and its child objects are expected to add nothing to the display
    // of the parent, even though they have a title.
    back = &AddField(*standard, *book.ColumnByApiId(24));
    back->Dive = true;
    // The linked object is shown through the mask that holds the link, so the computation can come
    // back to its starting object. LinkedObjectsThatLinkEachOther relies on this.
    other->LinkMask = standard;

    // Its title field is a second field on column 11. Tests still fill objects of this mask with
    // values made from the standard mask's title field, and the text comes out all the same.
    numbered = &AddMask(book, "numbered", 102);
    Std(AddField(*numbered, *book.ColumnByApiId(11)), 1, "comma");
    // Runs last, when all tables, masks, fields and the link mask are in place; anything added
    // afterwards would not have been there for this step.
    dm->Enrich(global::Context());
  }
};

// One model for all tests, built on the first call. It can be changed, so a test that alters a
// mask must put it back, as Numbering does with StandardNumbering.
Model& M() {
  static Model m;
  return m;
}

std::shared_ptr<Value> Val(const Field& f) { return NewValue(f.Mask, f); }
std::shared_ptr<Value> Text(const Field& f, std::string s) {
  auto v = Val(f);
  v->ValueText = std::move(s);
  return v;
}
// The sid is the number that the fallback text shows, "#7" for 7. Without a mask argument the
// object gets the standard mask. The record exists even without values; a test that wants an
// object whose values are not loaded resets it.
std::shared_ptr<Object> Obj(int64_t sid, std::vector<std::shared_ptr<Value>> values = {},
                            const Mask* mask = nullptr) {
  auto o = std::make_shared<Object>();
  o->SystemObjectId = sid;
  o->SetMask(mask != nullptr ? mask : M().standard);
  o->Record = std::make_shared<Record>();
  for (auto& v : values) o->Record->push_back(std::move(v));
  return o;
}
// A null target stands for a link whose object is not loaded.
std::shared_ptr<Value> Link(const Field& f, std::shared_ptr<Object> to) {
  auto v = Val(f);
  v->LinkedObject = std::move(to);
  return v;
}

// Static because a Standard keeps pointers to the language configurations and must not outlive
// them. Tests can thus return or keep a Standard computed with this default list.
const baseconfig::LanguageConfigs& DeEn() {
  static const baseconfig::LanguageConfigs l = Langs({"de-DE", "en-US"});
  return l;
}

// "<level>/<lang>" to the plain text, and the HTML of level 1 in de-DE.
std::map<std::string, std::string> Texts(const Standard& s, const vcontext::Output& out = {}) {
  std::map<std::string, std::string> m;
  // Numbering and the removal of duplicates are applied here from out, not in ComputeStandard, so
  // one Standard can be read with several outputs.
  auto bags = s.InfoMap(out);
  for (int i = 0; i < 3; ++i) {
    // The array index is one less than the level: the de-DE text of bags[0] gets the key
    // "1/de-DE". A level or language without an entry leaves no key, so comparing whole maps also
    // proves what is absent.
    for (const auto& [code, t] : bags[i].Text.Entries()) m[std::to_string(i + 1) + "/" + code] = t;
  }
  return m;
}

// The result points into the texts of o, so o must stay alive and unchanged while the result is
// read. A null mask means the object's own, which is why the test for a missing mask calls
// ComputeStandard directly.
Standard Compute(Object& o, const Mask* mask = nullptr,
                 const baseconfig::LanguageConfigs& langs = DeEn()) {
  return ComputeStandard(global::Context(), o, langs, mask != nullptr ? mask : o.Mask());
}

TEST(StandardRender, SeparatorTableAndRules) {
  struct Case {
    std::string key, start, end;
  } rows[] = {
      {"comma", ", ", ""},
      {"space", " ", ""},
      {"colon", ": ", ""},
      {"semicolon", "; ", ""},
      {"newline", "\n", ""},
      {"brackets", "{", "}"},
      {"round-parentheses", "(", ")"},
      {"square-brackets", "[", "]"},
      {"dash", " - ", ""},
      {"pipe", " | ", ""},
      {"", "", ""},
      {"Comma", "", ""},
  };
  // The last two rows lie outside the table: the empty key, and "Comma", which shows that case
  // counts. Both have an empty Start and End, so nothing separates A from B and the text is "AB,
  // C".
  for (const Case& c : rows) {
    EXPECT_EQ(FormatChars(c.key).Start, c.start) << c.key;
    EXPECT_EQ(FormatChars(c.key).End, c.end) << c.key;
    // A first, B after it, C with the same key after B.
    const RenderedStandard r = Render({{"A", c.key}, {"B", "comma"}, {"C", c.key}});
    std::string want;
    if (c.end.empty()) {
      // The Start of A's key stands before B, and the comma of B before C: for dash this gives "A
      // - B, C". The Start of C's own key is never written, because nothing follows C.
      want = "A" + c.start + "B, C";
    } else {
      // No blank before the first; one blank after a bracket; one before one.
      want = c.start + "A" + c.end + " B " + c.start + "C" + c.end;
    }
    EXPECT_EQ(r.Text, want) << c.key;
    // The HTML holds no separators and no brackets. Each value is a span of its own, and the key
    // appears just as part of the class name.
    EXPECT_EQ(r.Html, "<span class=\"qv-format-" + c.key +
                          "\">A</span><span class=\"qv-format-comma\">B" +
                          "</span><span class=\"qv-format-" + c.key + "\">C</span>")
        << c.key;
  }
  // B's space and the blank before the bracket do not add up: the bracketed C brings its own " (",
  // which takes the place of B's Start, so a single blank stands there.
  EXPECT_EQ(Render({{"A", "comma"}, {"B", "space"}, {"C", "round-parentheses"}}).Text, "A, B (C)");
  // Empty values count for nothing, also for the separator.
  EXPECT_EQ(Render({{"A", "dash"}, {"", "comma"}, {"B", "comma"}}).Text, "A - B");
  // The ampersand, both quotes and both angle brackets are escaped in the HTML, the quotes as
  // numeric entities; the plain text keeps them as they are.
  const RenderedStandard esc = Render({{"a&'<>\"b", "comma"}});
  EXPECT_EQ(esc.Html, "<span class=\"qv-format-comma\">a&amp;&#39;&lt;&gt;&#34;b</span>");
  EXPECT_EQ(esc.Text, "a&'<>\"b");
  // A key from outside the table cannot break out of the attribute.
  EXPECT_EQ(Render({{"A", "x\"><b>"}}).Html,
            "<span class=\"qv-format-x&#34;&gt;&lt;b&gt;\">A</span>");
}

// Fills nearly every field of the model in one object, so that the expected map shows which values
// contribute, in which language, and which separator joins them.
TEST(Standard, ContributionByTypeAndRule) {
  Model& m = M();
  auto cust = Val(*m.cust);
  cust->ValueCustomData = std::make_shared<ValueCustomData>();
  // The plain text counts for every language and the localized one for its own language alone.
  // Behind the "S" of level 2 this gives "S - c, cd" in de-DE and "S - c" in en-US.
  cust->ValueCustomData->parsedData.Standard.Text = "c";
  cust->ValueCustomData->parsedData.Standard.L10nText = loca::LocaValue{{"de-DE", "cd"}};
  auto authors = Val(*m.authors);
  for (std::string n : {"Ann", "Bob"}) {
    auto row = std::make_shared<Record>();
    row->push_back(Text(*m.name, n));
    authors->Nested.push_back(row);
  }
  auto label = Val(*m.label);
  // The empty en-US text adds neither text nor separator, so en-US reads "T<1> (Ann)". It does not
  // mark en-US as localized either, which the HasLang check below relies on.
  label->ValueLoca = loca::LocaValue{{"de-DE", "Buch"}, {"en-US", ""}};
  auto flag = Val(*m.flag);
  flag->ValueBool = true;
  auto pages = Val(*m.pages);
  pages->ValueInt = 1200;
  auto price = Val(*m.price);
  price->ValueInt = 12345;
  auto when = Val(*m.when);
  setValueTime(*when, "2024-03-05");
  auto span = Val(*m.span);
  setValueDateRange(*span, "1990", "1999", loca::LocaValue{});
  auto files = Val(*m.files);
  // Two files in one value, of which the second is preferred; the slot must end up with 32, not
  // with the first file.
  for (int64_t id : {31, 32}) {
    auto f = std::make_shared<ValueFile>();
    f->Id = id;
    f->Name = "f" + std::to_string(id);
    f->Preferred = id == 32;
    files->Files.push_back(f);
  }
  auto o = Obj(5, {Text(*m.title, "T<1>"), label, flag, authors, Text(*m.sub, "S"), cust, pages,
                   price, when, span, files});
  // A diving child whose values would otherwise show.
  o->AppendReverseChild(*m.back, Obj(8, {Text(*m.title, "child")}));

  const Standard s = Compute(*o);
  const auto& de = DeEn()[0];
  const auto& en = DeEn()[1];
  // The expected text is built with the formatting functions of the codec, so this test checks
  // order, separators and choice of language, not how a number or a date is written.
  const std::string level3de = numberToString(*pages, &de) + ", " + integer2ToString(*price, &de) +
                               ", " + datetime2Text(*when, &de) + ", " + daterange2Text(*span, &de);
  const std::string level3en = numberToString(*pages, &en) + ", " + integer2ToString(*price, &en) +
                               ", " + datetime2Text(*when, &en) + ", " + daterange2Text(*span, &en);
  EXPECT_EQ(Texts(s), (std::map<std::string, std::string>{
                          // boolean nothing, only the first author row
                          {"1/de-DE", "T<1>, Buch (Ann)"},
                          {"1/en-US", "T<1> (Ann)"},
                          {"2/de-DE", "S - c, cd"},
                          {"2/en-US", "S - c"},
                          {"3/de-DE", level3de},
                          {"3/en-US", level3en},
                      }));
  EXPECT_TRUE(s.HasLang("de-DE"));
  EXPECT_FALSE(s.HasLang("en-US"));
  // Get returns null for a language without an entry; the condition turns that into an empty
  // string, so a missing language fails the comparison instead of crashing the test.
  EXPECT_EQ(
      s.InfoMap({})[0].Html.Get("de-DE") == nullptr ? "" : *s.InfoMap({})[0].Html.Get("de-DE"),
      "<span class=\"qv-format-comma\">T&lt;1&gt;</span><span class=\"qv-format-space\">Buch"
      "</span><span class=\"qv-format-round-parentheses\">Ann</span>");
  // Only the preferred file, copied out of the walk.
  ASSERT_EQ(s.Files.size(), 1u);
  ASSERT_EQ(s.Files[0].Values.size(), 1u);
  // The test sets only the Id of each ValueFile. The value in the slot is expected to carry that
  // id as its ValueFileId.
  EXPECT_EQ(s.Files[0].Values[0]->ValueFileId, 32);
}

// Without any level 1 contribution the display falls back to "#" and the system object id, in the
// first language alone: "1/de-DE" is there and "1/en-US" is not. A text on level 2 does not
// prevent this, but an empty title does, because it counts as a contribution.
TEST(Standard, FallbackAndEmptyText) {
  Model& m = M();
  struct Case {
    std::string name;
    std::shared_ptr<Object> o;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"no values", Obj(7), {{"1/de-DE", "#7"}}},
      {"values not loaded",
       [] {
         auto o = Obj(9);
         o->Record.reset();
         return o;
       }(),
       {{"1/de-DE", "#9"}}},
      {"only level 2",
       Obj(7, {Text(*m.sub, "S")}),
       {{"1/de-DE", "#7"}, {"2/de-DE", "S"}, {"2/en-US", "S"}}},
      {"empty text still counts", Obj(7, {Text(*m.title, "")}), {{"1/de-DE", ""}, {"1/en-US", ""}}},
      {"unloaded link and boolean give nothing",
       Obj(7, {Link(*m.other, nullptr), Val(*m.flag)}),
       {{"1/de-DE", "#7"}}},
      {"linked object without text",
       Obj(7, {Text(*m.title, "A"), Link(*m.other, Obj(12))}),
       {{"1/de-DE", "A, #12"}, {"1/en-US", "A"}}},
  };
  // The object belongs to the case row, so it outlives the Standard that refers to its texts.
  for (const Case& c : cases) EXPECT_EQ(Texts(Compute(*c.o)), c.want) << c.name;
  // A missing mask and missing languages are programming faults.
  auto o = Obj(1);
  EXPECT_THROW(ComputeStandard(global::Context(), *o, DeEn(), nullptr), base::Panic);
  // The braces are an empty language list, given together with a valid mask, so the languages
  // alone cause the panic.
  EXPECT_THROW(ComputeStandard(global::Context(), *o, {}, m.standard), base::Panic);
}

TEST(Standard, LinkedObjectsThatLinkEachOther) {
  Model& m = M();
  auto a = Obj(1, {Text(*m.title, "A")});
  auto b = Obj(2, {Text(*m.title, "B")});
  a->Id = 11;
  b->Id = 12;
  // The links are added after both objects exist, since each needs the other as its target.
  a->Record->push_back(Link(*m.other, b));
  b->Record->push_back(Link(*m.other, a));
  // A holds B's level 1, which holds no A again; the walk ends.
  EXPECT_EQ(Texts(Compute(*a))["1/de-DE"], "A, B");
  // B writes its title and then the level 1 of A. A's link leads back to B, which is already on
  // the path, so it adds nothing and the text is "B, A".
  EXPECT_EQ(Texts(Compute(*b))["1/de-DE"], "B, A");
  // The linked file slot joins this object's slot.
  auto f = std::make_shared<ValueFile>();
  f->Id = 40;
  f->Preferred = true;
  auto files = Val(*m.files);
  files->Files.push_back(f);
  auto c = Obj(3, {Text(*m.title, "C"), files});
  // This object has no title of its own. The linked text "C" is its whole level 1 and keeps the
  // "#4" fallback away.
  auto d = Obj(4, {Link(*m.other, c)});
  const Standard s = Compute(*d);
  EXPECT_EQ(Texts(s)["1/de-DE"], "C");
  ASSERT_EQ(s.Files[0].Values.size(), 1u);
  EXPECT_EQ(s.Files[0].Values[0]->ValueFileId, 40);
}

// Numbering comes from two settings: the kind of the mask and the kind that the parent object sets
// for its children. The context carries a logger that writes into a string, so that the message
// about an unknown kind can be checked.
TEST(Standard, Numbering) {
  Model& m = M();
  std::ostringstream log;
  auto logger =
      std::make_shared<logging::Logger>(logging::NewConsoleWriter(log), logging::Level::kDebug);
  const global::Context ctx = global::WithLog(global::Context(), logger);
  struct Case {
    std::string maskKind, parentChildKind;
    bool index;
    std::string want;
  } cases[] = {
      {"", "123", false, "T"},  // numbering off
      {"123", "", false, "1.3 T"},       {"123", "123", false, "1.3 T"},
      {"123", "abc", false, "c T"},      {"none", "123", false, "3 T"},
      {"abc", "none", false, "T"},       {"123", "bogus", false, "1.3 T"},
      {"123", "", true, "0000000003 T"}, {"none", "none", true, "0000000003 T"},
  };
  for (const Case& c : cases) {
    m.numbered->StandardNumbering = c.maskKind;
    auto top = Obj(1, {}, m.numbered);
    // The index counts from zero: 0 for the parent and 2 for the child become "1.3" under "123".
    top->ParentChildIdx = 0;
    // The kind set on the parent applies to its children. With mask kind "123", "abc" gives the
    // child "c" without the parent's number; empty, "123" and the unknown "bogus" all give "1.3".
    top->ParentChildNumbering = c.parentChildKind;
    auto child = Obj(2, {Text(*m.title, "T")}, m.numbered);
    child->Parent = top;
    child->ParentChildIdx = 2;
    vcontext::Output out;
    // In the index form the position is written with ten digits whatever the two kinds in these
    // cases are: index 2 gives "0000000003", even for "none" with "none".
    out.ForIndexFormat = c.index;
    const Standard s = ComputeStandard(ctx, *child, DeEn(), m.numbered);
    EXPECT_EQ(Texts(s, out)["1/de-DE"], c.want) << c.maskKind << "/" << c.parentChildKind;
  }
  // The mask belongs to the shared model; a kind left set here would put numbers into other tests
  // that use this mask.
  m.numbered->StandardNumbering.clear();
  EXPECT_NE(log.str().find("Unknown numbering \"bogus\"."), std::string::npos) << log.str();
  // A level without child index is unnumbered.
  m.numbered->StandardNumbering = "123";
  auto alone = Obj(3, {Text(*m.title, "T")}, m.numbered);
  EXPECT_EQ(Texts(ComputeStandard(ctx, *alone, DeEn(), m.numbered))["1/de-DE"], "T");
  m.numbered->StandardNumbering.clear();
}

TEST(Standard, NoDuplicatesKeepsLocalizedTexts) {
  Model& m = M();
  auto label = Val(*m.label);
  // Only de-DE has a localized text, so de-DE alone is marked as localized; en-US and fr-FR both
  // read "T".
  label->ValueLoca = loca::LocaValue{{"de-DE", "Buch"}};
  auto o = Obj(5, {Text(*m.title, "T"), label, Text(*m.sub, "S")});
  vcontext::Output out;
  out.StandardLangs = Langs({"de-DE", "en-US", "fr-FR"});
  out.StandardNoDuplicates = true;
  // Computed with the list inside out, to which the Standard keeps pointers; the list must not be
  // replaced while s is in use. On level 2 de-DE also reads "S" like en-US but stays, because the
  // mark belongs to the language and not to a level.
  const Standard s = Compute(*o, nullptr, out.StandardLangs);
  // en-US is the reference (the first without a localized text); fr-FR
  // equals it and goes; de-DE has its own text and stays.
  EXPECT_EQ(Texts(s, out), (std::map<std::string, std::string>{
                               {"1/de-DE", "T, Buch"},
                               {"1/en-US", "T"},
                               {"2/de-DE", "S"},
                               {"2/en-US", "S"},
                           }));
  // The HTML must drop the same language as the text: of the three, de-DE and en-US remain.
  EXPECT_EQ(s.InfoMap(out)[0].Html.Entries().size(), 2u);
  // The same Standard without the option shows everything again: two levels with three languages
  // each make six texts.
  out.StandardNoDuplicates = false;
  EXPECT_EQ(Texts(s, out).size(), 6u);
}

TEST(StandardApi, DeliveredJsonAndIndexChunks) {
  Model& m = M();
  vcontext::Output out;
  out.StandardLangs = DeEn();
  // "é" is two bytes; a limit of 4 must not cut it: "aaé" is 4 bytes.
  auto o = Obj(5, {Text(*m.title, "aaéb"), Text(*m.sub, "")});
  const StandardApi api = ObjectStandardApi(global::Context(), *o, m.standard, out);
  EXPECT_EQ(out.Mask, m.standard);
  // The empty text on level 2 keeps that level present, with empty strings. Level 3 got no value
  // and is absent. "uxo" is an empty object because the mask has a file field but the slot has no
  // records.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(api)),
            R"({"1":{"text":{"de-DE":"aaéb","en-US":"aaéb"},)"
            R"("html":{"de-DE":"<span class=\"qv-format-comma\">aaéb</span>",)"
            R"("en-US":"<span class=\"qv-format-comma\">aaéb</span>"}},)"
            R"("2":{"text":{"de-DE":"","en-US":""},"html":{"de-DE":"","en-US":""}},"uxo":{}})");
  // With a limit of 3 bytes, "aa" plus the two-byte "é" would need 4, so the cut falls before it
  // and "éb" fills the second chunk exactly. The empty texts of level 2 give no chunks, hence no
  // languages under its "text".
  const StandardForIndex idx = api.ForIndex(3);
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(idx)),
            R"({"1":{"text":{"de-DE":["aa","éb"],"en-US":["aa","éb"]}},"2":{"text":{}},"uxo":{}})");
  EXPECT_EQ(api.String(std::vector<loca::LanguageTag>{loca::LanguageTag::Make("en-US")}), "aaéb");
  EXPECT_EQ(StandardApi{}.String({}), "");
  // A mask without a file field has no "uxo".
  EXPECT_FALSE(ObjectStandardApi(global::Context(), *o, m.numbered, out).Uxo);
}

TEST(StandardApi, XmlAndCsvForms) {
  StandardApi api;
  // The step of 2 fills levels 1 and 3 and leaves level 2 absent, so the forms must skip a gap and
  // keep the number of level 3.
  for (int i = 0; i < 3; i += 2) {
    api.Levels[i].emplace();
    api.Levels[i]->Text = loca::LocaValue{{"de-DE", "L" + std::to_string(i + 1) + "<"}};
    // Differs from the text, so HTML that slipped into the XML or CSV form would show up in the
    // comparison.
    api.Levels[i]->Html = loca::LocaValue{{"de-DE", "<span>"}};
  }
  // Plays the link value that holds the object. With it, columns are selected under the link's
  // full name, and cells start with the link's CSV name instead of the prefix "p"; the bare
  // "_standard.1.text" then selects nothing.
  auto link = Val(*M().other);
  struct Case {
    std::string name;
    const Value* holder;
    vcontext::ColumnFlags include;
    std::string xml;
    std::map<std::string, std::string> csv;
  } cases[] = {
      {"all levels",
       nullptr,
       {},
       "<_standard><de-DE>L1&lt;</de-DE></_standard><_standard-3><de-DE>L3&lt;</de-DE></"
       "_standard-3>",
       {{"p_standard.de-DE", "L1<"}, {"p_standard.3.de-DE", "L3<"}}},
      {"level 3 only",
       nullptr,
       {{"_standard.3.text", true}},
       "<_standard-3><de-DE>L3&lt;</de-DE></_standard-3>",
       {{"p_standard.3.de-DE", "L3<"}}},
      {"inside a link",
       link.get(),
       {{link->FullApiName() + "._standard.1.text", true}},
       "<_standard><de-DE>L1&lt;</de-DE></_standard>",
       {{link->CSVName({}) + "._standard.de-DE", "L1<"}}},
      {"inside a link, top-level name", link.get(), {{"_standard.1.text", true}}, "", {}},
  };
  for (const Case& c : cases) {
    vcontext::Output out;
    out.IncludeColumns = c.include;
    // A new encoder and a new row for each case, since both collect what is written to them.
    XmlEncoder enc;
    api.MarshalXML(enc, "_standard", out, c.holder);
    EXPECT_EQ(enc.Text(), c.xml) << c.name;
    std::ostringstream sink;
    csvwriter::Writer w(sink);
    csvwriter::KeyValues row(w);
    api.MarshalCSV(row, c.holder, "p", out, "");
    EXPECT_EQ(row.Map(), c.csv) << c.name;
  }
  // Repeated cells join with the given separator.
  std::ostringstream sink;
  csvwriter::Writer w(sink);
  csvwriter::KeyValues row(w);
  api.MarshalCSV(row, nullptr, "", {}, " / ");
  // Writing the same display twice into one row makes each cell meet a value that is already
  // there; the two are joined in one cell rather than replaced.
  api.MarshalCSV(row, nullptr, "", {}, " / ");
  EXPECT_EQ(row.Map().at("_standard.de-DE"), "L1< / L1<");
}

TEST(RenderStandard, LevelsThroughTheOwnOrTheBestMask) {
  const global::Context ctx;
  auto o = Obj(1, {Text(*M().title, "Dune"), Text(*M().sub, "Arrakis")});
  // The id that the model gives to the table book.
  o->TableApiId = 1;
  const loca::LanguageTag de = loca::LanguageTag::Make("de-DE");
  EXPECT_EQ(RenderStandard(ctx, o.get(), DeEn(), 1).Best({de}), "Dune");
  EXPECT_EQ(RenderStandard(ctx, o.get(), DeEn(), 2).Best({de}), "Arrakis");
  EXPECT_TRUE(RenderStandard(ctx, o.get(), DeEn(), 3).IsEmpty()) << "nothing on level 3";
  EXPECT_EQ(RenderStandard(ctx, o.get(), DeEn(), 0).Best({de}), "Dune") << "a level with a text";
  EXPECT_THROW(RenderStandard(ctx, nullptr, DeEn(), 1), base::Panic);

  vcontext::Output out;
  out.StandardLangs = DeEn();
  EXPECT_EQ(RenderStandardBestMask(ctx, o.get(), {}, 2, out).Best({de}), "Arrakis")
      << "no best mask: the object's own";
  bestmask::BestMaskFilter filters;
  // This filter offers the "numbered" mask, which has a title field and no field for sub. Level 1
  // therefore still reads "Dune", while level 2 is empty although the object's own mask would show
  // "Arrakis".
  auto best = std::make_shared<bestmask::MaskFilter>();
  best->Mask = M().numbered;
  best->BestMask = true;
  filters.push_back(best);
  EXPECT_EQ(RenderStandardBestMask(ctx, o.get(), filters, 1, out).Best({de}), "Dune");
  EXPECT_TRUE(RenderStandardBestMask(ctx, o.get(), filters, 2, out).IsEmpty())
      << "the best mask shows the title alone";
}

TEST(RenderStandard, NestedRowsSortByTheLinkedObjectsText) {
  std::vector<std::shared_ptr<Record>> rows;
  for (const char* name : {"zoe", "Adam", "mia"}) {
    auto row = std::make_shared<Record>();
    // The row holds nothing but the link, so its sort key has to come from the display of the
    // linked object.
    row->push_back(Link(*M().other, Obj(2, {Text(*M().title, name)})));
    rows.push_back(row);
  }
  user::PrefLang langs;
  langs.Data = DeEn();
  // 15 is the api id of the link column "other"; the path names the level 1 text of the object
  // behind it.
  const datamodel::NestedSorts byText = {{15, "_standard.1.text", "asc"}};
  std::vector<std::string> keys;
  // One sort gives one key per row, read at index 0. The keys come back in lower case, "Adam" as
  // "adam", so that capital letters do not decide the order.
  for (const auto& r : rows) keys.push_back(SortBy(global::Context(), *r, byText, -1, langs)[0]);
  EXPECT_EQ(keys, (std::vector<std::string>{"zoe", "adam", "mia"}));
  EXPECT_TRUE(NestedLess({"adam"}, {"mia"}, byText));
}

}  // namespace standard_test
}  // namespace vyro::object
