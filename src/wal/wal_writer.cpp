#include "wal/wal_writer.h"

#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/checksum.h"
#include "util/fs.h"

namespace quarvelle {

namespace {

void put_u32_at(uint8_t* p, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_u64_at(uint8_t* p, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The 16 bytes in front of a payload: L, CRC, sequence. Refuses a record the reader would take
// for the end of the log, before any of it is written.
std::array<uint8_t, 16> record_prefix(uint64_t sequence, ByteSpan payload) {
  const uint64_t len = payload.size() + 8;
  if (len > kWalMaxRecordLength) {
    throw EngineError::invalid_operation(fmt::format(
        "WAL record length {} exceeds the maximum record length {}", len, kWalMaxRecordLength));
  }
  std::array<uint8_t, 16> prefix{};
  put_u64_at(prefix.data() + 8, sequence);
  uint32_t crc = crc32(ByteSpan(prefix.data() + 8, 8));
  crc = crc32_update(crc, payload);
  put_u32_at(prefix.data(), static_cast<uint32_t>(len));
  put_u32_at(prefix.data() + 4, crc);
  return prefix;
}

}  // namespace

WalWriter::WalWriter(AppendFile file) : file_(std::move(file)) {
  buffer_.reserve(kBufferCapacity);
}

WalWriter& WalWriter::operator=(WalWriter&& other) noexcept {
  if (this != &other) {
    drop_buffer_unwritten();
    file_ = std::move(other.file_);
    buffer_ = std::move(other.buffer_);
    scratch_ = std::move(other.scratch_);
    batch_ = std::move(other.batch_);
    poison_ = std::move(other.poison_);
  }
  return *this;
}

WalWriter::~WalWriter() { drop_buffer_unwritten(); }

void WalWriter::drop_buffer_unwritten() {
  if (!poison_ && file_.is_open() && !buffer_.empty()) {
    try {
      file_.write(buffer_);
    } catch (const EngineError&) {
      // Dropping only hands bytes to the file; durability comes from the explicit sync.
    }
  }
  buffer_.clear();
}

void WalWriter::check_usable() const {
  if (poison_) throw *poison_;
}

void WalWriter::poison(const EngineError& e) {
  if (!poison_) poison_ = e;
  // Whatever is buffered sits behind a possible tear and must never reach the file.
  buffer_.clear();
  throw *poison_;
}

void WalWriter::write_out(ByteSpan data) {
  try {
    file_.write(data);
  } catch (const EngineError& e) {
    poison(e);
  }
}

void WalWriter::write(ByteSpan data) {
  check_usable();
  if (buffer_.size() + data.size() > kBufferCapacity) flush();
  if (data.size() >= kBufferCapacity) {
    write_out(data);
  } else {
    buffer_.insert(buffer_.end(), data.begin(), data.end());
  }
}

void WalWriter::flush() {
  check_usable();
  if (buffer_.empty()) return;
  write_out(buffer_);
  buffer_.clear();
}

void WalWriter::sync() {
  flush();
  try {
    file_.sync();
  } catch (const EngineError& e) {
    // After a failed sync the kernel may have dropped the dirty pages; a retry could report
    // success for data that never reached the disk.
    poison(e);
  }
}

void write_wal_record(WalWriter& writer, uint64_t sequence, const WalOp& op, ByteBuffer& out) {
  ByteBuffer& scratch = writer.scratch();
  encode_wal_op(op, scratch);
  const auto prefix = record_prefix(sequence, scratch);
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), scratch.begin(), scratch.end());
}

uint64_t write_wal_record_to_file(WalWriter& writer, const WalOp& op, uint64_t sequence) {
  writer.check_usable();
  ByteBuffer& scratch = writer.scratch();
  encode_wal_op(op, scratch);
  const auto prefix = record_prefix(sequence, scratch);
  writer.write(prefix);
  writer.write(scratch);
  return scratch.size() + 16;
}

uint64_t encode_atomic_wal_batch(std::span<const SequencedWalOp> ops, WalWriter& writer) {
  if (ops.empty()) return 0;
  if (ops.size() == 1) return write_wal_record_to_file(writer, ops[0].op, ops[0].seq);
  writer.check_usable();
  if (ops.size() > std::numeric_limits<uint32_t>::max()) {
    throw EngineError::invalid_operation("atomic WAL batch op_count exceeds u32::MAX");
  }
  const uint64_t first_seq = ops[0].seq;
  if (first_seq == 0) {
    throw EngineError::invalid_operation("atomic WAL batch first sequence must be nonzero");
  }
  uint64_t expected = first_seq;
  bool wrapped = false;
  for (const SequencedWalOp& s : ops) {
    if (wrapped) {
      throw EngineError::invalid_operation("atomic WAL batch sequence range overflows u64");
    }
    if (s.seq != expected) {
      throw EngineError::invalid_operation("atomic WAL batch sequences must be contiguous");
    }
    wrapped = expected == std::numeric_limits<uint64_t>::max();
    ++expected;
  }
  const auto op_count = static_cast<uint32_t>(ops.size());
  ByteBuffer& batch = writer.batch_;
  batch.clear();
  write_wal_record(writer, first_seq, BeginAtomicBatchOp{first_seq, op_count}, batch);
  for (const SequencedWalOp& s : ops) write_wal_record(writer, s.seq, s.op, batch);
  write_wal_record(writer, first_seq, CommitAtomicBatchOp{first_seq, op_count}, batch);
  writer.write(batch);
  const uint64_t written = batch.size();
  // A huge batch would otherwise pin its memory for the life of the generation.
  if (batch.capacity() > 16 * WalWriter::kBufferCapacity) ByteBuffer().swap(batch);
  return written;
}

uint64_t append_wal_records(WalWriter& writer, std::span<const SequencedWalOp> ops) {
  return encode_atomic_wal_batch(ops, writer);
}

WalWriter open_wal_generation(const std::filesystem::path& dir, uint64_t generation,
                              std::shared_ptr<FaultInjector> faults) {
  const std::filesystem::path path = wal_generation_path(dir, generation);
  AppendFile file = AppendFile::open(path, std::move(faults));
  const uint64_t length = file.length();
  if (length == 0) {
    WalWriter writer(std::move(file));
    const auto header = wal_file_header();
    writer.write(header);
    writer.sync();
    // The new file's directory entry must survive a crash as well as its header.
    sync_directory(dir);
    return writer;
  }
  if (length < kWalHeaderSize) throw EngineError::corrupt_wal("WAL file too small for header");
  std::array<uint8_t, kWalHeaderSize> header{};
  if (file.read_at(0, header) < kWalHeaderSize) {
    throw EngineError::corrupt_wal("WAL file too small for header");
  }
  check_wal_header(header);
  return WalWriter(std::move(file));
}

}  // namespace quarvelle
