// The runtime: bounded submission, the coordinator's order, read guards against close, graceful,
// forced and implicit close, administrative requests.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/interrupt.h"
#include "engine/engine_open.h"
#include "engine/runtime.h"
#include "manifest/manifest_io.h"
#include "memtable/memtable_read.h"
#include "test_support.h"
#include "engine/write_plan.h"
#include "txn/write_txn.h"

namespace quarvelle {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

// A gate a test holds shut to keep the coordinator inside one request.
class Gate {
 public:
  // The flag changes under the mutex and before the wake-up, so a thread about to wait in pass()
  // cannot miss it. The gate then stays open for later arrivals until close() is called.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // No wake-up is needed, because shutting the gate cannot make a waiter's condition true. A
  // planner call that has already gone through is not called back.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  // The arrival is counted and announced before the wait, so wait_until_reached() returns while
  // this thread is still parked. With the gate open the arrival is counted all the same and the
  // call goes straight on.
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Returns as soon as one arrival has ever been counted, since the count is never lowered. It can
  // therefore detect the first request of a test but not a later one: after an earlier request has
  // passed the open gate, it returns at once.
  void wait_until_reached() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  // Arrivals since construction, not threads parked now.
  int waiting_ = 0;
};

// A stand-in for the write planner: labels by name, nodes with the next node id.
PlannedWrite plan_for_test(Engine& engine, CoreWriteRequest& request) {
  PlannedWrite plan;
  // Looks a label up under the shared lock and, if it is unknown, offers the next id without
  // reserving it. The id is taken when the planned op is applied. `fresh` is only ever set to true
  // here, so the caller must start it at false.
  auto label_id = [&](const std::string& name, bool& fresh) {
    std::shared_lock lock(engine.labels->lock);
    auto it = engine.labels->node_labels.names_to_ids.find(name);
    if (it != engine.labels->node_labels.names_to_ids.end()) return it->second;
    fresh = true;
    return engine.labels->node_labels.next_id;
  };
  if (auto* r = std::get_if<CoreWriteRequest::EnsureNodeLabel>(&request.value)) {
    bool fresh = false;
    const uint32_t id = label_id(r->label, fresh);
    // A label that already exists produces a plan with no ops, which still carries a reply with
    // the existing id.
    if (fresh) plan.ops.push_back(EnsureNodeLabelOp{r->label, id});
    plan.labels_changed = fresh;
    plan.check_flush_trigger = fresh;
    plan.reply = CoreWriteResponse::LabelId{id};
  } else if (auto* u = std::get_if<CoreWriteRequest::UpsertNode>(&request.value)) {
    bool fresh = false;
    const uint32_t id = label_id(u->node.labels.at(0), fresh);
    if (fresh) plan.ops.push_back(EnsureNodeLabelOp{u->node.labels.at(0), id});
    NodeRecord rec;
    // Planning itself takes the id, before anything is logged. A request withdrawn after this
    // point has used an id that must be given back, which the withdrawal test checks through the
    // id of the following request.
    rec.id = engine.next_node_id++;
    raise_atomic_max(engine.counters->next_node_id, engine.next_node_id);
    const uint32_t ids[] = {id};
    // The unchecked constructor relies on sorted input, and a single id is trivially sorted.
    rec.labels = NodeLabelSet::from_sorted_unchecked(ids);
    rec.key = u->node.key;
    plan.ops.push_back(std::move(rec));
    plan.labels_changed = fresh;
    // The record has been moved into the plan by now, so its id is worked out from the counter:
    // for the first node the counter went from 1 to 2 and the reply is 1.
    plan.reply = CoreWriteResponse::Id{engine.next_node_id - 1};
  } else {
    // Just two request kinds are planned here. Tests that send others, such as a sync or a prune
    // policy, and expect a normal reply depend on the runtime answering them without this planner.
    throw EngineError::invalid_operation("test planner: unsupported request");
  }
  return plan;
}

class RuntimeTest : public ::testing::Test {
 protected:
  // The hooks and the planner go in before the runtime takes the engine over, so no request can
  // run without them. A second call within one test opens the same directory again and finds what
  // the first left there.
  DatabaseHandle open(DbOptions options = immediate()) {
    auto engine = open_engine(tmp_.path(), options);
    // Index build jobs are kept here rather than run: these tests look at what is queued.
    auto hooks = std::make_shared<IndexWorkerHooks>();
    hooks->divert = [this](const IndexWorkerJob& job) {
      std::lock_guard lock(order_mutex_);
      index_jobs_.push_back(job);
      return true;
    };
    engine->index_worker_hooks = std::move(hooks);
    // Transaction commits go to the real commit planner; their first staged node names them.
    engine->write_planner = [this, txn_planner = make_write_planner(txn_write_plan_services())](
                                Engine& e, CoreWriteRequest& r) {
      // The gate comes before the recording and outside order_mutex_. A parked request has thus
      // not yet appeared in order_, and a test can take the mutex while the coordinator is held.
      gate_.pass();
      auto* txn = std::get_if<CoreWriteRequest::TxnCommit>(&r.value);
      {
        std::lock_guard lock(order_mutex_);
        if (auto* u = std::get_if<CoreWriteRequest::UpsertNode>(&r.value)) order_.push_back(u->node.key);
        // The first staged op has to be a node upsert, otherwise std::get throws. The transactions
        // in this fixture stage exactly one.
        if (txn) order_.push_back(std::get<TxnUpsertNode>(txn->staged->staged.begin()->op).key);
      }
      return txn ? txn_planner(e, r) : plan_for_test(e, r);
    };
    return build_database_runtime(std::move(engine));
  }
  static DbOptions immediate() {
    DbOptions o;
    o.wal_sync_mode = WalSyncMode::immediate();
    return o;
  }
  // Every node carries the same label, so only the first upsert applied in a new database adds a
  // label op. That is the basis of the sequence counts below: n upserts take n + 1 sequence
  // numbers.
  static CoreWriteRequest upsert(std::string key) {
    NodeInput n;
    n.labels = {"Person"};
    n.key = std::move(key);
    return CoreWriteRequest::UpsertNode{std::move(n)};
  }
  // Waits on the runtime's own condition until `pred` holds.
  template <typename P>
  static void wait_queue(DatabaseRuntime& rt, P pred) {
    // The predicate runs with queue_lock held, so it may read the queue, `busy` and the counters
    // directly but must not lock again. It is checked once before sleeping, so a state reached
    // earlier is not missed.
    std::unique_lock lock(rt.queue_lock);
    rt.queue_signal.wait(lock, [&] { return pred(rt); });
  }

