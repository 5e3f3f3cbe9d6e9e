// Placeholder rewriting and literal escaping, on both databases.
#include <numeric>

#include "rowsmith/internal.h"
#include "rowsmith/test_support.h"

namespace rowsmith::testing {
namespace {

// Takes the driver name as its parameter; the instantiation at the end runs every TEST_P here once
// for PostgreSQL and once for SQLite.
class PlaceholderTest : public DbTest {};

std::vector<int64_t> Range(int64_t from, int64_t n) {
  std::vector<int64_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

std::string Join(const std::vector<int64_t>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s;
}

// Marks(2, 3, true) gives "$2,$3,$4", so from continues the count of the arguments before the
// list; without numbered the result is "?,?,?" and from has no effect.
std::string Marks(int from, int n, bool numbered) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += numbered ? "$" + std::to_string(from + i) : "?";
  }
  return s;
}

TEST_P(PlaceholderTest, RewritesStatements) {
  bool num = pg();
  auto p = [&](int i) { return num ? "$" + std::to_string(i) : std::string("?"); };
  // Lists of 101 are one item over the longest that is still bound (100), so these two are written
  // into the statement. The unset fourth reference must come out as null, and the quote in the
  // first text doubled.
  std::vector<std::optional<int64_t>> refs(101, std::optional<int64_t>(7));
  refs[3].reset();
  std::vector<std::string> texts(101, "a");
  texts[0] = "O'Brien";
  std::string refLiteral = "(7,7,7,null";
  for (int i = 4; i < 101; ++i) refLiteral += ",7";
  refLiteral += ")";
  std::string textLiteral = "('O''Brien'";
  for (int i = 1; i < 101; ++i) textLiteral += ",'a'";
  textLiteral += ")";
  // sql is the expected text and nargs the number of values left to bind. Each item of a bound
  // list counts, so 5 and {1, 2, 3} leave 4; an identifier or an inlined list adds none, and
  // arguments without a mark stay in the result.
  struct Case {
    std::string name, stmt;
    Args args;
    std::string sql;
    size_t nargs;
  } cases[] = {
      {"list",
       "SELECT * FROM t WHERE a = ? AND b IN ?",
       {5, std::vector<int64_t>{1, 2, 3}},
       "SELECT * FROM t WHERE a = " + p(1) + " AND b IN (" + Marks(2, 3, num) + ")",
       4},
      {"identifier",
       "SELECT * FROM @ WHERE a = ?",
       {"my\"tab", 1},
       "SELECT * FROM \"my\"\"tab\" WHERE a = " + p(1),
       1},
      {"doubled",
       "SELECT '?\?', '@@' FROM t WHERE a = ?\??",
       {1},
       "SELECT '?', '@' FROM t WHERE a = ?" + p(1),
       1},
      {"quoted still counts", "SELECT '?' FROM t", {"x"}, "SELECT '" + p(1) + "' FROM t", 1},
      {"100 items bound", "x IN ?", {Range(1, 100)}, "x IN (" + Marks(1, 100, num) + ")", 100},
      {"101 items inlined", "x IN ?", {Range(1, 101)}, "x IN (" + Join(Range(1, 101)) + ")", 0},
      {"101 references inlined", "x IN ?", {refs}, "x IN " + refLiteral, 0},
      {"101 texts inlined", "x IN ?", {texts}, "x IN " + textLiteral, 0},
      {"unset reference bound as null",
       "x IN ?",
       {std::vector<std::optional<int64_t>>{1, std::nullopt}},
       "x IN (" + Marks(1, 2, num) + ")",
       2},
      {"leftover arguments", "a = ?", {1, 2, 3}, "a = " + p(1), 3},
  };
  for (const auto& c : cases) {
    auto r = internal::replaceArgs(*db, c.stmt, c.args);
    EXPECT_EQ(r.sql, c.sql) << c.name;
    EXPECT_EQ(r.args.size(), c.nargs) << c.name;
  }
  auto r =
      internal::replaceArgs(*db, "x IN ?", {std::vector<std::optional<int64_t>>{1, std::nullopt}});
  EXPECT_TRUE(r.args[1].IsNull());
  // The counts above cannot tell which value sits where. Here 5 and {1, 2, 3} must flatten in
  // order to 5, 1, 2, 3, which puts 3 at index 3.
  r = internal::replaceArgs(*db, "a = ? AND b IN ?", {5, std::vector<int64_t>{1, 2, 3}});
  EXPECT_EQ(r.args[0].AsInt(), 5);
  EXPECT_EQ(r.args[3].AsInt(), 3);
}

TEST_P(PlaceholderTest, RefusesBadArguments) {
  // error need only occur somewhere in the thrown text. The texts with a NUL are built with an
  // explicit length, since a plain C string would end at the NUL, and the lists of 101 take the
  // inlining path.
  struct Case {
    std::string name, stmt;
    Args args;
    std::string error;
  } cases[] = {
      {"empty list",
       "SELECT 1 WHERE a IN ?",
       {std::vector<int64_t>{}},
       "rowsmith: replaceArgs: Unable to merge empty slice: \"SELECT 1 WHERE a IN ?\""},
      {"missing argument", "a = ? AND b = ?", {1}, "replaceArgs: Expecting #2 arg. Got: 1 args."},
      {"identifier not a text",
       "SELECT @",
       {5},
       "replaceArgs: Unable to replace @ with type int32_t, need *string or string."},
      {"unset identifier",
       "SELECT @",
       {std::optional<std::string>()},
       "replaceArgs: Unable to replace @ with type std::optional<std::string>, need *string or "
       "string."},
      {"long list of floats",
       "x IN ?",
       {std::vector<double>(101, 1.5)},
       "Unable to add type: double in slice placeholder. Can only add string, *string, int, int32, "
       "int64, *int, *int32  and *int64"},
      {"NUL in an inlined text",
       "x IN ?",
       {std::vector<std::string>(101, std::string("a\0b", 3))},
       "NUL"},
      {"NUL in an identifier", "SELECT 1 FROM @", {std::string("t\0; DROP TABLE t", 16)}, "NUL"},
  };
  for (const auto& c : cases) {
    std::string text = ErrorText([&] { internal::replaceArgs(*db, c.stmt, c.args); });
    EXPECT_NE(text.find(c.error), std::string::npos) << c.name << ": " << text;
  }
}

TEST_P(PlaceholderTest, ListsSelectRowsBoundAndInlined) {
  CreateItems();
  std::vector<Item> items(150);
  for (size_t i = 0; i < items.size(); ++i) items[i].name = i % 2 ? "it's" : "plain";
  db->InsertBulk(Context{}, "item", items);
  // The sizes lie on both sides of the limit: 3 and 100 go as bound values, 101 and 150 as
  // literals, with the same result expected. The ids have to start at 1 for Range(1, n) to match n
  // rows.
  for (int n : {3, 100, 101, 150}) {
    EXPECT_EQ(Count("SELECT count(*) FROM @ WHERE id IN ?", {"item", Range(1, n)}), n) << n;
  }
  // Odd indexes got this name, 75 of the 150 rows. Repeats in the list do not count a row twice,
  // so 101 equal texts find 75; replacing one of them below leaves 100 and the same 75.
  std::vector<std::string> names(101, "it's");
  EXPECT_EQ(Count("SELECT count(*) FROM item WHERE name IN ?", {names}), 75);
  // A quote inside an inlined text cannot end the literal.
  names[0] = "x') OR ('1'='1";
  EXPECT_EQ(Count("SELECT count(*) FROM item WHERE name IN ?", {names}), 75);
}

TEST_P(PlaceholderTest, DoubledMarksWithoutArguments) {
  CreateItems();
  // Executions without arguments are sent as written, queries always
  // rewritten.
  db->Exec(Context{}, "INSERT INTO item (name) VALUES ('a?\?')");
  // The argument makes this a rewritten statement: the doubled mark is stored as one, and the last
  // mark binds "n".
  db->Exec(Context{}, "INSERT INTO item (name, note) VALUES ('b?\?', ?)", {"n"});
  std::vector<std::string> names;
  db->Query(Context{}, names, "SELECT name FROM item ORDER BY id");
  EXPECT_EQ(names, (std::vector<std::string>{"a?\?", "b?"}));
  int64_t n = 0;
  // Four marks in the literal become two, which is the name the first insert stored unrewritten.
  db->Query(Context{}, n, "SELECT count(*) FROM item WHERE name = 'a?\??\?'");
  EXPECT_EQ(n, 1);
}

TEST_P(PlaceholderTest, EscapesLiterals) {
  using namespace std::chrono;
  auto field = [](std::string_view decl) { return *FieldInfo::Parse("F", decl); };
  FieldInfo ref = field("f");
  // Marks the field as a reference, for which an unset value is NULL and a set 0 stays 0. A plain
  // field needs the null option to turn 0 into NULL.
  ref.ptr = true;
  // Some rows pin number formats: 0.1f does not show the extra digits of a widened double, 1e21
  // has no exponent, and 18446744073709551615 (2^64 - 1) becomes -1, the same 64 bits read as
  // signed. Half a second is written .5 without trailing zeros.
  struct Case {
    std::string name;
    Value v;
    FieldInfo f;
    std::string out;
  } cases[] = {
      {"text", "O'Brien", field("f"), "'O''Brien'"},
      {"zero with null", int64_t(0), field("f,null"), "NULL"},
      {"zero without null", int64_t(0), field("f"), "0"},
      {"unset reference", std::optional<int64_t>(), ref, "NULL"},
      {"set reference to zero", std::optional<int64_t>(0), ref, "0"},
      {"true", true, field("f"), "TRUE"},
      {"double", 1.5, field("f"), "1.5"},
      {"float", 0.1f, field("f"), "0.1"},
      {"large double", 1e21, field("f"), "1000000000000000000000"},
      {"unsigned as signed", uint64_t(18446744073709551615u), field("f"), "-1"},
      {"time", Time(sys_days(year(2024) / 1 / 2) + hours(3) + milliseconds(500)), field("f"),
       "'2024-01-02T03:00:00.5Z'"},
      {"json bytes", record::RawJson{"{\"a\":\"it's\"}"}, field("f"), "'{\"a\":\"it''s\"}'"},
  };
  for (const auto& c : cases) EXPECT_EQ(db->EscValueForInsert(c.v, c.f), c.out) << c.name;
  EXPECT_EQ(DB::Esc("a\"b"), "\"a\"\"b\"");
  EXPECT_THROW(DB::EscValue(std::string("a\0b", 3)), base::Error);
  EXPECT_THROW(db->EscValueForInsert(Value::List({1}), field("f")), base::Panic);
  FieldInfo notNull = ref;
  // The same unset reference that gave NULL above is refused once the field is notnull.
  notNull.notNull = true;
  EXPECT_EQ(ErrorText([&] { db->EscValueForInsert(std::optional<int64_t>(), notNull); }),
            "Unable to store <nil> pointer in \"notnull\" field: F");
}

TEST_P(PlaceholderTest, DebugAndErrorTexts) {
  EXPECT_EQ(internal::argsToString({}), " <none>");
  // Floating values appear as an exact integer times a power of two: 0.5 is 2^52 * 2^-53 as a
  // double and 2^23 * 2^-24 as a float.
  EXPECT_EQ(internal::argsToString(
                {nullptr, "x", int64_t(5), 0.5, 0.5f, true, std::optional<std::string>()}),
            " #0 <nil>\n #1 std::string x\n #2 int64_t 5\n #3 double 4503599627370496p-53\n"
            " #4 float 8388608p-24\n #5 bool true\n #6 std::optional<std::string> <nil>\n");
  // The statement is 100 characters over the 2000 that are shown, so it is cut and marked with
  // dots.
  std::string dbg = internal::sqlDebug(*db, std::string(2100, 'x'), {});
  EXPECT_EQ(dbg, db->String() + " SQL:\n " + std::string(2000, 'x') + "... \nARGS:\n <none>\n");
  EXPECT_EQ(db->String(), "[" + GetParam() + "]") << "no address of the process's memory";
  // A failed statement names statement and argument types, not values.
  CreateItems();
  std::string text =
      ErrorText([&] { db->Exec(Context{}, "INSERT INTO nothere (a) VALUES (?)", {"secret"}); });
  EXPECT_EQ(text.rfind("Database Error: " + db->String() + " SQL:\n INSERT INTO nothere", 0), 0u)
      << text;
  EXPECT_NE(text.find("#0 std::string"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

// A NUL in a bound text is refused before the driver on both databases,
// typed, inside the statement error; nothing is stored.
TEST_P(PlaceholderTest, NulInBoundTextIsRefusedTyped) {
  CreateItems();
  // Only base::Error is caught; an exception of another type would leave the test body and fail
  // the test.
  try {
    db->Exec(Context{}, "INSERT INTO item (name) VALUES (?)", {std::string("a\0b", 3)});
    ADD_FAILURE() << "stored";
  } catch (const base::Error& e) {
    EXPECT_NE(base::As<StatementError>(e), nullptr) << e.what();
    EXPECT_TRUE(base::Is(e, "TextHasNul")) << e.what();
    EXPECT_EQ(SqlStateOf(e), "") << "the driver never saw it";
  }
  EXPECT_EQ(Count("SELECT count(*) FROM item"), 0);
}

INSTANTIATE_TEST_SUITE_P(Drivers, PlaceholderTest, ::testing::Values("postgres", "sqlite3"),
                         DriverName);

}  // namespace
}  // namespace rowsmith::testing
