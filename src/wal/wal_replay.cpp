#include "wal/wal_replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "core/checksum.h"
#include "core/engine_error.h"
#include "core/vector_check.h"
#include "util/append_file.h"
#include "util/coding.h"
#include "util/mapped_file.h"

namespace quarvelle {

namespace {

constexpr size_t kReadBufferSize = 1 << 18;

class ReadOnlyFd {
 public:
  explicit ReadOnlyFd(int fd) : fd_(fd) {}
  ReadOnlyFd(const ReadOnlyFd&) = delete;
  ReadOnlyFd& operator=(const ReadOnlyFd&) = delete;
  ~ReadOnlyFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

enum class ReadStatus { Ok, Eof, Error };

// A sequential reader with one 8192-byte buffer; reads of a buffer or more bypass it.
class BufferedReader {
 public:
  explicit BufferedReader(int fd) : fd_(fd), buffer_(kReadBufferSize) {}

  // Fills `out` completely, or reports end of file (also part-way) or an error (in `error`).
  ReadStatus read_exact(uint8_t* out, size_t n) {
    while (n > 0) {
      if (begin_ == end_) {
        if (n >= buffer_.size()) {
          const ReadStatus s = raw_read(out, n, n);
          if (s != ReadStatus::Ok) return s;
          return ReadStatus::Ok;
        }
        const ReadStatus s = refill();
        if (s != ReadStatus::Ok) return s;
      }
      const size_t take = std::min(n, end_ - begin_);
      std::memcpy(out, buffer_.data() + begin_, take);
      begin_ += take;
      out += take;
      n -= take;
    }
    return ReadStatus::Ok;
  }

  int error = 0;

 private:
  ReadStatus one_read(uint8_t* out, size_t n, size_t& got) {
    for (;;) {
      const ssize_t r = ::read(fd_, out, n);
      if (r < 0) {
        if (errno == EINTR) continue;
        error = errno;
        return ReadStatus::Error;
      }
      got = static_cast<size_t>(r);
      return r == 0 ? ReadStatus::Eof : ReadStatus::Ok;
    }
  }

  ReadStatus raw_read(uint8_t* out, size_t n, size_t) {
    while (n > 0) {
      size_t got = 0;
      const ReadStatus s = one_read(out, n, got);
      if (s != ReadStatus::Ok) return s;
      out += got;
      n -= got;
    }
    return ReadStatus::Ok;
  }

  ReadStatus refill() {
    size_t got = 0;
    const ReadStatus s = one_read(buffer_.data(), buffer_.size(), got);
    begin_ = 0;
    end_ = got;
    return s;
  }

