/*
 * Exercises contexts as immutable handles: values pass from parent to derived context by shared
 * reference, while cancellation travels down the tree and never up. The tests build small
 * derivation trees from three shared keys and look at both ends, the new context and the one it
 * came from. Where sharing matters they compare addresses, because equal strings would also pass
 * for a copy.
 */
#include "core/global/context.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "base/error.h"

namespace vyro::global {
namespace {

const Key<std::string> kEnvKey{"Env"};
const Key<std::string> kTokenKey{"Token"};
// The key's name, not the variable's, appears in the fault message that
// AValueNeverSetIsAProgrammingFault expects.
const Key<int> kCountKey{"Timers"};

TEST(Context, DerivedContextsShareValuesAndLeaveTheParentAlone) {
  const Context root;
  const Context a = root.WithValue(kEnvKey, std::string("api"));
  const Context b = a.WithValue(kTokenKey, std::string("tok"));
  const Context c = b.WithValue(kEnvKey, std::string("indexer"));

  EXPECT_EQ(root.Find(kEnvKey), nullptr);
  EXPECT_EQ(a.Get(kEnvKey), "api");
  EXPECT_EQ(a.Find(kTokenKey), nullptr);
  EXPECT_EQ(b.Get(kEnvKey), "api");
  EXPECT_EQ(&b.Get(kEnvKey), &a.Get(kEnvKey)) << "derived copies share values";
  EXPECT_EQ(c.Get(kEnvKey), "indexer");
  EXPECT_EQ(c.Get(kTokenKey), "tok");
  EXPECT_EQ(b.Get(kEnvKey), "api");

  // A null reference clears the slot in the derived context only; c still finds its token
  // afterwards.
  const Context cleared = c.With(kTokenKey, std::shared_ptr<std::string>());
  EXPECT_EQ(cleared.Find(kTokenKey), nullptr);
  EXPECT_EQ(c.Get(kTokenKey), "tok");
}

// The values a run added on top of a base are taken over as a set: what
// the base already held stays out, what the target held under other keys
// stays, and the target keeps its own cancellation.
TEST(Context, ValuesOfAnotherContextAttachAsOneSet) {
  const Context base = Context().WithValue(kCountKey, 1);
  // Built inherits the count 1 from base by the same reference, which is what lets WithValuesOf
  // recognise it as not added by the run.
  const Context built =
      base.WithValue(kEnvKey, std::string("cache")).WithValue(kTokenKey, std::string("t"));
  auto [target, cancel] =
      Context().WithValue(kEnvKey, std::string("api")).WithValue(kCountKey, 2).WithCancel();

  const Context got = target.WithValuesOf(built, base);
  EXPECT_EQ(got.Get(kEnvKey), "cache");
  EXPECT_EQ(&got.Get(kTokenKey), &built.Get(kTokenKey)) << "shared, not copied";
  EXPECT_EQ(got.Get(kCountKey), 2) << "a value of the base is not taken over";
  EXPECT_EQ(target.Get(kEnvKey), "api");
  cancel();
  EXPECT_TRUE(got.Done());
  // Without an exception set the inherited count is taken over too, so the result is 1 here
  // against 2 above.
  EXPECT_EQ(Context().WithValuesOf(built).Get(kCountKey), 1);
}

// Long derivation chains (past the point where they are folded into one
// table) keep every value, the latest under each key, cleared ones
// cleared, and every ancestor keeps what it held.
TEST(Context, LongDerivationChainsKeepTheirValues) {
  const Key<std::string>* keys[] = {&kEnvKey, &kTokenKey};
  std::vector<Context> chain{Context()};
  std::vector<std::map<const void*, std::string>> expected{{}};
  // Holds the token alone, so attaching it must leave the environment slot of the chain as it was,
  // set or cleared.
  const Context set = Context().WithValue(kTokenKey, std::string("from-set"));
  for (int i = 0; i < 40; ++i) {
    // The reference points into the vector and ends with the push_back below, so the next context
    // is derived before the chain grows.
    const Context& last = chain.back();
    auto want = expected.back();
    Context next;
    // This test comes first, so step 34, which fits both conditions (34 % 7 = 6, 34 % 5 = 4),
    // attaches the set and clears nothing. Steps 4 and 9 clear the environment; step 6 attaches
    // the set.
    if (i % 7 == 6) {
      next = last.WithValuesOf(set);
      want[&kTokenKey] = "from-set";
    } else if (i % 5 == 4) {
      next = last.With(kEnvKey, std::shared_ptr<std::string>());
      want.erase(&kEnvKey);
    } else {
      const Key<std::string>& key = *keys[i % 2];
      next = last.WithValue(key, std::to_string(i));
      want[&key] = std::to_string(i);
    }
    chain.push_back(next);
    expected.push_back(want);
  }
  // The check runs only once the whole chain exists, so a later step that changed an ancestor
  // would show up at that ancestor's index.
  for (size_t i = 0; i < chain.size(); ++i) {
    for (const Key<std::string>* key : keys) {
      const std::string* got = chain[i].Find(*key);
      auto it = expected[i].find(key);
      if (it == expected[i].end()) {
        EXPECT_EQ(got, nullptr) << "step " << i << " " << key->Name();
      } else {
        ASSERT_NE(got, nullptr) << "step " << i << " " << key->Name();
        EXPECT_EQ(*got, it->second) << "step " << i << " " << key->Name();
      }
    }
    EXPECT_EQ(chain[i].Find(kCountKey), nullptr);
  }
}

TEST(Context, AValueNeverSetIsAProgrammingFault) {
  const Context ctx;
  try {
    ctx.Get(kCountKey);
    FAIL() << "no panic";
  } catch (const base::Panic& p) {
    EXPECT_EQ(p.Message(), "No Timers in context");
  }
}

TEST(Context, CancelReachesChildrenNotParents) {
  const Context root;
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(root.StopToken().stop_possible());
  auto [parent, cancelParent] = root.WithCancel();
  auto [child, cancelChild] = parent.WithCancel();
  const Context valued = child.WithValue(kEnvKey, std::string("x"));

  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(valued.Done()) << "value copies share the cancel state";
  EXPECT_FALSE(parent.Done());

  // Derived after the sibling was canceled, which shows that a child's end leaves the parent able
  // to produce running contexts.
  auto [other, cancelOther] = parent.WithCancel();
  // The join makes the cancellation complete before the checks that follow.
  std::thread([cancel = cancelParent] { cancel(); }).join();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(other.Done());
  EXPECT_TRUE(other.StopToken().stop_requested());
  EXPECT_EQ(other.Err(), "context canceled");
  cancelOther();  // a second cancel does nothing
  EXPECT_FALSE(root.Done());
}

TEST(Context, DeadlinesTakeTheEarlierOfParentAndChild) {
  using namespace std::chrono_literals;
  // One time point serves both deadlines, so the inherited one can be compared for exact equality.
  const auto now = Context::Clock::now();
  auto [outer, cancelOuter] = Context().WithDeadline(now + 1h);
  auto [inner, cancelInner] = outer.WithDeadline(now + 2h);
  EXPECT_EQ(inner.Deadline(), now + 1h);
  // A negative timeout gives a deadline one second in the past, so the context has ended as soon
  // as it exists, without a wait.
  auto [expired, cancelExpired] = inner.WithTimeout(-1s);
  EXPECT_TRUE(expired.Done());
  EXPECT_EQ(expired.Err(), "context deadline exceeded");
  EXPECT_FALSE(inner.Done());
  EXPECT_EQ(inner.Err(), "");
  EXPECT_FALSE(Context().Deadline());
}

}  // namespace
}  // namespace vyro::global
