// One flush pair: the worker thread that builds a frozen memtable's segment, the publisher thread
// that records it in the manifest and retires its log generation, and the channels between them
// and their owner. The pair never touches the owner's state: jobs come in through `send`, and
// each published or failed flush goes back as one event that the owner takes and applies itself,
// under its own lock, on its own thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "flush/flush_records.h"
#include "manifest/label_registry.h"
#include "util/bounded_channel.h"
#include "util/thread.h"

namespace quarvelle {

// What a pair is started with.
struct FlushPairSetup {
  std::filesystem::path db_dir;
  // Held by every reload-and-write of the manifest, the publisher's included.
  std::shared_ptr<std::mutex> manifest_lock;
  std::shared_ptr<LabelTokenRegistry> labels;
  std::shared_ptr<FlushHost> host;
  std::shared_ptr<const BgFlushHooks> hooks;
  // Sizes the result channel (see flush_result_capacity).
  uint64_t max_immutable_memtables = 0;
};

class FlushPair {
 public:
  // Starts the worker, then the publisher; when the publisher cannot start, the worker is ended
  // and joined before the error is thrown.
  static FlushPair start(FlushPairSetup setup);

  FlushPair(FlushPair&&) noexcept = default;
  FlushPair& operator=(FlushPair&&) = delete;
  FlushPair(const FlushPair&) = delete;
  FlushPair& operator=(const FlushPair&) = delete;
  // A pair that was not stopped has no owner left to apply its events: they are dropped, and
  // both threads are joined.
  ~FlushPair();

  // Hands the job to the worker (the job channel is a rendezvous, so this waits for the worker to
  // take it); false once the worker has ended.
  bool send(FlushJob job);
  // Events queued so far; each is counted only after it is in the result channel.
  uint64_t published() const { return shared_->published.load(); }
  // The next event without waiting, or nothing.
  std::optional<FlushEvent> try_receive();
  // Waits for the next event; nothing once both threads have ended with none left.
  std::optional<FlushEvent> receive();
  // Ends both threads and returns the events they had not delivered, in channel order. The pair
  // is spent afterwards.
  std::vector<FlushEvent> stop();

 private:
  FlushPair() = default;

  ChannelSender<FlushJob> jobs_;
  std::shared_ptr<FlushPairShared> shared_;  // null once stopped (or moved from)
  std::unique_ptr<std::mutex> results_lock_;
  ChannelReceiver<FlushEvent> results_;
  EngineThread worker_;
  EngineThread publisher_;
};

}  // namespace quarvelle
