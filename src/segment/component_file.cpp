#include "segment/component_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "segment/component_digest.h"
#include "segment/sidecar_files.h"
#include "util/coding.h"
#include "util/fs.h"
#include "util/thread.h"

namespace quarvelle {

namespace {

constexpr std::array<uint8_t, 8> kHeaderMagic = {'Q', 'V', 'C', 'I', 'D', '0', '1', 0};
constexpr uint64_t kWritebackStride = uint64_t{8} << 20;
// Small enough that the device's cache never holds much more than this at the end, large enough
// that the syncs are few; smaller files are synced at their end alone.
constexpr uint64_t kSyncAheadStride = uint64_t{32} << 20;

Digest32 get_digest(ByteSpan b, size_t at) {
  Digest32 d{};
  std::memcpy(d.data(), b.data() + at, d.size());
  return d;
}

bool all_zero(ByteSpan b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

[[noreturn]] void header_error(std::string message) {
  throw EngineError::manifest(std::move(message));
}

}  // namespace

ComponentIdentityHeader identity_header_for(uint64_t segment_id, const ComponentRecord& r) {
  ComponentIdentityHeader h;
  h.segment_id = segment_id;
  h.key = r.key();
  h.kind_tag = kind_tag(r.kind);
  h.logical_format_version = r.logical_format_version;
  h.created_generation = r.created_generation;
  if (const auto* f = std::get_if<ExternalFile>(&r.handle)) {
    h.payload_offset = f->payload_offset;
    h.payload_len = f->payload_len;
  } else {
    h.payload_len = r.payload_len;
  }
  h.component_id = r.component_id;
  h.dependency_digest = r.dependency_digest;
  h.build_fingerprint = r.build_fingerprint;
  if (r.payload_digest) {
    h.payload_digest_flag = 1;
    h.payload_digest = *r.payload_digest;
  }
  if (kind_has_index_id(r.kind)) {
    h.index_flag = 1;
    h.index_id = r.index_id;
  }
  return h;
}

IdentityHeaderBytes encode_component_identity_header(const ComponentIdentityHeader& h) {
  using namespace identity_header;
  IdentityHeaderBytes b{};
  uint8_t* p = b.data();
  std::memcpy(p + kMagicAt, kHeaderMagic.data(), kMagicSize);
  put_le(p + kHeaderVersionAt, h.header_version);
  put_le(p + kReservedAt, h.reserved);
  put_le(p + kSegmentFormatVersionAt, h.segment_format_version);
  put_le(p + kSegmentIdAt, h.segment_id);
  put_le(p + kKindTagAt, h.kind_tag);
  put_le(p + kLogicalFormatVersionAt, h.logical_format_version);
  put_le(p + kCreatedGenerationAt, h.created_generation);
  put_le(p + kPayloadOffsetAt, h.payload_offset);
  put_le(p + kPayloadLenAt, h.payload_len);
  std::memcpy(p + kComponentIdAt, h.component_id.data(), h.component_id.size());
  std::memcpy(p + kDependencyDigestAt, h.dependency_digest.data(), h.dependency_digest.size());
  put_le(p + kBuildFingerprintAt, h.build_fingerprint);
  p[kPayloadDigestFlagAt] = h.payload_digest_flag;
  p[kIndexFlagAt] = h.index_flag;
  std::memcpy(p + kPayloadDigestAt, h.payload_digest.data(), h.payload_digest.size());
  put_le(p + kIndexIdAt, h.index_id);
  return b;
}

ComponentIdentityHeader parse_component_identity_header(ByteSpan b) {
  using namespace identity_header;
  if (b.size() < kIdentityHeaderSize) header_error("component identity header is too short");
  static_assert(kHeaderMagic.size() == kMagicSize);
  if (!std::equal(kHeaderMagic.begin(), kHeaderMagic.end(), b.begin() + kMagicAt)) {
    header_error("component identity header has bad magic");
  }
  const uint8_t* p = b.data();
  ComponentIdentityHeader h;
  h.header_version = get_le<uint16_t>(p + kHeaderVersionAt);
  if (h.header_version != 1) {
    header_error(fmt::format("unsupported component identity header version {}", h.header_version));
  }
  h.reserved = get_le<uint16_t>(p + kReservedAt);
  if (h.reserved != 0) header_error("component identity header reserved field is nonzero");
  if (!all_zero(b.subspan(kReservedBytesAt, kReservedBytesSize)) ||
      !all_zero(b.subspan(kTailReservedAt, kTailReservedSize))) {
    header_error("component identity header reserved bytes are nonzero");
  }
  h.segment_format_version = get_le<uint32_t>(p + kSegmentFormatVersionAt);
  h.segment_id = get_le<uint64_t>(p + kSegmentIdAt);
  h.kind_tag = get_le<uint32_t>(p + kKindTagAt);
  h.logical_format_version = get_le<uint32_t>(p + kLogicalFormatVersionAt);
  h.created_generation = get_le<uint64_t>(p + kCreatedGenerationAt);
  h.payload_offset = get_le<uint64_t>(p + kPayloadOffsetAt);
  h.payload_len = get_le<uint64_t>(p + kPayloadLenAt);
  h.component_id = get_digest(b, kComponentIdAt);
  h.dependency_digest = get_digest(b, kDependencyDigestAt);
  h.build_fingerprint = get_le<uint64_t>(p + kBuildFingerprintAt);
  h.payload_digest_flag = p[kPayloadDigestFlagAt];
  h.index_flag = p[kIndexFlagAt];
  h.payload_digest = get_digest(b, kPayloadDigestAt);
  h.index_id = get_le<uint64_t>(p + kIndexIdAt);
  if (h.payload_digest_flag > 1) {
    header_error("component identity header has invalid payload digest flag");
  }
  if (h.payload_digest_flag == 0 && h.payload_digest != Digest32{}) {
    header_error("component identity header has digest bytes without payload digest flag");
  }
  if (h.index_flag == 0 && h.index_id != 0) {
    header_error("component identity header has index_id bytes without index flag");
  }
  if (h.index_flag > 1) header_error("component identity header has invalid index_id flag");
  const auto key = component_kind_from_tag(
      h.kind_tag, h.index_flag == 1 ? std::optional<uint64_t>(h.index_id) : std::nullopt);
  if (!key) header_error("component identity header has unknown kind tag");
  h.key = *key;
  return h;
}

// --- buffered file ---

// The writebacks and the syncs ahead run on a descriptor of their own, beside the writes, so that
// the writing thread only copies its bytes into the page cache: a writeback's start hands the
// pages to the device, which the file system's block mapping and the making of the device's
// requests keep busy for a while. Both coalesce: a writeback asked for while one runs starts once
// more from where that one ended, up to the newest end asked for, and a sync asked for while one
// runs is served by one more sync after it. A sync's error is kept and reported by the file's
// finish, since a failure the kernel has reported once need not be reported again to the sync at
// the end (nor to a later opener of the file); a writeback's is left to the syncs, as the
// writebacks are only a head start.
class BufferedComponentFile::SyncAhead {
 public:
  // Nothing when the descriptor or the thread cannot be had: the syncs ahead are only a head
  // start, and the sync at the end does without them.
  static std::unique_ptr<SyncAhead> start(const std::filesystem::path& path) {
    const int fd = open_retrying(path.c_str(), O_RDONLY);
    if (fd < 0) return nullptr;
    auto s = std::unique_ptr<SyncAhead>(new SyncAhead(fd));
    try {
      SyncAhead* self = s.get();
      s->thread_ = EngineThread::spawn([self] { self->run(); }, "quarvelle-sync");
    } catch (const EngineError&) {
      return nullptr;
    }
    return s;
  }

