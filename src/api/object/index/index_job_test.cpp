// The object index job on both databases: documents per mask, the version a
// tag filter picks, delete documents, events per priority, object types
// without stored settings, the chunk sizes and the failures of a send.
#include "api/object/index/index_job.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/indexer/elastic_config.h"
#include "api/object/codec/codec_testing.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool_testing.h"
#include "api/tag/tag.h"
#include "api/tagfilter/tagfilter.h"
#include "base/error.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/event/event.h"
#include "db/setup/schema_testing.h"
#include "json/json.h"

namespace vyro::object::index_job_test {
namespace {

using codec_testing::Langs;
using database::testing::TestDB;
using datamodel::Mask;
using datamodel::Table;
using indexer::IndexDoc;
using indexer::IndexDocList;
using namespace datamodel::testing;

// book (1): title (11), notes (12), masks full (101), short (102) and tagged (103,
// shows versions with tag 5); gone (2): a table whose object type has no
// stored settings; hidden (3): one mask (301) whose filter no version
// passes.
struct Model {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  Mask *full = nullptr, *shortMask = nullptr, *tagged = nullptr, *gone = nullptr, *hidden = nullptr;

  Model() {
    dm->Id = 9;
    Table& book = AddTable(*dm, "book", 1);
    Table& goneT = AddTable(*dm, "gone", 2);
    Table& hiddenT = AddTable(*dm, "hidden", 3);
    AddColumn(book, "title", "text", 11);
    AddColumn(book, "notes", "text", 12);  // in no mask
    AddColumn(goneT, "name", "text", 21);
    AddColumn(hiddenT, "name", "text", 31);
    full = &AddMask(book, "full", 101, true);
    datamodel::Field& title = AddField(*full, *book.ColumnByApiId(11));
    title.StandardOrder = 1;
    title.SearchExpert = true;
    shortMask = &AddMask(book, "short", 102);
    AddField(*shortMask, *book.ColumnByApiId(11)).SearchExpert = true;
    tagged = &AddMask(book, "tagged", 103);
    AddField(*tagged, *book.ColumnByApiId(11)).SearchExpert = true;
    gone = &AddMask(goneT, "gone", 201, true);
    AddField(*gone, *goneT.ColumnByApiId(21));
    hidden = &AddMask(hiddenT, "hidden", 301, true);
    AddField(*hidden, *hiddenT.ColumnByApiId(31));
    dm->Enrich(global::Context());
  }
};

const Model& M() {
  static const Model m;
  return m;
}

std::shared_ptr<tagfilter::Tagfilter> AnyTag(int64_t mask, int64_t tag) {
  auto f = std::make_shared<tagfilter::Tagfilter>();
  f->MaskApiId = mask;
  f->TagId = tag;
  f->Any = true;
  return f;
}

struct Sent {
  int kind = 0;
  IndexDocList docs;
};

class IndexJobTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // Book 10: row 1 (version 1, tag 5, "old"), row 2 (version 2, "Dune &
    // <Co>"); book 20: row 3; gone 30: row 4; hidden 40: row 5; books 50
    // to 53: rows 6 to 9.
    db_->Exec(setup::testing::ObjectRows({{1, 10, 1, false},
                                          {2, 10, 1},
                                          {3, 20, 1},
                                          {4, 30, 2},
                                          {5, 40, 3},
                                          {6, 50, 1},
                                          {7, 51, 1},
                                          {8, 52, 1},
                                          {9, 53, 1}}));
    db_->Exec(
        "UPDATE object SET version = 1 WHERE id = 1; UPDATE object SET version = 2 WHERE "
        "id = 2; UPDATE object SET version = 1 WHERE id > 2");
    db_->Exec(setup::testing::TagRows({5}));
    db_->Exec(
        "INSERT INTO object_tag (object_id, tag_id) VALUES (1, 5);"
        "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, text) VALUES "
        "(1, 1, 900001, 11, 1, 'old'), (2, 2, 900001, 11, 1, 'Dune & <Co>'), "
        "(3, 3, 900001, 11, 1, 'Emma')");
    objecttype::ObjecttypeList ots;
    for (int64_t api : {1, 2, 3}) {
      auto ot = std::make_shared<objecttype::Objecttype>();
      ot->ApiId = api;
      ot->Table = M().dm->TableByApiId(api);
      ot->Version = api == 2 ? 0 : 1;
      if (api == 1) ot->Tagfilters.push_back(AnyTag(103, 5));
      if (api == 3) ot->Tagfilters.push_back(AnyTag(301, 9));
      ots.push_back(ot);
    }
    tag::TagList tags;
    auto t = std::make_shared<tag::Tag>();
    t->Id = 5;
    t->Type = "individual";
    tags.push_back(t);
    auto bc = std::make_shared<baseconfig::BaseConfig>();
    bc->DatabaseLanguages = Langs({"de-DE"});
    ctx_ = tags.Context(ots.Context(datamodel::ContextCurrent(pool::testing::SessionOf(1), M().dm))
                            .With(baseconfig::kBaseConfigKey, bc));
    oldMaxMem_ = global::G().Config.Section(indexer::kElasticSection).MaxMem;
  }
  void TearDown() override {
    global::G().Config.Section(indexer::kElasticSection).MaxMem = oldMaxMem_;
  }

