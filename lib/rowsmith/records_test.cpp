// Column declarations, writing and reading records, on both databases.
#include <boost/json.hpp>

#include "rowsmith/test_support.h"

namespace rowsmith::testing {
namespace {

using namespace std::chrono;

// Runs each TEST_P below once per driver, "postgres" and "sqlite3". Where the two need different
// SQL or store values differently, a test branches on pg().
class RecordTest : public DbTest {};

using record::Field;

// Maps a column "id" that Outer, which embeds this type, maps again, so the two collide.
struct Part {
  int64_t id = 0;
  std::string b;
  static constexpr auto Fields() {
    return record::Describe(Field("id", &Part::id).Column("id"), Field("b", &Part::b).Column("b"));
  }
};

struct Outer {
  int64_t ownId = 0;
  Part part;
  static constexpr auto Fields() {
    // Part comes in first and its "id" is then claimed again by ownId. The later declaration wins:
    // column id fills ownId and leaves part.id untouched.
    return record::Describe(record::Embed(&Outer::part),
                            Field("OwnId", &Outer::ownId).Column("id"));
  }
};

struct Note {
  int64_t id = 0;
  // Under "notnull" an unset optional makes Insert throw, while a set but empty string is stored
  // as ''.
  std::optional<std::string> note;
  // A default value is JSON null, which the "null" option stores as SQL NULL instead of the text
  // null.
  boost::json::value doc;
  static constexpr auto Fields() {
    return record::Describe(Field("id", &Note::id).Column("id,pk,omitempty"),
                            Field("Note", &Note::note).Column("note,notnull"),
                            Field("doc", &Note::doc).Column("doc,json,null"));
  }
};

// Two keys leave no single one to pick: OnlyPrimaryKey() gives nullptr for this type and Save
// refuses it.
struct TwoKeys {
  int64_t a = 0, b = 0;
  static constexpr auto Fields() {
    return record::Describe(Field("a", &TwoKeys::a).Column("a,pk"),
                            Field("b", &TwoKeys::b).Column("b,pk"));
  }
};

struct Misspelt {
  int64_t id = 0;
  static constexpr auto Fields() {
    // The death test below needs the spelling "omitempy". With a valid option TableOf<Misspelt>()
    // would succeed and that test would fail.
    return record::Describe(Field("ID", &Misspelt::id).Column("id,pk,omitempy"));
  }
};

// One record with every kind a descriptor offers, for the row round trip.
enum class Shade { kLight, kDark };
// Gives the text that stands for each value in the database: kDark is written as "dark" and read
// back from it. An enumerator added to Shade needs an entry here too.
constexpr auto EnumNames(Shade) {
  return std::array{record::EnumName<Shade>{Shade::kLight, "light"},
                    record::EnumName<Shade>{Shade::kDark, "dark"}};
}

// Embedded in Everything, so its key and time become columns of that record's table. The zero id
// is left out on insert, which lets the database generate it.
struct Stamp {
  int64_t id = 0;
  Time createdAt{};
  static constexpr auto Fields() {
    return record::Describe(
        Field("ID", &Stamp::id).Json("id").Column("id,pk,omitempty"),
        Field("CreatedAt", &Stamp::createdAt).Json("created_at").Column("created_at"));
  }
  // The round trip compares whole records, so a member added later takes part in the check by
  // itself.
  bool operator==(const Stamp&) const = default;
};

// Has JSON names but no columns of its own: Everything stores it as one JSON text in its settings
// column.
struct Settings {
  std::string dir;
  std::vector<std::string> names;
  static constexpr auto Fields() {
    return record::Describe(Field("Dir", &Settings::dir).Json("dir"),
                            Field("Names", &Settings::names).Json("names,omitempty"));
  }
  bool operator==(const Settings&) const = default;
};

// Each column declared here must also stand in the CREATE TABLE of
// DescriptorRoundTripsThroughARow, or the insert there fails.
struct Everything {
  Stamp stamp;
  record::Nullable<int64_t> parent;
  std::optional<std::string> label;
  Shade shade = Shade::kLight;
  Settings settings;
  std::map<std::string, int> counts;
  record::RawJson raw;
  static constexpr auto Fields() {
    return record::Describe(record::Embed(&Everything::stamp),
                            Field("Parent", &Everything::parent).Column("parent"),
                            Field("Label", &Everything::label).Column("label"),
                            Field("Shade", &Everything::shade).Column("shade"),
                            Field("Settings", &Everything::settings).Column("settings,json"),
                            Field("Counts", &Everything::counts).Column("counts,json"),
                            Field("Raw", &Everything::raw).Column("raw"));
  }
  bool operator==(const Everything&) const = default;
};

// Only members that a reader fills by itself (RowReader::FillPlain).
struct Plain {
  // The member types match the kinds of PlainMember::Kind one for one. Their order matters as
  // well, because the tests build values by position, as in {7, 2.5, true, "x"}.
  int64_t n = 0;
  double d = 0;
  bool b = false;
  std::string s;
  static constexpr auto Fields() {
    return record::Describe(Field("n", &Plain::n).Column("n"), Field("d", &Plain::d).Column("d"),
                            Field("b", &Plain::b).Column("b"), Field("s", &Plain::s).Column("s"));
  }
  bool operator==(const Plain&) const = default;
};

// Builds a UTC time from calendar parts; no time zone enters. At(2024, 5, 6, 7, 8, 9, 250) is
// 2024-05-06 07:08:09.250.
Time At(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  return Time(sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms));
}

// Leaves id at zero, so an insert has the database generate the key. The values of created and
// transient must not reach the table: the first is readonly, the second has no column.
Item Sample() {
  Item it;
  it.name = "first";
  it.note = "a note";
  it.amount = 42;
  it.ratio = 2.25;
  it.flag = true;
  it.at = At(2024, 5, 6, 7, 8, 9, 250);
  // Keys out of order and the signs < and > let InsertsAndReadsEveryKind check that the stored
  // JSON is sorted and escaped.
  it.config = {{"b", "2"}, {"a", "<1>"}};
  it.tags = std::vector<int64_t>{3, 1};
  it.created = "mine";
  it.transient = 9;
  return it;
}

TEST_P(RecordTest, ParsesDeclarations) {
  // The first word is the column name even when it spells an option: "pk" maps a column called pk
  // without making it a key. An empty first word, as in ",pk", takes the member's name and does
  // make it a key. "-" and "" map no column.
  struct Case {
    std::string decl;
    bool mapped;
    std::string column;
    bool pk, omit, readOnly, json, null, notNull;
  } cases[] = {
      {"id,pk,omitempty", true, "id", true, true, false, false, false, false},
      {"pk", true, "pk", false, false, false, false, false, false},
      {",pk", true, "Field", true, false, false, false, false, false},
      {"c,readonly,json,null,notnull", true, "c", false, false, true, true, true, true},
      {"-", false, "", false, false, false, false, false, false},
      {"", false, "", false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    auto f = FieldInfo::Parse("Field", c.decl);
    ASSERT_EQ(f.has_value(), c.mapped) << c.decl;
    if (!f) continue;
    EXPECT_EQ(f->dbName, c.column) << c.decl;
    EXPECT_EQ(f->name, "Field") << c.decl;
    // Both tuples list the flags in the order of Case; keep the three in step when a flag is
    // added.
    EXPECT_EQ(std::tuple(f->primaryKey, f->omitEmpty, f->readOnly, f->isJson, f->null, f->notNull),
              std::tuple(c.pk, c.omit, c.readOnly, c.json, c.null, c.notNull))
        << c.decl;
  }
  EXPECT_EQ(TableOf<Item>().OnlyPrimaryKey()->dbName, "id");
  EXPECT_EQ(TableOf<TwoKeys>().OnlyPrimaryKey(), nullptr);
  EXPECT_EQ(TableOf<Item>().Find("transient"), nullptr);
}

// Needs no database, so it stands outside the driver-parameterized suite. "Readonly" fails because
// options are matched with their case.
TEST(RecordTables, AnUnknownOptionIsAProgrammingFault) {
  for (const char* decl : {"id,pk,omitempy", "c,Readonly"}) {
    try {
      FieldInfo::Parse("Field", decl);
      // Reached only when Parse returned instead of throwing.
      ADD_FAILURE() << decl;
    } catch (const base::Panic& p) {
      EXPECT_NE(std::string(p.what()).find("unknown option"), std::string::npos) << p.what();
    }
  }
  // The statement runs in a child process that must die with this text on stderr. An exception
  // leaving the statement does not count as a death, so the handler prints the message and aborts.
  EXPECT_DEATH(
      {
        try {
          TableOf<Misspelt>();
        } catch (const base::Panic& p) {
          std::fprintf(stderr, "%s\n", p.what());
          std::abort();
        }
      },
      "unknown option \"omitempy\" in the column declaration \"id,pk,omitempy\"");
}

TEST_P(RecordTest, DescriptorRoundTripsThroughARow) {
  // Both key types generate ids. SQLite does so only for a column spelt exactly INTEGER PRIMARY
  // KEY, which stands for the rowid. Times are kept as TEXT there.
  db->Exec(Context{}, std::string("CREATE TABLE everything (id ") +
                          (pg() ? "BIGSERIAL" : "INTEGER") + " PRIMARY KEY, created_at " +
                          (pg() ? "TIMESTAMPTZ" : "TEXT") +
                          ", parent BIGINT, label TEXT, shade TEXT, settings TEXT, counts TEXT, "
                          "raw TEXT)");
  Everything e;
  e.stamp.createdAt = At(2024, 3, 5, 10, 20, 30, 250);
  e.parent = record::Nullable<int64_t>::Null();
  e.label = "x";
  e.shade = Shade::kDark;
  e.settings = Settings{"d", {"a", "b"}};
  e.counts = {{"b", 2}, {"a", 1}};
  e.raw.data = R"({"k":[1,2]})";
  db->Insert(Context{}, "everything", e);
  EXPECT_EQ(e.stamp.id, 1);  // the embedded key receives the generated id

  std::optional<Everything> back;
  db->Query(Context{}, back, "SELECT * FROM everything WHERE id = ?", {e.stamp.id});
  ASSERT_TRUE(back.has_value());
  // Holds for the id as well, since Insert wrote the generated key into e.
  EXPECT_EQ(*back, e);
  std::string stored;
  // Reads the stored form itself: the enum by its name, and the JSON with its keys in the order
  // the descriptor lists them.
  db->Query(Context{}, stored, "SELECT shade || ' ' || settings FROM everything");
  EXPECT_EQ(stored, R"(dark {"dir":"d","names":["a","b"]})");

  // Takes parent from NULL to a value. Update finds the row through the key of the embedded Stamp.
  e.parent = 7;
  db->Update(Context{}, "everything", e);
  db->Query(Context{}, back, "SELECT * FROM everything WHERE id = ?", {e.stamp.id});
  EXPECT_EQ(back->parent, record::Nullable<int64_t>(7));

  // back still holds the row read before, so the query itself has to empty it.
  db->Query(Context{}, back, "SELECT * FROM everything WHERE id = 99");
  EXPECT_FALSE(back.has_value());  // no row: empty, not an error
}

TEST_P(RecordTest, OwnFieldsReplaceEmbeddedOnes) {
  Outer o;
  // A marker no row supplies: if column id went to the embedded member, this would become 5.
  o.part.id = -1;
  db->Query(Context{}, o, "SELECT 5 AS id, 'y' AS b");
  EXPECT_EQ(o.ownId, 5);
  EXPECT_EQ(o.part.id, -1);
  EXPECT_EQ(o.part.b, "y");
}

TEST_P(RecordTest, InsertsAndReadsEveryKind) {
  CreateItems();
  Item it = Sample();
  db->Insert(Context{}, "item", it);
  EXPECT_EQ(it.id, 1);  // generated key written back through the reference
  // A const record can be inserted too, but nothing can be written back, so its id stays 0. It
  // makes the second of the two rows counted below.
  const Item byValue = Sample();
  db->Insert(Context{}, "item", byValue);
  EXPECT_EQ(byValue.id, 0);

  Item back;
  db->Query(Context{}, back, "SELECT * FROM item WHERE id = ?", {it.id});
  EXPECT_EQ(back.id, 1);
  EXPECT_EQ(back.name, "first");
  EXPECT_EQ(back.note, "a note");
  EXPECT_EQ(back.amount, 42);
  EXPECT_EQ(back.ratio, 2.25);
  EXPECT_TRUE(back.flag);
  EXPECT_EQ(back.at, it.at);
  EXPECT_EQ(back.config, it.config);
  EXPECT_EQ(back.tags, it.tags);
  EXPECT_EQ(back.created, "db-default");  // readonly: never written, still read
  EXPECT_EQ(back.transient, 0);

  std::string config;
  db->Query(Context{}, config, "SELECT config FROM item WHERE id = 1");
  EXPECT_EQ(config, "{\"a\":\"\\u003c1\\u003e\",\"b\":\"2\"}");
  EXPECT_EQ(Count("SELECT count(*) FROM item"), 2);
}

TEST_P(RecordTest, ZeroValuesFollowTheOptions) {
  CreateItems();
  Item zero;  // amount "null", at "omitempty", note and tags unset, config empty
  db->Insert(Context{}, "item", zero);
  struct Check {
    std::string what, sql;
    int64_t want;
  } checks[] = {
      {"null option writes NULL", "SELECT count(*) FROM item WHERE amount IS NULL", 1},
      {"omitempty leaves the column out", "SELECT count(*) FROM item WHERE at IS NULL", 1},
      {"unset reference is NULL", "SELECT count(*) FROM item WHERE note IS NULL", 1},
      {"unset json reference is NULL", "SELECT count(*) FROM item WHERE tags IS NULL", 1},
      {"present empty map is {}", "SELECT count(*) FROM item WHERE config = '{}'", 1},
      {"plain zero stays", "SELECT count(*) FROM item WHERE ratio = 0 AND name = ''", 1},
  };
  for (const auto& c : checks) EXPECT_EQ(Count(c.sql), c.want) << c.what;

  // Filled with stale values first, so the checks show that NULL columns reset a member instead of
  // leaving it alone.
  Item back;
  back.name = "stale";
  back.at = At(2000, 1, 1, 0, 0, 0);
  back.tags = std::vector<int64_t>{1};
  db->Query(Context{}, back, "SELECT * FROM item");
  EXPECT_EQ(back.name, "");
  EXPECT_EQ(back.at, Time{});
  EXPECT_FALSE(back.note.has_value());
  EXPECT_FALSE(back.tags.has_value());
  // Zero was stored as NULL and reads back as zero, so the "null" option loses nothing for a plain
  // integer.
  EXPECT_EQ(back.amount, 0);
}

TEST_P(RecordTest, NotNullAndJsonNull) {
  db->Exec(Context{}, "CREATE TABLE note (id " + std::string(pg() ? "BIGSERIAL" : "INTEGER") +
                          " PRIMARY KEY, note TEXT, doc TEXT)");
  Note n;
  std::string text = ErrorText([&] { db->Insert(Context{}, "note", n); });
  // The message names the member, "Note", not its column, "note".
  EXPECT_EQ(text, "Unable to store <nil> pointer in \"notnull\" field: Note");
  n.note = "";
  db->Insert(Context{}, "note", n);  // a set reference to "" is not zero
  EXPECT_EQ(Count("SELECT count(*) FROM note WHERE note = '' AND doc IS NULL"), 1);
  // The insert above wrote its generated key into n. Kept, it would be sent along and collide with
  // the row already there; zero has it left out again.
  n.id = 0;
  n.doc = boost::json::parse(R"({"k":[1,2]})");
  db->Insert(Context{}, "note", n);
  Note back;
  db->Query(Context{}, back, "SELECT * FROM note WHERE id = ?", {n.id});
  EXPECT_EQ(back.doc, n.doc);
}

TEST_P(RecordTest, JsonColumnsReadBack) {
  CreateItems();
  // Written as plain SQL to get texts the record writer would not produce: NULL, an empty string
  // and cut-off JSON.
  db->Exec(Context{},
           "INSERT INTO item (id, name, config, tags) VALUES (1, 'null', NULL, NULL), "
           "(2, 'empty', '', ''), (3, 'broken', '{\"a\":', '[1]')");
  std::vector<Item> items;
  Item probe;
  // Set beforehand so that an empty map afterwards proves that NULL clears it.
  probe.config = {{"x", "y"}};
  db->Query(Context{}, probe, "SELECT * FROM item WHERE id = 1");
  EXPECT_TRUE(probe.config.empty());
  db->Query(Context{}, items, "SELECT * FROM item WHERE id = 2");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].config.empty());
  EXPECT_FALSE(items[0].tags.has_value());
  std::string text =
      ErrorText([&] { db->Query(Context{}, probe, "SELECT * FROM item WHERE id = 3"); });
  // rfind from position 0 tests for a prefix: the message must begin with the quoted column text,
  // and what follows is left open.
  EXPECT_EQ(text.rfind("Error unmarshalling data: \"{\\\"a\\\":\"", 0), 0u) << text;
}

