// The exports over objects in memory: CSV cells read back by Python's csv
// module and csvkit, the XML checked by xmllint with XPath, the JSON by jq,
// the HTML through the shipped page templates.
#include "api/objectexport/objectexport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/bestmask/bestmask.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/codec/codec.h"
#include "api/object/codec/codec_internal.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/model/object.h"
#include "api/objectexport/html_select.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "csvwriter/csvwriter.h"
#include "json/json.h"

namespace vyro::objectexport::export_test {
namespace {

using datamodel::Field;
using datamodel::Mask;
using datamodel::Table;
using namespace datamodel::testing;
using object::Object;
using object::Record;
using object::Value;

// Keeps the order in which the codes are given and sets nothing but the tag on each entry. One
// code, as in Langs({"de-DE"}), gives a list of one.
baseconfig::LanguageConfigs Langs(std::initializer_list<std::string_view> codes) {
  baseconfig::LanguageConfigs out;
  for (std::string_view c : codes) {
    baseconfig::LanguageConfig l;
    l.Language = loca::LanguageTag::Make(c);
    out.push_back(std::move(l));
  }
  return out;
}

// book: title text (11, standard), author link to person (12), chapters
// nested (13) of name (41), count number (15);
// person: name (21, standard);
// place (hierarchical): name (31, standard), note inheriting text (33).
struct Model {
  // Owned by shared_ptr because Obj stores it in each object's context. The raw mask and field
  // pointers below point into this model, so they are valid only as long as it lives.
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  Mask *book = nullptr, *person = nullptr, *place = nullptr, *topic = nullptr;
  Field *title = nullptr, *author = nullptr, *chapters = nullptr, *chapterName = nullptr,
        *count = nullptr, *personName = nullptr, *placeName = nullptr, *placeNote = nullptr,
        *topicName = nullptr;