  TempDir tmp_;
  Gate gate_;
  // Guards both order_ and index_jobs_, which are filled from the runtime's side while a test may
  // be reading them.
  std::mutex order_mutex_;
  std::vector<std::string> order_;
  std::vector<IndexWorkerJob> index_jobs_;
};

TEST_F(RuntimeTest, TheRequestAfter1024QueuedOrExecutingBlocksUntilOneFinishes) {
  DatabaseHandle db = open();
  gate_.close();
  std::thread first([&] { submit_core_write(*db, upsert("first")); });
  gate_.wait_until_reached();  // the coordinator is inside the first request: busy counts it

  // 1023 more fill the queue; none of these calls waits.
  for (uint64_t i = 1; i <= 1023; ++i) report_index_state(*db, IndexStateReport{SecondaryIndexKind::Equality, i, std::nullopt});
  {
    std::lock_guard lock(db->queue_lock);
    EXPECT_EQ(db->request_queue.size() + (db->busy ? 1 : 0), 1024u);
    EXPECT_EQ(db->submitters_waiting, 0u);
  }

  std::atomic<bool> returned{false};
  std::thread blocked([&] {
    submit_core_write(*db, upsert("last"));
    returned = true;
  });
  // Seeing the submitter counted as waiting proves that the thread has reached the full queue.
  // Without this the check that it has not returned could pass merely because the thread had not
  // started.
  wait_queue(*db, [](DatabaseRuntime& rt) { return rt.submitters_waiting == 1; });
  EXPECT_FALSE(returned.load());
  {
    std::lock_guard lock(db->queue_lock);
    EXPECT_EQ(db->request_queue.size(), 1023u) << "the 1025th was not queued";
  }

  gate_.open();
  first.join();
  blocked.join();
  EXPECT_TRUE(returned.load());
  // Both submitters are joined, so their two entries are in place. The reports leave no trace
  // here, as the planner hook records just upserts and transactions.
  EXPECT_EQ(order_, (std::vector<std::string>{"first", "last"}));
}

// A caller's signal check, told from the test when to say stop.
struct FlagPoller final : InterruptPoller {
  // Stays set once raised, so each later poll says stop as well.
  std::atomic<bool> stop{false};
  // Counts the polls answered with stop. It lets the test know that the caller has really seen the
  // request to stop, which raising `stop` alone would not show.
  std::atomic<int> said_stop{0};
  bool stop_requested() override {
    if (!stop.load()) return false;
    ++said_stop;
    return true;
  }
};

// Queued means another request holds the coordinator and the withdrawn one waits behind it;
// WhilePlanned means the withdrawn request is itself parked in the planner.
enum class WithdrawnWhere { Queued, WhilePlanned };

class WithdrawalTest : public RuntimeTest, public ::testing::WithParamInterface<WithdrawnWhere> {};

// An interrupted caller withdraws its request: taken out of the queue while it waits there,
// dropped before its log append once planned. Either way nothing of it is written, the ids its
// planning took are handed out again, and the requests around it go on as usual.
TEST_P(WithdrawalTest, AWithdrawnRequestWritesNothing) {
  DatabaseHandle db = open();
  gate_.close();
  std::thread first;
  if (GetParam() == WithdrawnWhere::Queued) {
    first = std::thread([&] { submit_core_write(*db, upsert("first")); });
    gate_.wait_until_reached();
  }
  FlagPoller poller;
  std::atomic<bool> interrupted{false};
  std::thread caller([&] {
    InterruptScope scope(&poller);
    try {
      submit_core_write(*db, upsert("withdrawn"));
    } catch (const Interrupted&) {
      interrupted = true;
    }
  });
  if (GetParam() == WithdrawnWhere::Queued) {
    // The first request is already running and no longer counted in the queue, so a size of one
    // means that the request to be withdrawn has arrived.
    wait_queue(*db, [](DatabaseRuntime& rt) { return rt.request_queue.size() == 1; });
    poller.stop = true;
    // The gate is still shut here, so this join would hang if the withdrawal had to wait for the
    // running request.
    caller.join();  // without waiting for the request ahead of it
    EXPECT_TRUE(interrupted.load());
    {
      std::lock_guard lock(db->queue_lock);
      EXPECT_TRUE(db->request_queue.empty());
    }
    gate_.open();
    first.join();
  } else {
    gate_.wait_until_reached();  // planning the request
    poller.stop = true;
    while (poller.said_stop.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The caller sets the flag right after its poller answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Opened only after the caller has had time to mark its request as withdrawn. Opened sooner,
    // the planned request could reach the log before the mark and be written after all.
    gate_.open();
    caller.join();
    EXPECT_TRUE(interrupted.load());
  }
  const uint64_t next = std::get<CoreWriteResponse::Id>(submit_core_write(*db, upsert("after")).value).id;
  // In the queued case "first" took id 1 and the withdrawn request was never planned, so "after"
  // gets 2. In the planned case the withdrawn request had taken id 1, and seeing 1 again shows it
  // was handed back.
  EXPECT_EQ(next, GetParam() == WithdrawnWhere::Queued ? 2u : 1u);
  ReadGuard guard = acquire_read_guard(*db);
  // The queued case: label, "first", "after"; the planned one: label, "after".
  EXPECT_EQ(guard.view().visible_seq, GetParam() == WithdrawnWhere::Queued ? 3u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Runtime, WithdrawalTest,
                         ::testing::Values(WithdrawnWhere::Queued, WithdrawnWhere::WhilePlanned));

TEST_F(RuntimeTest, RequestsCompleteInSubmissionOrder) {
  DatabaseHandle db = open();
  gate_.close();
  std::vector<std::thread> threads;
  std::vector<std::string> submitted;
  // Sized up front so that each thread writes its own element and nothing is reallocated while
  // they run.
  std::vector<uint64_t> ids(6);
  for (int i = 0; i < 6; ++i) {
    const std::string key = "n" + std::to_string(i);
    submitted.push_back(key);
    threads.emplace_back([&, key, i] {
      ids[i] = std::get<CoreWriteResponse::Id>(submit_core_write(*db, upsert(key)).value).id;
    });
    // Each request is queued before the next thread starts.
    wait_queue(*db, [&](DatabaseRuntime& rt) {
      // Counts the running request together with the queued ones, because the first may or may not
      // have been picked up yet. For i = 0 the sum is 1 either way.
      return rt.request_queue.size() + (rt.busy ? 1 : 0) == static_cast<size_t>(i + 1);
    });
  }
  gate_.open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order_, submitted);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ids[i], static_cast<uint64_t>(i + 1));

  ReadGuard guard = acquire_read_guard(*db);
  EXPECT_EQ(guard.view().visible_seq, 7u);  // one label ensure and six nodes
  EXPECT_TRUE(resolve_node_label_id(*guard.view().labels, "Person").has_value());
}

// Many callers at once, half of them with an interrupt poller installed (which waits for the
// answer in poll intervals), half of them committing small transactions (which their callers
// run themselves whenever the coordinator is idle): each gets the answer to its own request,
// every request is applied once, and submission order per caller holds. Run under the thread
// sanitizer for the hand-off's ordering.
TEST_F(RuntimeTest, ConcurrentCallersEachGetTheirOwnAnswer) {
  DatabaseHandle db = open(DbOptions{});
  constexpr int kCallers = 8;
  constexpr int kEach = 200;
  std::vector<std::vector<uint64_t>> ids(kCallers);
  std::vector<std::thread> threads;
  for (int c = 0; c < kCallers; ++c) {
    threads.emplace_back([&, c] {
      FlagPoller poller;
      std::optional<InterruptScope> scope;
      // Held in an optional so that the scope lasts for the whole loop, yet exists just for the
      // odd callers.
      if (c % 2 == 1) scope.emplace(&poller);
      for (int i = 0; i < kEach; ++i) {
        const std::string key = "c" + std::to_string(c) + "_" + std::to_string(i);
        // Together with the parity above this gives every pairing twice: callers 0 and 4 upsert
        // plainly, 1 and 5 upsert with a poller, 2 and 6 commit transactions plainly, 3 and 7
        // commit them with a poller.
        if (c % 4 < 2) {
          ids[c].push_back(std::get<CoreWriteResponse::Id>(submit_core_write(*db, upsert(key)).value).id);
        } else {
          WriteTxnCore txn = begin_txn(db);
          TxnUpsertNode n;
          n.labels = {"Person"};
          n.key = key;
          txn_stage_with_slot(txn, TxnOp(std::move(n)));
          ids[c].push_back(commit_txn(txn).node_ids.at(0));
        }
        // Now and then the next request comes after the coordinator has parked.
        if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<uint64_t> all;
  for (int c = 0; c < kCallers; ++c) {
    // A caller sends its next request after getting the previous answer, so its ids must rise. An
    // answer delivered to the wrong caller would tend to break this.
    EXPECT_TRUE(std::is_sorted(ids[c].begin(), ids[c].end())) << "caller " << c;
    all.insert(all.end(), ids[c].begin(), ids[c].end());
  }
  std::sort(all.begin(), all.end());
  std::vector<uint64_t> expected(kCallers * kEach);
  std::iota(expected.begin(), expected.end(), 1);
  // The 8 callers with 200 requests each must have received 1 to 1600, each exactly once. A lost
  // request, one applied twice or an answer given to two callers would each break the equality.
  EXPECT_EQ(all, expected);
  // The order the planner saw matches the ids it handed out.
  std::lock_guard lock(order_mutex_);
  ASSERT_EQ(order_.size(), all.size());
  for (int c = 0; c < kCallers; ++c) {
    for (int i = 0; i < kEach; ++i) {
      // Ids start at 1 and the planner records a key in the same call that takes its id, so id n
      // belongs to entry n - 1. This ties each answer to the very key its caller sent.
      EXPECT_EQ(order_[ids[c][i] - 1], "c" + std::to_string(c) + "_" + std::to_string(i));
    }
  }
}

// The one-slot hand-off, whichever side comes first: the answer before the receiver looks,
// while it watches, after it has parked; the sender dropped without answering; the receiver
// gone before the answer (the value is dropped, never delivered).
enum class AnswerWhen { Before, Soon, AfterPark, SenderDropped, ReceiverGone };

class OneSlotTest : public ::testing::TestWithParam<AnswerWhen> {};

TEST_P(OneSlotTest, TheValueArrivesOnceOrTheChannelCloses) {
  const AnswerWhen when = GetParam();
  // Rounds are repeated because the interleaving of the two threads is left to chance. Their
  // parity also selects the form of receiving: even rounds block, odd ones poll in intervals.
  for (int round = 0; round < 50; ++round) {
    auto [sender, receiver] = one_slot_channel<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(round);
    // Observes the value without keeping it alive, so a test can tell when the last owner has let
    // go.
    std::weak_ptr<int> watch = value;
    // The closure owns both the sender and the value and gives them away when it runs, so it can
    // be called just once per round.
    auto answer = [&, s = std::move(sender), v = std::move(value)]() mutable {
      if (when == AnswerWhen::Soon) std::this_thread::sleep_for(std::chrono::microseconds(20));
      if (when == AnswerWhen::AfterPark) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (when == AnswerWhen::SenderDropped) {
        // Moving the sender into a local ends it on return and closes the channel. Left in the
        // closure it would live to the end of the round, and the receiver would wait for an answer
        // that never comes.
        OneSlotSender<std::shared_ptr<int>> dropped = std::move(s);
        return true;
      }
      return s.send(std::move(v));
    };
    if (when == AnswerWhen::ReceiverGone) {
      { auto gone = std::move(receiver); }
      EXPECT_FALSE(answer());
      EXPECT_TRUE(watch.expired()) << "the undelivered value is dropped";
      continue;
    }
    if (when == AnswerWhen::Before) {
      // Runs on the receiver's own thread, so sending must complete without waiting for anyone to
      // receive.
      EXPECT_TRUE(answer());
      std::optional<std::shared_ptr<int>> got = receiver.receive();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(**got, round);
      continue;
    }
    std::thread t([&] { answer(); });
    std::optional<std::shared_ptr<int>> got;
    if (round % 2 == 0) {
      got = receiver.receive();
    } else {
      // The interruptible form: waits in intervals, then takes the value.
      while (!receiver.wait_for(std::chrono::milliseconds(1))) {}
      // A closed channel also has to end the wait above, or the loop would never finish when the
      // sender is dropped. Taking the value then yields nothing, just as the blocking form does.
      got = receiver.try_receive();
    }
    t.join();
    if (when == AnswerWhen::SenderDropped) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(**got, round);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Runtime, OneSlotTest,
                         ::testing::Values(AnswerWhen::Before, AnswerWhen::Soon,
                                           AnswerWhen::AfterPark, AnswerWhen::SenderDropped,
                                           AnswerWhen::ReceiverGone));

// The watch a waiter keeps before it parks, after a history of waits: it covers waits that keep
// coming about as late as before, stays short for waits it could not cover (they park anyway),
// and comes back to the short waits soon after one long one.
struct WatchCase {
  const char* name;
  std::vector<std::chrono::microseconds> history;
  // Both bounds are inclusive, and equal bounds pin the budget to one exact value.
  std::chrono::microseconds at_least;
  std::chrono::microseconds at_most;
};

class WaitEstimateTest : public ::testing::TestWithParam<WatchCase> {};

TEST_P(WaitEstimateTest, TheWatchFollowsTheRecentWaits) {
  using std::chrono::microseconds;
  const WatchCase& c = GetParam();
  WaitEstimate estimate;
  // The waits are fed oldest first, as the estimate depends on which ones are recent.
  for (const microseconds waited : c.history) estimate.note(waited);
  const microseconds budget = estimate.budget(kAnswerSpin, kLongAnswerSpin);
  EXPECT_GE(budget, c.at_least);
  EXPECT_LE(budget, c.at_most);
}

// Expands (count, microseconds) pairs in order. For example {20, 400}, {1, 2000000}, {8, 400}
// becomes 29 waits: twenty of 400, one of two seconds and eight more of 400.
std::vector<std::chrono::microseconds> waits(std::initializer_list<std::pair<int, int>> runs) {
  std::vector<std::chrono::microseconds> out;
  for (const auto& [count, us] : runs) out.insert(out.end(), count, std::chrono::microseconds(us));
  return out;
}

// Waits of 5 ms must give exactly kAnswerSpin, the same as no history at all. For waits of 400
// microseconds the estimate may leave a margin, so a budget from 400 up to kLongAnswerSpin is
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Runtime, WaitEstimateTest,
    ::testing::Values(
        WatchCase{"Fresh", {}, kAnswerSpin, kAnswerSpin},
        WatchCase{"QuickAnswers", waits({{20, 30}}), kAnswerSpin, kAnswerSpin},
        WatchCase{"OneSyncEach", waits({{20, 400}}), std::chrono::microseconds(400),
                  kLongAnswerSpin},
        WatchCase{"SlowerThanAnyWatch", waits({{20, 5000}}), kAnswerSpin, kAnswerSpin},
        WatchCase{"BackSoonAfterOneLongWait", waits({{20, 400}, {1, 2000000}, {8, 400}}),
                  std::chrono::microseconds(400), kLongAnswerSpin}),
    [](const ::testing::TestParamInfo<WatchCase>& info) { return std::string(info.param.name); });

TEST_F(RuntimeTest, EqualIndexReportsAreQueuedOnce) {
  DatabaseHandle db = open();
  gate_.close();
  std::thread first([&] { submit_core_write(*db, upsert("a")); });
  gate_.wait_until_reached();
  auto failed = [](std::string text) {
    return IndexStateReport{SecondaryIndexKind::Range, 7, EngineError::corrupt_record(std::move(text))};
  };
  report_index_state(*db, failed("bad"));
  report_index_state(*db, failed("bad"));
  report_index_state(*db, failed("worse"));
  // A not-found I/O failure counts as healthy for de-duplication.
  report_index_state(*db, IndexStateReport{SecondaryIndexKind::Range, 7, std::nullopt});
  report_index_state(*db, IndexStateReport{SecondaryIndexKind::Range, 7,
                                           EngineError::io_from_errno(ENOENT)});
  {
    std::lock_guard lock(db->queue_lock);
    // "bad" is queued once, "worse" separately because its text differs, and the two healthy
    // reports count as one: three entries from five calls.
    EXPECT_EQ(db->request_queue.size(), 3u);
  }
  gate_.open();
  first.join();
  // Joining the first caller says nothing about the reports behind it, which have no caller
  // waiting. This waits until they have been worked off too.
  wait_queue(*db, [](DatabaseRuntime& rt) { return rt.in_flight == 0; });
  std::lock_guard lock(db->queue_lock);
  // A key left behind would make a later, equal report look as if it were still queued.
  EXPECT_TRUE(db->pending_report_keys.empty());
}

TEST_F(RuntimeTest, ReadGuardsAndCloseNeverBothProceed) {
  DatabaseHandle db = open();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> served{0}, refused{0}, violations{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        try {
          ReadGuard guard = acquire_read_guard(*db);
          // While a guard is held the close cannot have taken the engine out.
          {
            // The check is made while the guard is held and under the lock that protects the
            // engine pointer, so an empty pointer here would mean that close and reader had both
            // gone ahead.
            std::lock_guard lock(db->engine_lock);
            if (!db->engine) ++violations;
          }
          ++served;
        } catch (const EngineError& e) {
          EXPECT_EQ(e.kind(), EngineErrorKind::DatabaseClosed);
          ++refused;
          // A refusal may come while the close is still running; the reader then keeps trying and
          // leaves once the state is Closed.
          if (db->lifecycle.load() == Lifecycle::Closed) break;
        }
      }
    });
  }
  while (served.load() < 100) std::this_thread::yield();
  close_engine(*db, false);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(violations.load(), 0u);
  EXPECT_GT(refused.load(), 0u);
  EXPECT_THROW(acquire_read_guard(*db), EngineError);
}

TEST_F(RuntimeTest, GracefulCloseWritesTheFinalManifest) {
  {
    DatabaseHandle db = open();
    submit_core_write(*db, upsert("a"));
    submit_core_write(*db, upsert("b"));
    // The manifest on disk still has the fresh counters: the log holds the writes.
    EXPECT_EQ(load_manifest(tmp_.path())->next_node_id, 1u);
    close_engine(*db, false);

    try {
      close_engine(*db, false);
      ADD_FAILURE() << "second close succeeded";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineErrorKind::DatabaseClosed);
      EXPECT_EQ(e.display(), "database is closed");
    }
    EXPECT_THROW(submit_core_write(*db, upsert("c")), EngineError);
  }
  const ManifestState m = *load_manifest(tmp_.path());
  EXPECT_EQ(m.next_node_id, 3u);
  // The label ensure and the two nodes take three sequence numbers, and this field stands at 3.
  // The node ids used are 1 and 2, so the next one is 3.
  EXPECT_EQ(m.next_engine_seq, 3u);
  EXPECT_EQ(m.node_label_tokens.at("Person"), 1u);
  // The graceful close flushed the memtable: its generation was retired into one segment.
  EXPECT_EQ(m.active_wal_generation_id, 1u);
  EXPECT_EQ(m.segments.size(), 1u);
  EXPECT_TRUE(m.pending_flush_epochs.empty());
  EXPECT_FALSE(fs::exists(tmp_.path() / "wal_0.wal"));
}

TEST_F(RuntimeTest, ForcedCloseLeavesWritesInTheLogForTheNextOpen) {
  {
    DatabaseHandle db = open();
    submit_core_write(*db, upsert("a"));
    close_engine(*db, true);
  }
  EXPECT_GT(fs::file_size(tmp_.path() / "wal_0.wal"), 8u);
  auto engine = open_engine(tmp_.path(), immediate());
  // The node is looked up in the active memtable of the reopened engine, so it can only have come
  // from replaying the log. The replay must also move the id counter on, or id 1 would be given
  // out twice.
  auto rec = memtable_get_node_at(*engine->active_memtable, 1, engine->last_seq);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->key, "a");
  EXPECT_EQ(engine->next_node_id, 2u);
}

