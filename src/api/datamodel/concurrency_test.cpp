// The caches of a shared version filled from many threads at once.
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"

namespace vyro::datamodel {
namespace {

// Lets eight threads make the first lookups on the same model at the same moment, then compares
// the addresses they got. Equal addresses show that each cache was built once and that every
// reader saw the same build.
TEST(SharedVersion, CachesFillOnceUnderConcurrentReaders) {
  constexpr int kThreads = 8;
  const std::vector<std::string> names{"book.title",
                                       "book._nested:book__authors.name",
                                       "_tags",
                                       "place._reverse_nested:place:_id_parent.name",
                                       "book._reverse_nested:review:book.text",
                                       "book.place"};
  // A race shows up only now and then, so the test is repeated. BookModel is called anew in each
  // round because caches that are already filled would leave nothing to race for.
  for (int round = 0; round < 20; ++round) {
    auto dm = testing::BookModel();
    const Mask& standard = *dm->Tables[0]->Masks[0];
    struct Seen {
      std::vector<const Field*> fields;
      const Mask* allFields = nullptr;
      const Field* linked = nullptr;
      const std::vector<int64_t>* standardIds = nullptr;
      bool reverseHierarchical = false;
    };
    // Sized before the threads start, so each thread writes its own element without a lock and the
    // vector never reallocates under them.
    std::vector<Seen> seen(kThreads);
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop goes on changing i while the threads run.
      threads.emplace_back([&, i] {
        // Holds every thread until the eighth arrives, so that the lookups start together.
        start.arrive_and_wait();
        Seen& s = seen[i];
        // Even threads ask with link masks and odd ones without, so both lookup tables are filled
        // at the same time. The comparison below therefore also expects both variants to give the
        // same field for these names.
        for (const auto& n : names) s.fields.push_back(dm->FieldByFullApiName(n, i % 2 == 0));
        s.allFields = dm->MaskByName("place", "_all_fields");
        s.linked = standard.FieldByFullApiName("book.place.place.name", true);
        s.standardIds = &dm->GetStandardColApiIds();
        s.reverseHierarchical = dm->Tables[1]->IsReverseHierarchical();
      });
    }
    // Destroying a jthread joins it, so all writes to seen are finished before they are read
    // below.
    threads.clear();
    for (const auto* f : seen[0].fields) EXPECT_NE(f, nullptr);
    // Asserted rather than expected because the next line dereferences it.
    ASSERT_NE(seen[0].linked, nullptr);
    EXPECT_EQ(seen[0].linked->FullApiName(), "book.place.place.name");
    for (int i = 1; i < kThreads; ++i) {
      EXPECT_EQ(seen[i].fields, seen[0].fields) << i;
      EXPECT_EQ(seen[i].allFields, seen[0].allFields);
      EXPECT_EQ(seen[i].linked, seen[0].linked);
      EXPECT_EQ(seen[i].standardIds, seen[0].standardIds);
      EXPECT_TRUE(seen[i].reverseHierarchical);
    }
  }
}

}  // namespace
}  // namespace vyro::datamodel
