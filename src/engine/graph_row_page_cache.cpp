/*
 * Builds a byte key from a request's content and keeps a short list of prepared pages under one
 * mutex. A run moves an entry out with take and back with keep, so a second run of the same
 * request meanwhile finds none and prepares its own. List order is age: keep appends at the back
 * and evicts from the front. `bytes_` must change with the list.
 */
#include "engine/graph_row_page_cache.h"

#include <algorithm>
#include <utility>

#include <absl/hash/hash.h>

#include "graph_row_ir/fingerprints.h"

namespace quarvelle {

// The hasher serves only to copy what it is fed into `key`; its digest is not used. A field that
// lowering reads but that is not fed here would let different requests share an entry.
std::string graph_row_page_key(const GraphRowQuery& q) {
  std::string key;
  Fnv128Hasher h = Fnv128Hasher::copying_into(key);
  // Counts go before the items, so the key also tells where a list ends.
  h.feed_u64(q.nodes.size());
  for (const GraphNodePattern& n : q.nodes) feed_graph_node_pattern(h, n);
  h.feed_u64(q.pieces.size());
  for (const GraphPatternPiece& p : q.pieces) feed_graph_pattern_piece(h, p);
  // Presence is fed even for an absent value, so that the bytes of a later field cannot pass for
  // it.
  h.feed_present(q.where_.has_value());
  if (q.where_) feed_graph_row_expr(h, *q.where_);
  h.feed_present(q.return_items.has_value());
  if (q.return_items) {
    h.feed_u64(q.return_items->size());
    for (const GraphProjectItem& item : *q.return_items) feed_graph_project_item(h, item);
  }
  h.feed_u64(q.order_by.size());
  for (const GraphOrderItem& item : q.order_by) feed_graph_order_item(h, item);
  h.feed_u64(q.page.skip);
  h.feed_u64(q.page.limit);
  feed_graph_params(h, q.params);
  h.feed_present(q.at_epoch.has_value());
  if (q.at_epoch) h.feed_i64(*q.at_epoch);
  h.feed_byte(static_cast<uint8_t>(q.output.mode));
  h.feed_byte(q.output.compact_rows);
  h.feed_byte(q.output.include_vectors);
  return key;
}

// Abseil's hash may differ between processes, so the value must not be stored or sent elsewhere.
uint64_t graph_row_page_key_hash(const std::string& key) { return absl::HashOf(key); }

namespace {

// Whether `kept.lock() == view`, read without taking a reference (views are never aliased): a
// weak reference keeps its view's control block, so no later view can have the same one while it
// is held.
bool same_view(const std::weak_ptr<const ReadView>& kept, const std::shared_ptr<const ReadView>& view) {
  if (kept.expired()) return view == nullptr;
  // Neither owner ordering before the other means both share one control block.
  return !kept.owner_before(view) && !view.owner_before(kept);
}

}  // namespace

template <class Matches>
std::unique_ptr<GraphRowPreparedPage> GraphRowPageCache::take_where(Matches&& matches,
                                                                    const std::shared_ptr<const ReadView>& view) {
  std::unique_ptr<GraphRowPreparedPage> found;
  {
    const std::lock_guard<std::mutex> held(lock_);
    // Searches from the newest entry. The step back comes before the access, so end() is not
    // dereferenced.
    for (auto it = entries_.end(); it != entries_.begin();) {
      --it;
      if (!matches(**it)) continue;
      found = std::move(*it);
      entries_.erase(it);
      bytes_ -= found->bytes;
      break;
    }
  }
  // Done after the lock is released: the entry is this caller's alone, and its lowered request
  // stays usable.
  if (found && !same_view(found->view, view)) found->plan.reset();
  return found;
}

std::unique_ptr<GraphRowPreparedPage> GraphRowPageCache::take(const std::string& key, uint64_t key_hash,
                                                              const GraphRowOptions& options,
                                                              const std::shared_ptr<const ReadView>& view) {
  return take_where(
      [&](const GraphRowPreparedPage& e) { return e.key_hash == key_hash && e.key == key && e.options == options; },
      view);
}

std::unique_ptr<GraphRowPreparedPage> GraphRowPageCache::take(uint64_t ticket,
                                                              const std::shared_ptr<const ReadView>& view) {
  // Ticket 0 finds nothing, as keep numbers entries from 1.
  return take_where([&](const GraphRowPreparedPage& e) { return e.ticket == ticket; }, view);
}

uint64_t GraphRowPageCache::keep(std::unique_ptr<GraphRowPreparedPage> page) {
  // The key and the request are held in the key and again, lowered, in the entry.
  page->bytes = 2 * page->key.size() + 4096;
  // The limit is 4 MiB, so a key of up to 2,095,104 bytes still fits.
  if (page->bytes > kMaxBytes / 4) return 0;
  const std::shared_ptr<const ReadView> view = page->view.lock();
  // Dropped entries and plans are destroyed after the lock is let go.
  std::vector<std::unique_ptr<GraphRowPreparedPage>> dropped;
  std::vector<GraphRowPagePlan> stale;
  // Must stay below the vectors: locals are destroyed in reverse order, so the lock goes first.
  const std::lock_guard<std::mutex> held(lock_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    GraphRowPreparedPage& e = **it;
    // Two runs that took no entry together prepare the same request; the later one replaces it.
    if (e.key_hash == page->key_hash && e.key == page->key && e.options == page->options) {
      bytes_ -= e.bytes;
      dropped.push_back(std::move(*it));
      it = entries_.erase(it);
      continue;
    }
    if (e.plan && !same_view(e.view, view)) {
      stale.push_back(std::move(*e.plan));
      e.plan.reset();
    }
    ++it;
  }
  // Runs after duplicates are gone, so a replacement does not push out another entry needlessly.
  // With 8 others kept, the oldest goes and the new one makes 8 again.
  while (!entries_.empty() && (entries_.size() >= kMaxEntries || bytes_ + page->bytes > kMaxBytes)) {
    bytes_ -= entries_.front()->bytes;
    dropped.push_back(std::move(entries_.front()));
    entries_.erase(entries_.begin());
  }
  // A returning entry keeps its number, so callers holding that ticket still find it.
  if (page->ticket == 0) page->ticket = ++last_ticket_;
  const uint64_t ticket = page->ticket;
  bytes_ += page->bytes;
  entries_.push_back(std::move(page));
  return ticket;
}

void GraphRowPageCache::clear() {
  std::vector<std::unique_ptr<GraphRowPreparedPage>> dropped;
  const std::lock_guard<std::mutex> held(lock_);
  // `last_ticket_` is not reset, so old tickets cannot match entries numbered later.
  dropped.swap(entries_);
  bytes_ = 0;
}

size_t GraphRowPageCache::size() {
  const std::lock_guard<std::mutex> held(lock_);
  return entries_.size();
}

}  // namespace quarvelle