TEST_P(RecordTest, ReadsIntoValueTargets) {
  CreateItems();
  db->Exec(Context{}, "INSERT INTO item (name, amount) VALUES ('a', 1), ('b', NULL)");
  int64_t n = -1;
  db->Query(Context{}, n, "SELECT count(*) FROM item");
  EXPECT_EQ(n, 2);
  // A sum over nothing but NULLs is NULL. A plain integer takes that as 0, while the optional
  // below becomes empty.
  db->Query(Context{}, n, "SELECT sum(amount) FROM item WHERE amount IS NULL");
  EXPECT_EQ(n, 0);
  std::optional<int64_t> on = 5;
  db->Query(Context{}, on, "SELECT sum(amount) FROM item WHERE amount IS NULL");
  EXPECT_FALSE(on.has_value());
  std::string s = "x";
  // A single-value target reads just the first column. Here that is the NULL note, which turns "x"
  // into an empty string.
  db->Query(Context{}, s, "SELECT note, name FROM item WHERE name = 'a'");
  EXPECT_EQ(s, "");
  db->Query(Context{}, s, "SELECT name, note FROM item WHERE name = 'b'");
  EXPECT_EQ(s, "b");
  Time t = At(2020, 1, 1, 0, 0, 0);
  db->Query(Context{}, t, "SELECT at FROM item WHERE name = 'a'");
  EXPECT_EQ(t, Time{});
  std::vector<std::vector<std::string>> table;
  db->Query(Context{}, table, "SELECT name, 'c' FROM item ORDER BY name");
  EXPECT_EQ(table, (std::vector<std::vector<std::string>>{{"a", "c"}, {"b", "c"}}));
  // Value keeps NULL apart from zero, which the plain integer target above cannot do.
  std::vector<Value> values;
  db->Query(Context{}, values, "SELECT amount FROM item ORDER BY name");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].AsInt(), 1);
  EXPECT_TRUE(values[1].IsNull());
}

