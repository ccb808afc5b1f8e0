/*
 * Packs a segment's components into one core file, and checks and opens the ranges of such a file.
 * A SegmentCoreWriter is opened, given components one after another and finished once; all of them
 * go through one background stream that writes and digests the container, while each component
 * also gets a digest of its own. Only finishing gives the file its final name and the packed
 * records their container id. On the reading side, validate_packed_core_container judges a
 * manifest's records as a set, and open_core_component checks a single range again before giving
 * its place in the mapping.
 */
#include "segment/packed_container.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "segment/background_sink.h"
#include "segment/component_digest.h"
#include "util/fs.h"
#include "segment/segment_errors.h"
#include "core/bounds.h"

namespace quarvelle {

namespace {

// Padding takes 1 to 7 of these bytes, so a span cut from the array stays inside it.
constexpr std::array<uint8_t, 8> kZeroPad{};

// A packed range as the half-open [start, end), counted from the start of the container's payload.
// The tag and index id serve only to order ranges with equal bounds.
struct ContainerRangeItem {
  uint64_t start;
  uint64_t end;
  uint32_t tag;
  uint64_t index_id;
};

}  // namespace

// A normal return does not promise that every packed range can be opened: an optional record with
// a faulty range is passed over here and fails later in open_core_component. The first loop does
// hold for optional records too, and it runs whether or not the manifest has a container.
void validate_packed_core_container(std::span<const ComponentRecord> records,
                                    PackedValidationMode mode) {
  for (const auto& r : records) {
    if (kind_allowed_in_core(r.kind) && std::holds_alternative<ExternalFile>(r.handle)) {
      manifest_error(fmt::format("packed core component {} must use a PackedRange handle",
                                 component_key_text(r.key())));
    }
  }
  std::vector<const ComponentRecord*> packed;
  const ComponentRecord* container = nullptr;
  for (const auto& r : records) {
    if (std::holds_alternative<PackedRange>(r.handle)) packed.push_back(&r);
    if (container == nullptr && r.kind == ComponentKind::PackedSegmentContainer) container = &r;
  }
  // Without a container the manifest is accepted as long as no required component depends on it;
  // optional ranges are left for the open, which fails them when it has no context.
  if (container == nullptr) {
    for (const auto* r : packed) {
      if (r->requirement.is_required()) {
        manifest_error("packed core manifest has packed ranges without segment.core container");
      }
    }
    return;
  }
  if (!container->requirement.is_required()) manifest_error("packed core container must be required");
  if (container->trust_class != ComponentTrust::AuxiliaryBlob) {
    manifest_error("packed core container must use AuxiliaryBlob trust class");
  }
  const auto* file = std::get_if<ExternalFile>(&container->handle);
  if (file == nullptr) manifest_error("packed core container must use an external segment.core handle");
  if (file->relative_path != kPackedCoreFileName) {
    manifest_error(fmt::format("packed core container path must be {}", kPackedCoreFileName));
  }
  if (file->payload_offset != kIdentityHeaderSize) {
    manifest_error("packed core container payload offset must follow identity header");
  }
  const uint64_t container_len = container->payload_len;
  std::vector<ContainerRangeItem> ranges;
  for (const auto* r : packed) {
    if (r->kind == ComponentKind::PackedSegmentContainer) {
      manifest_error("packed core container cannot be a packed range");
    }
    const auto& range = std::get<PackedRange>(r->handle);
    const bool required = r->requirement.is_required();
    const std::string name = component_key_text(r->key());
    std::optional<std::string> failure;
    // The order of the tests matters: the sum offset + len is formed only after the overflow test.
    // With offset kMaxU64 - 3 and len 8 it would wrap to 4 and pass for a range inside the
    // container.
    if (!kind_allowed_in_core(r->kind)) {
      failure = fmt::format("component {} is not allowed in segment.core", name);
    } else if (r->payload_len != range.len) {
      failure = fmt::format("packed component {} payload length does not match packed range", name);
    } else if (range.container_component_id != container->component_id) {
      failure = fmt::format("required packed component {} points at the wrong container", name);
    } else if (range.offset > kMaxU64 - range.len) {
      failure = fmt::format("packed component {} range overflows", name);
    } else if (range.offset + range.len > container_len) {
      failure = fmt::format("packed component {} range [{}, {}) exceeds segment.core payload length {}",
                            name, range.offset, range.offset + range.len, container_len);
    }
    if (failure) {
      if (required) manifest_error(*failure);
      continue;  // an optional range is left to the open's own checks
    }
    // Empty ranges stay out of the overlap check, since they hold no bytes: [5, 5) after [0, 10)
    // would otherwise count as an overlap because 5 < 10. Optional ranges take part only when a
    // manifest is being published.
    if (range.len > 0 && (required || mode == PackedValidationMode::Publication)) {
      ranges.push_back({range.offset, range.offset + range.len, kind_tag(r->kind), r->index_id});
    }
  }
  std::sort(ranges.begin(), ranges.end(), [](const ContainerRangeItem& a, const ContainerRangeItem& b) {
    return std::tie(a.start, a.end, a.tag, a.index_id) < std::tie(b.start, b.end, b.tag, b.index_id);
  });
  // Comparing neighbours is enough after sorting by start: if a range reaches into a later one, it
  // also reaches into the one right after it. [0, 8) and [8, 20) only touch and pass; a following
  // [16, 24) fails because 16 < 20.
  for (size_t i = 0; i + 1 < ranges.size(); ++i) {
    if (ranges[i + 1].start < ranges[i].end) {
      manifest_error(fmt::format("packed component ranges overlap: previous=[{}, {}), current=[{}, {})",
                                 ranges[i].start, ranges[i].end, ranges[i + 1].start,
                                 ranges[i + 1].end));
    }
  }
}

// An external record is opened from its own file and needs no context. A packed one goes through
// the per-range checks again, because validation lets faulty optional ranges through.
std::optional<OpenedComponent> open_core_component(const std::filesystem::path& segment_dir,
                                                   uint64_t segment_id,
                                                   const ComponentRecord& record,
                                                   const PackedCoreContext* context) {
  const auto* range = std::get_if<PackedRange>(&record.handle);
  if (range == nullptr) return open_external_component(segment_dir, segment_id, record);
  const ComponentKey key = record.key();
  const std::string name = component_key_text(key);
  if (context == nullptr) {
    corrupt(fmt::format("packed component {} cannot be opened without {}", name, kPackedCoreFileName));
  }
  if (!context->mapping) {
    corrupt(fmt::format("packed component {} has no {} mapping", name, kPackedCoreFileName));
  }
  // A component the context has already rejected fails with the message recorded for it, before
  // its range is looked at.
  if (const auto it = context->rejected.find(key); it != context->rejected.end()) corrupt(it->second);
  if (!kind_allowed_in_core(record.kind)) {
    corrupt(fmt::format("component {} is not allowed in {}", name, kPackedCoreFileName));
  }
  if (range->container_component_id != context->container_component_id) {
    corrupt(fmt::format("packed component {} points at the wrong {} container", name,
                        kPackedCoreFileName));
  }
  if (record.payload_len != range->len) {
    corrupt(fmt::format("packed component {} payload length does not match packed range", name));
  }
  if (range->offset > kMaxU64 - range->len) {
    corrupt(fmt::format("packed component {} range overflows", name));
  }
  const uint64_t end = range->offset + range->len;
  // The mapping bounds the range too, should the context claim more than the file holds.
  const uint64_t mapped = context->mapping->length();
  // The first test keeps the subtraction in the second from wrapping. With 1000 bytes mapped and
  // the payload at 100, a range ending at 910 is beyond the mapping (910 > 900) even if the
  // context claims a longer payload.
  const bool beyond_mapping = context->payload_offset > mapped ||
                              end > mapped - context->payload_offset;
  if (end > context->payload_len || beyond_mapping) {
    corrupt(fmt::format("packed component {} range [{}, {}) exceeds {} payload length {}", name,
                        range->offset, end, kPackedCoreFileName, context->payload_len));
  }
  if (context->payload_offset > kMaxU64 - range->offset) {
    corrupt(fmt::format("packed component {} physical offset overflows", name));
  }
  // The offset given back counts from the start of the mapping, not of the payload: a payload at
  // 100 and a range at 40 give 140. The result holds the context's mapping rather than a copy of
  // the bytes.
  return OpenedComponent{context->mapping, context->payload_offset + range->offset, range->len};
}

// --- writer ---

void ComponentPayloadWriter::write_component_bytes(ByteSpan bytes) {
  // When staged, the bytes only collect in the buffer and the length grows; neither the container
  // nor the digest sees them here.
  if (staged_ != nullptr) {
    staged_->insert(staged_->end(), bytes.begin(), bytes.end());
    len_ += bytes.size();
    return;
  }
  core_->write_container_bytes(bytes);
  // With a tap attached, the deferred digest reads the same bytes from the container stream, so
  // hashing them here as well would be wasted work.
  if (!digest_tapped_) hash_.update(bytes);
  len_ += bytes.size();
}

// The caller's bytes go to the stream as borrowed, without passing through write_component_bytes.
// A staged writer has no stream to lend them to and copies them into its buffer.
void ComponentPayloadWriter::write_borrowed_component_bytes(ByteSpan bytes) {
  if (staged_ != nullptr) {
    write_component_bytes(bytes);
    return;
  }
  core_->write_borrowed_container_bytes(bytes);
  if (!digest_tapped_) hash_.update(bytes);
  len_ += bytes.size();
}

// The bytes reach the file and the container's digest through the sink, in order, the writes
// and the digest side by side; the producing thread hashes each component meanwhile. Members in
// this order: the sink goes first, passing on what it still holds while the file and the digest
// are there. The writes usually end before the digest does (the digest is the slower of the
// two), so the file's sync begins on the writing thread while the digest finishes: the sync
// after the header then waits for that one block alone.
struct SegmentCoreWriter::Stream {
  // `path` is the file `f` writes: the sync goes through a descriptor of its own, as a file's
  // sync covers its data whichever descriptor asks.
  Stream(BufferedComponentFile f, const std::filesystem::path& path, SegmentDurability durability)
      : sync_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), synced(durability == SegmentDurability::Synced),
        file(std::move(f)) {
    // Throwing from the constructor destroys the members but does not run ~Stream, so the
    // descriptor that failed to open is never closed.
    if (sync_fd < 0) throw EngineError::io_from_errno(errno);
  }
  // The sink's threads run the sync only for a stream finish() ended, which joined them.
  ~Stream() { ::close(sync_fd); }
  // The sink's callbacks hold `this`, so a stream must stay at its address. The writer keeps it
  // behind a pointer and can itself be moved.
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The flush comes first because fdatasync covers only what has reached the kernel, not bytes
  // still in the file object's buffer. Without durability the flush is all that happens.
  void sync_written() {
    file.flush();
    if (!synced) return;
    // A sync interrupted by a signal is started again; any other error is thrown.
    while (::fdatasync(sync_fd) != 0) {
      if (errno != EINTR) throw EngineError::io_from_errno(errno);
    }
  }