  int fd_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

bool is_wal_op_type(uint8_t type) {
  return type >= static_cast<uint8_t>(WalOpType::UpsertNode) &&
         type <= static_cast<uint8_t>(WalOpType::CommitAtomicBatch);
}

bool is_data_op(const WalOp& op) {
  return !std::holds_alternative<BeginAtomicBatchOp>(op) &&
         !std::holds_alternative<CommitAtomicBatchOp>(op);
}

struct OpenBatch {
  bool open = false;
  uint64_t first_seq = 0;
  uint32_t op_count = 0;
  std::vector<SequencedWalOp> ops;
};

struct ReplayContext {
  const std::optional<DenseVectorConfig>& dense_vector;
  uint64_t generation;
  uint64_t& highest_seq;
  ReplaySink& sink;
  uint64_t applied = 0;
};

bool needs_check(const WalOp& op) {
  const auto* node = std::get_if<NodeRecord>(&op);
  return node != nullptr && (node->dense_vector || node->sparse_vector);
}

// Applies one unit: a single op, or every op of a committed batch.
void apply_unit(ReplayContext& ctx, std::span<SequencedWalOp> ops, bool batch) {
  for (SequencedWalOp& s : ops) {
    if (needs_check(s.op)) s.op = check_replayed_op(ctx.dense_vector, std::move(s.op));
  }
  if (batch) {
    ctx.sink.begin_label_batch();
    try {
      for (const SequencedWalOp& s : ops) {
        register_replayed_label_tokens(ctx.sink, s.op, ctx.generation);
      }
    } catch (...) {
      ctx.sink.discard_label_batch();
      throw;
    }
    ctx.sink.commit_label_batch();
  } else {
    register_replayed_label_tokens(ctx.sink, ops[0].op, ctx.generation);
  }
  for (const SequencedWalOp& s : ops) ctx.highest_seq = std::max(ctx.highest_seq, s.seq);
  ctx.sink.apply_ops(ops);
  ctx.applied += ops.size();
}

// Where the record loop stopped, and whether what stopped it was a record it could not trust
// (a bad length, checksum, op type or decode) rather than the end of the file or a broken batch.
struct RecordsEnd {
  uint64_t valid_end = 0;
  uint64_t stop_offset = 0;
  bool damaged = false;
};

// Reads records until the first one that cannot be trusted.
// Single ops are applied as they are read and a batch once its commit marker is read, so memory
// stays bounded by the largest batch. A failure later in the file still fails the whole open,
// which then discards everything replay built.
RecordsEnd read_records(BufferedReader& reader, uint64_t file_length, ReplayContext& ctx) {
  uint64_t offset = kWalHeaderSize;
  uint64_t valid_end = kWalHeaderSize;
  OpenBatch batch;
  ByteBuffer record_buffer;
  SequencedWalOp single;
  bool damaged = false;
  for (;;) {
    uint8_t prefix[kWalRecordPrefixSize];
    const ReadStatus ls = reader.read_exact(prefix, 4);
    if (ls == ReadStatus::Eof) break;
    if (ls == ReadStatus::Error) throw EngineError::io_from_errno(reader.error);
    // From here on every stop is at a record that was (partly) there; the caller decides from
    // what follows it whether that was a torn tail or damage in the middle of the log.
    damaged = true;
    const uint32_t len = get_le<uint32_t>(prefix + kWalRecordLengthAt);
    if (len == 0 || len > kWalMaxRecordLength) break;
    if (reader.read_exact(prefix + kWalRecordCrcAt, 4) != ReadStatus::Ok) break;
    // A length past the end of the file is a torn tail; never allocate for bytes that are absent.
    if (len > file_length - std::min(file_length, offset + kWalRecordPrefixSize)) break;
    // The buffer only grows (by what the file holds), so steady-state reads do not touch it.
    if (record_buffer.size() < len) record_buffer.resize(len);
    if (reader.read_exact(record_buffer.data(), len) != ReadStatus::Ok) break;
    const ByteSpan record(record_buffer.data(), len);
    if (len < kWalSequenceSize || crc32(record) != get_le<uint32_t>(prefix + kWalRecordCrcAt)) break;
    const uint64_t seq = get_le<uint64_t>(record.data());
    if (len == kWalSequenceSize) break;  // no payload byte
    const uint8_t type = record[kWalOpTypeAt];
    if (!is_wal_op_type(type)) break;

    // Decoded straight into the reused slot: a record is moved once, not twice.
    try {
      single.op = decode_wal_op(record);
    } catch (const EngineError& e) {
      // A data op that fails outside a batch is an error; any other failure stops replay quietly.
      if (type <= static_cast<uint8_t>(WalOpType::EnsureEdgeLabel) && !batch.open) {
        throw EngineError::corrupt_wal(fmt::format("failed to decode WAL record: {}", e.display()));
      }
      break;
    }
    const uint64_t end = offset + kWalRecordPrefixSize + len;
    // The record itself is sound; a stop at it is about the batch structure, which a writer
    // cut off in the middle of a batch leaves behind, and ends the log quietly as before.
    damaged = false;

    WalOp* const op = &single.op;
    if (is_data_op(*op)) {
      if (!batch.open) {
        single.seq = seq;
        apply_unit(ctx, std::span<SequencedWalOp>(&single, 1), false);
        valid_end = end;
      } else {
        const uint64_t k = batch.ops.size();
        if (k >= batch.op_count) break;
        if (batch.first_seq > std::numeric_limits<uint64_t>::max() - k) break;
        if (seq != batch.first_seq + k) break;
        batch.ops.push_back({seq, std::move(*op)});
      }
    } else if (const auto* begin = std::get_if<BeginAtomicBatchOp>(&*op)) {
      if (batch.open || begin->first_seq == 0 || begin->op_count < 2) break;
      batch.open = true;
      batch.first_seq = begin->first_seq;
      batch.op_count = begin->op_count;
      batch.ops.clear();
    } else {
      const auto& commit = std::get<CommitAtomicBatchOp>(*op);
      if (!batch.open || batch.ops.size() != commit.op_count || batch.first_seq != commit.first_seq ||
          batch.op_count != commit.op_count) {
        break;
      }
      apply_unit(ctx, batch.ops, true);
      batch.open = false;
      batch.ops.clear();
      valid_end = end;
    }
    offset = end;
  }
  // The ops of a batch without its commit marker are never applied.
  return RecordsEnd{valid_end, offset, damaged};
}

// The offset of the first record after `from` whose framing and checksum hold, if any. Used only
// after replay stopped at a damaged record, to tell a torn tail (nothing intact follows) from
// damage in the middle of the log. Every byte position is a candidate, since the damaged record's
// own length may be what was hit; the cheap framing checks come before the checksum.
std::optional<uint64_t> find_intact_record_after(ByteSpan file, uint64_t from) {
  const uint64_t n = file.size();
  for (uint64_t p = from; p < n && n - p > kWalRecordPrefixSize; ++p) {
    const uint32_t len = get_le<uint32_t>(file.data() + p + kWalRecordLengthAt);
    if (len <= kWalSequenceSize || len > kWalMaxRecordLength || len > n - p - kWalRecordPrefixSize) continue;
    const ByteSpan record(file.data() + p + kWalRecordPrefixSize, len);
    if (!is_wal_op_type(record[kWalOpTypeAt])) continue;
    if (crc32(record) == get_le<uint32_t>(file.data() + p + kWalRecordCrcAt)) return p;
  }
  return std::nullopt;
}

}  // namespace

WalOp check_replayed_op(const std::optional<DenseVectorConfig>& dense_vector, WalOp op) {
  if (!is_data_op(op)) {
    throw EngineError::invalid_operation("WAL atomic batch markers are not write operations");
  }
  if (auto* node = std::get_if<NodeRecord>(&op)) {
    if (node->dense_vector || node->sparse_vector) {
      try {
        CheckedVectors checked =
            check_vector_writes(dense_vector, node->dense_vector, node->sparse_vector);
        node->dense_vector = std::move(checked.dense);
        node->sparse_vector = std::move(checked.sparse);
      } catch (const EngineError& e) {
        if (e.kind() != EngineErrorKind::InvalidOperation) throw;
        throw EngineError::corrupt_wal(fmt::format(
            "invalid vector payload for replayed node {} (key={}): {}", node->id, node->key,
            e.message()));
      }
    }
  }
  return op;
}

void register_replayed_label_tokens(ReplaySink& sink, const WalOp& op, uint64_t generation) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, NodeRecord>) {
          for (uint32_t id : v.labels.ids()) {
            if (!sink.node_label_registered(id)) {
              throw EngineError::corrupt_wal(fmt::format(
                  "node record {} references missing node label label_id {}", v.id, id));
            }
          }
        } else if constexpr (std::is_same_v<T, EdgeRecord>) {
          if (!sink.edge_label_registered(v.label_id)) {
            throw EngineError::corrupt_wal(fmt::format(
                "edge record {} references missing edge-label label_id {}", v.id, v.label_id));
          }
        } else if constexpr (std::is_same_v<T, EnsureNodeLabelOp>) {
          sink.register_node_label(v.name, v.label_id, generation);
        } else if constexpr (std::is_same_v<T, EnsureEdgeLabelOp>) {
          sink.register_edge_label(v.name, v.label_id, generation);
        } else if constexpr (std::is_same_v<T, BeginAtomicBatchOp> ||
                             std::is_same_v<T, CommitAtomicBatchOp>) {
          throw EngineError::corrupt_wal("WAL atomic batch marker reached normal replay apply");
        }
      },
      op);
}