TEST_F(RuntimeTest, GroupCommitWritesSurviveAForcedClose) {
  {
    DatabaseHandle db = open(DbOptions{});
    submit_core_write(*db, upsert("a"));
    // The default options are used here, and this request is the point after which the write has
    // to outlast a close that does not flush.
    EXPECT_TRUE(std::holds_alternative<CoreWriteResponse::Unit>(
        submit_core_write(*db, CoreWriteRequest::Sync{}).value));
    close_engine(*db, true);
  }
  auto engine = open_engine(tmp_.path(), immediate());
  EXPECT_TRUE(memtable_get_node_at(*engine->active_memtable, 1, engine->last_seq).has_value());
}

TEST_F(RuntimeTest, TheLastHandleClosesExactlyOnceWhenManyDropAtOnce) {
  for (int round = 0; round < 20; ++round) {
    std::shared_ptr<DatabaseRuntime> runtime;
    {
      DatabaseHandle db = open();
      // Keeps the runtime object alive to be inspected after the handles are gone. It does not
      // count as a handle, so it does not hold the close back.
      runtime = db.runtime();
      submit_core_write(*db, upsert("r" + std::to_string(round)));
      std::vector<DatabaseHandle> copies(8, db);
      // Leaves the eight copies as the only handles, so that the last release happens in one of
      // the threads and not when `db` goes out of scope.
      db.release();
      std::atomic<int> ready{0};
      std::vector<std::thread> droppers;
      for (auto& h : copies) {
        droppers.emplace_back([&ready, h = std::move(h)]() mutable {
          // A spinning barrier: no thread releases its handle until all eight have arrived, which
          // brings the releases as close together as possible.
          ++ready;
          while (ready.load() < 8) {
          }
          h.release();
        });
      }
      for (auto& t : droppers) t.join();
    }
    EXPECT_EQ(runtime->implicit_closes.load(), 1u);
    EXPECT_EQ(runtime->lifecycle.load(), Lifecycle::Closed);
    EXPECT_FALSE(runtime->engine);
    runtime.reset();
    // The directory lock was released and the write replays.
    auto engine = open_engine(tmp_.path(), immediate());
    // Every round opens the same directory and adds one node, so round 0 leaves the counter at 2
    // and round 19 at 21.
    EXPECT_EQ(engine->next_node_id, static_cast<uint64_t>(round + 2));
  }
}