  void MaxMem(uint64_t bytes) {
    global::G().Config.Section(indexer::kElasticSection).MaxMem = datasize::ByteSize(bytes);
  }

  indexer::IndexDocsStat Run(std::vector<int64_t> ids, int64_t priority = 0) {
    return CreateObjIndexJobs(ctx_, ids, priority,
                              [this](const global::Context&, int kind, const IndexDocList& docs) {
                                if (sendFault_) sendFault_();
                                sent_.push_back({kind, docs});
                              });
  }

  std::vector<std::shared_ptr<IndexDoc>> All() const {
    std::vector<std::shared_ptr<IndexDoc>> all;
    for (const Sent& s : sent_) all.insert(all.end(), s.docs.begin(), s.docs.end());
    return all;
  }

  std::unique_ptr<TestDB> db_;
  global::Context ctx_;
  datasize::ByteSize oldMaxMem_;
  std::vector<Sent> sent_;
  std::function<void()> sendFault_;
};

TEST_P(IndexJobTest, DocumentsPerMaskWithEventsByPriority) {
  MaxMem(0);
  for (int64_t priority : {0, -1}) {
    SCOPED_TRACE(priority);
    sent_.clear();
    const auto st = Run({2, 3, 4, 5}, priority);
    ASSERT_EQ(sent_.size(), 1u) << "one chunk, one send";
    EXPECT_EQ(sent_[0].kind, indexer::kObjectIndex);
    struct Want {
      std::string docId;
      int64_t id;
      bool del;
      bool event;
      std::string title;  // of the rendered version
    };
    // Row 4's object type has no stored settings: nothing at all.
    const std::vector<Want> want = {
        {"object:book:full:10", 2, false, true, "Dune & <Co>"},
        {"object:book:short:10", 2, false, false, "Dune & <Co>"},
        {"object:book:tagged:10", 1, false, false, "old"},
        {"object:book:full:20", 3, false, true, "Emma"},
        {"object:book:short:20", 3, false, false, "Emma"},
        {"object:book:tagged:20", 20, true, false, ""},
        {"object:hidden:hidden:40", 40, true, false, ""},
    };
    const auto all = All();
    ASSERT_EQ(all.size(), want.size());
    EXPECT_EQ(st.TotalCount, want.size());
    uint64_t bytes = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      const IndexDoc& d = *all[i];
      const Want& w = want[i];
      SCOPED_TRACE(w.docId);
      bytes += d.Doc.size();
      EXPECT_EQ(d.Table, "object");
      EXPECT_EQ(d.DocID, w.docId);
      EXPECT_EQ(d.ID, w.id);
      EXPECT_EQ(d.Delete, w.del);
      EXPECT_EQ(d.Event != nullptr, w.event);
      if (w.del) {
        EXPECT_TRUE(d.Doc.empty());
        continue;
      }
      const auto doc = json::ParseStrict(d.Doc).as_object();
      EXPECT_EQ(doc.at("book").at("title"), boost::json::array{boost::json::string(w.title)});
      EXPECT_EQ(doc.at("_system_object_id"), d.ID == 3 ? 20 : 10);
      EXPECT_EQ(doc.at("__object_id_maskfilter"), d.ID);
      EXPECT_EQ(doc.at("_mask"), d.DocID.substr(12, d.DocID.rfind(':') - 12).c_str());
      if (d.Event != nullptr) {
        EXPECT_EQ(d.Event->Type, event::OBJECT_INDEX);
        EXPECT_EQ(d.Event->Schema, "USER");
        EXPECT_EQ(d.Event->Objecttype, "book");
        EXPECT_EQ(d.Event->ObjectDbId, d.ID);
        EXPECT_EQ(d.Event->Pollable, priority >= 0);
        ASSERT_TRUE(d.Event->Info.has_value());
        EXPECT_EQ(json::Write(boost::json::value_from(*d.Event->Info)),
                  R"({"Priority":)" + std::to_string(priority) + "}");
      }
    }
    EXPECT_EQ(st.TotalBytes, bytes);
    // Compact, keys in byte order, no HTML escapes.
    const std::string& text = all[0]->Doc;
    EXPECT_NE(text.find(R"("title":["Dune & <Co>"])"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    boost::json::value sorted = json::ParseStrict(text);
    json::SortKeys(sorted);
    json::WriteOptions raw;
    raw.EscapeHtml = false;
    EXPECT_EQ(json::Write(sorted, raw), text);
  }
}

TEST_P(IndexJobTest, ChunksGrowAndRestartAfterDeleteOnlyChunks) {
  MaxMem(1'000'000'000);
  // Row 5 gives only a delete document, so the chunk after it holds one id
  // again; then the chunks double.
  Run({5, 6, 7, 8, 9});
  std::vector<size_t> sizes;
  for (const Sent& s : sent_) sizes.push_back(s.docs.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 3, 6, 3}));
  sent_.clear();
  Run({6, 7, 8, 9});
  sizes.clear();
  for (const Sent& s : sent_) sizes.push_back(s.docs.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 6, 3}));
}