TEST_P(RecordTest, ReadsIntoRecordsAndLists) {
  CreateItems();
  Item keep = Sample();
  // A plain record needs a row: with none the query throws and leaves the record as it was. An
  // optional is emptied instead, without an error.
  EXPECT_THROW(db->Query(Context{}, keep, "SELECT * FROM item"), ErrEmptyResultError);
  EXPECT_EQ(keep.name, "first");
  std::optional<Item> maybe = Sample();
  db->Query(Context{}, maybe, "SELECT * FROM item");
  EXPECT_FALSE(maybe.has_value());

  // Lists are appended to, never cleared. The two entries here survive a query without rows, and
  // the two rows read later make four.
  std::vector<Item> list(2);
  db->Query(Context{}, list, "SELECT * FROM item");
  EXPECT_EQ(list.size(), 2u);
  db->Exec(Context{}, "INSERT INTO item (name) VALUES ('x'), ('y')");
  db->Query(Context{}, list, "SELECT id, name, 'ignored' AS nocolumn FROM item ORDER BY id");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2].name, "x");
  EXPECT_EQ(list[3].name, "y");
  // A row that fails to convert is not added; the rows before it are.
  EXPECT_ANY_THROW(db->Query(Context{}, list,
                             "SELECT CASE WHEN name = 'y' THEN 'bad' ELSE CAST(id AS TEXT) END "
                             "AS id, name FROM item WHERE name IN ('x', 'y') ORDER BY name"));
  // Four entries plus the row of 'x' make five. ORDER BY puts 'x' before 'y', whose id 'bad' does
  // not convert.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[4].name, "x");
  list.resize(4);
  db->Query(Context{}, maybe, "SELECT name FROM item WHERE name = 'y'");
  ASSERT_TRUE(maybe.has_value());
  EXPECT_EQ(maybe->name, "y");

  Item partial = Sample();
  db->Query(Context{}, partial, "SELECT name FROM item WHERE name = 'x'");
  EXPECT_EQ(partial.name, "x");
  EXPECT_EQ(partial.note, "a note");  // no column: the field keeps its value

  Rows rows;
  db->Query(Context{}, rows, "SELECT id, name FROM item ORDER BY id");
  std::vector<std::string> names;
  while (rows.Next()) {
    Item it;
    // Column indexes start at zero, so 1 is name, after id at 0.
    ColumnType<std::string>::Read(rows.Reader(), 1, it.name);
    names.push_back(it.name);
  }
  // Gives the connection back to the pool; until then the open cursor holds it.
  rows.Close();
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y"}));
}