ReplayResult replay_wal_generation(const std::filesystem::path& dir, uint64_t generation,
                                   const std::optional<DenseVectorConfig>& dense_vector,
                                   uint64_t& highest_seq, ReplaySink& sink) {
  const std::filesystem::path path = wal_generation_path(dir, generation);
  struct stat st {};
  // Any metadata failure counts as an absent file: there is nothing to replay from it.
  if (::stat(path.c_str(), &st) != 0) return {};
  ReadOnlyFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw EngineError::io_from_errno(errno);
  if (::fstat(fd.get(), &st) != 0) throw EngineError::io_from_errno(errno);
  const auto length = static_cast<uint64_t>(st.st_size);
  if (length == 0) return {};
  if (length < kWalHeaderSize) throw EngineError::corrupt_wal("WAL file too small for header");

  BufferedReader reader(fd.get());
  std::array<uint8_t, kWalHeaderSize> header{};
  switch (reader.read_exact(header.data(), header.size())) {
    case ReadStatus::Ok: break;
    case ReadStatus::Eof: throw EngineError::corrupt_wal("WAL file too small for header");
    case ReadStatus::Error: throw EngineError::io_from_errno(reader.error);
  }
  check_wal_header(header);

  ReplayContext ctx{dense_vector, generation, highest_seq, sink};
  const RecordsEnd end = read_records(reader, length, ctx);
  if (end.damaged) {
    // Intact records after a damaged one were acknowledged writes: cutting the log at the
    // damage would drop them without a word, so the open fails and the file stays as it is.
    const std::shared_ptr<const MappedFile> file = MappedFile::open(path);
    if (const auto next = find_intact_record_after(file->bytes(), end.stop_offset + 1)) {
      throw EngineError::corrupt_wal(fmt::format(
          "damaged record at byte offset {} of {}, followed by an intact record at byte offset "
          "{}; the file is left as it is",
          end.stop_offset, path.string(), *next));
    }
  }
  ReplayResult result;
  result.valid_end = end.valid_end;
  result.applied_ops = ctx.applied;
  return result;
}

