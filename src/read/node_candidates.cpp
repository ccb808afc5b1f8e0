#include "read/node_candidates.h"

#include <algorithm>

#include "core/interrupt.h"
#include "access/merged_read.h"
#include "read/batch_reads.h"
#include "read/key_lookups.h"
#include "read/scan_support.h"

namespace quarvelle {

namespace {

enum class Verdict : uint8_t { Skip, Accept, NeedsRecord };

Verdict meta_verdict(const NodeMeta& meta, uint64_t id, const NodeCandidateCheck& check,
                     std::optional<std::span<const PruneCutoff>> cutoffs, bool force_record) {
  if (meta.state != kNodeMetaLive) return Verdict::Skip;
  if (!label_filter_matches(check.label_filter, meta.labels)) return Verdict::Skip;
  if (!check.ids.empty() && !std::binary_search(check.ids.begin(), check.ids.end(), id)) {
    return Verdict::Skip;
  }
  if (cutoffs && is_pruned(*cutoffs, meta.labels, meta.updated_at, meta.weight)) return Verdict::Skip;
  const PartialVerdict time = check.filter == nullptr
                                  ? PartialVerdict::True
                                  : time_window_matches(*check.filter, meta.updated_at);
  if (time == PartialVerdict::False) return Verdict::Skip;
  return time == PartialVerdict::Undecided || force_record ? Verdict::NeedsRecord : Verdict::Accept;
}

bool record_confirms(const HydratedNode& node, const NodeCandidateCheck& check) {
  if (!check.keys.empty()) {
    if (!node.key || !std::binary_search(check.keys.begin(), check.keys.end(), *node.key)) {
      return false;
    }
  }
  if (check.filter == nullptr) return true;
  NodeRecord record;
  record.id = node.id;
  record.labels = node.labels;
  record.key = node.key.value_or(std::string());
  record.updated_at = node.updated_at;
  record.weight = node.weight;
  record.props = node.props;
  return record_matches_filter(*check.filter, record);
}

}  // namespace

bool load_visible_node_candidates(const SourceList& list, std::span<const uint64_t> candidates,
                                  const NodeCandidateCheck& check,
                                  std::optional<std::span<const PruneCutoff>> cutoffs,
                                  bool force_record, std::span<const std::string> property_keys,
                                  std::vector<uint64_t>& out, std::optional<uint64_t> cap) {
  if (cap && out.size() >= *cap) return true;
  const std::vector<NodeMeta> metas = merged_node_metas(list, candidates);
  std::vector<Verdict> verdicts(candidates.size());
  std::vector<uint64_t> to_read;
  for (size_t i = 0; i < candidates.size(); ++i) {
    check_interrupt();
    verdicts[i] = meta_verdict(metas[i], candidates[i], check, cutoffs, force_record);
    if (verdicts[i] == Verdict::NeedsRecord) to_read.push_back(candidates[i]);
  }
  if (!to_read.empty()) {
    NodeHydrationNeeds needs;
    if (!property_keys.empty()) {
      needs.props = PropertySelection::of_keys({property_keys.begin(), property_keys.end()});
    }
    needs.include_key = force_record;
    const std::vector<std::optional<HydratedNode>> nodes = read_node_records(list, to_read, needs);
    size_t next = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
      check_interrupt();
      if (verdicts[i] != Verdict::NeedsRecord) continue;
      const std::optional<HydratedNode>& node = nodes[next++];
      verdicts[i] = node && record_confirms(*node, check) ? Verdict::Accept : Verdict::Skip;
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

NodeCandidatePage read_label_candidates(const SourceList& list, const NodeCandidateCheck& check,
                                        std::span<const uint32_t> label_ids,
                                        const IdPageRequest& request, bool with_records,
                                        std::optional<std::span<const PruneCutoff>> cutoffs) {
  const std::optional<uint64_t> limit = request.effective_limit();
  // limit + 1 matches prove that a further page exists.
  std::optional<uint64_t> target;
  if (limit) target = scan_support::saturating_add(*limit, 1);
  const std::vector<std::string> property_keys = filter_property_keys(check.filter);
  const bool force_record = !check.keys.empty();

  std::vector<std::unique_ptr<IdCursor>> cursors;
  for (const uint32_t label : label_ids) {
    for (auto& c : label_posting_cursors(list, label)) cursors.push_back(std::move(c));
  }
  // The union yields each id once, however many labels list it.
  MergingIdCursor merged(std::move(cursors));
  std::vector<uint64_t> ids;
  if (scan_support::seek_after(merged, request.after)) {
    const scan_support::BatchCheck verify = [&](std::span<const uint64_t> batch,
                                                std::vector<uint64_t>& out, uint64_t want) {
      const size_t before = out.size();
      load_visible_node_candidates(list, batch, check, cutoffs, force_record, property_keys, out,
                                   want);
      // The check stops at the target: every candidate up to the last accepted was examined.
      if (out.size() < want || out.size() == before) return batch.size();
      const auto last = std::find(batch.begin(), batch.end(), out.back());
      return static_cast<size_t>(last - batch.begin()) + 1;
    };
    scan_support::collect_ids(merged, target, &verify, ids);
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