  int sync_fd = -1;
  bool synced = true;
  BufferedComponentFile file;
  Sha256 hash;
  BackgroundSink sink{[this](ByteSpan chunk) { file.write(chunk); },
                      [this](ByteSpan chunk) { hash.update(chunk); },
                      BackgroundSink::kMaxQueuedChunks, "quarvelle-write", "quarvelle-digest",
                      [this] { sync_written(); }};
};

// A component's digest fed on the sink's thread, which reads the component's bytes in the
// container stream's chunks (the stream's tap). Members in this order: the sink goes first,
// hashing what it still holds while the digest is there.
struct SegmentCoreWriter::DeferredDigest {
  // A few chunks suffice: the digest keeps pace with the container's, which holds up the
  // producer anyway; more would only keep more of the stream's chunks from being filled again,
  // and the stream would touch fresh memory instead.
  static constexpr size_t kMaxQueuedChunks = 4;

  explicit DeferredDigest(size_t index) : record_index(index) {}

  size_t record_index;
  Sha256 hash;
  BackgroundSink sink{[this](ByteSpan chunk) { hash.update(chunk); }, kMaxQueuedChunks,
                      "quarvelle-hash"};
};

// Defaulted here rather than where the class is declared, because destroying the owned Stream and
// DeferredDigest objects needs their complete types.
SegmentCoreWriter::SegmentCoreWriter(SegmentCoreWriter&&) noexcept = default;
SegmentCoreWriter& SegmentCoreWriter::operator=(SegmentCoreWriter&&) noexcept = default;
SegmentCoreWriter::~SegmentCoreWriter() = default;