// Rows of plain members read as their fields' own reads would: NULL as
// zero, texts and numbers converted, unknown columns ignored, missing ones
// left alone, failures thrown.
TEST_P(RecordTest, PlainMembersReadAsTheirFields) {
  struct Case {
    const char* select;
    Plain want;
  } cases[] = {
      {"SELECT 7 AS n, 2.5 AS d, TRUE AS b, 'x' AS s", {7, 2.5, true, "x"}},
      {"SELECT NULL AS n, NULL AS d, NULL AS b, NULL AS s", {0, 0, false, ""}},
      {"SELECT '12' AS n, '0.5' AS d, 't' AS b, 3 AS s", {12, 0.5, true, "3"}},
      {"SELECT 9 AS n, 'extra' AS other", {9, 1.5, true, "old"}},
  };
  for (const Case& c : cases) {
    // Starting values differ from what the NULL case expects, so NULL must overwrite them. In the
    // last case only n has a column: 5 becomes 9 and 1.5, true and "old" stay.
    Plain p{5, 1.5, true, "old"};
    db->Query(Context{}, p, c.select);
    EXPECT_EQ(p, c.want) << c.select;
  }
  // A UNION takes its column names from the first SELECT, so the second needs no aliases. Its
  // NULLs must not carry over 0.25 or "a" from the row before.
  std::vector<Plain> list;
  db->Query(Context{}, list,
            "SELECT 1 AS n, 0.25 AS d, FALSE AS b, 'a' AS s UNION ALL "
            "SELECT 2, NULL, TRUE, NULL");
  EXPECT_EQ(list, (std::vector<Plain>{{1, 0.25, false, "a"}, {2, 0, true, ""}}));
  Plain p;
  EXPECT_ANY_THROW(db->Query(Context{}, p, "SELECT 'not a number' AS n"));
}