  // The order of steps matters: tables and columns first, because AddField takes a column found by
  // ColumnByApiId, then masks and fields, and Enrich once everything is in place. The numbers
  // passed as column ids must agree between AddColumn and the later lookup, such as 11 for the
  // title.
  Model() {
    dm->Id = 9;
    Table& bookT = AddTable(*dm, "book", 1);
    Table& personT = AddTable(*dm, "person", 2);
    Table& placeT = AddTable(*dm, "place", 3);
    AddColumn(bookT, "title", "text", 11);
    AddLink(bookT, "author", personT, 12);
    Table& chaptersT = AddNested(bookT, "chapters", 13, 5);
    AddColumn(chaptersT, "name", "text", 41);
    AddColumn(bookT, "count", "number", 15);
    AddColumn(personT, "name", "text", 21);
    AddColumn(placeT, "name", "string", 31);
    AddColumn(placeT, "note", "text", 33);
    // The flag has to match the way the tests link their objects: places are chained through
    // Parent, topics further down through PolyParents.
    placeT.Hierarchical = true;
    Table& topicT = AddTable(*dm, "topic", 4);
    AddColumn(topicT, "name", "string", 61);
    topicT.Polyhierarchical = true;
    // The same number as dm->Id. The XML frame test expects it as schema-id="9", so a change here
    // has to be made there too.
    for (Table* t : {&bookT, &personT, &placeT, &topicT}) t->DatamodelId = 9;

    book = &AddMask(bookT, "book", 101, true);
    title = &AddField(*book, *bookT.ColumnByApiId(11));
    // StandardOrder makes the field feed the object's standard display. A book titled "plain"
    // therefore has "plain" both in its title column and in "_standard.de-DE".
    title->StandardOrder = 1;
    author = &AddField(*book, *bookT.ColumnByApiId(12));
    chapters = &AddField(*book, *bookT.ColumnByApiId(13));
    // Chapter rows are records of their own, so the nested field needs a sub-mask that lists the
    // fields shown for each row. The field kept here belongs to that sub-mask, not to the book
    // mask.
    chapterName = &AddField(AddSubMask(*chapters), *chaptersT.ColumnByApiId(41));
    count = &AddField(*book, *bookT.ColumnByApiId(15));
    person = &AddMask(personT, "person", 201, true);
    personName = &AddField(*person, *personT.ColumnByApiId(21));
    personName->StandardOrder = 1;
    // Tells how a linked author is shown. Through this mask the CSV row gets "author.name", and
    // the person's standard field supplies "author._standard.de-DE".
    author->LinkMask = person;
    place = &AddMask(placeT, "place", 301, true);
    placeName = &AddField(*place, *placeT.ColumnByApiId(31));
    placeName->StandardOrder = 1;
    placeNote = &AddField(*place, *placeT.ColumnByApiId(33));
    // Lets a place without its own note show one from further up. The XML test stores the note at
    // the root and reads "from top" on an object two levels below it.
    placeNote->Inheritance = datamodel::FieldInheritance{true, false};
    topic = &AddMask(topicT, "topic", 401, true);
    topicName = &AddField(*topic, *topicT.ColumnByApiId(61));
    topicName->StandardOrder = 1;
    dm->Enrich(global::Context());
    // The parent of a place is again a place and the parent of a topic a topic, so each mask
    // serves as its own parent mask.
    place->ParentMask = place;
    topic->ParentMask = topic;
  }
};

// Built on first use and kept until the process ends, which keeps every raw mask and field pointer
// held by the test objects valid. All tests share this one model, so a test that needs another
// shape builds its own instead of changing it.
Model& M() {
  static Model m;
  return m;
}

// A single database language, de-DE, is why the expected standard columns all end in ".de-DE". The
// context is built once and handed out by const reference.
const global::Context& Ctx() {
  static const global::Context ctx = [] {
    auto bc = std::make_shared<baseconfig::BaseConfig>();
    bc->DatabaseLanguages = Langs({"de-DE"});
    bc->FrontendLanguages = {loca::LanguageTag::Make("de-DE")};
    return global::Context().With(baseconfig::kBaseConfigKey, bc);
  }();
  return ctx;
}

// Takes the mask from the field itself, so the same helper serves main fields and fields of a
// sub-mask. An empty text still sets ValueText; the render test relies on that to get a value that
// is present but blank.
std::shared_ptr<Value> Text(const Field& f, std::string s) {
  auto v = object::NewValue(f.Mask, f);
  v->ValueText = std::move(s);
  return v;
}

// Derives every identifier from sid so that expected cells can be read off the call. With sid 7
// the system object id and object id are 7, Id is 70, the uuid is "uuid-7", the global id is
// "7@inst" and the creation time is 1700000007 seconds.
std::shared_ptr<Object> Obj(const Mask* mask, int64_t sid,
                            std::vector<std::shared_ptr<Value>> values = {}) {
  auto o = std::make_shared<Object>();
  o->SystemObjectId = sid;
  o->Id = sid * 10;
  o->ObjectId = sid;
  o->Version = 1;
  o->LatestVersion = true;
  o->Uuid = "uuid-" + std::to_string(sid);
  o->GlobalObjectId = std::to_string(sid) + "@inst";
  o->CreatedAt = object::Time(std::chrono::seconds(1700000000 + sid));
  o->TableApiId = mask->Table->ApiId;
  // The shared model is the default. Tests with a model of their own overwrite this right after
  // the call, because mask and data model have to belong together.
  o->context_.datamodel = M().dm;
  o->SetMask(mask);
  o->Record = std::make_shared<Record>();
  for (auto& v : values) o->Record->push_back(std::move(v));
  return o;
}

// A book with the title, an author and chapter rows.
std::shared_ptr<Object> Book(int64_t sid, std::string title, std::shared_ptr<Object> writer,
                             std::vector<std::string> chapters = {}, int64_t count = 0) {
  // Appends the values in mask order: title, author, chapters, count. A null writer, an empty
  // chapter list or a count of 0 adds no value at all, so Book(2, "plain", nullptr) holds just the
  // title and brings no count column into an export.
  const Model& m = M();
  auto o = Obj(m.book, sid, {Text(*m.title, std::move(title))});
  if (writer != nullptr) {
    auto link = object::NewValue(m.book, *m.author);
    link->LinkedObject = writer;
    // The link carries both the loaded object and its system object id, here taken from the same
    // object so that the two agree.
    link->ValueLinkedSystemObjectId = writer->SystemObjectId;
    o->Record->push_back(link);
  }
  if (!chapters.empty()) {
    auto ch = object::NewValue(m.book, *m.chapters);
    for (auto& n : chapters) {
      // One record per chapter, each with a single name value. {"one", "two"} becomes Nested[0]
      // and Nested[1], which the CSV export shows as "chapters[0].name" and "chapters[1].name".
      auto row = std::make_shared<Record>();
      row->push_back(Text(*m.chapterName, n));
      ch->Nested.push_back(row);
    }
    o->Record->push_back(ch);
  }
  if (count != 0) {
    auto c = object::NewValue(m.book, *m.count);
    c->ValueInt = count;
    o->Record->push_back(c);
  }
  return o;
}

// Returns a new value on each call, so a test may change its options without touching another's.
// CSVExportOpts is filled with defaults because ExportCSV panics without it; BestMaskFilter is
// left for the one test that needs it.
vcontext::Output Options() {
  vcontext::Output out = vcontext::OutputExport(Ctx());
  out.StandardLangs = Langs({"de-DE"});
  out.PrefLang.Data = Langs({"de-DE"});
  out.PrefLang.Frontend = {loca::LanguageTag::Make("de-DE")};
  out.CSVExportOpts = std::make_shared<vcontext::CSVExportOpts>();
  return out;
}

// A stream already filled and closed.
std::unique_ptr<ObjectStream> Stream(std::vector<std::shared_ptr<Object>> objects) {
  // The room must cover all objects, because the pushes below run before anybody reads: a smaller
  // queue would block this thread for ever. Three objects get a capacity of 4, and an empty list
  // still gets 1.
  auto s = std::make_unique<ObjectStream>(objects.size() + 1);
  for (auto& o : objects) s->Push(o);
  s->Close();
  return s;
}

// Runs the two CSV passes over the objects, as the export jobs do.
std::string CSV(const std::vector<std::shared_ptr<Object>>& objects, vcontext::Output out) {
  // Reading uses a stream up, so each pass gets its own over the same objects. The first pass
  // fixes the header, and the second writes rows against it.
  out.CSVColumnNames = CSVColumnNames(Ctx(), *Stream(objects), out);
  std::ostringstream text;
  ExportCSV(Ctx(), *Stream(objects), text, nullptr, out);
  return text.str();
}

// Runs a command over the text in a file; answers its standard output.
std::string Tool(const std::string& cmd, const std::string& text) {
  // A writable array, since mkstemp replaces the X characters in place with the name it has
  // chosen. The descriptor is closed at once because the text is written through the name.
  char path[] = "/tmp/vyro-export-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command below opens it. Binary mode keeps line feeds and the byte order mark
  // as they are.
  std::ofstream(path, std::ios::binary) << text;
  std::string full = cmd;
  // Replaces every "{}" with the path. The loop ends because the path itself contains no "{}".
  for (size_t at; (at = full.find("{}")) != std::string::npos;) full.replace(at, 2, path);
  // Error output is merged so that a failing command shows its message in the test log. The
  // redirection is appended at the end of the line, so in a command made of several parts joined
  // by ";" it applies to the last part alone.
  FILE* p = popen((full + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  // Reads to the end of the output before pclose waits for the command; otherwise a command with
  // more output than the pipe holds could not finish.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int rc = pclose(p);
  unlink(path);
  EXPECT_EQ(rc, 0) << cmd << ": " << out;
  return out;
}

// The CSV read by Python's csv module into JSON rows (lists of cells).
boost::json::array PyRows(const std::string& text, std::string_view escape = "") {
  const std::string args = escape.empty() ? "" : ", escapechar='\\\\', doublequote=False";
  // The utf-8-sig encoding drops a leading byte order mark, if there is one, and newline='' leaves
  // line feeds inside quoted cells to the csv module. Python prints the rows as JSON, so cells
  // come back exactly, whatever quotes or line feeds they hold.
  const std::string out = Tool(
      "python3 -c \"import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1], "
      "encoding='utf-8-sig', newline='')" +
          args + "))))\" {}",
      text);
  return json::ParseStrict(out).as_array();
}

std::vector<std::string> Strings(const boost::json::value& row) {
  std::vector<std::string> out;
  for (const auto& c : row.as_array()) out.emplace_back(c.as_string());
  return out;
}

// A missing column is recorded as a failure and answered with index 0, so the caller can still
// index its row and the remaining checks of the test run.
size_t Col(const std::vector<std::string>& header, std::string_view name) {
  for (size_t i = 0; i < header.size(); ++i)
    if (header[i] == name) return i;
  ADD_FAILURE() << "no column " << name;
  return 0;
}

TEST(ObjectStream, HandsOverEveryObjectInOrderAndEndsOnClose) {
  // Small queues, several writers and readers: nothing is lost, doubled or
  // left waiting, and each writer's objects arrive in its order.
  for (size_t capacity : {1, 2, 5}) {
    SCOPED_TRACE(capacity);
    ObjectStream s(capacity);
    // With 9000 objects and at most 5 places, writers and readers both have to wait many times,
    // which exercises the wake-ups in both directions.
    constexpr int kWriters = 3, kEach = 3000;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&s, w] {
        for (int i = 0; i < kEach; ++i) {
          auto o = std::make_shared<Object>();
          // The id encodes writer and position: the third object of writer 1 is 1 * 3000 + 2 =
          // 3002, and 3002 / 3000 gives the writer back. Over all writers the ids run from 0 to
          // 8999 without gaps.
          o->SystemObjectId = w * kEach + i;
          EXPECT_TRUE(s.Push(std::move(o)));
        }
      });
    }
    // One list per reader, so the reader threads share nothing but the queue. Both lists exist
    // before the threads start, and the references the threads hold stay valid because the outer
    // vector does not grow.
    std::vector<std::vector<int64_t>> got(2);
    std::vector<std::thread> readers;
    for (auto& list : got) {
      readers.emplace_back([&s, &list] {
        while (auto o = s.Pop()) list.push_back(o->SystemObjectId);
      });
    }
    // The order is needed: closing before the writers are done would make their Push return false
    // and lose objects, while the readers end only after the close, once the queue is empty.
    for (auto& t : writers) t.join();
    s.Close();
    for (auto& t : readers) t.join();
    std::vector<int64_t> all;
    for (const auto& list : got) {
      // Starts at -1 so that id 0 passes the greater-than check. Two readers may split a writer's
      // objects between them, but within one reader's list the ids of each writer must rise.
      std::vector<int64_t> last(kWriters, -1);
      for (int64_t id : list) {
        EXPECT_GT(id, last[id / kEach]) << "out of order";
        last[id / kEach] = id;
      }
      all.insert(all.end(), list.begin(), list.end());
    }
    // After sorting, the list must be exactly 0, 1, 2 and so on. A lost object changes the size,
    // and one doubled in place of another breaks the match of index and id.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), size_t{kWriters * kEach});
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<int64_t>(i));
  }
  // A reader that stops early closes the queue: a writer waiting for room
  // gets false instead of waiting for ever.
  ObjectStream s(2);
  // The writer pushes until it is refused, so it soon fills the two places and waits. The Pop
  // below proves it has started; without the Close after it, the join would hang.
  std::thread writer([&s] {
    while (s.Push(std::make_shared<Object>())) {
    }
  });
  EXPECT_NE(s.Pop(), nullptr);
  s.Close();
  writer.join();

  // A producer that fails: the objects before the failure are read, then
  // every Pop throws it, so a writer never ends as if the stream were
  // complete; a close after it keeps the failure.
  ObjectStream failed(4);
  ASSERT_TRUE(failed.Push(std::make_shared<Object>()));
  failed.Fail(std::make_exception_ptr(base::Error("chunk load failed")));
  failed.Close();
  // There is room for three more objects, so the refusal comes from the closed state and not from
  // a full queue.
  EXPECT_FALSE(failed.Push(std::make_shared<Object>()));
  EXPECT_NE(failed.Pop(), nullptr);
  // Tried twice because Pop rethrows the stored failure without clearing it: a second reader, or a
  // second attempt, must not see a normal end.
  for (int i = 0; i < 2; ++i) {
    try {
      failed.Pop();
      ADD_FAILURE() << "Pop after the failure returned";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), "chunk load failed");
    }
  }
  // A stream closed before the failure ended normally.
  ObjectStream closed(1);
  closed.Close();
  // Fail stores its error only while the queue is open. Here it is already closed, so the error is
  // dropped and Pop answers null as for a complete stream.
  closed.Fail(std::make_exception_ptr(base::Error("late")));
  EXPECT_EQ(closed.Pop(), nullptr);
}