SegmentCoreWriter SegmentCoreWriter::open(const std::filesystem::path& segment_dir,
                                          uint64_t segment_id, SegmentDurability durability) {
  std::error_code ec;
  std::filesystem::create_directories(segment_dir, ec);
  if (ec) throw EngineError::io_from_errno(ec.value());
  SegmentCoreWriter w;
  w.dir_ = segment_dir;
  w.tmp_path_ = segment_dir / kPackedCoreTmpFileName;
  w.final_path_ = segment_dir / kPackedCoreFileName;
  // The temporary file is created while the arguments are evaluated, so it exists by the time the
  // Stream constructor opens the same path for syncing.
  w.stream_ = std::make_unique<Stream>(BufferedComponentFile::create(w.tmp_path_, durability), w.tmp_path_,
                                     durability);
  w.segment_id_ = segment_id;
  w.durability_ = durability;
  return w;
}

// The file and the container's digest take the bytes beside this thread; a write error is
// reported by a later write or by finish.
void SegmentCoreWriter::write_container_bytes(ByteSpan bytes) {
  stream_->sink.update(bytes);
  payload_len_ += bytes.size();
}

void SegmentCoreWriter::write_borrowed_container_bytes(ByteSpan bytes) {
  stream_->sink.update_borrowed(bytes);
  payload_len_ += bytes.size();
}