TEST_P(RecordTest, ReadsTimeTexts) {
  CreateItems();
  if (pg()) {
    db->Exec(Context{}, "INSERT INTO item (name, at) VALUES ('a', '2024-01-02 03:04:05.5+02')");
  } else {
    db->Exec(Context{},
             "INSERT INTO item (name, at) VALUES ('a', '2024-01-02 01:04:05.5'), "
             "('b', '2024-01-02T03:04:05.5+02:00'), ('c', 'not a time')");
  }
  std::vector<Time> times;
  db->Query(Context{}, times, "SELECT at FROM item WHERE name IN ? ORDER BY name",
            {std::vector<std::string>{"a", "b"}});
  // Every spelling means the same instant: 03:04:05.5 at +02 is 01:04:05.5 UTC, and a text without
  // an offset is taken as UTC. PostgreSQL has just the row 'a'.
  for (Time t : times) EXPECT_EQ(t, At(2024, 1, 2, 1, 4, 5, 500));
  // Only SQLite gets here with a bad time, as its column accepts any text.
  if (!pg()) {
    Time t;
    EXPECT_NE(ErrorText([&] {
                db->Query(Context{}, t, "SELECT at FROM item WHERE name = 'c'");
              }).find("NullTime.Scan"),
              std::string::npos);
    std::string stored;
    Item it;
    it.at = At(2024, 1, 2, 1, 4, 5, 500);
    db->Insert(Context{}, "item", it);
    db->Query(Context{}, stored, "SELECT at FROM item WHERE id = ?", {it.id});
    // Times are written in UTC with T and Z, and the fraction drops trailing zeros: 500 ms becomes
    // .5.
    EXPECT_EQ(stored, "2024-01-02T01:04:05.5Z");
  }
}