// The first book fills every column, with quotes, a comma and a line feed in its title, and the
// second has a title only. Two independent readers then have to agree on the cells, so the test
// does not depend on how the file is split into lines.
TEST(ExportCSV, RoundTripThroughCsvReaders) {
  const Model& m = M();
  auto writer = Obj(m.person, 7, {Text(*m.personName, "Frank")});
  const std::vector<std::shared_ptr<Object>> objects{
      Book(1, "say \"hi\"\nnext line, and more", writer, {"one", "two"}, 42),
      Book(2, "plain", nullptr)};
  vcontext::Output out = Options();
  out.SetMergeDepth("all", 2);  // linked objects with their values
  const std::string text = CSV(objects, out);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);

  const auto rows = PyRows(text);
  // The title's line feed sits inside quotes, so the first book covers several lines of text. A
  // reader that understands the quoting still finds three rows: the header and two books.
  ASSERT_EQ(rows.size(), 3u);
  const auto header = Strings(rows[0]);
  EXPECT_EQ(header[0], "_exported_at");
  // The second book has no author, chapters or count. Its row must carry empty cells there, since
  // a shorter row would shift the later columns.
  for (const auto& r : rows) EXPECT_EQ(r.as_array().size(), header.size()) << "rows keep header";
  const auto r1 = Strings(rows[1]);
  const auto r2 = Strings(rows[2]);
  // For each column, the cell of the first book and that of the second. An empty second text means
  // that the column is in the header because of the first book alone.
  struct Case {
    const char* column;
    std::string first, second;
  } cases[] = {
      {"title", "say \"hi\"\nnext line, and more", "plain"},
      {"author._system_object_id", "7", ""},
      {"author.name", "Frank", ""},
      {"author._standard.de-DE", "Frank", ""},
      {"chapters[0].name", "one", ""},
      {"chapters[1].name", "two", ""},
      {"count", "42", ""},
      {"_system_object_id", "1", "2"},
      {"_standard.de-DE", "say \"hi\"\nnext line, and more", "plain"},
  };
  for (const auto& c : cases) {
    const size_t i = Col(header, c.column);
    EXPECT_EQ(r1[i], c.first) << c.column;
    EXPECT_EQ(r2[i], c.second) << c.column;
  }
  // A linked object never carries the creation and change times.
  for (const auto& h : header) {
    EXPECT_FALSE(h.starts_with("author._created") || h.starts_with("author._last_modified")) << h;
  }
  EXPECT_NE(std::find(header.begin(), header.end(), "_created"), header.end());

  // "_exported_at": RFC 3339 with seconds and an offset.
  EXPECT_TRUE(r1[0].size() >= 20 && r1[0][10] == 'T' && r1[0][19] != '.') << r1[0];

  // csvkit reads the same cells (its JSON keyed by the header).
  const std::string kit = Tool("csvjson --no-inference {}", text);
  // The header row supplies the keys and is not a record of its own, so three CSV rows give two
  // JSON objects. Cells stay text because type inference is turned off in the call above.
  const auto kitRows = json::ParseStrict(kit).as_array();
  ASSERT_EQ(kitRows.size(), 2u);
  EXPECT_EQ(kitRows[0].at("title"), "say \"hi\"\nnext line, and more");
  EXPECT_EQ(kitRows[0].at("chapters[1].name"), "two");
}

TEST(ExportCSV, OptionsAndEdgeCases) {
  const Model& m = M();
  auto quoted = Book(1, "a \"q\" b", nullptr);

  // BOM, backslash escape, semicolon delimiter: read back with the same.
  {
    vcontext::Output out = Options();
    auto opts = std::make_shared<vcontext::CSVExportOpts>();
    opts->UseBOM = true;
    opts->Escape = "\\";
    opts->Delimiter = ";";
    out.CSVExportOpts = opts;
    const std::string text = CSV({quoted}, out);
    EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    // With a backslash as escape, the title a "q" b has to appear in the file as "a \"q\" b". The
    // next check looks for a closing quote, a semicolon and an opening quote, which shows that
    // neighbouring cells use the chosen delimiter.
    EXPECT_NE(text.find("\"a \\\"q\\\" b\""), std::string::npos) << text;
    EXPECT_NE(text.find("\";\""), std::string::npos);
    std::string commas = text;
    // The escape character passes through three readers of backslashes: eight in the C++ literal
    // are four in the command, two after the shell's double quotes, and one for Python.
    const auto rows = Tool(
        "python3 -c \"import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1], "
        "encoding='utf-8-sig', newline=''), delimiter=';', escapechar='\\\\\\\\', "
        "doublequote=False))))\" {}",
        commas);
    const auto parsed = json::ParseStrict(rows).as_array();
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(Strings(parsed[0])[0], "_exported_at") << "the BOM is not part of the first name";
    EXPECT_EQ(Strings(parsed[1])[Col(Strings(parsed[0]), "title")], "a \"q\" b");
  }
  // Default quote and escape double the quote; empty options keep them.
  {
    const std::string text = CSV({quoted}, Options());
    EXPECT_NE(text.find("\"a \"\"q\"\" b\""), std::string::npos) << text;
  }
  // An empty stream: the BOM and the empty header line only; no columns.
  {
    vcontext::Output out = Options();
    auto opts = std::make_shared<vcontext::CSVExportOpts>();
    opts->UseBOM = true;
    out.CSVExportOpts = opts;
    // Even "_exported_at" is absent, because column names are collected from objects and there are
    // none. The export that follows therefore writes the three BOM bytes and one line feed.
    EXPECT_TRUE(CSVColumnNames(Ctx(), *Stream({}), out).empty());
    std::ostringstream text;
    ExportCSV(Ctx(), *Stream({}), text, nullptr, out);
    EXPECT_EQ(text.str(), "\xEF\xBB\xBF\n");
  }
  // IncludeColumns with one field: that field's columns and "_exported_at".
  {
    vcontext::Output out = Options();
    // The filter key is the table name and the column name, "book.title", whereas the resulting
    // header says just "title".
    out.IncludeColumns.Set("book.title", true);
    // The linked author is there to be filtered out: without the filter it would add "author."
    // columns, and the loop below would report them.
    auto writer = Obj(m.person, 7, {Text(*m.personName, "Frank")});
    const auto rows = PyRows(CSV({Book(3, "t", writer)}, out));
    for (const auto& h : Strings(rows[0])) {
      EXPECT_TRUE(h == "_exported_at" || h == "title") << h;
    }
    EXPECT_EQ(Strings(rows[1])[Col(Strings(rows[0]), "title")], "t");
  }
  // A column met only in the second run is left out: rows keep the header.
  {
    vcontext::Output out = Options();
    // The header comes from a book without a count, while the second run gets books with counts 5
    // and 6. This imitates a set of objects that changes between the two passes.
    out.CSVColumnNames = CSVColumnNames(Ctx(), *Stream({Book(4, "x", nullptr)}), out);
    std::ostringstream text;
    ExportCSV(Ctx(), *Stream({Book(4, "x", nullptr, {}, 5), Book(5, "y", nullptr, {}, 6)}), text,
              nullptr, out);
    const auto rows = PyRows(text.str());
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& r : rows) EXPECT_EQ(r.as_array().size(), rows[0].as_array().size());
    for (const auto& h : Strings(rows[0])) EXPECT_NE(h, "count");
  }
}

TEST(ExportCSV, FreshTimePerRow) {
  // The producer puts the second object a second after the first.
  vcontext::Output out = Options();
  ObjectStream s(1);
  std::thread producer([&] {
    s.Push(Book(1, "a", nullptr));
    // The time column has whole seconds, so the pause must exceed one second to guarantee two
    // different texts. A time taken once per export, rather than per row, would make the final
    // comparison fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    s.Push(Book(2, "b", nullptr));
    s.Close();
  });
  std::ostringstream text;
  // Nobody reads this queue until the export has returned, so it must hold both objects. With a
  // capacity of 1 the export would wait for ever on its second push.
  ObjectStream done(4);
  // No column names were collected for this run, so the header line is empty. It still counts as
  // the first of the three rows, and cell 0 of the others is "_exported_at".
  ExportCSV(Ctx(), s, text, &done, out);
  producer.join();
  const auto rows = PyRows(text.str());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NE(Strings(rows[1])[0], Strings(rows[2])[0]);
  // Both objects went into the out queue, which is closed.
  EXPECT_NE(done.Pop(), nullptr);
  EXPECT_NE(done.Pop(), nullptr);
  EXPECT_EQ(done.Pop(), nullptr);
}

