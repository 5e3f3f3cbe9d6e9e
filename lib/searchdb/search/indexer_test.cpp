#include "searchdb/search/indexer.h"

#include <gtest/gtest.h>
#include <roaring/roaring.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "searchdb/store/segment.h"
#include "searchdb/store/shard.h"

namespace searchdb::search {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

std::shared_ptr<const catalog::Index> TestIndex() {
  json::value body = json::parse(R"({"mappings":{"properties":{
    "title":{"type":"text","fielddata":true,"fields":{"raw":{"type":"keyword"}}},
    "tags":{"type":"keyword"},
    "n":{"type":"long"},
    "when":{"type":"date"},
    "flag":{"type":"boolean"},
    "rare":{"type":"keyword"},
    "meta":{"properties":{"w":{"type":"integer"}}},
    "rows":{"type":"nested","properties":{"key":{"type":"keyword"},"v":{"type":"text"},
      "cells":{"type":"nested","properties":{"c":{"type":"integer"}}}}}}}})");
  return catalog::Index::Create("merge", &body, "uuid", 0);
}

// Documents with multi-valued fields (whose middle values are neither
// smallest nor largest), repeated positions, nested objects two levels
// deep, fields and terms that only some documents have.
std::vector<store::StoredDoc> TestDocs() {
  const char* const sources[] = {
      R"({"title":"red fox red","tags":["b","a","c"],"n":[5,1,9],"when":"2020-01-02",
          "rows":[{"key":"k1","v":"one two","cells":[{"c":1},{"c":2}]},{"key":"k2"}]})",
      R"({"title":["blue sky","red"],"tags":"a","n":3,"flag":true,"meta":{"w":4}})",
      R"({"rare":"only","title":"green","rows":{"key":"k3","v":"three","cells":{"c":7}}})",
      R"({"tags":["z","y"],"n":-2,"when":"2021-05-06T10:00:00Z","flag":false})",
      R"({"title":"fox","meta":{"w":[1,8]},"rows":[{"v":"two two"},{"key":"k1"}]})",
      R"({})",
      R"({"title":"sky blue","tags":["m","a","q"],"n":[7,7],"rows":{"cells":[{"c":3}]}})",
  };
  std::vector<store::StoredDoc> docs;
  uint64_t seq = 0;
  for (const char* s : sources) {
    store::StoredDoc d;
    d.id = "d" + std::to_string(seq);
    d.version = 1;
    d.seqNo = seq++;
    d.source = json::serialize(json::parse(s));
    docs.push_back(std::move(d));
  }
  return docs;
}

TEST(MergeSearchDataTest, WritesWhatIndexingTheKeptDocumentsWrites) {
  auto index = TestIndex();
  auto indexer = NewIndexer([&] { return index; });
  auto docs = TestDocs();
  // Segments of documents [0, 3), [3, 5), [5, 7).
  const std::vector<std::pair<uint32_t, uint32_t>> segments = {{0, 3}, {3, 5}, {5, 7}};
  struct Case {
    const char* name;
    std::set<uint32_t> dropped;  // documents, numbered over all segments
  };
  const Case cases[] = {
      {"nothing dropped", {}},
      {"the only document with a field and a level", {2}},
      {"a whole segment", {3, 4}},
      {"every document with nested objects", {0, 2, 4, 6}},
      {"all but one", {0, 1, 2, 3, 4, 6}},
      {"everything", {0, 1, 2, 3, 4, 5, 6}},
  };
  std::vector<std::shared_ptr<const store::SearchIndex>> loaded;
  for (const auto& [from, to] : segments) {
    std::vector<const store::StoredDoc*> part;
    for (uint32_t i = from; i < to; ++i) part.push_back(&docs[i]);
    loaded.push_back(store::SearchIndex::Load(indexer->Build(part), "a test segment"));
  }
  for (const auto& c : cases) {
    std::vector<const store::StoredDoc*> kept;
    for (uint32_t i = 0; i < docs.size(); ++i)
      if (!c.dropped.count(i)) kept.push_back(&docs[i]);
    std::vector<roaring_bitmap_t*> bitmaps;
    std::vector<store::MergeSource> sources;
    for (size_t s = 0; s < segments.size(); ++s) {
      bitmaps.push_back(roaring_bitmap_create());
      for (uint32_t i = segments[s].first; i < segments[s].second; ++i)
        if (c.dropped.count(i)) roaring_bitmap_add(bitmaps.back(), i - segments[s].first);
      sources.push_back({loaded[s].get(), bitmaps.back()});
    }
    for (size_t threads : {1, 4}) {
      std::string merged, drained;
      store::MergeSearchData(
          sources, merged,
          [&](std::string& piece) {
            drained += piece;
            piece.clear();
          },
          threads);
      EXPECT_EQ(drained + merged, indexer->Build(kept)) << c.name << ", threads " << threads;
      // The merged data reads back.
      EXPECT_NO_THROW(store::SearchIndex::Load(drained + merged, "merged")) << c.name;
    }
    for (auto* b : bitmaps) roaring_bitmap_free(b);
  }
}

TEST(MergeSearchDataTest, ALargeRefreshIndexedInPartsWritesWhatOneIndexerWrites) {
  fs::path dir = fs::temp_directory_path() / ("searchdb-parts-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto index = TestIndex();
  auto indexer = NewIndexer([&] { return index; });
  auto shapes = TestDocs();
  std::vector<store::Op> ops;
  std::vector<store::StoredDoc> docs;
  for (int i = 0; i < 20000; ++i) {
    const auto& shape = shapes[i % shapes.size()];
    ops.push_back({store::Op::kIndex, "id" + std::to_string(i), shape.source, false, 0});
    docs.push_back({ops.back().id, 1, 0, shape.source, 0});
  }
  {
    auto shard = store::Shard::Open(dir, indexer);
    shard->Apply(ops);
    shard->Refresh();
  }
  std::ifstream in(dir / "seg-1.sdb", std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove_all(dir);
  ASSERT_GT(file.size(), 28u);
  uint64_t searchOffset;
  std::memcpy(&searchOffset, file.data() + file.size() - 12, 8);
  std::vector<const store::StoredDoc*> all;
  for (const auto& d : docs) all.push_back(&d);
  EXPECT_TRUE(file.substr(searchOffset, file.size() - 28 - searchOffset) == indexer->Build(all));
}

}  // namespace
}  // namespace searchdb::search