TEST_P(IndexJobTest, ChunksBoundedByTheHeapOfLoadedVersions) {
  // Books whose loaded versions hold a long text that no mask shows: a
  // budget that fits many of their small documents but not two loaded
  // books gives chunks of one book.
  const std::string notes(1 << 20, 'n');
  for (int64_t row : {6, 7, 8, 9}) {
    db_->Exec(
        "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, text) VALUES (" +
        std::to_string(100 + row) + ", " + std::to_string(row) + ", 900001, 12, 1, '" + notes +
        "')");
  }
  constexpr uint64_t kBudget = 3 << 19;
  MaxMem(kBudget);
  const auto st = Run({6, 7, 8, 9});
  std::vector<size_t> sizes;
  for (const Sent& s : sent_) sizes.push_back(s.docs.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 3, 3, 3}));
  ASSERT_FALSE(sent_.empty());
  EXPECT_EQ(sent_[0].docs[0]->Doc.find("nnnn"), std::string::npos) << "the notes are in no mask";
  // Documents alone would have let the chunks grow.
  EXPECT_GE(NextChunkSize(kBudget, st, 1, 0), 2u) << st.TotalBytes << " bytes";
}

TEST_P(IndexJobTest, SendFailures) {
  MaxMem(0);
  sendFault_ = [] { throw base::Error("engine down"); };
  try {
    Run({2, 3});
    ADD_FAILURE() << "no error";
  } catch (const base::Panic& e) {
    ADD_FAILURE() << e.what();
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Indexing failed: engine down");
  }
  sendFault_ = [] { throw base::Panic("broken"); };
  try {
    Run({2, 3, 4});
    ADD_FAILURE() << "no error";
  } catch (const base::Panic& e) {
    ADD_FAILURE() << "a fault passed the guard: " << e.what();
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unable to index object ids [2 3 4]: ", 0), 0u)
        << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, IndexJobTest, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

TEST(IndexJob, NextChunkSize) {
  // 100,000-byte documents under a 1,000,000-byte budget, with loaded
  // versions that hold less than their documents, then 250,000 bytes each.
  for (const auto& [held, want] : std::vector<std::pair<double, std::vector<size_t>>>{
           {50'000, {1, 2, 4, 8, 10, 10}},
           {250'000, {1, 2, 4, 4, 4, 4}},
       }) {
    SCOPED_TRACE(held);
    indexer::IndexDocsStat total;
    std::vector<size_t> sizes;
    size_t chunk = 1;
    for (int i = 0; i < 6; ++i) {
      sizes.push_back(chunk);
      total.TotalCount += chunk;
      total.TotalBytes += chunk * 100'000;
      chunk = NextChunkSize(1'000'000, total, chunk, held);
    }
    EXPECT_EQ(sizes, want);
  }

  struct Case {
    const char* name;
    uint64_t maxMem, bytes, count;
    double held;
    size_t current, want;
  };
  for (const Case& c : std::vector<Case>{
           {"no limit keeps the size", 0, 500, 5, 1e9, 7, 7},
           {"no document yet", 1000, 0, 0, 10, 4, 1},
           {"only delete documents", 1000, 0, 3, 10, 4, 1},
           {"documents above the budget", 1000, 5000, 2, 0, 4, 1},
           {"cut to a whole number", 1000, 300, 1, 0, 4, 3},
           {"twice the chunk at most", 1000, 10, 1, 0, 4, 8},
           {"held heap below the documents", 1000, 300, 1, 200, 4, 3},
           {"held heap above the documents", 1000, 300, 1, 400, 4, 2},
           {"held heap above the budget", 1000, 300, 1, 1500, 4, 1},
       }) {
    SCOPED_TRACE(c.name);
    indexer::IndexDocsStat st;
    st.TotalBytes = c.bytes;
    st.TotalCount = c.count;
    EXPECT_EQ(NextChunkSize(c.maxMem, st, c.current, c.held), c.want);
  }
}

}  // namespace
}  // namespace vyro::object::index_job_test