// Each mode is run on the chain top, mid, leaf. A separator such as "/" or ">" joins the standards
// from the root down into one cell, "column" writes one set of "_path[n]" columns per level, and
// any other text leaves the object's own standard.
TEST(ExportCSV, HierarchyModes) {
  const Model& m = M();
  auto root = Obj(m.place, 1, {Text(*m.placeName, "top")});
  auto mid = Obj(m.place, 2, {Text(*m.placeName, "mid")});
  auto leaf = Obj(m.place, 3, {Text(*m.placeName, "leaf")});
  mid->Parent = root;
  leaf->Parent = mid;
  // In "column" mode index 0 is the root and index 2 the leaf itself, while "_standard" keeps the
  // plain "leaf". A root under "/" is just "top", with no separator.
  struct Case {
    const char* mode;
    std::shared_ptr<Object> obj;
    const char* column;
    const char* want;
  } cases[] = {
      {"/", leaf, "_standard.de-DE", "top / mid / leaf"},
      {">", leaf, "_standard.de-DE", "top > mid > leaf"},
      {"/", root, "_standard.de-DE", "top"},
      {"column", leaf, "_path[0]._standard.de-DE", "top"},
      {"column", leaf, "_path[2]._standard.de-DE", "leaf"},
      {"column", leaf, "_standard.de-DE", "leaf"},
      {"other", leaf, "_standard.de-DE", "leaf"},
  };
  for (const auto& c : cases) {
    vcontext::Output out = Options();
    out.Path = true;
    auto opts = std::make_shared<vcontext::CSVExportOpts>();
    opts->Hierarchy = c.mode;
    out.CSVExportOpts = opts;
    const auto rows = PyRows(CSV({c.obj}, out));
    ASSERT_EQ(rows.size(), 2u) << c.mode;
    EXPECT_EQ(Strings(rows[1])[Col(Strings(rows[0]), c.column)], c.want) << c.mode << c.column;
  }
}

// T under A (under C) and under B: two chains, C-A and B.
std::shared_ptr<Object> PolyTopic() {
  const Model& m = M();
  auto c = Obj(m.topic, 21, {Text(*m.topicName, "C")});
  auto a = Obj(m.topic, 22, {Text(*m.topicName, "A")});
  auto b = Obj(m.topic, 23, {Text(*m.topicName, "B")});
  auto t = Obj(m.topic, 24, {Text(*m.topicName, "T")});
  // The order of the pushes fixes the numbering. A comes first, so it is parent 0 and chain 0 is
  // C, A; B is parent 1 and forms chain 1 alone.
  a->PolyParents.push_back(c);
  t->PolyParents.push_back(a);
  t->PolyParents.push_back(b);
  return t;
}

TEST(ExportCSV, PolyhierarchicalParents) {
  vcontext::Output out = Options();
  out.Path = true;
  auto opts = std::make_shared<vcontext::CSVExportOpts>();
  opts->Hierarchy = "column";
  out.CSVExportOpts = opts;
  const auto rows = PyRows(CSV({PolyTopic()}, out));
  ASSERT_EQ(rows.size(), 2u);
  const auto header = Strings(rows[0]);
  const auto row = Strings(rows[1]);
  struct Case {
    // "_id" is expected to be 22, the ObjectId given to A, and not its Id, which Obj sets to 220.
    // In "_paths" the first index is the chain and the second the level, counted from the root.
    const char *column, *want;
  } cases[] = {
      {"_parents[0]._system_object_id", "22"},
      {"_parents[1]._system_object_id", "23"},
      {"_parents[0]._id", "22"},
      {"_paths[0][0]._standard.de-DE", "C"},
      {"_paths[0][1]._standard.de-DE", "A"},
      {"_paths[1][0]._standard.de-DE", "B"},
  };
  for (const auto& c : cases) EXPECT_EQ(row[Col(header, c.column)], c.want) << c.column;
  // The options object is shared with out, so changing it here switches the mode for the next
  // export without assigning it again.
  opts->Hierarchy = "/";
  const auto slash = PyRows(CSV({PolyTopic()}, out));
  EXPECT_EQ(Strings(slash[1])[Col(Strings(slash[0]), "_standard.de-DE")], "C / A / T")
      << "the first chain only";
}

// The system keys read from the rendered record are the cells, in the
// column order, that the API form gives, over objects and options that
// change which keys the form holds.
TEST(ExportCSV, SystemKeysAsTheApiFormHasThem) {
  const Model& m = M();
  auto root = Obj(m.place, 1, {Text(*m.placeName, "top")});
  auto leaf = Obj(m.place, 3, {Text(*m.placeName, "leaf")});
  leaf->Parent = root;
  auto second = Book(5, "second", nullptr);
  second->Version = 2;
  auto old = Book(6, "old", nullptr);
  old->LatestVersion = false;
  auto noGlobal = Book(7, "no global id", nullptr);
  noGlobal->GlobalObjectId.clear();
  auto person = Obj(m.person, 8, {Text(*m.personName, "P")});
  auto withAuthor = Book(9, "linked", person);
  const auto plain = [] { return Options(); };
  // Applies one change to a new set of options, so each case differs from the defaults in just
  // what its lambda names.
  const auto with = [](auto change) {
    vcontext::Output out = Options();
    change(out);
    return out;
  };
  // The field direct says whether SystemKeysCSV is expected to handle the case from the record.
  // Where it is false the function must decline by returning false, and there is nothing to
  // compare.
  struct Case {
    const char* name;
    std::shared_ptr<Object> obj;
    vcontext::Output out;
    bool direct;
  } cases[] = {
      {"book", Book(2, "t", nullptr), plain(), true},
      {"second version", second, plain(), true},
      {"not the latest version", old, plain(), true},
      {"no global id", noGlobal, plain(), true},
      {"with a link", withAuthor, plain(), true},
      {"hierarchy root", root, with([](auto& o) { o.Path = true; }), true},
      {"hierarchy leaf", leaf, with([](auto& o) { o.Path = true; }), true},
      {"leaf without ids", leaf, with([](auto& o) { o.ObjectIds = false; }), true},
      {"without system ids", leaf, with([](auto& o) { o.SystemIds = false; }), true},
      {"polyhierarchy", PolyTopic(), with([](auto& o) { o.Path = true; }), true},
      {"index form", Book(2, "t", nullptr), with([](auto& o) { o.ForIndexFormat = true; }), true},
      {"without standard", Book(2, "t", nullptr), with([](auto& o) { o.Standard = false; }), true},
      {"linked depth", Book(2, "t", nullptr), with([](auto& o) { o.LinkedObjectDepth = 1; }), true},
      {"column filter", leaf, with([](auto& o) {
         o.IncludeColumns.Set("_uuid", true);
         o.IncludeColumns.Set("place._id_parent", true);
       }),
       true},
      {"localized names", leaf, with([](auto& o) {
         auto opts = std::make_shared<vcontext::CSVExportOpts>();
         opts->LocalizedColumnNames = true;
         o.CSVExportOpts = opts;
       }),
       true},
      {"field filter", Book(2, "t", nullptr), with([](auto& o) { o.ExcludeFields.Add("_uuid"); }),
       false},
  };
  for (auto& c : cases) {
    vcontext::Output out = c.out;
    // Turning values and fields off keeps the comparison to the system keys, the part that both
    // functions write.
    out.Values = false;
    out.Fields = false;
    const auto a = object::ObjectToApi(Ctx(), *c.obj, out);
    for (const std::string prefix : {"", "book.author."}) {
      // Two writers that discard their output, because only the collected cells and columns are
      // compared. They must be separate: with a shared one, the second run would find the columns
      // of the first already there.
      csvwriter::Writer direct([](std::string_view) {}), form([](std::string_view) {});
      csvwriter::KeyValues fromRecord(direct), fromForm(form);
      // Both fail alike where the form cannot be written (the index form's
      // standard is no text per language).
      std::string failed, formFailed;
      bool read = false;
      try {
        read = object::codec::SystemKeysCSV(*a, fromRecord, prefix, prefix, nullptr, "");
      } catch (const std::exception& e) {
        failed = e.what();
        // A throw counts as having handled the case, so the check goes on and demands the same
        // error text from the form. Only a normal return of false means that the function
        // declined.
        read = true;
      }
      EXPECT_EQ(read, c.direct) << c.name;
      if (!read) continue;
      try {
        object::codec::FormSystemKeysCSV(*a, fromForm, prefix, prefix, nullptr, "");
      } catch (const std::exception& e) {
        formFailed = e.what();
      }
      EXPECT_EQ(failed, formFailed) << c.name;
      EXPECT_EQ(fromRecord.Map(), fromForm.Map()) << c.name << " " << prefix;
      EXPECT_EQ(direct.GetColumns(), form.GetColumns()) << c.name << " " << prefix;
      // Guards against two empty results passing as equal. The check is limited to runs without
      // prefix and without failure, where system keys must have been written.
      if (prefix.empty() && failed.empty()) {
        EXPECT_FALSE(fromForm.Map().empty()) << c.name;
      }
    }
  }
}

