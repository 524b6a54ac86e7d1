#include "framework/delivery.hpp"
#include "framework/main_thread.hpp"

#include <glib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kova::framework {
namespace {

// Runs the default main context (owned by the test's thread) until nothing is ready, as the event loop would.
void run_ready_sources() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(MainLoopWake, ManyRequestsFromAnotherThreadAreAnsweredByFewRunsAndNoneIsLost) {
  int runs = 0;
  MainLoopWake wake([&] { ++runs; });
  run_ready_sources();
  EXPECT_EQ(runs, 0) << "no request, no run";

  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) wake.request();
  });
  producer.join();
  run_ready_sources();
  EXPECT_EQ(runs, 1) << "requests made before the run are answered by that one run";

  // A request made while the function runs gets a run of its own.
  int nested_runs = 0;
  MainLoopWake again([&] {
    if (++nested_runs == 1) std::thread([&] { again.request(); }).join();
  });
  again.request();
  run_ready_sources();
  EXPECT_EQ(nested_runs, 2);

  // The wake-up reaches a loop that is blocked waiting.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wake.request();
  });
  g_main_context_iteration(nullptr, TRUE);
  late.join();
  EXPECT_EQ(runs, 2);
}

TEST(MainLoopWake, ASpacingDefersTheNextRunButLosesNoRequest) {
  int runs = 0;
  MainLoopWake wake([&] { ++runs; });
  wake.set_spacing(std::chrono::milliseconds(200));
  wake.request();
  run_ready_sources();
  EXPECT_EQ(runs, 1) << "the first run after a quiet spell comes at once";

  wake.request();
  run_ready_sources();
  EXPECT_EQ(runs, 1) << "within the spacing the next run waits";
  const auto asked = std::chrono::steady_clock::now();
  while (runs == 1) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(runs, 2);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(150));

  // Without a spacing a pending request runs at the next pass.
  wake.request();
  wake.set_spacing({});
  run_ready_sources();
  EXPECT_EQ(runs, 3);
}

TEST(DeliveryBudget, HoldsAProducerBackUntilThePagesTakeTheirBatches) {
  DeliveryBudget budget(100);
  budget.add(60);
  budget.wait_for_room();  // below the limit: returns at once
  budget.add(60);
  std::atomic<bool> passed{false};
  std::thread producer([&] {
    budget.wait_for_room();
    passed = true;
  });
  // While the producer waits, nothing it could do has happened yet; the release below is what lets it go.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(passed.load());
  budget.release(30);
  producer.join();
  EXPECT_TRUE(passed.load());
  EXPECT_EQ(budget.used(), 90u);
  budget.release(1000);
  EXPECT_EQ(budget.used(), 0u) << "releasing more than was added must not wrap around";
}

TEST(DeliveryBudget, ClosingLetsEveryWaiterGoForGood) {
  DeliveryBudget budget(10);
  budget.add(50);
  std::thread waiter([&] { budget.wait_for_room(); });
  budget.close();
  waiter.join();
  budget.wait_for_room();  // returns although still over the limit
  EXPECT_EQ(budget.used(), 50u);
}

TEST(DeliveryBudget, AWaitWithADeadlineEndsAtItWithoutRoom) {
  DeliveryBudget budget(10);
  budget.add(50);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  EXPECT_FALSE(budget.wait_for_room(until));
  EXPECT_GE(std::chrono::steady_clock::now(), until);
  budget.release(45);
  EXPECT_TRUE(budget.wait_for_room(std::chrono::steady_clock::now()));
}

// The page's side of delivery with a call that may settle late or never, as the engine does with a call whose
// document went away.
TEST(PageDelivery, ABatchBelongsToItsDocumentAndALateSettlingChangesNothing) {
  PageDelivery page;
  EXPECT_FALSE(page.send(100)) << "nothing waits";
  page.push("1");
  page.push("22");
  auto first = page.send(100);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->json, "[1,22]");
  page.push("333");
  EXPECT_FALSE(page.send(100)) << "one batch in flight at a time";
  EXPECT_EQ(page.settle(first->ticket), 3u);
  EXPECT_FALSE(page.settle(first->ticket)) << "a call settles once";

  // The document goes with a batch in flight whose call never settles: its bytes and the queued ones come back at
  // once, and the next document's batch goes at once.
  auto stuck = page.send(100);
  ASSERT_TRUE(stuck);
  page.push("4444");
  const auto dropped = page.drop_document();
  EXPECT_EQ(dropped.bytes, 7u);
  EXPECT_TRUE(dropped.abandoned_batch);
  EXPECT_FALSE(page.in_flight());
  page.push("55555");
  auto next = page.send(100);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->json, "[55555]");
  // The abandoned call settles after all, while the next document's batch is in flight: nothing changes.
  EXPECT_FALSE(page.settle(stuck->ticket));
  EXPECT_TRUE(page.in_flight());
  EXPECT_EQ(page.settle(next->ticket), 5u);

  const auto idle = page.drop_document();
  EXPECT_EQ(idle.bytes, 0u);
  EXPECT_FALSE(idle.abandoned_batch);
}

TEST(PageQueue, BatchesAreBoundedButNeverEmptyAndKeepTheOrder) {
  PageQueue queue;
  for (const char* item : {"1", "22", "333", "4444"}) queue.push(item);
  EXPECT_EQ(queue.bytes(), 10u);
  auto first = queue.take_batch(6);
  EXPECT_EQ(first.json, "[1,22,333]");
  EXPECT_EQ(first.bytes, 6u);
  auto second = queue.take_batch(2);  // one item larger than the batch still goes, alone
  EXPECT_EQ(second.json, "[4444]");
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.bytes(), 0u);

  queue.push("{\"e\":1}");
  EXPECT_EQ(queue.clear(), 7u);
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace kova::framework
