/*
 * Checks that search data made in different ways is byte for byte what one indexer writes: by
 * merging segments with dropped documents, by joining separately built parts, and by a shard's
 * refresh of many documents. A last test compares aggregations run on one and on four threads with
 * counts made by hand. The first three share TestIndex and TestDocs, a small mapping and seven
 * documents chosen to differ in their fields, levels and numbers of values.
 */
#include "searchdb/search/indexer.h"

#include <gtest/gtest.h>
#include <roaring/roaring.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "searchdb/search/aggs.h"
#include "searchdb/store/segment.h"
#include "searchdb/store/shard.h"

namespace searchdb::search {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// The mapping mixes text with sort values and a sub-field, keywords, numbers, a date, a boolean, a
// plain object and nested objects inside nested objects, so several kinds of search structure meet
// in one segment.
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
    // Sequence numbers and ids count from 0, so document i of the list is "d" followed by i, the
    // numbering the dropped sets below use.
    d.seqNo = seq++;
    d.source = json::serialize(json::parse(s));
    docs.push_back(std::move(d));
  }
  return docs;
}

// The expected result is always a fresh Build of the kept documents, so a merge must leave no
// trace of dropped ones, such as a term, field or level that nothing uses any more.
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
  // Document 2 alone has the field "rare". Documents 0, 2, 4 and 6 have "rows", so dropping them
  // removes the nested levels altogether. Dropping 3 and 4 empties the middle segment, and the
  // last case empties them all.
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
    // Each segment is built and loaded once and then reused by all cases, so a merge that changed
    // its sources would show in a later case.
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
      // The bitmap counts documents from the start of their own segment: dropped document 4 in
      // segment [3, 5) is entered as 1.
      for (uint32_t i = segments[s].first; i < segments[s].second; ++i)
        if (c.dropped.count(i)) roaring_bitmap_add(bitmaps.back(), i - segments[s].first);
      // The source borrows both the index and the bitmap, which is why the bitmaps are freed after
      // the runs with 1 and 4 threads.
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
      // The callback takes pieces as they are finished and empties them; what is left at the end
      // stays in merged. The whole output is therefore drained followed by merged, in that order.
      EXPECT_EQ(drained + merged, indexer->Build(kept)) << c.name << ", threads " << threads;
      // The merged data reads back.
      EXPECT_NO_THROW(store::SearchIndex::Load(drained + merged, "merged")) << c.name;
    }
    for (auto* b : bitmaps) roaring_bitmap_free(b);
  }
}

// Parts of a buffer joined as built: fields, terms, levels and sort values
// that only some parts have.
TEST(MergeSearchDataTest, JoinedPartsWriteWhatOneBuilderWrites) {
  auto index = TestIndex();
  auto indexer = NewIndexer([&] { return index; });
  auto docs = TestDocs();
  std::vector<const store::StoredDoc*> all;
  for (const auto& d : docs) all.push_back(&d);
  // The cuts give three parts, then four parts with two of a single document, then one part that
  // holds everything.
  for (const auto& cuts : std::vector<std::vector<uint32_t>>{{0, 3, 5, 7}, {0, 1, 2, 6, 7}, {0, 7}})
    for (size_t threads : {1, 4}) {
      std::vector<std::unique_ptr<store::SearchBuilder>> parts;
      std::vector<store::SearchBuilder*> ptrs;
      for (size_t c = 0; c + 1 < cuts.size(); ++c) {
        parts.push_back(std::make_unique<store::SearchBuilder>());
        // Documents cuts[c] up to but not including cuts[c + 1] go to one builder, so {0, 3, 5, 7}
        // yields [0, 3), [3, 5) and [5, 7).
        indexer->Add(*parts.back(), {all.begin() + cuts[c], all.begin() + cuts[c + 1]});
        // Each part is sealed after its last Add and before Join gets it.
        parts.back()->Seal();
        ptrs.push_back(parts.back().get());
      }
      std::string joined, drained;
      store::SearchBuilder::Join(
          ptrs, joined,
          [&](std::string& piece) {
            drained += piece;
            piece.clear();
          },
          threads);
      // Compared as a plain truth value, so a failure prints the number of parts and threads and
      // not two binary buffers.
      EXPECT_TRUE(drained + joined == indexer->Build(all))
          << parts.size() << " parts, threads " << threads;
    }
}

