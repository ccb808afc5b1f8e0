/*
 * Prices stored versions for the size estimate from their contents alone, without locking, and
 * answers whole-memtable queries under a shared lock taken per call.
 */
#include "memtable/memtable.h"

#include <mutex>
#include <shared_mutex>

namespace quarvelle {

uint64_t node_record_bytes(const NodeRecord& record) {
  // A 10-byte key with 3 properties gives 128 + 10 + 240 = 378; a 4-component dense vector adds
  // 16.
  uint64_t bytes = kNodeVersionBytes + record.key.size() + kPropertyBytes * stored_props(record).size();
  if (record.dense_vector) bytes += kDenseComponentBytes * record.dense_vector->size();
  if (record.sparse_vector) bytes += kSparseEntryBytes * record.sparse_vector->size();
  return bytes;
}

uint64_t node_version_bytes(const NodeVersion& version) {
  const auto* record = std::get_if<NodeRecord>(&version);
  return record == nullptr ? kDeletedVersionBytes : node_record_bytes(*record);
}

uint64_t edge_version_bytes(const EdgeVersion& version) {
  const auto* record = std::get_if<EdgeRecord>(&version);
  // A deletion costs a flat 24, whatever the edge held before.
  if (record == nullptr) return kDeletedVersionBytes;
  return kEdgeVersionBytes + kPropertyBytes * stored_props(*record).size();
}

std::shared_ptr<Memtable> new_memtable() { return std::make_shared<Memtable>(); }

uint64_t memtable_approx_bytes(const Memtable& memtable) {
  std::shared_lock guard(memtable.lock());
  // Changes still sitting in a thread's SizeTally are not included yet.
  return memtable.contents().approx_bytes;
}

bool memtable_is_empty(const Memtable& memtable) {
  std::shared_lock guard(memtable.lock());
  // One lock hold covers both tables, so no write falls between the two checks.
  return memtable.contents().nodes.empty() && memtable.contents().edges.empty();
}

uint64_t max_memtable_node_id(const Memtable& memtable) {
  std::shared_lock guard(memtable.lock());
  return memtable.contents().nodes.max_id();
}

uint64_t max_memtable_edge_id(const Memtable& memtable) {
  std::shared_lock guard(memtable.lock());
  // Locked separately from the node maximum, so a write may land between the two calls.
  return memtable.contents().edges.max_id();
}

}  // namespace quarvelle
