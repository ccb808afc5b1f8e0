#include "read/node_candidates.h"
#include "read/selected_verdict.h"

#include <algorithm>
#include <cassert>
#include <atomic>

#include "core/interrupt.h"
#include "access/decided_ids.h"
#include "access/merged_read.h"
#include "read/batch_reads.h"
#include "read/key_lookups.h"
#include "read/pool_jobs.h"
#include "read/scan_support.h"

namespace quarvelle {

namespace {

enum class Verdict : uint8_t { Skip, Accept, NeedsRecord };

// What the node's labels, listed ids and prune cutoffs say; its filter is not looked at.
bool passes_outside_filter(uint64_t id, const NodeLabelSet& labels, int64_t updated_at,
                           float weight, const NodeCandidateCheck& check,
                           std::optional<std::span<const PruneCutoff>> cutoffs) {
  if (!label_filter_matches(check.label_filter, labels)) return false;
  if (!check.ids.empty() && !std::binary_search(check.ids.begin(), check.ids.end(), id)) {
    return false;
  }
  return !(cutoffs && is_pruned(*cutoffs, labels, updated_at, weight));
}

Verdict meta_verdict(const NodeMeta& meta, uint64_t id, const NodeCandidateCheck& check,
                     std::optional<std::span<const PruneCutoff>> cutoffs, bool force_record) {
  if (meta.state != kNodeMetaLive) return Verdict::Skip;
  if (!passes_outside_filter(id, meta.labels, meta.updated_at, meta.weight, check, cutoffs)) {
    return Verdict::Skip;
  }
  const PartialVerdict time = check.filter == nullptr
                                  ? PartialVerdict::True
                                  : time_window_matches(*check.filter, meta.updated_at);
  if (time == PartialVerdict::False) return Verdict::Skip;
  return time == PartialVerdict::Undecided || force_record ? Verdict::NeedsRecord : Verdict::Accept;
}

// The listed keys and the filter, against the node's newest visible record.
bool record_confirms(const HydratedNode& node, const NodeCandidateCheck& check) {
  if (!check.keys.empty()) {
    if (!node.key || !std::binary_search(check.keys.begin(), check.keys.end(), *node.key)) {
      return false;
    }
  }
  if (check.filter == nullptr) return true;
  return filter_matches_lookup(
      *check.filter, [&](std::string_view key) { return node.props.find(key); }, node.updated_at);
}

NodeHydrationNeeds record_needs(bool force_record, std::span<const std::string> property_keys) {
  NodeHydrationNeeds needs;
  if (!property_keys.empty()) {
    needs.props = PropertySelection::of_keys({property_keys.begin(), property_keys.end()});
  }
  needs.include_key = force_record;
  return needs;
}

}  // namespace

bool selected_values_pass(uint64_t id, const NodeSelectedHead& head, std::span<const std::string> keys,
                          std::span<const std::optional<PropValue>> values, const NodeCandidateCheck& check,
                          std::optional<std::span<const PruneCutoff>> cutoffs) {
  if (!head.live || !passes_outside_filter(id, head.labels, head.updated_at, head.weight, check, cutoffs)) return false;
  if (check.filter == nullptr) return true;
  const auto lookup = [&](std::string_view key) -> const PropValue* {
    const auto it = std::lower_bound(keys.begin(), keys.end(), key);
    if (it == keys.end() || *it != key) return nullptr;
    const std::optional<PropValue>& v = values[static_cast<size_t>(it - keys.begin())];
    return v ? &*v : nullptr;
  };
  return filter_matches_lookup(*check.filter, lookup, head.updated_at);
}

bool node_meta_visible(const NodeMeta& meta, std::optional<std::span<const PruneCutoff>> cutoffs) {
  return meta.state == kNodeMetaLive &&
         !(cutoffs && is_pruned(*cutoffs, meta.labels, meta.updated_at, meta.weight));
}

bool node_meta_accepted(const NodeMeta& meta, uint64_t id, const NodeCandidateCheck& check,
                        std::optional<std::span<const PruneCutoff>> cutoffs) {
  assert(check.filter == nullptr && check.keys.empty());
  return meta_verdict(meta, id, check, cutoffs, false) == Verdict::Accept;
}

bool load_visible_node_candidates(const SourceList& list, std::span<const uint64_t> candidates,
                                  const NodeCandidateCheck& check,
                                  std::optional<std::span<const PruneCutoff>> cutoffs,
                                  bool force_record, std::span<const std::string> property_keys,
                                  std::vector<uint64_t>& out, std::optional<uint64_t> cap) {
  if (cap && out.size() >= *cap) return true;
  const NodeHydrationNeeds needs = record_needs(force_record, property_keys);
  // Decides candidates on their newest visible records: the labels, update time and weight
  // come with the record, so a candidate read this way is looked up once.
  const auto decide_on_records = [&](std::span<const uint64_t> ids, auto&& set_verdict) {
    const std::vector<std::optional<HydratedNode>> nodes = read_node_records(list, ids, needs);
    for (size_t i = 0; i < ids.size(); ++i) {
      check_interrupt();
      const std::optional<HydratedNode>& node = nodes[i];
      set_verdict(i, node &&
                         passes_outside_filter(ids[i], node->labels, node->updated_at,
                                               node->weight, check, cutoffs) &&
                         record_confirms(*node, check));
    }
  };
  std::vector<Verdict> verdicts(candidates.size());
  if (!force_record && check.keys.empty() && !property_keys.empty()) {
    // Only the filter's properties are asked: they are read as selected values, without a record
    // or property map per candidate. The read validates and fails as the record read of the same
    // selection does, and the verdicts are those record_confirms gives.
    std::vector<std::string> keys(property_keys.begin(), property_keys.end());
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const size_t width = keys.size();
    const NodeSelectedValues selected = merged_node_selected_values(list, candidates, keys);
    for (size_t i = 0; i < candidates.size(); ++i) {
      check_interrupt();
      const bool accept = selected_values_pass(candidates[i], selected.heads[i], keys,
                                               std::span(selected.values).subspan(i * width, width), check, cutoffs);
      verdicts[i] = accept ? Verdict::Accept : Verdict::Skip;
    }
  } else if (force_record || !property_keys.empty()) {
    // Every live candidate needs its record (a property test or a listed key): reading the
    // metadata first would look each one up twice.
    decide_on_records(candidates, [&](size_t i, bool accept) {
      verdicts[i] = accept ? Verdict::Accept : Verdict::Skip;
    });
  } else {
    const std::vector<NodeMeta> metas = merged_node_metas(list, candidates);
    std::vector<uint64_t> to_read;
    std::vector<size_t> at;
    for (size_t i = 0; i < candidates.size(); ++i) {
      check_interrupt();
      verdicts[i] = meta_verdict(metas[i], candidates[i], check, cutoffs, false);
      if (verdicts[i] == Verdict::NeedsRecord) {
        to_read.push_back(candidates[i]);
        at.push_back(i);
      }
    }
    if (!to_read.empty()) {
      decide_on_records(to_read, [&](size_t k, bool accept) {
        verdicts[at[k]] = accept ? Verdict::Accept : Verdict::Skip;
      });
    }
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (verdicts[i] != Verdict::Accept) continue;
    out.push_back(candidates[i]);
    if (cap && out.size() >= *cap) return true;
  }
  return false;
}

std::vector<std::string> filter_property_keys(const NormalizedNodeFilter* filter) {
  std::vector<std::string> keys;
  if (filter == nullptr) return keys;
  // An explicit stack: filters nest as deep as their input allows.
  std::vector<const NormalizedNodeFilter*> stack{filter};
  while (!stack.empty()) {
    const NormalizedNodeFilter* f = stack.back();
    stack.pop_back();
    std::visit(
        [&](const auto& node) {
          using T = std::decay_t<decltype(node)>;
          if constexpr (requires { node.key; }) {
            keys.push_back(node.key);
          } else if constexpr (std::is_same_v<T, NormalizedNodeFilter::And> ||
                               std::is_same_v<T, NormalizedNodeFilter::Or>) {
            for (const NormalizedNodeFilter& c : node.children) stack.push_back(&c);
          } else if constexpr (std::is_same_v<T, NormalizedNodeFilter::Not>) {
            stack.push_back(&node.child());
          }
        },
        f->node());
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

namespace {

bool listed_key(std::span<const std::string> keys, std::string_view key) {
  const auto it = std::lower_bound(keys.begin(), keys.end(), key,
                                   [](const std::string& a, std::string_view b) { return a < b; });
  return it != keys.end() && *it == key;
}

// Whether a node, as the source deciding it holds it, passes every part of the check.
bool decided_node_passes(const DecidedNode& node, const NodeCandidateCheck& check,
                         std::optional<std::span<const PruneCutoff>> cutoffs) {
  if (!label_filter_matches(check.label_filter, node.labels)) return false;
  if (!check.ids.empty() && !std::binary_search(check.ids.begin(), check.ids.end(), node.id)) {
    return false;
  }
  if (cutoffs && is_pruned(*cutoffs, node.labels, node.updated_at, node.weight)) return false;
  if (!check.keys.empty() && !listed_key(check.keys, node.key)) return false;
  if (check.filter == nullptr) return true;
  return filter_matches_lookup(
      *check.filter, [&](std::string_view key) { return node.property(key); }, node.updated_at);
}

// Checks one batch of candidates, each against the source deciding it only; `accepted[i]` says
// whether ids[i] passes.
void check_decided_batch(const SourceList& list, std::span<const uint64_t> ids,
                         std::span<const size_t> sources, const NodeCandidateCheck& check,
                         std::span<const std::string> property_keys,
                         std::optional<std::span<const PruneCutoff>> cutoffs,
                         std::vector<bool>& accepted) {
  accepted.assign(ids.size(), false);
  std::vector<uint64_t> group;
  std::vector<size_t> at;
  std::vector<bool> done(ids.size(), false);
  for (size_t first = 0; first < ids.size(); ++first) {
    if (done[first]) continue;
    // Every candidate of this source, ascending as the batch is.
    const size_t source = sources[first];
    group.clear();
    at.clear();
    for (size_t i = first; i < ids.size(); ++i) {
      if (done[i] || sources[i] != source) continue;
      done[i] = true;
      group.push_back(ids[i]);
      at.push_back(i);
    }
    visit_decided_nodes(list, source, group, property_keys, [&](size_t i, const DecidedNode& node) {
      check_interrupt();
      accepted[at[i]] = decided_node_passes(node, check, cutoffs);
    });
  }
}

// Batches of one source's candidates, taken from the parts on the calling thread and checked
// as a round: on the pool when there is one, so that a scan that must verify every node of a
// label spreads its record reads and filter evaluations over the processors. A round is a few
// batches per worker, which bounds the ids held at once. The calling thread checks batches
// beside the workers, outside the pool, so its caller can stop it mid-round: no further batch
// starts, and the call ends once the batches under way are done.
std::vector<uint64_t> check_every_label_candidate(
    const SourceList& list, std::vector<DecidedPart> parts, std::optional<uint64_t> after,
    const NodeCandidateCheck& check, std::span<const std::string> property_keys,
    std::optional<std::span<const PruneCutoff>> cutoffs, tbb::task_arena* pool) {
  struct Batch {
    size_t source = 0;
    std::vector<uint64_t> ids;
    std::vector<uint64_t> matches;
  };
  const size_t round_size = pool == nullptr ? 1 : 4 * static_cast<size_t>(pool->max_concurrency());
  std::vector<Batch> round(round_size);
  std::vector<std::exception_ptr> errors;
  std::vector<uint64_t> out;
  size_t part = 0;
  bool seeked = false;
  while (true) {
    check_interrupt_now();
    size_t filled = 0;
    while (filled < round_size && part < parts.size()) {
      IdCursor& cursor = *parts[part].ids;
      if (!seeked) {
        seeked = true;
        if (!scan_support::seek_after(cursor, after)) {
          ++part;
          seeked = false;
          continue;
        }
      }
      if (!cursor.valid()) {
        ++part;
        seeked = false;
        continue;
      }
      Batch& b = round[filled++];
      b.source = parts[part].source;
      b.ids.resize(scan_support::kMaxChunk);
      b.ids.resize(cursor.fill(b.ids));
    }
    if (filled == 0) return out;
    run_pieces_with_caller(pool, filled, errors, [&](size_t k, const std::atomic<bool>& stopped) {
      Batch& b = round[k];
      b.matches.clear();
      visit_decided_nodes(list, b.source, b.ids, property_keys,
                          [&](size_t i, const DecidedNode& node) {
                            // A filter can be heavy: a batch is thousands of evaluations.
                            check_interrupt();
                            if (stopped.load(std::memory_order_relaxed)) throw Interrupted();
                            if (decided_node_passes(node, check, cutoffs)) b.matches.push_back(b.ids[i]);
                          });
    });
    rethrow_first_error(errors);
    for (size_t k = 0; k < filled; ++k) {
      out.insert(out.end(), round[k].matches.begin(), round[k].matches.end());
    }
  }
}

// The first `target` candidates of one source's part after `after` that pass, ascending. Each
// batch is checked whole, as check_decided_batch checks a batch of the merged listing, before
// its passes are taken up to the target.
std::vector<uint64_t> check_one_part_until(const SourceList& list, DecidedPart& part, std::optional<uint64_t> after,
                                           uint64_t target, const NodeCandidateCheck& check,
                                           std::span<const std::string> property_keys,
                                           std::optional<std::span<const PruneCutoff>> cutoffs) {
  std::vector<uint64_t> out;
  IdCursor& cursor = *part.ids;
  if (!scan_support::seek_after(cursor, after)) return out;
  const size_t batch_size = scan_support::batch_size_for(target);
  std::vector<uint64_t> batch;
  while (cursor.valid() && out.size() < target) {
    check_interrupt_now();
    batch.resize(batch_size);
    batch.resize(cursor.fill(batch));
    if (batch.empty()) break;
    visit_decided_nodes(list, part.source, batch, property_keys, [&](size_t i, const DecidedNode& node) {
      check_interrupt();
      if (decided_node_passes(node, check, cutoffs) && out.size() < target) out.push_back(batch[i]);
    });
  }
  return out;
}

}  // namespace

NodeCandidatePage read_label_candidates(const SourceList& list, const NodeCandidateCheck& check,
                                        std::span<const uint32_t> label_ids,
                                        const IdPageRequest& request, bool with_records,
                                        std::optional<std::span<const PruneCutoff>> cutoffs,
                                        tbb::task_arena* pool) {
  const std::optional<uint64_t> limit = request.effective_limit();
  // limit + 1 matches prove that a further page exists.
  std::optional<uint64_t> target;
  if (limit) target = saturating_add(*limit, 1);

  // Every candidate is listed by the source that decides it (each id once, however many labels
  // list it) and is checked against that source's record alone.
  const std::vector<std::string> property_keys = filter_property_keys(check.filter);
  std::vector<uint64_t> ids;
  if (!target) {
    // Everything is wanted: each source's part is read through in batches on its own, and the
    // parts' matches, which never share an id, are put in order once at the end.
    ids = check_every_label_candidate(list, decided_label_parts(list, label_ids), request.after,
                                      check, property_keys, cutoffs, pool);
    std::sort(ids.begin(), ids.end());
  } else if (std::vector<DecidedPart> parts = decided_label_parts(list, label_ids); parts.size() <= 1) {
    // One source decides every candidate: its part is the union, in order, and is read a chunk
    // at a time and checked against that source alone.
    if (!parts.empty()) {
      ids = check_one_part_until(list, parts.front(), request.after, *target, check, property_keys, cutoffs);
    }
  } else {
    std::vector<std::unique_ptr<IdCursor>> cursors;
    std::vector<size_t> part_sources;
    for (DecidedPart& part : parts) {
      cursors.push_back(std::move(part.ids));
      part_sources.push_back(part.source);
    }
    const auto cursor = std::make_unique<DecidedUnionCursor>(std::move(cursors), std::move(part_sources));
    if (scan_support::seek_after(*cursor, request.after)) {
      const size_t batch_size = scan_support::batch_size_for(target);
      std::vector<uint64_t> batch;
      std::vector<size_t> sources;
      std::vector<bool> accepted;
      batch.reserve(batch_size);
      sources.reserve(batch_size);
      while (cursor->valid() && ids.size() < *target) {
        check_interrupt_now();
        batch.clear();
        sources.clear();
        while (cursor->valid() && batch.size() < batch_size) {
          batch.push_back(cursor->id());
          sources.push_back(cursor->source());
          cursor->next();
        }
        check_decided_batch(list, batch, sources, check, property_keys, cutoffs, accepted);
        for (size_t i = 0; i < batch.size() && ids.size() < *target; ++i) {
          if (accepted[i]) ids.push_back(batch[i]);
        }
      }
    }
  }
  NodeCandidatePage result;
  result.page = scan_support::cut_exact_page(std::move(ids), limit);
  if (with_records && !result.page.ids.empty()) {
    for (std::optional<NodeRecord>& record : merged_node_records(list, result.page.ids)) {
      if (record) result.records.push_back(std::move(*record));
    }
  }
  return result;
}

std::vector<std::optional<uint64_t>> resolve_node_keys_to_ids(const SourceList& list,
                                                              std::span<const NodeKeyLookup> keys) {
  std::vector<std::optional<uint64_t>> ids;
  if (keys.empty()) return ids;
  ids.reserve(keys.size());
  for (const std::optional<NodeRecord>& record : resolve_node_keys(list, keys)) {
    ids.push_back(record ? std::optional<uint64_t>(record->id) : std::nullopt);
  }
  return ids;
}

}  // namespace quarvelle
