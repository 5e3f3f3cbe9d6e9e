#include "searchdb/store/search_index.h"

#include <gtest/gtest.h>

#include <roaring/roaring.hh>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace searchdb::store {
namespace {

// Values on each side of the 1, 2 and 4 byte widths come back unchanged.
TEST(PackedU32Test, KeepsValuesAtEveryWidth) {
  const std::vector<std::vector<uint32_t>> cases = {
      {}, {0, 1, 255}, {255, 256, 0}, {65535, 7, 65535}, {65536, 0, 1}, {UINT32_MAX, 0, 65536, 255},
  };
  for (const auto& values : cases) {
    PackedU32 packed;
    packed.Assign(values);
    ASSERT_EQ(packed.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(packed[i], values[i]) << i;
  }
}

// A loaded segment gives each document its own norms and sort values, and
// the fields that hold the same documents read them from one list.
TEST(SearchIndexTest, LoadedListsKeepValuesAndShareEqualDocuments) {
  SearchBuilder b;
  constexpr uint32_t kDocs = 700;
  for (uint32_t d = 0; d < kDocs; ++d) {
    b.BeginDoc("row");
    b.AddNumber("row.n", d);
    b.BeginDoc("");
    b.AddLength("title", d * 100);
    b.AddNumber("size", d);
    b.AddSortBytes("name", "v" + std::to_string(1000 + d));
    if (d % 2) b.AddNumber("odd", d);
  }
  auto index = SearchIndex::Load(b.Finish(), "test data");
  const auto* title = index->Find("title");
  const auto* size = index->Find("size");
  const auto* name = index->Find("name");
  const auto* odd = index->Find("odd");
  const auto* row = index->Find("row.n");
  ASSERT_TRUE(title && size && name && odd && row);
  for (uint32_t d = 0; d < kDocs; ++d) {
    EXPECT_EQ(title->norms.length[d], d * 100);
    EXPECT_EQ(name->sortBytes.Values()[name->sortBytes.minOrd[d]], "v" + std::to_string(1000 + d));
    EXPECT_EQ(name->sortBytes.MaxOrd(d), name->sortBytes.minOrd[d]);
    EXPECT_EQ(size->numbers.Min(d), d);
  }
  EXPECT_EQ(&title->norms.docs.Vector(), &index->RootDocs());
  EXPECT_EQ(&size->numbers.docs.Vector(), &index->RootDocs());
  EXPECT_EQ(&name->sortBytes.docs.Vector(), &index->RootDocs());
  ASSERT_EQ(odd->numbers.docs.size(), kDocs / 2);
  for (uint32_t i = 0; i < kDocs / 2; ++i)
    EXPECT_EQ(odd->numbers.docs[i], index->RootDoc(2 * i + 1));
  ASSERT_EQ(row->numbers.docs.size(), kDocs);
  EXPECT_EQ(row->numbers.docs[0], 0u);
  EXPECT_EQ(row->numbers.docs[1], 2u);
}

// Terms of one, a few, exactly the run limit and more documents (runs in
// place, shared runs and bitmaps) answer the same lookups, unions,
// intersections and positions; keyword sort values read through the terms
// and other ones (a value no term has) keep their own copy.
TEST(SearchIndexTest, PostingsOfEveryFormKeepDocumentsAndPositions) {
  constexpr uint32_t kDocs = 3000;
  const std::vector<std::pair<std::string, uint32_t>> terms = {{"one", 1},
                                                               {"few", 7},
                                                               {"limit", Postings::kRunMax},
                                                               {"above", Postings::kRunMax + 1},
                                                               {"many", 1500}};
  // Term t is in every step-th document, with positions d % 5 and 300 + d.
  auto step = [&](uint32_t count) { return kDocs / count; };
  SearchBuilder b;
  for (uint32_t d = 0; d < kDocs; ++d) {
    b.BeginDoc("");
    for (const auto& [t, count] : terms)
      if (d % step(count) == 0 && d / step(count) < count) {
        b.AddTerm("text", t, static_cast<int32_t>(300 + d));
        b.AddTerm("text", t, static_cast<int32_t>(d % 5));
        b.AddTerm("kw", t + std::to_string(d % 3));
      }
    b.AddSortBytes("kw", "other" + std::to_string(d % 3));
    b.AddSortBytes("id", std::to_string(d));
    b.AddTerm("id", std::to_string(d));
  }
  auto index = SearchIndex::Load(b.Finish(), "test data");
  const auto& text = index->Find("text")->terms;
  std::vector<size_t> all;
  std::vector<int32_t> at;
  Roaring expectUnion;
  for (const auto& [t, count] : terms) {
    size_t i = text.LowerBound(t);
    ASSERT_EQ(text.terms[i], t);
    all.push_back(i);
    EXPECT_EQ(text.postings.Count(i), count) << t;
    EXPECT_EQ(text.postings.Bitmap(i) != nullptr, count > Postings::kRunMax) << t;
    Roaring docs = text.postings.Docs(i);
    EXPECT_EQ(docs.cardinality(), count) << t;
    std::vector<uint32_t> listed;
    text.postings.AppendTo(i, listed);
    ASSERT_EQ(listed.size(), count);
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t d = k * step(count);
      EXPECT_EQ(listed[k], d);
      EXPECT_EQ(text.postings.Rank(i, d), k) << t;
      EXPECT_FALSE(text.postings.Contains(i, d + 1)) << t;
      EXPECT_EQ(text.FreqAt(i, k), 2u);
      text.Positions(i, d, at);
      EXPECT_EQ(at,
                (std::vector<int32_t>{static_cast<int32_t>(d % 5), static_cast<int32_t>(300 + d)}));
    }
    std::vector<uint32_t> freqs;
    text.positions.Freqs(text.postings.Entry(i), count, freqs);
    EXPECT_EQ(freqs, std::vector<uint32_t>(count, 2)) << t;
    text.Positions(i, 1, at);
    EXPECT_TRUE(at.empty());
    Roaring evens;
    for (uint32_t d = 0; d < kDocs; d += 2) evens.add(d);
    EXPECT_EQ(text.postings.And(i, evens), docs & evens) << t;
    EXPECT_EQ(text.postings.AndCardinality(i, evens), (docs & evens).cardinality()) << t;
    expectUnion |= docs;
  }
  EXPECT_EQ(text.postings.Union(all), expectUnion);
  // Document 0 alone holds every term.
  EXPECT_EQ(text.postings.Intersection(all), Roaring::bitmapOf(1, 0));
  Roaring both = text.postings.Docs(all[1]) & text.postings.Docs(all[4]);
  EXPECT_EQ(text.postings.Intersection({all[4], all[1]}), both);
  EXPECT_EQ(text.postings.Intersection({}), Roaring());

  const auto* id = index->Find("id");
  EXPECT_EQ(&id->sortBytes.Values(), &id->terms.terms);
  const auto* kw = index->Find("kw");
  EXPECT_NE(&kw->sortBytes.Values(), &kw->terms.terms);
  for (uint32_t d = 0; d < kDocs; d += 97) {
    EXPECT_EQ(id->sortBytes.Values()[id->sortBytes.minOrd[d]], std::to_string(d));
    EXPECT_EQ(kw->sortBytes.Values()[kw->sortBytes.minOrd[d]], "other" + std::to_string(d % 3));
  }
}

// Numbers whose values repeat keep each value once with where its points
// start; distinct ones keep a value per point. Either way each value's
// points name its documents, and each document's smallest and largest
// value read back, also after a merge that drops documents.
TEST(SearchIndexTest, NumbersKeepTheirPointsWithRepeatedAndDistinctValues) {
  constexpr uint32_t kDocs = 500;
  // Field, its values in document d, and whether its values repeat.
  struct Case {
    std::string field;
    std::vector<int64_t> (*values)(uint32_t d);
    bool repeats;
  };
  const std::vector<Case> cases = {
      {"pool", [](uint32_t d) { return std::vector<int64_t>{int64_t(d % 7) - 3}; }, true},
      {"stamp", [](uint32_t d) { return std::vector<int64_t>{int64_t(d) * 3}; }, false},
      {"tags",
       [](uint32_t d) {
         return std::vector<int64_t>{d % 5, 100 + d % 3};
       },
       true},
      {"some", [](uint32_t d) { return d % 4 ? std::vector<int64_t>{} : std::vector<int64_t>{9}; },
       true},
  };
  auto build = [&](uint32_t from) {
    SearchBuilder b;
    for (uint32_t d = from; d < from + kDocs; ++d) {
      b.BeginDoc("");
      for (const auto& c : cases)
        for (int64_t v : c.values(d)) b.AddNumber(c.field, v);
    }
    return b.Finish();
  };
  // docOf[i]: the document number whose values the i-th document has.
  auto check = [&](const SearchIndex& index, const std::vector<uint32_t>& docOf,
                   const std::string& label) {
    for (const auto& c : cases) {
      const auto* f = index.Find(c.field);
      ASSERT_TRUE(f) << label << " " << c.field;
      const auto& n = f->numbers;
      EXPECT_EQ(!n.keyStart.empty(), c.repeats) << label << " " << c.field;
      std::map<int64_t, std::vector<uint32_t>> expect;
      for (uint32_t i = 0; i < docOf.size(); ++i)
        for (int64_t v : c.values(docOf[i])) expect[v].push_back(i);
      std::map<int64_t, std::vector<uint32_t>> got;
      for (size_t k = 0; k < n.keys.size(); ++k) {
        if (k > 0) {
          EXPECT_LE(n.keys[k - 1], n.keys[k]) << label << " " << c.field;
        }
        for (size_t p = n.Point(k); p < n.Point(k + 1); ++p) got[n.keys[k]].push_back(n.keyDocs[p]);
      }
      EXPECT_EQ(got, expect) << label << " " << c.field;
      size_t at = 0;
      for (uint32_t i = 0; i < docOf.size(); ++i) {
        const auto values = c.values(docOf[i]);
        if (values.empty()) continue;
        ASSERT_LT(at, n.docs.size()) << label << " " << c.field;
        EXPECT_EQ(n.docs[at], i) << label << " " << c.field;
        EXPECT_EQ(n.Min(at), *std::min_element(values.begin(), values.end()))
            << label << " " << c.field << " " << i;
        EXPECT_EQ(n.Max(at), *std::max_element(values.begin(), values.end()))
            << label << " " << c.field << " " << i;
        ++at;
      }
      EXPECT_EQ(at, n.docs.size()) << label << " " << c.field;
    }
  };
  auto a = SearchIndex::Load(build(0), "test data");
  auto b = SearchIndex::Load(build(kDocs), "test data");
  std::vector<uint32_t> docOf(kDocs);
  for (uint32_t d = 0; d < kDocs; ++d) docOf[d] = d;
  check(*a, docOf, "loaded");
  // Every third document of the first part is dropped by the merge.
  Roaring dropped;
  for (uint32_t d = 0; d < kDocs; d += 3) dropped.add(d);
  Roaring none;
  std::string merged, out;
  MergeSearchData({{a.get(), &dropped.roaring}, {b.get(), &none.roaring}}, out,
                  [&](std::string& piece) {
                    merged += piece;
                    piece.clear();
                  });
  merged += out;
  docOf.clear();
  for (uint32_t d = 0; d < 2 * kDocs; ++d)
    if (d >= kDocs || d % 3) docOf.push_back(d);
  check(*SearchIndex::Load(merged, "merged data"), docOf, "merged");
}

}  // namespace
}  // namespace searchdb::store