// The standard display of an export row is computed through the fields
// that feed it only: a plain field, a nested row's field (first row only)
// and a linked object's standard, among fields and rows that feed nothing.
// The rows equal those made without the export's names, and the values
// keep the mask they came with, also when no value is written.
TEST(ExportCSV, StandardThroughTheFieldsThatFeedIt) {
  struct Work {
    // The standard is fed by lead, the row name and the link, in the orders 1, 2 and 3. The fields
    // plain, note and x carry text without a StandardOrder, so their cells must be exported
    // without reaching the standard.
    std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
    Mask *mask = nullptr, *makerMask = nullptr;
    Field *lead = nullptr, *plain = nullptr, *rows = nullptr, *rowName = nullptr,
          *rowNote = nullptr, *maker = nullptr, *makerName = nullptr, *other = nullptr,
          *otherX = nullptr;
    Work() {
      dm->Id = 12;
      Table& t = AddTable(*dm, "work", 1);
      Table& p = AddTable(*dm, "maker", 2);
      AddColumn(t, "lead", "text", 11);
      AddColumn(t, "plain", "text", 12);
      Table& r = AddNested(t, "rows", 13, 5);
      AddColumn(r, "name", "text", 41);
      AddColumn(r, "note", "text", 42);
      AddLink(t, "maker", p, 14);
      Table& q = AddNested(t, "other", 15, 6);
      AddColumn(q, "x", "text", 51);
      AddColumn(p, "name", "text", 21);
      for (Table* x : {&t, &p}) x->DatamodelId = 12;
      mask = &AddMask(t, "work", 101, true);
      lead = &AddField(*mask, *t.ColumnByApiId(11));
      lead->StandardOrder = 1;
      plain = &AddField(*mask, *t.ColumnByApiId(12));
      rows = &AddField(*mask, *t.ColumnByApiId(13));
      // Limits the standard to the first of the nested rows. Of "first row" and "second row", the
      // test must find the first text in the standard and must not find the second.
      rows->NestedStandardFirstOnly = true;
      Mask& rowMask = AddSubMask(*rows);
      rowName = &AddField(rowMask, *r.ColumnByApiId(41));
      rowName->StandardOrder = 2;
      rowNote = &AddField(rowMask, *r.ColumnByApiId(42));
      maker = &AddField(*mask, *t.ColumnByApiId(14));
      maker->StandardOrder = 3;
      other = &AddField(*mask, *t.ColumnByApiId(15));
      otherX = &AddField(AddSubMask(*other), *q.ColumnByApiId(51));
      makerMask = &AddMask(p, "maker", 201, true);
      makerName = &AddField(*makerMask, *p.ColumnByApiId(21));
      makerName->StandardOrder = 1;
      maker->LinkMask = makerMask;
      dm->Enrich(global::Context());
    }
    // Builds one record per text. With a second field, each row also gets a note, "first row note"
    // for "first row"; a null b leaves the rows with one value. The nested value takes the main
    // mask, the texts inside the mask of their own field.
    std::shared_ptr<Value> Rows(const Field& f, const Field& a, const Field* b,
                                std::vector<std::string> texts) const {
      auto v = object::NewValue(mask, f);
      for (const auto& text : texts) {
        auto row = std::make_shared<Record>();
        row->push_back(Text(a, text));
        if (b != nullptr) row->push_back(Text(*b, text + " note"));
        v->Nested.push_back(row);
      }
      return v;
    }
    // With full unset the object holds just the plain text and the nested rows of other, so
    // nothing feeds its standard. That is the input for the fallback display checked at the end.
    std::shared_ptr<Object> Make(int64_t sid, bool full) const {
      auto o = Obj(mask, sid, {Text(*plain, "plain \"quoted\"")});
      // Replaces the shared model that Obj has put in; the masks used here belong to the model of
      // this struct.
      o->context_.datamodel = dm;
      o->Record->push_back(Rows(*other, *otherX, nullptr, {"x1", "x2"}));
      if (!full) return o;
      o->Record->push_back(Text(*lead, "Lead " + std::to_string(sid)));
      o->Record->push_back(Rows(*rows, *rowName, rowNote, {"first row", "second row"}));
      // Offset by 100 so that maker and work do not share an id: work 1 gets maker 101.
      auto m = Obj(makerMask, sid + 100, {Text(*makerName, "Maker")});
      m->context_.datamodel = dm;
      auto link = object::NewValue(mask, *maker);
      link->LinkedObject = m;
      link->ValueLinkedSystemObjectId = m->SystemObjectId;
      o->Record->push_back(link);
      return o;
    }
  };
  const Work w;
  // Kept across all four runs, so later runs meet names made by earlier ones. A cached name that
  // depended on one object or on the Values option would show up as a difference from the
  // reference.
  object::CSVNames names;
  for (const bool full : {true, false}) {
    for (const bool values : {true, false}) {
      const std::string label =
          std::string(full ? "full" : "without standard fields") + (values ? "" : ", no values");
      vcontext::Output out = Options();
      out.Values = values;
      const auto o = w.Make(full ? 1 : 2, full);
      csvwriter::Writer byNames([](std::string_view) {}), reference([](std::string_view) {});
      csvwriter::KeyValues rowByNames(byNames), referenceRow(reference);
      // The first run passes the cache of names, and the second passes null and serves as the
      // reference. The mask check stands between them, so it sees the state that the first run
      // left behind.
      object::ObjectMarshalCSV(Ctx(), *o, rowByNames, nullptr, out, &names);
      for (const auto& v : *o->Record) EXPECT_EQ(v->context_.Mask, w.mask) << label;
      object::ObjectMarshalCSV(Ctx(), *o, referenceRow, nullptr, out, nullptr);
      const auto cells = rowByNames.Map();
      EXPECT_EQ(cells, referenceRow.Map()) << label;
      EXPECT_EQ(byNames.GetColumns(), reference.GetColumns()) << label;
      // Joins every cell whose key contains "_standard" into one text, so the checks below look at
      // the content without depending on the exact key.
      std::string standard;
      for (const auto& [key, text] : cells) {
        if (key.find("_standard") != std::string::npos) standard += key + "=" + text + ";";
      }
      if (full) {
        EXPECT_NE(standard.find("Lead 1"), std::string::npos) << label << ": " << standard;
        EXPECT_NE(standard.find("first row"), std::string::npos) << label << ": " << standard;
        EXPECT_EQ(standard.find("second row"), std::string::npos) << label << ": " << standard;
        EXPECT_NE(standard.find("Maker"), std::string::npos) << label << ": " << standard;
      } else {
        // Without a field that feeds it, the standard falls back to a text with the object's
        // number; this object was made with id 2.
        EXPECT_NE(standard.find("#2"), std::string::npos) << label << ": " << standard;
      }
    }
  }
}