// Brings the container to a multiple of 8 and returns that position as the next component's
// offset: at 13 bytes the remainder is 5, 3 zeros are written and the component starts at 16. The
// padding counts towards the container's length and digest but belongs to no component.
uint64_t SegmentCoreWriter::pad_to_component() {
  if (const uint64_t rem = payload_len_ % 8; rem != 0) {
    write_container_bytes(ByteSpan(kZeroPad.data(), static_cast<size_t>(8 - rem)));
  }
  return payload_len_;
}

// The digest is complete on return, so the record's own id is final; the container id inside its
// range is still empty until finish(). `produce` must not append to this writer itself, as those
// bytes would land inside this component's range.
ComponentRecord SegmentCoreWriter::append_packed_component(
    ComponentKey key, std::vector<ComponentDependency> dependencies, std::string_view writer_name,
    const std::function<void(ComponentPayloadWriter&)>& produce) {
  const uint64_t offset = pad_to_component();
  ComponentPayloadWriter payload(this);
  produce(payload);
  return push_packed_record(key, std::move(dependencies), writer_name, offset, payload.len(),
                            payload.hash_.finish());
}

// Returns the record's index instead of the record, whose digest and id are not known yet;
// records() or finish() completes them. The index is taken before `produce` runs and the record is
// pushed after it, so `produce` must not append another component. If it throws, no record is
// added, but the bytes already written remain in the container.
size_t SegmentCoreWriter::append_packed_component_deferred(
    ComponentKey key, std::vector<ComponentDependency> dependencies, std::string_view writer_name,
    const std::function<void(ComponentPayloadWriter&)>& produce) {
  const uint64_t offset = pad_to_component();
  auto deferred = std::make_unique<DeferredDigest>(records_.size());
  ComponentPayloadWriter payload(this);
  payload.digest_tapped_ = true;
  {
    // Declared after the digest it feeds, so that a production that throws leaves the stream
    // before the digest is dropped.
    struct Tap {
      BackgroundSink& stream;
      bool attached = true;
      ~Tap() {
        if (attached) stream.drop_tap();
      }
    } tap{stream_->sink};
    stream_->sink.attach_tap(deferred->sink);
    produce(payload);
    // The normal way out detaches the tap and clears the flag, so that the guard's drop_tap runs
    // only when `produce` has thrown.
    stream_->sink.detach_tap();
    tap.attached = false;
  }
  // The digest and the id are filled in once the digest is complete.
  push_packed_record(key, std::move(dependencies), writer_name, offset, payload.len(), Digest32{});
  deferred_.push_back(std::move(deferred));
  return records_.size() - 1;
}

// Fills in the records whose digests were left to a sink. The sink must finish before its hash is
// read, since it may still hold chunks to hash. The component id is derived from the payload
// digest and so has to be computed again. A second call finds the list empty and does nothing.
void SegmentCoreWriter::complete_deferred() const {
  for (auto& d : deferred_) {
    d->sink.finish();
    ComponentRecord& r = records_[d->record_index];
    r.payload_digest = d->hash.finish();
    r.component_id = component_identity_digest(segment_id_, r.key(), r.logical_format_version,
                                               r.payload_len, r.payload_digest,
                                               r.dependency_digest, r.build_fingerprint);
  }
  deferred_.clear();
}

