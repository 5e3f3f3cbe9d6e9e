/*
 * Checks the promises of Context through its public calls: value slots, the panic for an unset
 * slot, cancellation and deadlines. The tests build chains of derived contexts and then look at
 * parent and child together, since the parent must stay as it was. Nothing sleeps: cancellation is
 * triggered directly and expiry comes from a deadline already in the past.
 */
#include "global/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "corekit/error.h"

namespace vyro::global {
namespace {

TEST(Context, DerivedContextsShareValuesAndLeaveTheParentAlone) {
  const Context root;
  const Context a = root.WithValue<Slot::LogEnv>(std::string("api"));
  const Context b = a.WithValue<Slot::AccessToken>(std::string("tok"));
  const Context c = b.WithValue<Slot::LogEnv>(std::string("indexer"));

  EXPECT_EQ(root.Find<Slot::LogEnv>(), nullptr);
  EXPECT_EQ(a.Get<Slot::LogEnv>(), "api");
  EXPECT_EQ(a.Find<Slot::AccessToken>(), nullptr);
  EXPECT_EQ(b.Get<Slot::LogEnv>(), "api");
  // Comparing addresses proves that b holds the same string object as a; equal text alone would
  // also pass for a copy.
  EXPECT_EQ(&b.Get<Slot::LogEnv>(), &a.Get<Slot::LogEnv>()) << "derived copies share values";
  EXPECT_EQ(c.Get<Slot::LogEnv>(), "indexer");
  EXPECT_EQ(c.Get<Slot::AccessToken>(), "tok");
  EXPECT_EQ(b.Get<Slot::LogEnv>(), "api");

  const Context cleared = c.With<Slot::AccessToken>(nullptr);
  EXPECT_EQ(cleared.Find<Slot::AccessToken>(), nullptr);
  EXPECT_EQ(c.Get<Slot::AccessToken>(), "tok");
}

TEST(Context, AValueNeverSetIsAProgrammingFault) {
  const Context ctx;
  try {
    ctx.Get<Slot::Timers>();
    FAIL() << "no panic";
  } catch (const corekit::Panic& p) {
    EXPECT_EQ(p.Message(), "No Timers in context");
  }
  EXPECT_THROW(ctx.Get<Slot::TX>(), corekit::Panic);
}

TEST(Context, CancelReachesChildrenNotParents) {
  const Context root;
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(root.StopToken().stop_possible());
  auto [parent, cancelParent] = root.WithCancel();
  auto [child, cancelChild] = parent.WithCancel();
  const Context valued = child.WithValue<Slot::LogEnv>(std::string("x"));

  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(valued.Done()) << "value copies share the cancel state";
  EXPECT_FALSE(parent.Done());

  // Derived after child was canceled, which shows that a canceled child leaves its parent usable.
  auto [other, cancelOther] = parent.WithCancel();
  // Cancels from another thread; join() makes the effect visible before the checks below.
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
  const auto now = Context::Clock::now();
  auto [outer, cancelOuter] = Context().WithDeadline(now + 1h);
  auto [inner, cancelInner] = outer.WithDeadline(now + 2h);
  // The child asked for two hours, the parent allows one, so one hour counts.
  EXPECT_EQ(inner.Deadline(), now + 1h);
  // A timeout of minus one second gives a deadline that has already passed.
  auto [expired, cancelExpired] = inner.WithTimeout(-1s);
  EXPECT_TRUE(expired.Done());
  EXPECT_EQ(expired.Err(), "context deadline exceeded");
  EXPECT_FALSE(inner.Done());
  EXPECT_EQ(inner.Err(), "");
  EXPECT_FALSE(Context().Deadline());
}

}  // namespace
}  // namespace vyro::global