// The column names made once per column: many columns (the name table
// grows), and objects of another data model in the same export, whose
// columns may sit where the first model's were.
TEST(ExportCSV, ColumnNamesOverManyColumnsAndTwoModels) {
  // Both instances use the same model id, table name, mask id and column ids starting at 100; only
  // the column name prefix and the number of columns differ. Names remembered by those ids alone
  // would therefore give the second model the first one's headers.
  struct Wide {
    std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
    Mask* mask = nullptr;
    std::vector<Field*> fields;
    explicit Wide(const std::string& prefix, int n) {
      dm->Id = 7;
      Table& t = AddTable(*dm, "wide", 1);
      t.DatamodelId = 7;
      for (int i = 0; i < n; ++i) AddColumn(t, prefix + std::to_string(i), "text", 100 + i);
      mask = &AddMask(t, "wide", 11, true);
      for (int i = 0; i < n; ++i) fields.push_back(&AddField(*mask, *t.ColumnByApiId(100 + i)));
      fields[0]->StandardOrder = 1;
      dm->Enrich(global::Context());
    }
    std::shared_ptr<Object> Make(int64_t sid) const {
      auto o = Obj(mask, sid);
      o->context_.datamodel = dm;
      for (size_t i = 0; i < fields.size(); ++i) {
        // Each cell tells its object and its field: field 7 of object 3 holds "v3.7". A cell under
        // the wrong column is thus recognised at once.
        o->Record->push_back(Text(*fields[i], "v" + std::to_string(sid) + "." + std::to_string(i)));
      }
      return o;
    }
  };
  const Wide a("f", 150), b("g", 3);
  // The models alternate, a, b, a, so the names of the first must still be right after the second
  // has been used. One export, and so one header, covers all three objects.
  const auto rows = PyRows(CSV({a.Make(1), b.Make(2), a.Make(3)}, Options()));
  ASSERT_EQ(rows.size(), 4u);
  const auto header = Strings(rows[0]);
  // Checks every seventh column, which is enough to reach both the early names and those added
  // after the table of names has grown. The row of the other model must be blank there.
  for (int i = 0; i < 150; i += 7) {
    const std::string col = "f" + std::to_string(i), cell = "." + std::to_string(i);
    EXPECT_EQ(Strings(rows[1])[Col(header, col)], "v1" + cell) << col;
    EXPECT_EQ(Strings(rows[2])[Col(header, col)], "") << col;
    EXPECT_EQ(Strings(rows[3])[Col(header, col)], "v3" + cell) << col;
  }
  for (int i = 0; i < 3; ++i) {
    const std::string col = "g" + std::to_string(i);
    EXPECT_EQ(Strings(rows[2])[Col(header, col)], "v2." + std::to_string(i)) << col;
    EXPECT_EQ(Strings(rows[1])[Col(header, col)], "") << col;
  }
}

TEST(ExportCSV, FailuresEndTheExportAndCloseTheOutQueue) {
  // An object without mask cannot be rendered.
  auto bad = std::make_shared<Object>();
  vcontext::Output out = Options();
  ObjectStream done(4);
  std::ostringstream text;
  // Held in a variable, unlike in other tests, because the stream is examined after the failure:
  // the second book must still be in it.
  auto s = Stream({bad, Book(2, "b", nullptr)});
  try {
    ExportCSV(Ctx(), *s, text, &done, out);
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Error marshalCSV"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(done.Closed());
  EXPECT_NE(s->Pop(), nullptr) << "no further object is read";
  try {
    CSVColumnNames(Ctx(), *Stream({bad}), out);
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // message begins with the text.
    EXPECT_EQ(std::string(e.what()).rfind("CSVColumns could not be generated", 0), 0u);
  }

  // A destination that takes nothing: the rows are still buffered when the
  // stream ends, and their last write fails the export instead of losing
  // them unseen.
  struct Refusing : std::streambuf {
    // Block writes report that nothing was taken, and single characters report end of file, so
    // whichever way the stream writes, it ends up in a failed state.
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
    int_type overflow(int_type) override { return traits_type::eof(); }
  } refusing;
  std::ostream full(&refusing);
  ObjectStream done2(4);
  // A header with one column is supplied because no name pass has run. The expected message has to
  // be the one for the CSV write, not the one for a failing object, since the book itself can be
  // rendered.
  out.CSVColumnNames = {"_exported_at"};
  try {
    ExportCSV(Ctx(), *Stream({Book(2, "b", nullptr)}), full, &done2, out);
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("ExportCSV: Write CSV", 0), 0u) << e.what();
  }
  EXPECT_TRUE(done2.Closed());
}

}  // namespace
}  // namespace vyro::objectexport::export_test

namespace vyro::objectexport::export_test {
namespace {

// Runs the export without an out queue and returns the whole document, so the tests can compare
// text or hand it to xmllint.
std::string XML(std::vector<std::shared_ptr<Object>> objects, const vcontext::Output& out) {
  std::ostringstream text;
  ExportXML(Ctx(), *Stream(std::move(objects)), text, nullptr, out);
  return text.str();
}

// xmllint's answer to the XPath over the document (namespace "o").
std::string XPath(const std::string& doc, const std::string& expr) {
  // The expression stands inside double quotes for the shell, so it must use single quotes itself.
  // xmllint reports an expression without a match as an error; the trailing true hides that status
  // from Tool, and the answer is then an empty text.
  std::string r = Tool("xmllint --noout --xpath \"" + expr + "\" {} 2>/dev/null; true", doc);
  while (!r.empty() && r.back() == '\n') r.pop_back();
  return r;
}

TEST(ExportXML, DocumentFrameAndLayout) {
  const vcontext::Output out = Options();
  const std::string empty = XML({}, out);
  // Without objects, the declaration, the two-space indent and both root tags share one line. With
  // ForOAIpmh the text starts at the indent, because the declaration is left out.
  EXPECT_EQ(empty, std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>  <objects xmlns=\"") +
                       kObjectsNamespace + "\"></objects>");
  vcontext::Output oai = out;
  oai.XML.ForOAIpmh = true;
  EXPECT_EQ(XML({}, oai).rfind("  <objects xmlns=", 0), 0u);

  const std::string doc = XML({Book(1, "a < b & \"c\" 'd'", nullptr)}, out);
  // The result is not used: Tool fails the test when xmllint leaves with an error, and that is the
  // check for a well-formed document.
  Tool("xmllint --noout {}", doc);
  // Ten spaces are two for the root plus four for each of two levels, the object and its field.
  // The opening tag of the object, checked below, accordingly has six.
  EXPECT_NE(doc.find("\n          <title type=\"text\" column-api-id=\"11\">a &lt; b &amp; "
                     "&quot;c&quot; &apos;d&apos;</title>"),
            std::string::npos)
      << doc;
  // Reads the title back through a parser, which must undo the escaping and return the text the
  // book was made with.
  EXPECT_EQ(XPath(doc, "string(/*/*/*[local-name()='title'])"), "a < b & \"c\" 'd'");
  EXPECT_NE(doc.find("\n          <_system_object_id>1</_system_object_id>"), std::string::npos);
  EXPECT_NE(doc.find("\n      <book schema-id=\"9\" objecttype-id=\"1\" object-id=\"1\" "
                     "system-object-id=\"1\" global-object-id=\"1@inst\">"),
            std::string::npos)
      << doc;
  EXPECT_TRUE(doc.ends_with("\n      </book>\n  </objects>")) << doc;

