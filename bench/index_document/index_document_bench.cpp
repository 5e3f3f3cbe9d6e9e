// The search-index document of one object with 0, 10 and 100 links (rows
// of a nested table, each linking another person), against rendering the
// same object in the "long" format. Both sides render the linked objects
// (long: in "standard", the index: in its linked form plus the digest and
// the full text). "of bare" is the long rendering's time over the index
// document's; the limit of 3x the time is >= 0.33.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/codec/codec.h"
#include "api/object/codec/index_document.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/model/object.h"
#include "api/object/model/value.h"
#include "api/vcontext/output.h"
#include "core/global/context.h"
#include "json/json.h"
#include "paired.h"

namespace index_document_bench {

using namespace vyro;
using namespace vyro::datamodel::testing;
using object::Object;
using object::Record;

constexpr int kCalls = 200;  // renderings per timed call

// Built on the first call and kept for the process, so the timed loops don't pay for it.
// Languages() reads the two database languages back from here.
const global::Context& Ctx() {
  static const global::Context ctx = [] {
    auto bc = std::make_shared<baseconfig::BaseConfig>();
    bc->DatabaseLanguages = {baseconfig::LanguageConfig{loca::LanguageTag::Make("de-DE"), {}, {}},
                             baseconfig::LanguageConfig{loca::LanguageTag::Make("en-US"), {}, {}}};
    bc->FrontendLanguages = {loca::LanguageTag::Make("de-DE")};
    return global::Context().With(baseconfig::kBaseConfigKey, bc);
  }();
  return ctx;
}

// One data model shared by all books: a book mask with a title and a nested table whose rows link
// persons. The raw mask and field pointers point into dm, so they are valid only while the fixture
// holds it.
struct Fixture {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  datamodel::Mask *book = nullptr, *person = nullptr;
  datamodel::Field *title = nullptr, *refs = nullptr, *ref = nullptr, *name = nullptr;
  std::vector<std::shared_ptr<Object>> persons;

  Fixture() {
    dm->Id = 1;
    datamodel::Table& b = AddTable(*dm, "book", 1);
    datamodel::Table& p = AddTable(*dm, "person", 2);
    AddColumn(b, "title", "text", 11);
    datamodel::Table& r = AddNested(b, "refs", 12, 3);
    AddLink(r, "who", p, 31);
    AddColumn(p, "name", "text", 21);
    book = &AddMask(b, "book", 101, true);
    title = &AddField(*book, *b.ColumnByApiId(11));
    title->StandardOrder = 1;
    title->SearchFulltext = true;
    refs = &AddField(*book, *b.ColumnByApiId(12));
    refs->SearchExpert = true;
    ref = &AddField(AddSubMask(*refs), *r.ColumnByApiId(31));
    ref->SearchFulltext = true;
    person = &AddMask(p, "person", 201, true);
    name = &AddField(*person, *p.ColumnByApiId(21));
    name->StandardOrder = 1;
    name->SearchFulltext = true;
    // The person mask is created after the book's fields, so the link field gets it only here,
    // still ahead of Enrich.
    ref->LinkMask = person;
    dm->Enrich(global::Context());
    // 100 persons cover the largest link count that main asks for. Their ids run from 1000 to
    // 1099, clear of the book's id 1.
    for (int i = 0; i < 100; ++i) {
      auto o = Base(person, 1000 + i);
      auto v = object::NewValue(person, *name);
      v->ValueText = "Person " + std::to_string(i);
      o->Record->push_back(v);
      persons.push_back(o);
    }
  }

  // One sid fills all three ids and also shifts the creation time, so person 1000 is created at
  // second 1700001000. The record starts empty and the caller adds the values.
  std::shared_ptr<Object> Base(const datamodel::Mask* m, int64_t sid) const {
    auto o = std::make_shared<Object>();
    o->Id = sid;
    o->SystemObjectId = sid;
    o->ObjectId = sid;
    o->Version = 1;
    o->LatestVersion = true;
    o->Uuid = "uuid-" + std::to_string(sid);
    o->GlobalObjectId = std::to_string(sid) + "@b";
    o->CreatedAt = object::Time(std::chrono::seconds(1700000000 + sid));
    o->TableApiId = m->Table->ApiId;
    o->context_.datamodel = dm;
    o->SetMask(m);
    o->Record = std::make_shared<Record>();
    return o;
  }

  // links must not exceed the number of persons, as persons[i] is read unchecked. The linked
  // objects are shared between the books, not copied.
  std::shared_ptr<Object> Book(int links) const {
    auto o = Base(book, 1);
    auto t = object::NewValue(book, *title);
    t->ValueText = "A book with " + std::to_string(links) + " links";
    o->Record->push_back(t);
    auto nested = object::NewValue(book, *refs);
    for (int i = 0; i < links; ++i) {
      auto row = std::make_shared<Record>();
      // The link belongs to a row of the nested table, so its value is made with the mask of that
      // field, not with the book's mask.
      auto l = object::NewValue(ref->Mask, *ref);
      l->LinkedObject = persons[i];
      l->ValueLinkedSystemObjectId = persons[i]->SystemObjectId;
      row->push_back(l);
      nested->Nested.push_back(row);
    }
    // Added for zero links too, so that book still carries the nested field, with no rows.
    o->Record->push_back(nested);
    return o;
  }
};

// Gives both output formats the same languages, so neither side renders fewer translations than
// the other.
vcontext::Output Languages(vcontext::Output out) {
  out.StandardLangs = Ctx().Get(baseconfig::kBaseConfigKey).DatabaseLanguages;
  out.PrefLang.Data = out.StandardLangs;
  out.PrefLang.Search = out.StandardLangs;
  return out;
}

// Collects the sizes of all rendered texts; main's exit code depends on it, so the compiler can't
// drop the timed work.
size_t sink = 0;

}  // namespace index_document_bench

int main(int argc, char** argv) {
  using namespace index_document_bench;
  benchmark::Initialize(&argc, argv);
  static const Fixture f;
  // Owns the objects behind the raw pointers that the lambdas capture. Growth of the vector moves
  // the shared pointers but not the objects, so b stays valid until Run.
  static std::vector<std::shared_ptr<Object>> books;
  static const vcontext::Output index = Languages(vcontext::OutputIndex(Ctx()));
  static const vcontext::Output long_ = Languages(vcontext::OutputLong(Ctx()));
  vyro::bench::Paired paired;
  for (int links : {0, 10, 100}) {
    auto o = f.Book(links);
    books.push_back(o);
    Object* b = o.get();
    const std::string doc = json::Write(object::IndexDocument(Ctx(), *b, index));
    const std::string lng = object::ObjectToApi(Ctx(), *b, long_)->MarshalJSON();
    std::printf("%d links: index document %zu bytes, long %zu bytes\n", links, doc.size(),
                lng.size());
    // The limit compares the long rendering's time with the index document's: 1 ms against 2.5 ms
    // gives 0.4 and passes, 1 ms against 4 ms gives 0.25 and fails.
    paired.Add(
        std::to_string(links) + " links", kCalls, "doc", 1.0 / 3.0,
        [b] {
          for (int i = 0; i < kCalls; ++i) {
            sink += json::Write(object::IndexDocument(Ctx(), *b, index)).size();
          }
        },
        [b] {
          for (int i = 0; i < kCalls; ++i) {
            sink += object::ObjectToApi(Ctx(), *b, long_)->MarshalJSON().size();
          }
        });
  }
  paired.Run();
  return sink == 0;
}