TEST_P(RecordTest, UpdatesAndSaves) {
  CreateItems();
  Item it = Sample();
  db->Save(Context{}, "item", it);  // zero key: insert
  EXPECT_EQ(it.id, 1);
  it.name = "changed";
  db->Save(Context{}, "item", it);  // key: update
  // Nothing differs from the stored row by now, yet the update passes: a matched row counts as
  // affected even when no value changes.
  db->Update(Context{}, "item", it);
  std::string name;
  db->Query(Context{}, name, "SELECT name FROM item WHERE id = 1");
  EXPECT_EQ(name, "changed");
  EXPECT_EQ(Count("SELECT count(*) FROM item"), 1);

  Item missing = Sample();
  // A key without a row: the update affects 0 rows where 1 is expected. Save goes by the key alone
  // and does not fall back to an insert.
  missing.id = 99;
  EXPECT_THROW(db->Update(Context{}, "item", missing), ErrAffectedRowsDifferError);
  EXPECT_THROW(db->Save(Context{}, "item", missing), ErrAffectedRowsDifferError);
  // With a zero key the record gives no condition for its row, and Update throws rather than run
  // without one.
  Item noKey;
  EXPECT_EQ(ErrorText([&] { db->Update(Context{}, "item", noKey); }),
            "Unable to build UPDATE clause, at least one key needed.");
  // No table "two" is created here; the key count is refused before any SQL could miss it.
  EXPECT_EQ(ErrorText([&] { db->Save(Context{}, "two", TwoKeys{}); }),
            "Save needs a struct with exactly one 'pk' field.");

  db->Exec(Context{}, "INSERT INTO item (name) VALUES ('a'), ('a')");
  // Two rows match where three are expected, so this throws; the same statement with 2 passes.
  EXPECT_THROW(db->ExecExp(Context{}, 3, "UPDATE item SET flag = ? WHERE name = 'a'", {true}),
               ErrAffectedRowsDifferError);
  db->ExecExp(Context{}, 2, "UPDATE item SET flag = ? WHERE name = 'a'", {true});
  EXPECT_EQ(ErrorText([&] { db->Exec(Context{}, ""); }), "Exec: Empty query");
}

