/*
 * Tests turning described records into JSON and back, plus the direct text writer that must agree
 * with the document route. Each record lists its members in a static Fields(), and that list
 * decides keys, order and options for both encoding and decoding. Values go out through Encode and
 * Write, or straight to a string through EncodeTo, and come back through ParseStrict and Decode.
 * Exact strings are compared, so a change in field order, escaping or error wording shows up here.
 */
#include "json/codec.h"

#include <chrono>
#include <limits>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "base/error.h"
#include "base/intarr.h"
#include "json/encode_to.h"
#include "json/json.h"
#include "record/record.h"

namespace json {
namespace {

using record::Field;
using namespace std::chrono_literals;

enum class Kind { kFile, kS3 };
// The Kind argument is unnamed because only its type matters, to select this overload. A text
// outside the table is refused on decode, as the "tape" case in Refusals shows.
constexpr auto EnumNames(Kind) {
  return std::array{record::EnumName<Kind>{Kind::kFile, "file"},
                    record::EnumName<Kind>{Kind::kS3, "s3"}};
}

struct Inner {
  std::string Name;
  static constexpr auto Fields() {
    return record::Describe(Field("Name", &Inner::Name).Json("name"));
  }
  bool operator==(const Inner&) const = default;
};

// Embedded in Rec, so its keys stand directly in the outer object instead of under a key of their
// own. A zero ID is left out, while a default CreatedAt is still written, as year 1.
struct Stamp {
  int64_t ID = 0;
  std::chrono::system_clock::time_point CreatedAt{};
  static constexpr auto Fields() {
    return record::Describe(Field("ID", &Stamp::ID).Json("id,omitempty"),
                            Field("CreatedAt", &Stamp::CreatedAt).Json("created_at"));
  }
  bool operator==(const Stamp&) const = default;
};

// Holds one member for each form the codec must handle. The order inside Fields() fixes the order
// of the keys in the text, so moving an entry there changes the expected strings below.
struct Rec {
  Stamp Base;
  std::string Text;
  bool Flag = false;
  double Ratio = 0;
  std::optional<std::string> Note;
  // Has three states: absent leaves the key out, null writes null, and a value writes the value.
  // An empty optional such as Note has only null for its empty state.
  record::Nullable<int64_t> Parent;
  std::vector<int> List;
  std::map<std::string, int> Counts;
  std::optional<Inner> In;
  // Its option string has nothing before the comma, so the key falls back to the field name,
  // "Omitted".
  std::string Omitted;
  Kind K = Kind::kFile;
  record::RawJson Raw;
  boost::json::value Any;
  // The key "-" takes the member out of the JSON in both directions: it is not written, and strict
  // decoding reports "Hidden" as unknown.
  std::string Hidden;
  static constexpr auto Fields() {
    return record::Describe(
        record::Embed(&Rec::Base), Field("Text", &Rec::Text).Json("text"),
        Field("Flag", &Rec::Flag).Json("flag"), Field("Ratio", &Rec::Ratio).Json("ratio"),
        Field("Note", &Rec::Note).Json("note"), Field("Parent", &Rec::Parent).Json("parent"),
        Field("List", &Rec::List).Json("list"), Field("Counts", &Rec::Counts).Json("counts"),
        Field("In", &Rec::In).Json("inner"), Field("Omitted", &Rec::Omitted).Json(",omitempty"),
        Field("K", &Rec::K).Json("kind"), Field("Raw", &Rec::Raw).Json("raw"),
        Field("Any", &Rec::Any).Json("any,omitempty"), Field("Hidden", &Rec::Hidden).Json("-"));
  }
  bool operator==(const Rec&) const = default;
};

TEST(JsonCodec, RecordRoundTripsInMemberOrder) {
  Rec r;
  // The largest int64_t has more digits than a double can hold exactly, so a detour through double
  // would break the round trip.
  r.Base.ID = std::numeric_limits<int64_t>::max();
  // The 250 ms come out as ".25", without the trailing zero.
  r.Base.CreatedAt = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + 10h + 250ms;
  r.Text = "x";
  r.Counts = {{"b", 2}, {"a", 1}};
  r.Parent = record::Nullable<int64_t>::Null();
  r.In = Inner{"i"};
  r.K = Kind::kS3;
  r.Raw.data = R"({"z":[1,2.5]})";
  r.Hidden = "never written";
  const std::string text = Write(Encode(r));
  EXPECT_EQ(text,
            R"({"id":9223372036854775807,"created_at":"2024-03-05T10:00:00.25Z","text":"x",)"
            R"("flag":false,"ratio":0,"note":null,"parent":null,"list":[],"counts":{"a":1,"b":2},)"
            R"("inner":{"name":"i"},"kind":"s3","raw":{"z":[1,2.5]}})");
  Rec back;
  Decode(ParseStrict(text), back);
  // Equality compares Hidden too, and the decoded record never received it, so it is cleared
  // before comparing.
  r.Hidden.clear();
  EXPECT_EQ(back, r);

  // Zero time, absent Nullable, omitempty.
  Rec z;
  z.Omitted = "o";
  EXPECT_EQ(Write(Encode(z)),
            R"({"created_at":"0001-01-01T00:00:00Z","text":"","flag":false,"ratio":0,"note":null,)"
            R"("list":[],"counts":{},"inner":null,"Omitted":"o","kind":"file","raw":null})");
  Rec zb;
  // Starts from a non-default time so that the check proves decoding assigns the default, not
  // merely that nothing was touched.
  zb.Base.CreatedAt = std::chrono::system_clock::now();
  Decode(ParseStrict(R"({"created_at":"0001-01-01T00:00:00Z"})"), zb);
  EXPECT_EQ(zb.Base.CreatedAt, std::chrono::system_clock::time_point{});
}

// Two members under one key (the later one counts, in the earlier one's
// place), and lists that "nullempty" writes as null.
struct Twice {
  std::string A, B;
  std::vector<std::string> Words;
  std::vector<Inner> Inners;
  // "k" occurs twice, so DistinctKeys is false and EncodeTo writes this record through its
  // document. With A "first" and B "second" the text is {"k":"second","words":null}.
  static constexpr auto Fields() {
    return record::Describe(
        Field("A", &Twice::A).Json("k"), Field("Words", &Twice::Words).Json("words,nullempty"),
        Field("B", &Twice::B).Json("k"), Field("Inners", &Twice::Inners).Json("inners,omitempty"));
  }
};
// The counterpart with distinct keys, which EncodeTo writes field by field. A default one gives
// {"words":null,"maybe":null,"big":0}, since the empty Inners is left out.
struct Listed {
  std::vector<std::string> Words;
  std::vector<Inner> Inners;
  std::optional<int64_t> Maybe;
  uint64_t Big = 0;
  static constexpr auto Fields() {
    return record::Describe(Field("Words", &Listed::Words).Json("words,nullempty"),
                            Field("Inners", &Listed::Inners).Json("inners,omitempty"),
                            Field("Maybe", &Listed::Maybe).Json("maybe"),
                            Field("Big", &Listed::Big).Json("big"));
  }
};

TEST(JsonCodec, EncodeToWritesWhatTheDocumentWrites) {
  Rec full;
  full.Base.ID = -7;
  full.Base.CreatedAt = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + 10h;
  // Mixes HTML characters, a control byte, a byte that is invalid UTF-8, U+2028, quotes, a
  // backslash and a valid two-byte character, so both writers must escape or replace each alike.
  full.Text = "<a href=\"x\">&\x01\xff\u2028\"quoted\"\\ \xc3\xa4</a>";
  full.Flag = true;
  full.Ratio = 1e-7;
  full.Note = "n";
  full.Parent = 3;
  full.List = {1, -2, 3};
  // Maps have no branch of their own in WriteInto and go through the document; the "<" key checks
  // that the html flag is passed on there.
  full.Counts = {{"z", 1}, {"<", 2}};
  full.In = Inner{"in\tner"};
  full.Omitted = "o";
  full.Raw.data = R"({"b":1,"a":[true]})";
  full.Any = boost::json::object{{"k", "v"}};
  Rec empty;
  Twice twice{"first", "second", {}, {}};
  Listed none;
  Listed some{
      {"a", "b<"}, {Inner{"x"}, Inner{""}}, int64_t{-1}, std::numeric_limits<uint64_t>::max()};
  const std::vector<std::string> words = {"w\n", "", "\xe2\x80\xa9"};

  for (bool html : {true, false}) {
    const auto check = [&](const auto& v, const char* name) {
      // The existing text shows that EncodeTo appends and does not overwrite.
      std::string got = "prefix ";
      EncodeTo(got, v, html);
      EXPECT_EQ(got, "prefix " + Write(Encode(v), {.EscapeHtml = html}))
          << name << " html " << html;
    };
    check(full, "full");
    check(empty, "empty");
    check(twice, "twice");
    check(none, "none");
    check(some, "some");
    check(words, "words");
    check(std::optional<Inner>{}, "no inner");
  }

  // A failure of a value written through its document appends nothing.
  Rec nan;
  // Ratio is not the first field, so part of the object is already in the string when it fails.
  // EncodeTo then cuts back to the size it noted on entry, here 4.
  nan.Ratio = std::numeric_limits<double>::quiet_NaN();
  std::string out = "kept";
  EXPECT_THROW(EncodeTo(out, nan), base::Error);
  EXPECT_EQ(out, "kept");
}

TEST(JsonCodec, LenientDecodeKeepsWhatIsAbsent) {
  Rec r;
  r.Base.ID = 7;
  r.Text = "keep";
  // Set beforehand so that the null in the input is seen to empty it, unlike ID and the old map
  // entry, which survive because their keys are missing.
  r.Note = "old";
  r.Counts = {{"old", 1}};
  Decode(ParseStrict(R"({"TEXT":"new","note":null,"parent":5,"counts":{"n":2},"nope":1,)"
                     R"("inner":{"NAME":"i"},"list":[3,4],"any":{"z":[1]}})"),
         r);
  EXPECT_EQ(r.Base.ID, 7);
  EXPECT_EQ(r.Text, "new");  // matched ignoring case
  EXPECT_FALSE(r.Note.has_value());
  ASSERT_TRUE(r.Parent.HasValue());
  EXPECT_EQ(r.Parent.Value(), 5);
  EXPECT_EQ(r.Counts, (std::map<std::string, int>{{"old", 1}, {"n", 2}}));  // maps merge
  ASSERT_TRUE(r.In.has_value());
  EXPECT_EQ(r.In->Name, "i");
  EXPECT_EQ(r.List, (std::vector<int>{3, 4}));
  EXPECT_EQ(Write(r.Any), R"({"z":[1]})");

  Rec n;
  // A null for the plain integer "id" is accepted without an error, whereas for Parent it is a
  // state of its own, distinct from the missing key below.
  Decode(ParseStrict(R"({"parent":null,"id":null})"), n);
  EXPECT_TRUE(n.Parent.IsNull());
  Rec a;
  Decode(ParseStrict("{}"), a);
  EXPECT_TRUE(a.Parent.IsAbsent());
}

TEST(JsonCodec, Refusals) {
  // The messages give a dotted path for nested records ("inner.name"), but a bad list element is
  // reported under the list's key with the element's type. 18446744073709551615 fits uint64_t but
  // not the int64_t member, and 1e400 gets through parsing and is refused only on decoding, as
  // +Inf.
  struct Case {
    const char* in;
    DecodeMode mode;
    const char* want;
  } cases[] = {
      {R"({"id":"1"})", kLenient,
       R"(json: cannot unmarshal string into field "id" of type integer)"},
      {R"({"id":1.5})", kLenient,
       R"(json: cannot unmarshal number 1.5 into field "id" of type integer)"},
      {R"({"id":18446744073709551615})", kLenient,
       R"(json: cannot unmarshal number 18446744073709551615 into field "id" of type integer)"},
      {R"({"list":[1,"x"]})", kLenient,
       R"(json: cannot unmarshal string into field "list" of type integer)"},
      {R"({"inner":{"name":3}})", kLenient,
       R"(json: cannot unmarshal number 3 into field "inner.name" of type string)"},
      {R"({"flag":1})", kLenient,
       R"(json: cannot unmarshal number 1 into field "flag" of type bool)"},
      {R"({"ratio":1e400})", kLenient,
       R"(json: cannot unmarshal number +Inf into field "ratio" of type float)"},
      {R"({"created_at":"yesterday"})", kLenient,
       R"(json: cannot unmarshal "yesterday" into field "created_at" of type time)"},
      {R"({"kind":"tape"})", kLenient,
       R"(json: cannot unmarshal "tape" into field "kind" of type enum)"},
      {R"([1])", kLenient, "json: cannot unmarshal array into value of type object"},
      {R"({"id":1,"nope":2})", kStrict, R"(json: unknown field "nope")"},
      {R"({"inner":{"nope":2}})", kStrict, R"(json: unknown field "inner.nope")"},
      {R"({"Hidden":"x"})", kStrict, R"(json: unknown field "Hidden")"},
  };
  for (const auto& c : cases) {
    Rec r;
    try {
      Decode(ParseStrict(c.in), r, c.mode);
      // Reached only when nothing was thrown, so an input that is wrongly accepted fails the test
      // too.
      ADD_FAILURE() << c.in;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Message(), c.want) << c.in;
    }
  }
  // Integers are checked against the width and sign of their target: int8_t ends at 127, and an
  // unsigned target takes no negative number.
  int8_t small = 0;
  EXPECT_THROW(Decode(ParseStrict("300"), small), base::Error);
  uint32_t u = 0;
  EXPECT_THROW(Decode(ParseStrict("-1"), u), base::Error);
}

// A domain list member is the array of its elements, both ways, and "omitempty"
// keeps it as it keeps any value it does not know to be empty.
TEST(JsonCodec, DomainListIsAnArray) {
  struct Owner {
    base::IntArr Ids;
    base::IntArr None;
    static constexpr auto Fields() {
      return record::Describe(Field("Ids", &Owner::Ids).Json("ids"),
                              Field("None", &Owner::None).Json("none,omitempty"));
    }
  };
  Owner o;
  o.Ids = base::IntArr{3, 1, 2};
  // The elements keep their order 3, 1, 2, and the empty None still appears as [] despite its
  // option.
  EXPECT_EQ(boost::json::serialize(Encode(o)), R"({"ids":[3,1,2],"none":[]})");
  Owner back;
  Decode(ParseStrict(R"({"ids":[5,6],"none":[7]})"), back);
  EXPECT_EQ(back.Ids, base::IntArr({5, 6}));
  EXPECT_EQ(back.None, base::IntArr({7}));
  EXPECT_THROW(Decode(ParseStrict(R"({"ids":["x"]})"), back), base::Error);
}

}  // namespace
}  // namespace json