TEST_F(RuntimeTest, AdministrativeRequestsRunOnTheCoordinator) {
  DatabaseHandle db = open();
  using R = CoreWriteRequest;
  using W = CoreWriteResponse;
  const W set = submit_core_write(*db, R::SetPrunePolicy{"p", PrunePolicy{1, std::nullopt, std::nullopt}});
  EXPECT_TRUE(std::holds_alternative<W::Unit>(set.value));
  const W ensured =
      submit_core_write(*db, R::EnsureNodePropertyIndex{"Person", "age", SecondaryIndexKind::Equality});
  ASSERT_TRUE(std::holds_alternative<W::NodeIndexInfo>(ensured.value));
  EXPECT_EQ(std::get<W::NodeIndexInfo>(ensured.value).info.prop_key, "age");
  const W dropped =
      submit_core_write(*db, R::DropNodePropertyIndex{"Person", "age", SecondaryIndexKind::Equality});
  ASSERT_TRUE(std::holds_alternative<W::Changed>(dropped.value));
  // The index was created by the request just before, so dropping it reports a change.
  EXPECT_TRUE(std::get<W::Changed>(dropped.value).changed);
}

TEST_F(RuntimeTest, CompactingFewerThanTwoSegmentsAnswersWithoutStatistics) {
  DatabaseHandle db = open();
  using R = CoreWriteRequest;
  using W = CoreWriteResponse;
  for (const CoreWriteRequest& request : {CoreWriteRequest{R::Compact{}}, CoreWriteRequest{R::EndIngest{}}}) {
    const W reply = submit_core_write(*db, request);
    // Ending an ingest answers with the same reply type as a compaction, and here with no
    // statistics, as the new database has no segments to merge.
    ASSERT_TRUE(std::holds_alternative<W::Compacted>(reply.value));
    EXPECT_FALSE(std::get<W::Compacted>(reply.value).stats.has_value());
  }
}