  // A failing object ends the document unfinished and closes the out queue.
  ObjectStream done(4);
  // The first book is written before the second object, which has no mask, fails. What was written
  // stays, but the closing root tag must be missing, so the text cannot be taken for a complete
  // document.
  std::ostringstream text;
  try {
    ExportXML(Ctx(), *Stream({Book(1, "a", nullptr), std::make_shared<Object>()}), text, &done,
              out);
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Object.marshalXML: ObjectToApi error"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(done.Closed());
  EXPECT_EQ(text.str().find("</objects>"), std::string::npos);
}

TEST(ExportXML, NestedLinkedInheritedAndPathsPassXPath) {
  const Model& m = M();
  vcontext::Output out = Options();
  out.SetMergeDepth("all", 2);
  auto writer = Obj(m.person, 7, {Text(*m.personName, "Frank")});
  const std::string doc = XML({Book(1, "T", writer, {"one", "two"})}, out);
  Tool("xmllint --noout {}", doc);
  // The elements are in a default namespace, where a bare name in XPath would match nothing.
  // Comparing local-name() avoids having to declare a prefix for xmllint.
  const std::string p = "/*[local-name()='objects']/*[local-name()='book']";
  // The counts of 0 and 1 belong together: creation and change times are left out of the linked
  // person, while the book itself still has its "_created".
  struct Case {
    std::string expr, want;
  } cases[] = {
      {"count(" + p +
           "/*[local-name()='_nested__book__chapters']/*[local-name()='book__chapters'])",
       "2"},
      {"string(" + p +
           "/*[local-name()='_nested__book__chapters']/*[local-name()='book__chapters'][2]/"
           "*[local-name()='name'])",
       "two"},
      {"string(" + p + "/*[local-name()='author']/*[local-name()='person']/@system-object-id)",
       "7"},
      {"string(" + p + "/*[local-name()='author']/*[local-name()='person']/*[local-name()='name'])",
       "Frank"},
      {"count(" + p +
           "/*[local-name()='author']/*[local-name()='person']/*[local-name()='_created' "
           "or local-name()='_last_modified' or local-name()='_tags'])",
       "0"},
      {"count(" + p + "/*[local-name()='_created'])", "1"},
      {"namespace-uri(/*)", kObjectsNamespace},
  };
  for (const auto& c : cases) EXPECT_EQ(XPath(doc, c.expr), c.want) << c.expr << "\n" << doc;

  // A hierarchical object two levels down: three path entries, the levels
  // and parent levels, the last being the object itself; its inherited
  // note carries inherited="1" only when inheritance is asked.
  auto root = Obj(m.place, 1, {Text(*m.placeName, "top"), Text(*m.placeNote, "from top")});
  auto mid = Obj(m.place, 2, {Text(*m.placeName, "mid")});
  auto leaf = Obj(m.place, 3, {Text(*m.placeName, "leaf")});
  mid->Parent = root;
  leaf->Parent = mid;
  vcontext::Output po = Options();
  po.Path = true;
  po.Inheritance = true;
  const std::string hdoc = XML({leaf}, po);
  Tool("xmllint --noout {}", hdoc);
  const std::string l = "/*[local-name()='objects']/*[local-name()='place']";
  const std::string path = l + "/*[local-name()='_path']/*[local-name()='place']";
  // The level counts down from the root and the parent level counts up from the object. In a chain
  // of three the root has 0 and 2, the leaf 2 and 0.
  struct Case2 {
    std::string expr, want;
  } hcases[] = {
      {"count(" + path + ")", "3"},
      {"string(" + path + "[1]/@level)", "0"},
      {"string(" + path + "[1]/@parent-level)", "2"},
      {"string(" + path + "[3]/@level)", "2"},
      {"string(" + path + "[3]/@parent-level)", "0"},
      {"string(" + path + "[3]/*[local-name()='_system_object_id'])", "3"},
      {"count(" + path + "/*[local-name()='_created' or local-name()='_last_modified'])", "0"},
      {"string(" + l + "/*[local-name()='note']/@inherited)", "1"},
      {"string(" + l + "/*[local-name()='note'])", "from top"},
  };
  for (const auto& c : hcases) EXPECT_EQ(XPath(hdoc, c.expr), c.want) << c.expr << "\n" << hdoc;
  // The same leaf again with one option changed: it has no note of its own, so without inheritance
  // the element must be absent altogether.
  po.Inheritance = false;
  EXPECT_EQ(XPath(XML({leaf}, po), "count(" + l + "/*[local-name()='note'])"), "0");

  // Poly: one "_path" per chain inside "_paths", the parents in "_parents".
  const std::string pdoc = XML({PolyTopic()}, po);
  Tool("xmllint --noout {}", pdoc);
  const std::string t = "/*[local-name()='objects']/*[local-name()='topic']";
  // The options still ask for paths. The two chains are C, A and B, so the first "_path" has two
  // entries; the topic T is not an entry of its own chains.
  EXPECT_EQ(XPath(pdoc, "count(" + t + "/*[local-name()='_paths']/*[local-name()='_path'])"), "2");
  EXPECT_EQ(XPath(pdoc, "count(" + t + "/*[local-name()='_paths']/*[local-name()='_path'][1]/*)"),
            "2");
  EXPECT_EQ(XPath(pdoc, "count(" + t + "/*[local-name()='_parents']/*[local-name()='topic'])"), "2")
      << pdoc;
}

TEST(ExportJSON, ArrayAndSingleObjectForms) {
  const vcontext::Output out = Options();
  // The out queue is not read during the run, so its 8 places must be enough for all objects
  // passed in; the calls below pass at most two.
  auto run = [&](std::vector<std::shared_ptr<Object>> objs, const vcontext::Output& o) {
    std::ostringstream text;
    ObjectStream done(8);
    ExportJSON(Ctx(), *Stream(std::move(objs)), text, &done, o);
    EXPECT_TRUE(done.Closed());
    return text.str();
  };
  EXPECT_EQ(run({}, out), "[]");
  vcontext::Output single = out;
  single.JSONSingleObject = true;
  EXPECT_EQ(run({}, single), "");

  const std::string two = run({Book(1, "a <b> & c", nullptr), Book(2, "b", nullptr)}, out);
  // Pins the layout: the bracket and the first brace share a line, and members are indented by
  // three spaces. Between objects come a line feed, a comma and the next brace, in that order.
  EXPECT_EQ(two.rfind("[{\n   \"_", 0), 0u) << two;
  EXPECT_NE(two.find("}\n,{"), std::string::npos) << two;
  EXPECT_TRUE(two.ends_with("}\n]")) << two;
  EXPECT_NE(two.find("a <b> & c"), std::string::npos) << "no HTML escaping";
  // jq has to parse the whole text, which shows that the hand-placed brackets and commas make
  // valid JSON, and the ids show that the order of the stream is kept.
  EXPECT_EQ(Tool("jq -c '[.[]._system_object_id]' {}", two), "[1,2]\n");
  EXPECT_EQ(Tool("jq -r '.[0].book.title' {}", two), "a <b> & c\n");

  const std::string one = run({Book(3, "c", nullptr)}, single);
  EXPECT_TRUE(one.starts_with("{\n") && one.ends_with("}\n")) << one;
  EXPECT_EQ(Tool("jq -r '._system_object_id' {}", one), "3\n");
}

// The HTML exports read the shipped page templates.
class HTML : public ::testing::Test {
 protected:
  // The configuration is copied in the initializer list, before the body changes it. The
  // destructor puts it back even after a failed check, so tests that run later do not see the
  // changed resource path.
  HTML() : old_(global::G().Config.Vyro) {
    global::G().Config.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/resources";
  }
  ~HTML() override { global::G().Config.Vyro = old_; }
  config::ConfigVyro old_;
};

// The search goes on one character after the last match, so overlapping matches count as well:
// "aa" occurs twice in "aaa".
size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(HTML, ExportIsOneTemplateOutputPerObject) {
  const vcontext::Output out = Options();
  auto run = [&](std::vector<std::shared_ptr<Object>> objs) {
    std::ostringstream text;
    ObjectStream done(8);
    ExportHTML(Ctx(), *Stream(std::move(objs)), text, &done, out);
    EXPECT_TRUE(done.Closed());
    // Counting by Pop ends because the export has closed the queue, after which an empty queue
    // answers null.
    size_t passed = 0;
    while (done.Pop() != nullptr) ++passed;
    return std::make_pair(text.str(), passed);
  };
  EXPECT_EQ(run({}), std::make_pair(std::string(), size_t{0}));

  auto writer = Obj(M().person, 7, {Text(*M().personName, "Frank")});
  const auto [html, passed] = run({Book(1, "a <b> & \"c\"", writer, {"one", "two"}, 42),
                                   Book(2, "second", nullptr), Book(3, "third", nullptr)});
  EXPECT_EQ(passed, 3u);
  // Three outputs one after the other, nothing between them.
  EXPECT_EQ(Count(html, "<article "), 3u) << html;
  EXPECT_TRUE(html.starts_with("<article class=\"object\" data-system-object-id=\"1\">")) << html;
  EXPECT_NE(html.find("</article>\n<article class=\"object\" data-system-object-id=\"2\">"),
            std::string::npos)
      << html;
  // Texts are escaped; the standard display is the title.
  EXPECT_NE(html.find("<h1 class=\"standard\" lang=\"de-DE\">a &lt;b&gt; &amp; &#34;c&#34;</h1>"),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  // The render record in mask order: the title, the link by its standard,
  // the chapter rows as nested records, the number.
  const std::vector<std::string> rows =
      SelectOuterHTML(html, "article dd > span.value > span.nested > span.record");
  // The selector asks for records directly inside a nested span of a value, so only the two
  // chapter rows of the first book qualify; the other books have no chapters.
  ASSERT_EQ(rows.size(), 2u) << html;
  EXPECT_NE(rows[1].find(">two</span>"), std::string::npos) << rows[1];
  const size_t title = html.find("data-name=\"title\""), author = html.find("data-name=\"author\""),
               chapters = html.find("data-name=\"_nested:book__chapters\""),
               count = html.find("data-name=\"count\"");
  // Compares the positions of the first occurrence of each name. All four belong to the first
  // book, the only one with an author, chapters and a count.
  EXPECT_TRUE(title < author && author < chapters && chapters < count) << html;
  EXPECT_NE(html.find("data-name=\"author\">Frank</span>"), std::string::npos) << html;
  EXPECT_NE(html.find("data-name=\"count\">42</span>"), std::string::npos) << html;

  // A template set that does not parse ends the export.
  global::G().Config.Vyro.Resources = "/nonexistent";
  ObjectStream done(4);
  std::ostringstream text;
  try {
    ExportHTML(Ctx(), *Stream({Book(1, "a", nullptr)}), text, &done, out);
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Parsing failed in"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(done.Closed());
}

TEST_F(HTML, RenderRecordFollowsTheMaskAndReplacesRows) {
  const Model& m = M();
  auto o = Book(1, "T", nullptr, {"one", "", "three"}, 5);
  // Stored out of mask order.
  std::reverse(o->Record->begin(), o->Record->end());
  // The reversed record is count, chapters, title, so the chapters stay at index 1. The row
  // pointers are copied before the call, because rendering replaces them inside the value.
  const auto oldRows = (*o->Record)[1]->Nested;
  const object::Record rec = compileRecordForRender(*o, Options());
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec[0]->Column()->Name, "title");
  EXPECT_EQ(rec[1]->Column()->Name, "chapters");
  EXPECT_EQ(rec[2]->Column()->Name, "count");
  const auto& rows = rec[1]->Nested;
  ASSERT_EQ(rows.size(), 3u);
  // Compares pointers, not contents: each row must be a new record. As oldRows keeps the former
  // rows alive, a new one cannot happen to reuse an old address.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_NE(rows[i], oldRows[i]) << "row " << i;
  // The empty chapter name is left out of its row.
  EXPECT_EQ(rows[0]->size(), 1u);
  // Only the blank value goes, the row itself stays. "three" therefore keeps index 2, and the
  // number of rows still matches the stored data.
  EXPECT_EQ(rows[1]->size(), 0u);
  EXPECT_EQ(*(*rows[2])[0]->ValueText, "three");
  // The value in the row must point to the field of the sub-mask, which shows that the row was
  // rendered through it and not through the book mask.
  EXPECT_EQ((*rows[2])[0]->context_.Field, m.chapterName);
}

TEST_F(HTML, RenderRecordOfReverseObjects) {
  // artist.works shows the works that link to the artist; a work shown there
  // does not show its link back, and gets its render record as its record.
  auto dm = std::make_shared<datamodel::Datamodel>();
  // Built locally because the shared model has no reverse column.
  dm->Id = 9;
  Table& work = AddTable(*dm, "work", 11);
  Table& artist = AddTable(*dm, "artist", 12);
  AddColumn(work, "title", "text", 71);
  datamodel::Column& creator = AddLink(work, "creator", artist, 72);
  AddColumn(artist, "name", "text", 81);
  datamodel::Column& works = AddReverse(artist, creator, 82);
  Mask& wm = AddMask(work, "work", 501, true);
  AddField(wm, *work.ColumnByApiId(71)).StandardOrder = 1;
  AddField(wm, creator);
  Mask& am = AddMask(artist, "artist", 502, true);
  Field& name = AddField(am, *artist.ColumnByApiId(81));
  name.StandardOrder = 1;
  Field& worksField = AddField(am, works);
  Mask& sub = AddSubMask(worksField);
  Field& subTitle = AddField(sub, *work.ColumnByApiId(71));
  // The link back is put into the sub-mask on purpose. If it were missing there, leaving it out of
  // the rendered work would prove nothing.
  Field& subCreator = AddField(sub, creator);
  dm->Enrich(global::Context());

  auto a = Obj(&am, 1, {Text(name, "Ada")});
  a->context_.datamodel = dm;
  auto w = Obj(&wm, 2, {Text(subTitle, "Opus")});
  w->context_.datamodel = dm;
  // Marks the work as shown inside this artist. It is a raw pointer, so the artist has to outlive
  // every use of the work.
  w->context_.reverseParent = a.get();
  auto back = object::NewValue(&sub, subCreator);
  back->LinkedObject = a;
  back->ValueLinkedSystemObjectId = 1;
  w->Record->push_back(back);
  auto rev = object::NewValue(&am, worksField);
  rev->ReverseNested.push_back(w);
  a->Record->push_back(rev);
  // Keeps the old record alive for the comparison below, so that a new record cannot be allocated
  // at the same address and pass as unchanged.
  const auto stored = w->Record;

  const object::Record rec = compileRecordForRender(*a, Options());
  ASSERT_EQ(rec.size(), 2u);
  // The reverse value is passed on as the same object, and just the record of the work inside it
  // is exchanged. This is the change in place that a caller has to expect.
  EXPECT_EQ(rec[1].get(), rev.get());
  EXPECT_NE(w->Record, stored);
  ASSERT_EQ(w->Record->size(), 1u) << "the link back is left out";
  EXPECT_EQ(*(*w->Record)[0]->ValueText, "Opus");
}

TEST_F(HTML, ValueRenderingSelectsRowElements) {
  vcontext::Output out = Options();
  auto o = Book(1, "T", nullptr, {"one", "two"});
  const object::Record rec = compileRecordForRender(*o, out);
  object::Value& title = *rec[0];
  object::Value& chapters = *rec[1];
  // The filter is not set yet, and that must be reported as a panic instead of producing output.
  // The next line sets an empty filter, which is enough for the calls that follow.
  EXPECT_THROW(renderHTMLForIIIFValue(Ctx(), chapters, "", out), base::Panic);
  out.BestMaskFilter = std::make_shared<const bestmask::BestMaskFilter>();
  // The templates write no body element for a value; the HTML parser supplies it, so the selector
  // can start there and pin the outermost span.
  const char* sel = "body > span.value > span.nested > span.record";
  const std::vector<std::string> rows = renderHTMLForIIIFValue(Ctx(), chapters, sel, out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].starts_with("<span class=\"record\">")) << rows[0];
  EXPECT_NE(rows[0].find(">one</span>"), std::string::npos) << rows[0];
  EXPECT_NE(rows[1].find(">two</span>"), std::string::npos) << rows[1];
  // A plain text has no nested rows, so the selector matches nothing, and the answer is an empty
  // list, not a list with an empty text.
  EXPECT_TRUE(renderHTMLForIIIFValue(Ctx(), title, sel, out).empty());
  const std::vector<std::string> whole = renderHTMLForIIIFValue(Ctx(), title, "", out);
  // An empty selector skips the selection and returns the template's output as it is, including
  // the line feed at its end.
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0], "<span class=\"value\" data-type=\"text\" data-name=\"title\">T</span>\n");
}

