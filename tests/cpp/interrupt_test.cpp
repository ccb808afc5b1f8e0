#include "core/interrupt.h"

#include <chrono>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "core/node_filter.h"

#include <gtest/gtest.h>

namespace quarvelle {
namespace {

struct CountingPoller final : InterruptPoller {
  bool stop = false;
  int asked = 0;
  bool stop_requested() override {
    ++asked;
    return stop;
  }
};

// Past one poll interval, so the next look at the clock asks the poller.
void wait_one_interval() { std::this_thread::sleep_for(kInterruptPollInterval + std::chrono::milliseconds(10)); }

TEST(Interrupt, WithoutPollerChecksNeverStop) {
  for (int i = 0; i < 10000; ++i) check_interrupt();
  check_interrupt_now();
}

TEST(Interrupt, ThePollerIsAskedOnlyOnceAnIntervalHasPassedAndItsStopSticks) {
  CountingPoller poller;
  poller.stop = true;
  InterruptScope scope(&poller);
  check_interrupt_now();  // the first look at the clock starts the interval
  check_interrupt_now();
  for (uint32_t i = 0; i < 4 * kInterruptCountdown; ++i) check_interrupt();
  EXPECT_EQ(poller.asked, 0);
  wait_one_interval();
  EXPECT_THROW(check_interrupt_now(), Interrupted);
  EXPECT_EQ(poller.asked, 1);
  // Once stopped, every later step of the call stops at once, without asking again.
  EXPECT_THROW(check_interrupt_now(), Interrupted);
  bool thrown = false;
  for (uint32_t i = 0; i < kInterruptCountdown && !thrown; ++i) {
    try {
      check_interrupt();
    } catch (const Interrupted&) {
      thrown = true;
    }
  }
  EXPECT_TRUE(thrown);
  EXPECT_EQ(poller.asked, 1);
}

TEST(Interrupt, CountdownStepsReachThePoller) {
  CountingPoller poller;
  InterruptScope scope(&poller);
  check_interrupt_now();
  wait_one_interval();
  for (uint32_t i = 0; i < kInterruptCountdown; ++i) check_interrupt();
  EXPECT_EQ(poller.asked, 1);
}

// One record judged against a filter of many branches is as long a step as many light ones: the
// caller's countdown takes it at its width, so a loop over a few such records still polls.
TEST(Interrupt, AFiltersBranchesCountAsSteps) {
  using F = NormalizedNodeFilter;
  const auto one_of = [](size_t branches) {
    std::vector<F> children;
    for (size_t k = 0; k < branches; ++k) {
      children.push_back(F::property_equals("i", PropValue::integer(-1 - static_cast<int64_t>(k))));
    }
    return F::any_of(std::move(children));
  };
  const PropValue stored = PropValue::integer(0);
  const auto lookup = [&](std::string_view) { return &stored; };
  for (const auto& [branches, records, asked] :
       {std::tuple{size_t{2}, size_t{1}, 0}, {kInterruptCountdown, size_t{1}, 1},
        {size_t{8}, size_t{kInterruptCountdown / 8}, 1}}) {
    const F filter = one_of(branches);
    CountingPoller poller;
    InterruptScope scope(&poller);
    check_interrupt_now();
    wait_one_interval();
    for (size_t r = 0; r < records; ++r) EXPECT_FALSE(filter_matches_lookup(filter, lookup, 0));
    EXPECT_EQ(poller.asked, asked) << branches << " branches, " << records << " records";
  }
}

TEST(Interrupt, PoolWorkIsNotPolledAndNestedScopesRestoreTheOuterOne) {
  CountingPoller outer;
  outer.stop = true;
  InterruptScope scope(&outer);
  check_interrupt_now();
  wait_one_interval();
  suspend_interrupt_polling();
  check_interrupt_now();
  EXPECT_EQ(outer.asked, 0);
  {
    // A call made from inside a callback of this one: its own poller, still suspended.
    CountingPoller inner;
    InterruptScope nested(&inner);
    check_interrupt_now();
    wait_one_interval();
    check_interrupt_now();
    EXPECT_EQ(inner.asked, 0);
  }
  resume_interrupt_polling();
  EXPECT_THROW(check_interrupt_now(), Interrupted);
  EXPECT_EQ(outer.asked, 1);
}

TEST(Interrupt, OtherThreadsAreNotStopped) {
  CountingPoller poller;
  poller.stop = true;
  InterruptScope scope(&poller);
  bool thrown = false;
  std::thread other([&] {
    try {
      check_interrupt_now();
      wait_one_interval();
      check_interrupt_now();
    } catch (const Interrupted&) {
      thrown = true;
    }
  });
  other.join();
  EXPECT_FALSE(thrown);
  EXPECT_EQ(poller.asked, 0);
}

}  // namespace
}  // namespace quarvelle