TEST_F(RuntimeTest, IngestModeSavesTheCompactionSettingOnce) {
  DatabaseHandle db = open();
  submit_core_write(*db, CoreWriteRequest::IngestMode{});
  // A second save would store the 0 set by the first call, and the original value of 4 would be
  // lost.
  submit_core_write(*db, CoreWriteRequest::IngestMode{});
  std::lock_guard lock(db->engine_lock);
  EXPECT_EQ(db->engine->compact_after_n_flushes, 0u);
  EXPECT_EQ(db->engine->saved_compact_after_n_flushes, 4u);
}

TEST_F(RuntimeTest, RemovingAPrunePolicy) {
  {
    auto engine = open_engine(tmp_.path(), immediate());
    // The policy is planted by rewriting the manifest on disk, and the engine is dropped before
    // the database is opened, so that the opening reads the altered file.
    ManifestState m = engine->manifest;
    m.prune_policies["old"] = PrunePolicy{1000, std::nullopt, std::nullopt};
    write_manifest(tmp_.path(), m);
  }
  DatabaseHandle db = open();
  const auto before = fs::last_write_time(tmp_.path() / "manifest.current");
  auto changed = [&](std::string name) {
    return std::get<CoreWriteResponse::Changed>(
               submit_core_write(*db, CoreWriteRequest::RemovePrunePolicy{std::move(name)}).value)
        .changed;
  };
  EXPECT_FALSE(changed("missing"));
  // An unchanged write time shows that removing an unknown name does not rewrite the manifest.
  EXPECT_EQ(fs::last_write_time(tmp_.path() / "manifest.current"), before);
  {
    ReadGuard guard = acquire_read_guard(*db);
    EXPECT_TRUE(guard.view().sources->prune_policies.contains("old"));
  }
  EXPECT_TRUE(changed("old"));
  EXPECT_FALSE(load_manifest(tmp_.path())->prune_policies.contains("old"));
  // A new guard is taken to see the view published after the removal.
  ReadGuard guard = acquire_read_guard(*db);
  EXPECT_FALSE(guard.view().sources->prune_policies.contains("old"));
}