void SegmentCoreWriter::hand_over_appended() { stream_->sink.hand_over(); }

// May block until the deferred digests are done. The reference is good only until the next append,
// which can move the records.
const std::vector<ComponentRecord>& SegmentCoreWriter::records() const {
  complete_deferred();
  return records_;
}

// Everything but the payload's place, length and digest follows from the key, the dependencies and
// the writer name; requirement and trust come from the kind's contract, so a caller cannot choose
// them.
ComponentRecord SegmentCoreWriter::push_packed_record(ComponentKey key,
                                                      std::vector<ComponentDependency> dependencies,
                                                      std::string_view writer_name, uint64_t offset,
                                                      uint64_t len, const Digest32& payload_digest) {
  key = ComponentKey::of(key.kind, key.index_id);
  const ComponentContract& contract = component_contract(key.kind);
  ComponentRecord r;
  r.kind = key.kind;
  r.index_id = key.index_id;
  r.logical_format_version = kComponentLogicalFormatVersion;
  r.created_generation = created_generation_;
  r.requirement = contract.requirement;
  r.trust_class = contract.trust;
  r.payload_len = len;
  r.handle = PackedRange{offset, len, Digest32{}};
  r.payload_digest = payload_digest;
  r.dependency_digest = dependency_digest(dependencies);
  r.dependencies = std::move(dependencies);
  r.build_fingerprint = semantic_fingerprint(writer_name);
  r.component_id = component_identity_digest(segment_id_, key, r.logical_format_version,
                                             r.payload_len, r.payload_digest, r.dependency_digest,
                                             r.build_fingerprint);
  // The caller gets a copy, which later changes to the stored record do not reach: neither a
  // deferred digest nor the container id set by finish() shows up in it.
  records_.push_back(r);
  return r;
}

// Ends the writer: it can be called only on an rvalue, and it moves the records out. The
// container's own record comes last in the result. An error before the rename leaves the final
// name untouched.
std::vector<ComponentRecord> SegmentCoreWriter::finish() && {
  complete_deferred();
  // From here on this thread uses the file and the container's hash directly, so the sink must
  // have passed on everything and stopped first.
  stream_->sink.finish();
  BufferedComponentFile& file = stream_->file;
  file.flush();
  ComponentRecord c;
  c.kind = ComponentKind::PackedSegmentContainer;
  c.logical_format_version = kComponentLogicalFormatVersion;
  c.created_generation = created_generation_;
  c.requirement = ComponentRequirement::required();
  c.trust_class = ComponentTrust::AuxiliaryBlob;
  c.payload_len = payload_len_;
  c.handle = ExternalFile{std::string(kPackedCoreFileName), kIdentityHeaderSize, payload_len_};
  c.payload_digest = stream_->hash.finish();
  c.dependency_digest = dependency_digest({});
  c.build_fingerprint = semantic_fingerprint("flush.packed_segment_container");
  c.component_id = component_identity_digest(segment_id_, c.key(), c.logical_format_version,
                                             c.payload_len, c.payload_digest, c.dependency_digest,
                                             c.build_fingerprint);
  const bool synced = durability_ == SegmentDurability::Synced;
  // The header goes in after the payload because it is built from the container's record, whose
  // length and digest are known only now.
  file.finish_with_header(encode_component_identity_header(identity_header_for(segment_id_, c)), synced);
  file.close();
  // The file takes its final name only once it is complete and closed. The directory is synced
  // after the rename, so that the new name is durable and not just the contents.
  rename_file(tmp_path_, final_path_);
  if (synced) sync_directory(dir_);
  std::vector<ComponentRecord> out = std::move(records_);
  // The container's id depends on the digest of the whole payload, so the ranges can point to it
  // only now. The components' own ids stay valid, as their digest does not take in the handle.
  for (auto& r : out) {
    if (auto* p = std::get_if<PackedRange>(&r.handle)) p->container_component_id = c.component_id;
  }
  out.push_back(std::move(c));
  return out;
}

SegmentCoreWriter open_segment_core_writer(const std::filesystem::path& segment_dir,
                                           uint64_t segment_id, SegmentDurability durability) {
  return SegmentCoreWriter::open(segment_dir, segment_id, durability);
}

std::vector<ComponentRecord> write_packed_segment_container(SegmentCoreWriter writer) {
  return std::move(writer).finish();
}

}  // namespace quarvelle