TEST_P(RecordTest, KeepsAKeyTheRecordBrings) {
  CreateItems();
  std::vector<Item> items(3);
  // Mixes a given key with zero ones in a single call: 50 must be kept, and the records around it
  // get generated keys written back.
  items[1].id = 50;
  db->Insert(Context{}, "item", items);
  EXPECT_NE(items[0].id, 0);
  EXPECT_EQ(items[1].id, 50);
  EXPECT_NE(items[2].id, 0);
  // Exact ids are not compared, since they depend on the database: SQLite normally continues after
  // the largest id, while a PostgreSQL sequence takes no notice of a key given explicitly.
  EXPECT_NE(items[2].id, items[0].id);
  EXPECT_EQ(Count("SELECT count(*) FROM item WHERE id = 50"), 1);
}

TEST_P(RecordTest, OpenRefusesUnknownDriversAndDeadServers) {
  EXPECT_EQ(ErrorText([] { Open("mysql", "x"); }), "Unknown driver \"mysql\"");
  if (pg()) {
    // Open has to connect at once for the failure to show here and not at the first query. The
    // timeout bounds the wait.
    EXPECT_THROW(Open("postgres", "host=127.0.0.1 port=1 connect_timeout=2 sslmode=disable"),
                 DriverError);
  } else {
    // SQLite creates a missing file but not a missing directory, so the path must lie in a
    // directory that does not exist.
    EXPECT_THROW(Open("sqlite3", "/nonexistent-dir/x.db"), DriverError);
  }
}

// A driver added here runs the whole suite, and every pg() branch would treat it as one of the two
// known now.
INSTANTIATE_TEST_SUITE_P(Drivers, RecordTest, ::testing::Values("postgres", "sqlite3"), DriverName);

}  // namespace
}  // namespace rowsmith::testing