  SyncAhead(const SyncAhead&) = delete;
  SyncAhead& operator=(const SyncAhead&) = delete;
  ~SyncAhead() {
    stop();
    ::close(fd_);
  }

  void request_sync() {
    {
      std::lock_guard lock(lock_);
      sync_requested_ = true;
    }
    wake_.notify_one();
  }

  // Asks for the bytes before `end` to be handed to the device.
  void request_writeback(uint64_t end) {
    {
      std::lock_guard lock(lock_);
      writeback_to_ = std::max(writeback_to_, end);
    }
    wake_.notify_one();
  }

  // The errno of the first sync that failed, 0 when none did. Waits for a writeback or sync
  // under way; a request not yet started is dropped, the sync at the end covering its bytes.
  int stop() {
    {
      std::lock_guard lock(lock_);
      stopped_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  explicit SyncAhead(int fd) : fd_(fd) {}

  void run() {
    std::unique_lock lock(lock_);
    for (;;) {
      wake_.wait(lock, [this] {
        return sync_requested_ || writeback_to_ > writeback_from_ || stopped_;
      });
      if (stopped_) return;
      // The older bytes' writeback first: a sync after it then finds them under way.
      if (writeback_to_ > writeback_from_) {
        const uint64_t from = std::exchange(writeback_from_, writeback_to_);
        const uint64_t to = writeback_to_;
        lock.unlock();
        (void)::sync_file_range(fd_, static_cast<off64_t>(from), static_cast<off64_t>(to - from),
                                SYNC_FILE_RANGE_WRITE);
        lock.lock();
        continue;
      }
      sync_requested_ = false;
      lock.unlock();
      int rc = 0;
      do {
        rc = ::fdatasync(fd_);
      } while (rc != 0 && errno == EINTR);
      const int err = rc != 0 ? errno : 0;
      lock.lock();
      if (err != 0 && error_ == 0) error_ = err;
    }
  }

  int fd_ = -1;
  std::mutex lock_;
  std::condition_variable wake_;
  bool sync_requested_ = false;
  uint64_t writeback_from_ = 0;  // the bytes before it were handed to writeback
  uint64_t writeback_to_ = 0;    // the end of the bytes asked to be handed to writeback
  bool stopped_ = false;
  int error_ = 0;  // written under lock_ by the thread, read after the join
  EngineThread thread_;
};

BufferedComponentFile BufferedComponentFile::create(const std::filesystem::path& path,
                                                    SegmentDurability durability) {
  BufferedComponentFile f;
  f.writeback_ = durability == SegmentDurability::Synced;
  f.path_ = path;
  f.fd_ = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (f.fd_ < 0) throw EngineError::io_from_errno(errno);
  f.buffer_.reserve(kComponentWriteBufferSize);
  f.buffer_.assign(kIdentityHeaderSize, 0);
  return f;
}

BufferedComponentFile::BufferedComponentFile(BufferedComponentFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      path_(std::move(o.path_)),
      sync_ahead_(std::move(o.sync_ahead_)),
      sync_ahead_from_(o.sync_ahead_from_),
      sync_ahead_failed_(o.sync_ahead_failed_),
      buffer_(std::move(o.buffer_)),
      written_(o.written_),
      writeback_from_(o.writeback_from_),
      writeback_(o.writeback_) {}

BufferedComponentFile& BufferedComponentFile::operator=(BufferedComponentFile&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    sync_ahead_ = std::move(o.sync_ahead_);
    sync_ahead_from_ = o.sync_ahead_from_;
    sync_ahead_failed_ = o.sync_ahead_failed_;
    buffer_ = std::move(o.buffer_);
    written_ = o.written_;
    writeback_from_ = o.writeback_from_;
    writeback_ = o.writeback_;
  }
  return *this;
}

BufferedComponentFile::~BufferedComponentFile() { close(); }

void BufferedComponentFile::write_all(ByteSpan bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EngineError::io_from_errno(errno);
    }
    if (n == 0) {
      IoErrorDetail d;
      d.kind = IoErrorKind::WriteZero;
      d.message = "failed to write whole buffer";
      throw EngineError::io_error(std::move(d));
    }
    done += static_cast<size_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
  if (writeback_ && written_ - writeback_from_ >= kWritebackStride) start_writeback();
  if (writeback_ && written_ - sync_ahead_from_ >= kSyncAheadStride) start_sync_ahead();
}

BufferedComponentFile::SyncAhead* BufferedComponentFile::sync_ahead() {
  if (!sync_ahead_ && !sync_ahead_failed_) {
    sync_ahead_ = SyncAhead::start(path_);
    sync_ahead_failed_ = !sync_ahead_;
  }
  return sync_ahead_.get();
}

void BufferedComponentFile::start_sync_ahead() {
  sync_ahead_from_ = written_;
  if (SyncAhead* s = sync_ahead()) s->request_sync();
}

void BufferedComponentFile::finish_sync_ahead() {
  if (!sync_ahead_) return;
  const int error = sync_ahead_->stop();
  sync_ahead_.reset();
  if (error != 0) throw EngineError::io_from_errno(error);
}

// Only a head start for the device: the sync at finish still waits for every byte and reports
// any failure, so an error of the hint itself is left to that sync. Without the thread, this one
// starts the writeback itself.
void BufferedComponentFile::start_writeback() {
  if (SyncAhead* s = sync_ahead()) {
    s->request_writeback(written_);
  } else {
    (void)::sync_file_range(fd_, static_cast<off64_t>(writeback_from_),
                            static_cast<off64_t>(written_ - writeback_from_), SYNC_FILE_RANGE_WRITE);
  }
  writeback_from_ = written_;
}

void BufferedComponentFile::write(ByteSpan bytes) {
  if (buffer_.size() + bytes.size() <= kComponentWriteBufferSize) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return;
  }
  flush();
  if (bytes.size() >= kComponentWriteBufferSize) {
    write_all(bytes);
  } else {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
}

void BufferedComponentFile::flush() {
  if (buffer_.empty()) return;
  write_all(buffer_);
  buffer_.clear();
}

void BufferedComponentFile::finish_with_header(const IdentityHeaderBytes& header, bool sync) {
  flush();
  // Also when the sync is left to someone else: a failure a sync ahead saw may not be reported
  // to theirs.
  finish_sync_ahead();
  if (::lseek(fd_, 0, SEEK_SET) < 0) throw EngineError::io_from_errno(errno);
  write_all(header);
  if (!sync) return;
  for (;;) {
    if (::fsync(fd_) == 0) break;
    if (errno != EINTR) throw EngineError::io_from_errno(errno);
  }
}

void BufferedComponentFile::close() {
  sync_ahead_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// --- external component writer ---

ComponentFileWriter::ComponentFileWriter(BufferedComponentFile file, std::string relative_path,
                                         uint64_t segment_id, ComponentKey key,
                                         uint64_t created_generation,
                                         ComponentRequirement requirement, ComponentTrust trust,
                                         uint64_t build_fingerprint)
    : file_(std::move(file)),
      relative_path_(std::move(relative_path)),
      segment_id_(segment_id),
      key_(ComponentKey::of(key.kind, key.index_id)),
      created_generation_(created_generation),
      requirement_(requirement),
      trust_(trust),
      build_fingerprint_(build_fingerprint) {}

void ComponentFileWriter::write_hashed_bytes(ByteSpan bytes) {
  file_.write(bytes);
  payload_hash_.update(bytes);
  payload_len_ += bytes.size();
}

ComponentRecord ComponentFileWriter::finish(std::vector<ComponentDependency> dependencies) && {
  file_.flush();
  ComponentRecord r;
  r.kind = key_.kind;
  r.index_id = key_.index_id;
  r.logical_format_version = kComponentLogicalFormatVersion;
  r.created_generation = created_generation_;
  r.requirement = requirement_;
  r.trust_class = trust_;
  r.handle = ExternalFile{relative_path_, kIdentityHeaderSize, payload_len_};
  r.payload_len = payload_len_;
  r.payload_digest = payload_hash_.finish();
  r.dependency_digest = dependency_digest(dependencies);
  r.dependencies = std::move(dependencies);
  r.build_fingerprint = build_fingerprint_;
  r.component_id =
      component_identity_digest(segment_id_, key_, r.logical_format_version, r.payload_len,
                                r.payload_digest, r.dependency_digest, r.build_fingerprint);
  file_.finish_with_header(encode_component_identity_header(identity_header_for(segment_id_, r)),
                           !sync_left_to_segment_manifest_);
  file_.close();
  return r;
}

ComponentFileWriter create_component_file_writer(const std::filesystem::path& full_path,
                                                 std::string relative_path, uint64_t segment_id,
                                                 ComponentKey key, uint64_t created_generation,
                                                 ComponentRequirement requirement,
                                                 ComponentTrust trust,
                                                 uint64_t build_fingerprint) {
  validate_component_relative_path(relative_path);
  return ComponentFileWriter(BufferedComponentFile::create(full_path), std::move(relative_path),
                             segment_id, key, created_generation, requirement, trust,
                             build_fingerprint);
}

void write_hashed_bytes(ComponentFileWriter& writer, ByteSpan bytes) {
  writer.write_hashed_bytes(bytes);
}

ComponentRecord finish_external_component(ComponentFileWriter writer,
                                          std::vector<ComponentDependency> dependencies) {
  return std::move(writer).finish(std::move(dependencies));
}

ComponentFileWriter create_external_component_file(const std::filesystem::path& segment_dir,
                                                   uint64_t segment_id,
                                                   std::string relative_path, ComponentKey key,
                                                   uint64_t build_fingerprint) {
  validate_component_relative_path(relative_path);
  const std::filesystem::path full = segment_dir / relative_path;
  std::error_code ec;
  std::filesystem::create_directories(full.parent_path(), ec);
  if (ec) throw EngineError::io_from_errno(ec.value());
  const ComponentContract& contract = component_contract(key.kind);
  ComponentFileWriter writer = create_component_file_writer(
      full, std::move(relative_path), segment_id, key, 1, contract.requirement, contract.trust, build_fingerprint);
  writer.leave_sync_to_segment_manifest();
  return writer;
}

// --- opening ---

std::optional<OpenedComponent> open_external_component(const std::filesystem::path& segment_dir,
                                                       uint64_t segment_id,
                                                       const ComponentRecord& record) {
  const auto* file = std::get_if<ExternalFile>(&record.handle);
  if (file == nullptr) {
    throw EngineError::corrupt_record("external component opener received a packed range handle");
  }
  const std::filesystem::path path = segment_dir / file->relative_path;
  const std::string shown = path.string();
  std::shared_ptr<const MappedFile> mapping = MappedFile::open(path);
  const uint64_t file_len = mapping->length();
  OpenedComponent opened;
  opened.mapping = mapping;
  if (file->payload_len == std::numeric_limits<uint64_t>::max()) {
    if (file_len == 0) return std::nullopt;
    opened.offset = 0;
    opened.len = file_len;
  } else {
    if (file->payload_offset > std::numeric_limits<uint64_t>::max() - file->payload_len) {
      throw EngineError::corrupt_record(
          fmt::format("component payload range overflows for {}", shown));
    }
    const uint64_t end = file->payload_offset + file->payload_len;
    if (end != file_len) {
      throw EngineError::corrupt_record(
          fmt::format("component payload range [{}, {}) does not match file length {} for {}",
                      file->payload_offset, end, file_len, shown));
    }
    if (file_len == 0) {
      throw EngineError::corrupt_record(fmt::format("manifest component file is empty for {}", shown));
    }
    opened.offset = file->payload_offset;
    opened.len = file->payload_len;
  }
  const ComponentIdentityHeader h = parse_component_identity_header(mapping->bytes());
  const bool digest_matches =
      record.payload_digest
          ? (h.payload_digest_flag == 1 && h.payload_digest == *record.payload_digest)
          : h.payload_digest_flag == 0;
  const bool matches =
      h.segment_format_version == kSegmentFormatVersion && h.segment_id == segment_id &&
      h.key == record.key() && h.logical_format_version == record.logical_format_version &&
      h.created_generation == record.created_generation &&
      h.payload_offset == file->payload_offset && h.payload_len == file->payload_len &&
      h.component_id == record.component_id && h.dependency_digest == record.dependency_digest &&
      h.build_fingerprint == record.build_fingerprint && digest_matches;
  if (!matches) {
    throw EngineError::corrupt_record(
        fmt::format("component identity header does not match manifest for {}",
                    component_key_text(record.key())));
  }
  return opened;
}

}  // namespace quarvelle