TEST(SelectOuterHTML, SelectorsAndRefusals) {
  const std::string html =
      "<div id=\"a\" class=\"x y\"><p class=\"y\">1</p><section><p>2</p></section></div>"
      "<p class=\"x\">3<b>4</b></p>";
  // Results come in document order, also for a list such as "section p, b". Tag names match in any
  // case and extra spaces are ignored, as in "  P  >  B  ". The selector "html > p" finds nothing
  // because the parser places a body between the two.
  struct Case {
    const char* selector;
    std::vector<std::string> want;
  } cases[] = {
      {"p", {"<p class=\"y\">1</p>", "<p>2</p>", "<p class=\"x\">3<b>4</b></p>"}},
      {"div > p", {"<p class=\"y\">1</p>"}},
      {"div p", {"<p class=\"y\">1</p>", "<p>2</p>"}},
      {"body > .x",
       {"<div id=\"a\" class=\"x y\"><p class=\"y\">1</p><section><p>2</p>"
        "</section></div>",
        "<p class=\"x\">3<b>4</b></p>"}},
      {"#a.y > *.y", {"<p class=\"y\">1</p>"}},
      {"section p, b", {"<p>2</p>", "<b>4</b>"}},
      {"  P  >  B  ", {"<b>4</b>"}},
      {"html > p", {}},
      {"span.none", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SelectOuterHTML(html, c.selector), c.want) << c.selector;
  EXPECT_TRUE(SelectOuterHTML("", "p").empty());
  // Two kinds of input are refused: CSS that is not supported, such as attributes, pseudo-classes
  // and sibling combinators, and broken syntax, such as a dangling ">" or an empty list entry.
  // Throwing keeps a mistyped selector from looking like one without matches.
  for (const char* bad :
       {"", "p[a]", "a:hover", "a + b", "a ~ b", "a >", "> a", "a,,b", ".", "p::x"}) {
    EXPECT_THROW(SelectOuterHTML(html, bad), base::Error) << bad;
  }
}

}  // namespace
}  // namespace vyro::objectexport::export_test
