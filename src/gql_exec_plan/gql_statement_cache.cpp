#include "gql_exec_plan/gql_statement_cache.h"

#include <algorithm>
#include <utility>

#include "core/numeric.h"

namespace quarvelle {

namespace {

// An entry holds its map for as long as it lives, so a map at the same address is that map.
bool same_params(const GqlParamMap& a, const GqlParamMap& b) {
  if (&a == &b) return true;
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.first == y.first && prop_values_identical(x.second, y.second);
         });
}

// Everything but the cursor: the kept options have none.
bool same_options_but_cursor(const GqlRequestOptions& kept, const GqlRequestOptions& options) {
  GqlRequestOptions probe = kept;
  probe.cursor = options.cursor;
  return probe == options;
}

// A rough size of what a kept value holds, enough to bound the cache.
uint64_t value_bytes(const PropValue& value) {
  switch (value.kind()) {
    case PropKind::String:
      return 32 + value.as_string().size();
    case PropKind::Bytes:
      return 32 + value.as_bytes().size();
    case PropKind::Array: {
      uint64_t n = 32;
      for (const PropValue& item : value.as_array()) n += value_bytes(item);
      return n;
    }
    case PropKind::Map: {
      uint64_t n = 32;
      for (const auto& [key, item] : value.as_map()) n += 32 + key.size() + value_bytes(item);
      return n;
    }
    default:
      return 16;
  }
}

}  // namespace

std::shared_ptr<const GqlPreparedRead> GqlStatementCache::find(std::string_view text,
                                                              const std::shared_ptr<const GqlParamMap>& params,
                                                              const GqlRequestOptions& options) {
  const std::lock_guard<std::mutex> held(lock_);
  for (auto it = entries_.end(); it != entries_.begin();) {
    --it;
    if (it->text != text || !same_options_but_cursor(it->options, options) || !same_params(*it->params, *params)) {
      continue;
    }
    std::rotate(it, it + 1, entries_.end());
    return entries_.back().read;
  }
  return nullptr;
}

void GqlStatementCache::keep(std::string_view text, std::shared_ptr<const GqlParamMap> params,
                             const GqlRequestOptions& options, std::shared_ptr<const GqlPreparedRead> read) {
  // The text and parameters are held in the key and again, lowered, in the statement.
  uint64_t bytes = 2 * text.size();
  for (const auto& [name, value] : *params) bytes += 2 * (name.size() + value_bytes(value));
  if (bytes > kMaxBytes / 4) return;
  Entry entry{std::string(text), std::move(params), options, bytes, std::move(read), nullptr};
  entry.options.cursor.reset();
  // Dropped entries are destroyed after the lock is let go.
  std::vector<Entry> dropped;
  const std::lock_guard<std::mutex> held(lock_);
  // Two callers that missed together prepare the same statement; the later one replaces it.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->text == entry.text && it->options == entry.options && same_params(*it->params, *entry.params)) {
      bytes_ -= it->bytes;
      dropped.push_back(std::move(*it));
      entries_.erase(it);
      break;
    }
  }
  while (!entries_.empty() && (entries_.size() >= kMaxEntries || bytes_ + bytes > kMaxBytes)) {
    bytes_ -= entries_.front().bytes;
    dropped.push_back(std::move(entries_.front()));
    entries_.erase(entries_.begin());
  }
  bytes_ += bytes;
  entries_.push_back(std::move(entry));
}

std::unique_ptr<GqlPagePlan> GqlStatementCache::take_plan(const GqlPreparedRead& read,
                                                          const std::shared_ptr<const ReadView>& view) {
  std::unique_ptr<GqlPagePlan> kept;
  {
    const std::lock_guard<std::mutex> held(lock_);
    for (Entry& e : entries_) {
      if (e.read.get() == &read) {
        kept = std::move(e.plan);
        break;
      }
    }
  }
  if (kept && kept->view.lock() == view) return kept;
  auto fresh = std::make_unique<GqlPagePlan>();
  fresh->view = view;
  return fresh;
}

void GqlStatementCache::keep_plan(const GqlPreparedRead& read, std::unique_ptr<GqlPagePlan> plan) {
  const std::shared_ptr<const ReadView> view = plan->view.lock();
  // Dropped plans are destroyed after the lock is let go.
  std::vector<std::unique_ptr<GqlPagePlan>> dropped;
  const std::lock_guard<std::mutex> held(lock_);
  for (Entry& e : entries_) {
    if (e.read.get() == &read) {
      // A run that overlapped this one may have handed its plan back first: the later one wins.
      dropped.push_back(std::move(e.plan));
      e.plan = std::move(plan);
    } else if (e.plan && (!view || e.plan->view.lock() != view)) {
      dropped.push_back(std::move(e.plan));
    }
  }
  // `read` is no longer kept: its plan goes with it.
  if (plan) dropped.push_back(std::move(plan));
}

void GqlStatementCache::clear() {
  std::vector<Entry> dropped;
  const std::lock_guard<std::mutex> held(lock_);
  dropped.swap(entries_);
  bytes_ = 0;
}

size_t GqlStatementCache::size() {
  const std::lock_guard<std::mutex> held(lock_);
  return entries_.size();
}

}  // namespace quarvelle