void truncate_wal_generation(const std::filesystem::path& dir, uint64_t generation,
                             uint64_t valid_end, std::shared_ptr<FaultInjector> faults) {
  const std::filesystem::path path = wal_generation_path(dir, generation);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  AppendFile file = AppendFile::open(path, std::move(faults));
  if (valid_end < file.length()) {
    file.truncate(valid_end);
    file.sync();
  }
}

std::optional<uint64_t> parse_wal_generation_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "wal_";
  constexpr std::string_view kSuffix = ".wal";
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(kPrefix.size(), name.size() - 8);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

namespace {

// Calls `fn(path, generation)` for every file of `dir` named like a generation. Names with
// leading zeros or a '+' count too, so the path passed is the file's own, not the canonical one.
template <typename Fn>
void for_each_wal_generation_file(const std::filesystem::path& dir, Fn&& fn) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::optional<uint64_t> generation =
        parse_wal_generation_file_name(it->path().filename().string());
    if (generation) fn(it->path(), *generation);
  }
}

}  // namespace

std::vector<uint64_t> list_wal_generations(const std::filesystem::path& dir) {
  std::vector<uint64_t> generations;
  for_each_wal_generation_file(
      dir, [&](const std::filesystem::path&, uint64_t generation) { generations.push_back(generation); });
  std::sort(generations.begin(), generations.end());
  generations.erase(std::unique(generations.begin(), generations.end()), generations.end());
  return generations;
}

void remove_stale_wal_generations(const std::filesystem::path& dir, uint64_t active_generation,
                                  std::span<const uint64_t> pending_generations) {
  absl::flat_hash_set<uint64_t> keep(pending_generations.begin(), pending_generations.end());
  keep.insert(active_generation);
  for_each_wal_generation_file(dir, [&](const std::filesystem::path& file, uint64_t generation) {
    if (keep.contains(generation)) return;
    std::error_code remove_ec;  // a failed deletion is left for next time
    std::filesystem::remove(file, remove_ec);
  });
}

void retire_wal_generation(const std::filesystem::path& dir, uint64_t generation) {
  const std::filesystem::path path = wal_generation_path(dir, generation);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (::unlink(path.c_str()) != 0) throw EngineError::io_from_errno(errno);
}

}  // namespace quarvelle