TEST_F(RuntimeTest, IndexStateReportsUpdateTheManifestAndQueueBuilds) {
  {
    auto engine = open_engine(tmp_.path(), immediate());
    ManifestState m = engine->manifest;
    SecondaryIndexDeclaration d;
    d.index_id = 1;
    d.target = {SecondaryIndexTarget::Entity::NodeProperty, 1, "age"};
    d.state = SecondaryIndexState::Ready;
    m.secondary_indexes.push_back(d);
    d.index_id = 2;
    // The same declaration is reused for the second index, so it keeps the target and differs in
    // id, kind and state. The first keeps the default kind, which the reports below match as
    // Equality.
    d.kind = SecondaryIndexKind::Range;
    d.state = SecondaryIndexState::Building;
    m.secondary_indexes.push_back(d);
    m.next_secondary_index_id = 3;
    write_manifest(tmp_.path(), m);
  }
  DatabaseHandle db = open();
  {
    std::lock_guard lock(order_mutex_);
    EXPECT_EQ(index_jobs_, std::vector<IndexWorkerJob>{IndexBuildJob{2}}) << "only Building indexes";
  }
  auto state_of = [&](uint64_t id) {
    const ManifestState m = *load_manifest(tmp_.path());
    for (const auto& e : m.secondary_indexes) {
      if (e.index_id == id) return std::pair(e.state, e.last_error);
    }
    // An index missing from the manifest yields a pair that none of the expectations below
    // contains, so its absence cannot pass unnoticed.
    return std::pair(SecondaryIndexState::Failed, std::optional<std::string>("absent"));
  };
  // Requests complete in submission order, so once this sync is answered the report queued before
  // it has been applied.
  auto settle = [&] { submit_core_write(*db, CoreWriteRequest::Sync{}); };

  // The id exists but as an Equality index, so the report is ignored and the state stays Ready.
  report_index_state(*db, {SecondaryIndexKind::Range, 1, std::nullopt});  // wrong kind
  settle();
  EXPECT_EQ(state_of(1).first, SecondaryIndexState::Ready);

  report_index_state(*db, {SecondaryIndexKind::Equality, 1, EngineError::corrupt_record("torn")});
  settle();
  EXPECT_EQ(state_of(1), std::pair(SecondaryIndexState::Failed,
                                   std::optional<std::string>(
                                       EngineError::corrupt_record("torn").display())));

  // A healthy report does not make a failed index Ready at once: it goes back to Building with its
  // error cleared, and a build is queued for it.
  report_index_state(*db, {SecondaryIndexKind::Equality, 1, std::nullopt});
  settle();
  EXPECT_EQ(state_of(1), std::pair(SecondaryIndexState::Building, std::optional<std::string>()));
  std::lock_guard lock(order_mutex_);
  // Job 2 was queued when the database opened and job 1 by the last report. The failure report in
  // between queued nothing.
  EXPECT_EQ(index_jobs_, (std::vector<IndexWorkerJob>{IndexBuildJob{2}, IndexBuildJob{1}}));
}

}  // namespace
}  // namespace quarvelle