TEST(MergeSearchDataTest, ALargeRefreshIndexedInPartsWritesWhatOneIndexerWrites) {
  // The process id keeps test processes that run at the same time out of each other's directories;
  // a leftover with the same name is removed first.
  fs::path dir = fs::temp_directory_path() / ("searchdb-parts-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto index = TestIndex();
  auto indexer = NewIndexer([&] { return index; });
  auto shapes = TestDocs();
  std::vector<store::Op> ops;
  std::vector<store::StoredDoc> docs;
  // The seven shapes repeat under new ids. ops feeds the shard and docs feeds the reference Build,
  // so both must list the same ids and sources in the same order.
  for (int i = 0; i < 20000; ++i) {
    const auto& shape = shapes[i % shapes.size()];
    ops.push_back({store::Op::kIndex, "id" + std::to_string(i), shape.source, false, 0});
    docs.push_back({ops.back().id, 1, 0, shape.source, 0});
  }
  {
    // The inner scope closes the shard before its segment file is read.
    auto shard = store::Shard::Open(dir, indexer);
    shard->Apply(ops);
    shard->Refresh();
  }
  std::ifstream in(dir / "seg-1.sdb", std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove_all(dir);
  // Stops here if the file is too short, because the subtractions below would wrap around.
  ASSERT_GT(file.size(), 28u);
  uint64_t searchOffset;
  // The file ends in 28 bytes that are not search data. The 8 bytes that start 12 before the end
  // hold the offset of the search data, which runs from there to the start of those 28 bytes.
  std::memcpy(&searchOffset, file.data() + file.size() - 12, 8);
  std::vector<const store::StoredDoc*> all;
  for (const auto& d : docs) all.push_back(&d);
  EXPECT_TRUE(file.substr(searchOffset, file.size() - 28 - searchOffset) == indexer->Build(all));
}

// Aggregations over enough matched documents to count segments on several
// threads give what one thread gives, and the counts the documents hold:
// terms on a keyword and a number, stats, and ranges over a field with two
// values per document, with and without sub-aggregations.
TEST(AggsTest, CountsOnSeveralThreadsAsOnOne) {
  json::value body = json::parse(R"({"mappings":{"properties":{
    "k":{"type":"keyword"},"n":{"type":"long"},"m":{"type":"integer"},"x":{"type":"double"}}}})");
  auto index = catalog::Index::Create("aggs", &body, "uuid", 0);
  auto indexer = NewIndexer([&] { return index; });
  // Two thirds match: beyond the 100,000 documents from which segments are
  // counted on several threads.
  constexpr uint32_t kDocs = 165000, kSegments = 5;
  std::vector<std::shared_ptr<const store::SearchIndex>> segments;
  std::vector<SegmentDocs> matched;
  for (uint32_t s = 0; s < kSegments; ++s) {
    std::vector<store::StoredDoc> docs;
    // Each segment takes 33,000 consecutive numbers: segment 1 holds 33,000 to 65,999.
    for (uint32_t i = s * kDocs / kSegments; i < (s + 1) * kDocs / kSegments; ++i) {
      // All values follow from i, so they can be recounted below. For i = 7: k is "v7", n is 7, m
      // is [2, 12] and x is 1.75. x is a multiple of a quarter, which a double holds exactly, so
      // the sum doesn't depend on the order of adding.
      json::object src{{"k", "v" + std::to_string(i % 13)},
                       {"n", i % 100},
                       {"m", json::array{i % 5, i % 5 + 10}},
                       {"x", static_cast<double>(i % 1000) / 4}};
      docs.push_back({"d" + std::to_string(i), 1, i, json::serialize(src), 0});
    }
    std::vector<const store::StoredDoc*> ptrs;
    for (const auto& d : docs) ptrs.push_back(&d);
    segments.push_back(store::SearchIndex::Load(indexer->Build(ptrs), "a test segment"));
    // Every document but those divisible by 3.
    Roaring docsOf;
    // d counts within the segment, so its start is added back to get the document's number i; the
    // recount below skips the same multiples of 3.
    for (uint32_t d = 0; d < ptrs.size(); ++d)
      if ((s * kDocs / kSegments + d) % 3 != 0) docsOf.add(d);
    // Holds a plain pointer to the segment; the vector of segments keeps it alive through both
    // runs.
    matched.push_back({0, segments.back().get(), std::move(docsOf)});
  }
  std::vector<Target> targets{{index, nullptr}};
  auto aggs = ParseAggs(json::parse(R"({
    "k":{"terms":{"field":"k","size":20}},
    "n":{"terms":{"field":"n","size":3,"order":{"_key":"asc"}}},
    "x":{"stats":{"field":"x"}},
    "m":{"range":{"field":"m","ranges":[{"to":2},{"from":3,"to":12},{"from":14}]}},
    "mk":{"range":{"field":"m","ranges":[{"from":11,"to":12}]},
          "aggs":{"k":{"terms":{"field":"k","size":1}}}}})"));
  // The run on one thread is the reference: first the run on four threads must serialize to the
  // same text, then its numbers are checked against the recount.
  json::object one = RunAggs(*aggs, targets, matched, 1);
  EXPECT_EQ(json::serialize(RunAggs(*aggs, targets, matched, 4)), json::serialize(one));
  // What the documents hold, counted here.
  std::map<std::string, uint64_t> k;
  uint64_t count = 0, m[3] = {0, 0, 0}, mk = 0, n0 = 0;
  double sum = 0;
  for (uint32_t i = 0; i < kDocs; ++i) {
    if (i % 3 == 0) continue;
    ++k["v" + std::to_string(i % 13)];
    ++count;
    n0 += i % 100 == 0;
    sum += static_cast<double>(i % 1000) / 4;
    uint32_t a = i % 5, b = a + 10;
    // A range counts a document once if either of its values is inside, with from included and to
    // left out. For "3 to 12", i % 5 of 0 and 1 match by the values 10 and 11, 3 and 4 match by
    // themselves, and 2 with its values 2 and 12 doesn't match.
    m[0] += a < 2;
    m[1] += (a >= 3 && a < 12) || (b >= 3 && b < 12);
    m[2] += b >= 14;
    mk += b == 11;
  }
  const auto& kb = one.at("k").at("buckets").as_array();
  // Thirteen terms fit within the size of 20, so no bucket is cut off and each count can be
  // compared.
  ASSERT_EQ(kb.size(), 13u);
  for (const auto& b : kb)
    EXPECT_EQ(b.at("doc_count").to_number<uint64_t>(), k[std::string(b.at("key").as_string())]);
  const auto& nb = one.at("n").at("buckets").as_array();
  // Size 3 in ascending key order leaves the keys 0, 1 and 2; the first is the one n0 counts.
  ASSERT_EQ(nb.size(), 3u);
  EXPECT_EQ(nb[0].at("key").to_number<int64_t>(), 0);
  EXPECT_EQ(nb[0].at("doc_count").to_number<uint64_t>(), n0);
  EXPECT_EQ(one.at("x").at("count").to_number<uint64_t>(), count);
  EXPECT_DOUBLE_EQ(one.at("x").at("sum").to_number<double>(), sum);
  const auto& mb = one.at("m").at("buckets").as_array();
  ASSERT_EQ(mb.size(), 3u);
  for (size_t r = 0; r < 3; ++r) EXPECT_EQ(mb[r].at("doc_count").to_number<uint64_t>(), m[r]) << r;
  const auto& mkb = one.at("mk").at("buckets").as_array();
  ASSERT_EQ(mkb.size(), 1u);
  EXPECT_EQ(mkb[0].at("doc_count").to_number<uint64_t>(), mk);
  uint64_t subTotal = 0;
  for (const auto& b : mkb[0].at("k").at("buckets").as_array())
    subTotal += b.at("doc_count").to_number<uint64_t>();
  // Each document has one k, so the single bucket that size 1 keeps and the count of the others
  // must add up to all documents of the range.
  subTotal += mkb[0].at("k").at("sum_other_doc_count").to_number<uint64_t>();
  EXPECT_EQ(subTotal, mk);
}

}  // namespace
}  // namespace searchdb::search
