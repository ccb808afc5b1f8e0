/*
 * Checks stored segment components against their manifest records and turns what disagrees into
 * findings instead of stopping at the first. A component in its own file is opened, its header and
 * range are compared, and its payload is hashed in chunks. Packed components share one container
 * file: their ranges are checked first, then a single pass over the payload feeds the container's
 * digest and those of the ranges still eligible. Read failures travel as a private exception type
 * and end as findings. Digests that depend on the record alone are recomputed without touching the
 * file.
 */
#include "scrub/component_verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <oneapi/tbb/task_group.h>

#include "core/checksum.h"
#include "core/engine_error.h"
#include "segment/component_digest.h"
#include "core/bounds.h"
#include "util/fs.h"

namespace quarvelle {

namespace {

using K = ScrubFindingKind;

std::string errno_text(int code) { return IoErrorDetail::from_errno(code).description(); }

// A read error carrying the text a finding shows.
struct ReadFailure {
  // Either the description of an errno or a fixed end-of-file wording chosen by the reader.
  std::string text;
};

// A file opened for reading only, closed when it goes out of scope.
class ScrubFile {
 public:
  // The I/O error's text on failure.
  static std::variant<ScrubFile, std::string> open(const std::filesystem::path& path) {
    const int fd = open_retrying(path.c_str(), O_RDONLY);
    // errno is read at once, before another call can overwrite it.
    if (fd < 0) return errno_text(errno);
    return ScrubFile(fd);
  }
  // The source is left with -1, so its destructor does not close the descriptor the new object now
  // owns. open() depends on this when it moves the file into its variant.
  ScrubFile(ScrubFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Assignment would first have to close the descriptor already held. The declared move
  // constructor also rules out copies, so one object owns each descriptor.
  ScrubFile& operator=(ScrubFile&&) = delete;
  ~ScrubFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The file's length, or the I/O error's text.
  std::variant<uint64_t, std::string> length() const {
    // Asked of the open descriptor, not the path, so the length belongs to the same file the reads
    // use.
    struct stat st;
    if (::fstat(fd_, &st) != 0) return errno_text(errno);
    return static_cast<uint64_t>(st.st_size);
  }

  // Up to `len` bytes at `offset`; 0 at the end of the file. Interrupted reads are retried.
  size_t read_some(uint64_t offset, uint8_t* out, size_t len) const {
    for (;;) {
      // pread takes its own offset and leaves the file position alone, so calls do not depend on
      // each other. It may return fewer bytes than asked; callers loop for the rest.
      const ssize_t n = ::pread(fd_, out, len, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) throw ReadFailure{errno_text(errno)};
    }
  }

  // Exactly `len` bytes at `offset`, or `eof_text` when the file ends first.
  void read_exact(uint64_t offset, uint8_t* out, size_t len, const char* eof_text) const {
    // A short read only advances the three values. A `len` of 0 succeeds without reading.
    while (len > 0) {
      const size_t n = read_some(offset, out, len);
      if (n == 0) throw ReadFailure{eof_text};
      offset += n;
      out += n;
      len -= n;
    }
  }

 private:
  explicit ScrubFile(int fd) : fd_(fd) {}
  // -1 means no descriptor, the state after a move.
  int fd_ = -1;
};

void add(ScrubFindings& out, const std::string& label, K kind, std::string detail) {
  out.push_back({label, kind, std::move(detail)});
}

// The parsed header at the start of the file, or the text of why it cannot be had.
std::variant<ComponentIdentityHeader, std::string> read_identity_header(const ScrubFile& file) {
  // A file shorter than the header fails in read_exact. Reading and parsing throw different types,
  // hence the two try blocks, but the caller sees one text for either.
  IdentityHeaderBytes bytes;
  try {
    file.read_exact(0, bytes.data(), bytes.size(), "failed to fill whole buffer");
  } catch (const ReadFailure& f) {
    return f.text;
  }
  try {
    return parse_component_identity_header(ByteSpan(bytes.data(), bytes.size()));
  } catch (const EngineError& e) {
    return e.display();
  }
}

void check_header(const ScrubFile& file, const ComponentRecord& record,
                  const SegmentComponentManifest& manifest, const std::string& label,
                  ScrubFindings& out) {
  // A header that cannot be read or parsed gives a single finding, and the field comparisons are
  // skipped because there is nothing to compare.
  auto header = read_identity_header(file);
  if (auto* text = std::get_if<std::string>(&header)) {
    add(out, label, K::IdentityHeaderMismatch, fmt::format("cannot decode identity header: {}", *text));
  } else {
    compare_identity_header(std::get<ComponentIdentityHeader>(header), record, manifest, label, out);
  }
}

void digest_mismatch(ScrubFindings& out, const std::string& label, const Digest32& stored,
                     const Digest32& computed) {
  add(out, label, K::PayloadDigestMismatch, payload_digest_mismatch_text(stored, computed));
}

// One packed component in the container pass.
struct PackedRangeItem {
  size_t record = 0;  // position in the manifest
  // `start` and `end` are positions in the container's payload, not in its file; `end` is
  // exclusive.
  uint64_t start = 0;
  uint64_t end = 0;
  // `tag` and `index_id` serve only to order items with equal ranges.
  uint32_t tag = 0;
  uint64_t index_id = 0;
  // Running state, fed window by window in ascending offset order and finished after the pass.
  Sha256 hash;
};

// Feeds the part of a window of the container's payload, at payload positions [pos, pos + len),
// that falls inside each item. `cursor` only moves forward: items are sorted and do not overlap.
void feed_items(std::vector<PackedRangeItem>& items, size_t& cursor, const uint8_t* window,
                uint64_t pos, uint64_t len) {
  // Example: a window at 100 of length 50 and an item [120, 200) give from = 120 and to = 150, so
  // 30 bytes are hashed from window + 20. The next window, at 150, supplies the other 50; the
  // cursor stays on the item until a window starts at or past 200.
  const uint64_t window_end = pos + len;
  while (cursor < items.size() && items[cursor].end <= pos) ++cursor;
  // Uses its own index, because an item reaching into the next window must still be at the cursor
  // then. Stopping at the first start past the window relies on the items being sorted by start.
  for (size_t i = cursor; i < items.size() && items[i].start < window_end; ++i) {
    const uint64_t from = std::max(items[i].start, pos);
    const uint64_t to = std::min(items[i].end, window_end);
    if (from < to) items[i].hash.update(ByteSpan(window + (from - pos), to - from));
  }
}

// Chunks per window: the container's digest is fed on the reading thread while the items'
// digests of the window before are fed beside it, so the two streams of SHA-256 work overlap.
constexpr size_t kChunksPerWindow = 16;
// 16 chunks of 64 KiB make 1 MiB, so the two buffers together hold at most 2 MiB.
constexpr size_t kWindowSize = kScrubChunkSize * kChunksPerWindow;

// One pass over the container's payload: the whole-payload digest, and the digest of every item
// fed from the same bytes. Each byte is read once, in chunks of 64 KiB.
Digest32 digest_packed_core(const ScrubFile& file, uint64_t payload_offset, uint64_t payload_len,
                            std::vector<PackedRangeItem>& items) {
  // Left uninitialised: every byte hashed is read into them first.
  const size_t window_size = static_cast<size_t>(std::min<uint64_t>(payload_len, kWindowSize));
  // Two buffers let one be filled while the items task still reads the other. A payload smaller
  // than a window gets buffers of its own size.
  std::unique_ptr<uint8_t[]> buffers[2] = {std::make_unique_for_overwrite<uint8_t[]>(window_size),
                                           std::make_unique_for_overwrite<uint8_t[]>(window_size)};
  Sha256 whole;
  size_t cursor = 0;
  uint64_t pos = 0;
  tbb::task_group items_task;
  bool items_running = false;
  try {
    // A payload of 2.5 MiB runs as windows of 1, 1 and 0.5 MiB in buffers 0, 1 and 0. An empty
    // payload skips the loop and yields the digest of no bytes.
    for (size_t w = 0; pos < payload_len; ++w) {
      // The buffer filled here was last read by the items task two windows ago, which has been
      // waited for before the previous window's task started.
      uint8_t* window = buffers[w % 2].get();
      size_t filled = 0;
      while (filled < window_size && pos + filled < payload_len) {
        // Bounded by the payload's end, the chunk size and the room left in the window. Bytes of
        // the file past the payload are never read here.
        const size_t want = static_cast<size_t>(
            std::min<uint64_t>({payload_len - pos - filled, kScrubChunkSize, window_size - filled}));
        const size_t n = file.read_some(payload_offset + pos + filled, window + filled, want);
        if (n == 0) throw ReadFailure{"unexpected EOF during packed core scrub digest"};
        filled += n;
      }
      whole.update(ByteSpan(window, filled));
      // The previous task must end before the next starts: both would change `cursor` and the
      // items' hashes, and each hash needs its bytes in order.
      if (items_running) items_task.wait();
      items_running = false;
      // `cursor` may be read here because no task is running. Once it has passed the last item, no
      // further tasks are started and only the whole digest goes on.
      if (cursor < items.size()) {
        // `window`, `pos` and `filled` are captured by value because the loop changes them while
        // the task runs. `items` and `cursor` are shared by reference and outlive the task, as
        // every exit waits for it.
        items_task.run([&items, &cursor, window, pos, filled] { feed_items(items, cursor, window, pos, filled); });
        items_running = true;
      }
      pos += filled;
    }
  } catch (...) {
    // The task uses the buffers and `cursor`, which unwinding would destroy, so it is waited for
    // before the exception leaves.
    if (items_running) items_task.wait();
    throw;
  }
  if (items_running) items_task.wait();
  return whole.finish();
}

}  // namespace

// Works from the record alone, so it can run even when the component's file could not be read.
void recheck_component_digests(const ComponentRecord& record, uint64_t segment_id,
                               const std::string& label, ScrubFindings& out) {
  if (dependency_digest(record.dependencies) != record.dependency_digest) {
    add(out, label, K::DependencyDigestMismatch,
        "recomputed dependency digest does not match stored value");
  }
  // Built from the stored dependency digest, not the recomputed one. Wrong dependencies therefore
  // give one finding above and do not by themselves cause a second one here.
  const Digest32 id = component_identity_digest(segment_id, record.key(),
                                                record.logical_format_version, record.payload_len,
                                                record.payload_digest, record.dependency_digest,
                                                record.build_fingerprint);
  if (id != record.component_id) {
    add(out, label, K::ComponentIdMismatch, "recomputed component_id does not match stored value");
  }
}

void compare_identity_header(const ComponentIdentityHeader& h, const ComponentRecord& r,
                             const SegmentComponentManifest& m, const std::string& label,
                             ScrubFindings& out) {
  // Each differing field adds its own finding and the comparison goes on, so one damaged header
  // can give several.
  auto mismatch = [&](std::string detail) {
    add(out, label, K::IdentityHeaderMismatch, std::move(detail));
  };
  if (h.segment_id != m.segment_id) {
    mismatch(fmt::format("header segment_id {} != manifest segment_id {}", h.segment_id, m.segment_id));
  }
  if (h.key != r.key()) {
    mismatch(fmt::format("header component_kind {} != record {}", component_key_text(h.key),
                         component_key_text(r.key())));
  }
  // Only an external file handle has a payload offset to compare.
  if (const auto* file = std::get_if<ExternalFile>(&r.handle)) {
    if (h.payload_offset != file->payload_offset) {
      mismatch(fmt::format("header payload_offset {} != record {}", h.payload_offset,
                           file->payload_offset));
    }
  }
  if (h.component_id != r.component_id) mismatch("header component_id does not match manifest record");
  if (h.dependency_digest != r.dependency_digest) {
    mismatch("header dependency_digest does not match manifest record");
  }
  if (h.build_fingerprint != r.build_fingerprint) {
    mismatch(fmt::format("header build_fingerprint {} != record {}", h.build_fingerprint,
                         r.build_fingerprint));
  }
  if (h.payload_len != r.payload_len) {
    mismatch(fmt::format("header payload_len {} != record {}", h.payload_len, r.payload_len));
  }
  if (h.logical_format_version != r.logical_format_version) {
    mismatch(fmt::format("header logical_format_version {} != record {}", h.logical_format_version,
                         r.logical_format_version));
  }
  if (h.segment_format_version != m.segment_format_version) {
    mismatch(fmt::format("header segment_format_version {} != manifest {}",
                         h.segment_format_version, m.segment_format_version));
  }
  if (h.created_generation != r.created_generation) {
    mismatch(fmt::format("header created_generation {} != record {}", h.created_generation,
                         r.created_generation));
  }
  // A flag other than 1 counts as no digest. Two absent digests agree; one present and one absent
  // is a mismatch.
  const std::optional<Digest32> header_digest =
      h.payload_digest_flag == 1 ? std::optional<Digest32>(h.payload_digest) : std::nullopt;
  if (header_digest != r.payload_digest) mismatch("header payload_digest does not match manifest record");
}

std::optional<ComponentScrubFinding> check_payload_range(const std::string& label, uint64_t offset,
                                                         uint64_t length, uint64_t file_len) {
  // Compared by subtraction, because the sum could wrap to a small number and look like a valid
  // end.
  if (offset > kMaxU64 - length) {
    return ComponentScrubFinding{label, K::RangeOverflow,
                                 fmt::format("payload range overflows: offset={}, len={}", offset, length)};
  }
  // The payload must end exactly at the end of the file. Offset 128 with length 872 fits a file of
  // 1000 bytes; a file of 1001 or 999 gives a finding.
  if (offset + length == file_len) return std::nullopt;
  return ComponentScrubFinding{
      label, K::RangeOverflow,
      fmt::format("payload range [{}, {}) does not match file length {}", offset, offset + length,
                  file_len)};
}

ComponentVerification verify_external_component(const std::filesystem::path& segment_dir,
                                                const SegmentComponentManifest& manifest,
                                                const ComponentRecord& record) {
  ComponentVerification result;
  ScrubFindings& out = result.findings;
  const std::string label = component_key_text(record.key());
  // The record must hold an external file handle; std::get throws std::bad_variant_access for
  // another kind.
  const auto& handle = std::get<ExternalFile>(record.handle);

  auto opened = ScrubFile::open(segment_dir / handle.relative_path);
  if (auto* text = std::get_if<std::string>(&opened)) {
    add(out, label, K::FileMissing,
        fmt::format("cannot open component file {}: {}", handle.relative_path, *text));
    // Without an open file the remaining checks are skipped, including the recheck of the record's
    // own digests.
    return result;
  }
  const ScrubFile& file = std::get<ScrubFile>(opened);
  const auto length = file.length();
  if (auto* text = std::get_if<std::string>(&length)) {
    add(out, label, K::IoError,
        fmt::format("cannot stat component file {}: {}", handle.relative_path, *text));
    return result;
  }
  const uint64_t file_len = std::get<uint64_t>(length);

  // A payload that starts at offset 0 has no header in front of it.
  if (handle.payload_offset != 0) check_header(file, record, manifest, label, out);
  if (auto finding = check_payload_range(label, handle.payload_offset, handle.payload_len, file_len)) {
    out.push_back(std::move(*finding));
  }
  // Weaker than the range check above: a file with extra bytes after the payload has its finding
  // but is still digested. Only a range that wraps or runs past the end is left unread.
  const bool fits = handle.payload_offset <= kMaxU64 - handle.payload_len &&
                    handle.payload_offset + handle.payload_len <= file_len;
  if (record.payload_digest && fits) {
    try {
      const size_t buffer_size = static_cast<size_t>(std::min<uint64_t>(handle.payload_len, kScrubChunkSize));
      // An empty payload gets a one-byte buffer that stays unused. The loop does not run, and the
      // digest of no bytes is compared.
      auto buffer = std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(buffer_size, 1));
      Sha256 hash;
      uint64_t pos = handle.payload_offset;
      const uint64_t end = handle.payload_offset + handle.payload_len;
      while (pos < end) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(end - pos, kScrubChunkSize));
        const size_t n = file.read_some(pos, buffer.get(), want);
        // The length was taken earlier, so a file that shrinks meanwhile ends here; without this
        // check a read of 0 would loop forever.
        if (n == 0) throw ReadFailure{"unexpected EOF during scrub digest"};
        hash.update(ByteSpan(buffer.get(), n));
        pos += n;
      }
      // Set only after the whole payload has been read, so a failed read does not count its bytes.
      result.bytes_digested = handle.payload_len;
      const Digest32 computed = hash.finish();
      if (computed != *record.payload_digest) digest_mismatch(out, label, *record.payload_digest, computed);
    } catch (const ReadFailure& f) {
      add(out, label, K::IoError, fmt::format("I/O error computing payload digest: {}", f.text));
    }
  }
  // Runs after a failed read or a skipped digest too, and before `clean` is decided, as its
  // findings count against it.
  recheck_component_digests(record, manifest.segment_id, label, out);
  result.clean = out.empty() ? 1 : 0;
  return result;
}

ComponentVerification verify_packed_components(const std::filesystem::path& segment_dir,
                                               const SegmentComponentManifest& manifest) {
  const auto& records = manifest.components;
  // Positions in the manifest, ascending: the container record and the records that hold a packed
  // range. Other records are ignored here.
  std::vector<size_t> packed;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].kind == ComponentKind::PackedSegmentContainer ||
        std::holds_alternative<PackedRange>(records[i].handle)) {
      packed.push_back(i);
    }
  }
  // Findings per record position, joined in manifest order at the end.
  std::vector<ScrubFindings> lists(records.size());
  std::vector<std::string> labels(records.size());
  for (size_t i : packed) labels[i] = component_key_text(records[i].key());
  uint64_t bytes = 0;

  // Gives each ranged record the failure that kept its bytes from being checked. The container
  // gets its own finding separately, with its own wording.
  auto fail_packed = [&](const std::string& detail, K kind) {
    for (size_t i : packed) {
      if (std::holds_alternative<PackedRange>(records[i].handle)) add(lists[i], labels[i], kind, detail);
    }
  };

  // A lambda called on the spot, so that a `return` inside ends the checks but still reaches the
  // joining of findings below.
  [&] {
    const auto container_it =
        std::find_if(records.begin(), records.end(), [](const ComponentRecord& r) {
          return r.kind == ComponentKind::PackedSegmentContainer;
        });
    if (container_it == records.end()) {
      for (size_t i : packed) {
        add(lists[i], labels[i], K::FileMissing, "packed range has no segment.core container record");
      }
      return;
    }
    const size_t ci = static_cast<size_t>(container_it - records.begin());
    const ComponentRecord& container = *container_it;
    ScrubFindings& cout = lists[ci];
    const std::string& clabel = labels[ci];
    // Done before the file is touched, so these findings are kept whichever early return follows.
    recheck_component_digests(container, manifest.segment_id, clabel, cout);

    const auto* handle = std::get_if<ExternalFile>(&container.handle);
    if (handle == nullptr) {
      add(cout, clabel, K::RangeOverflow, "packed container must use an external file handle");
      fail_packed("packed range could not be validated because segment.core container record is "
                  "not an external file",
                  K::RangeOverflow);
      return;
    }
    // A wrong name is reported, but the recorded path is still the one opened below.
    if (handle->relative_path != kPackedCoreFileName) {
      add(cout, clabel, K::IdentityHeaderMismatch,
          fmt::format("packed container path must be {}", kPackedCoreFileName));
    }
    auto opened = ScrubFile::open(segment_dir / handle->relative_path);
    if (auto* text = std::get_if<std::string>(&opened)) {
      add(cout, clabel, K::FileMissing, fmt::format("cannot open segment.core: {}", *text));
      fail_packed(fmt::format("packed range could not be validated because segment.core could not "
                              "be opened: {}",
                              *text),
                  K::FileMissing);
      return;
    }
    const ScrubFile& file = std::get<ScrubFile>(opened);
    const auto length = file.length();
    if (auto* text = std::get_if<std::string>(&length)) {
      add(cout, clabel, K::IoError, fmt::format("cannot stat segment.core: {}", *text));
      fail_packed(fmt::format("packed range could not be validated because segment.core metadata "
                              "could not be read: {}",
                              *text),
                  K::IoError);
      return;
    }
    const uint64_t file_len = std::get<uint64_t>(length);
    check_header(file, container, manifest, clabel, cout);
    if (auto finding = check_payload_range(clabel, handle->payload_offset, handle->payload_len, file_len)) {
      cout.push_back(std::move(*finding));
    }
    // Decided here but acted on only after the range checks, so the ranged records still get their
    // own findings when the payload cannot be read.
    const bool pass_may_run = handle->payload_offset <= kMaxU64 - handle->payload_len &&
                              handle->payload_offset + handle->payload_len <= file_len;
    const uint64_t core_len = handle->payload_len;

    std::vector<PackedRangeItem> items;
    for (size_t i = 0; i < records.size(); ++i) {
      const auto* range = std::get_if<PackedRange>(&records[i].handle);
      if (range == nullptr) continue;
      const ComponentRecord& r = records[i];
      ScrubFindings& out = lists[i];
      recheck_component_digests(r, manifest.segment_id, labels[i], out);
      // The checks do not stop at the first failure, so a record can collect several findings. Any
      // of them that sets this flag keeps the record out of the overlap and digest checks.
      bool excluded = false;
      if (range->container_component_id != container.component_id) {
        add(out, labels[i], K::ContainerIdMismatch,
            fmt::format("packed range container_component_id {} does not match container {}",
                        abbreviated_digest(range->container_component_id),
                        abbreviated_digest(container.component_id)));
        excluded = true;
      }
      if (range->len != r.payload_len) {
        add(out, labels[i], K::RangeOverflow,
            fmt::format("packed range length {} does not match record payload_len {}", range->len,
                        r.payload_len));
        excluded = true;
      }
      // The sum in the next branch is computed only when it cannot wrap. With a payload of 1000
      // bytes, offset 900 and length 100 pass; length 101 is excluded.
      if (range->offset > kMaxU64 - range->len) {
        add(out, labels[i], K::RangeOverflow,
            fmt::format("packed range overflows: offset={}, len={}", range->offset, range->len));
        excluded = true;
      } else if (range->offset + range->len > core_len) {
        add(out, labels[i], K::RangeOverflow,
            fmt::format("packed range [{}, {}) exceeds segment.core payload length {}",
                        range->offset, range->offset + range->len, core_len));
        excluded = true;
      }
      if (!excluded) {
        PackedRangeItem item;
        // Leads back to the record, its label and its findings after the sort has changed the
        // order.
        item.record = i;
        item.start = range->offset;
        item.end = range->offset + range->len;
        item.tag = kind_tag(r.kind);
        item.index_id = r.index_id;
        items.push_back(std::move(item));
      }
    }
    // Ascending starts are what feed_items relies on. The other keys settle equal starts, and
    // items equal in all four keep manifest order.
    std::stable_sort(items.begin(), items.end(), [](const PackedRangeItem& a, const PackedRangeItem& b) {
      return std::tie(a.start, a.end, a.tag, a.index_id) < std::tie(b.start, b.end, b.tag, b.index_id);
    });

    // Each component is reported for the first overlapping pair it belongs to, and loses its
    // digest check: its bytes may belong to another component.
    std::vector<bool> overlapping(records.size(), false);
    const PackedRangeItem* previous = nullptr;
    for (const PackedRangeItem& item : items) {
      // An empty range covers no byte, so it cannot overlap. It also does not become `previous`,
      // and it stays in `items`.
      if (item.start >= item.end) continue;
      // Ends are exclusive: [0, 50) and [50, 80) only touch, while [0, 50) and [40, 80) overlap
      // and both get the same text.
      if (previous != nullptr && item.start < previous->end) {
        const std::string detail = fmt::format(
            "packed component ranges overlap: previous=[{}, {}), current=[{}, {})", previous->start,
            previous->end, item.start, item.end);
        for (const PackedRangeItem* it : {previous, &item}) {
          if (overlapping[it->record]) continue;
          overlapping[it->record] = true;
          add(lists[it->record], labels[it->record], K::RangeOverlap, detail);
        }
      }
      previous = &item;
    }
    // Must come after the loop, since `previous` points into `items`. Erasing keeps the order of
    // the rest.
    std::erase_if(items, [&](const PackedRangeItem& item) { return overlapping[item.record]; });

    if (!pass_may_run) {
      fail_packed("packed range could not be validated because segment.core payload range is invalid",
                  K::RangeOverflow);
      return;
    }
    Digest32 whole;
    try {
      // Fills the hashes inside `items` as well as returning the container's digest. After a
      // failure those hashes are incomplete, so none of them is compared.
      whole = digest_packed_core(file, handle->payload_offset, core_len, items);
    } catch (const ReadFailure& f) {
      add(cout, clabel, K::IoError,
          fmt::format("I/O error computing segment.core payload digest: {}", f.text));
      fail_packed(fmt::format("packed range could not be validated because segment.core streaming "
                              "failed: {}",
                              f.text),
                  K::IoError);
      return;
    }
    // Counts the container's payload once, although the items were hashed from the same bytes. It
    // stays 0 on the early returns.
    bytes = core_len;
    if (container.payload_digest && *container.payload_digest != whole) {
      digest_mismatch(cout, clabel, *container.payload_digest, whole);
    }
    for (PackedRangeItem& item : items) {
      const ComponentRecord& r = records[item.record];
      // Such an item was hashed along with the others, but its record holds no digest to compare
      // with.
      if (!r.payload_digest) continue;
      const Digest32 computed = item.hash.finish();
      if (computed != *r.payload_digest) {
        digest_mismatch(lists[item.record], labels[item.record], *r.payload_digest, computed);
      }
    }
  }();

  ComponentVerification result;
  result.bytes_digested = bytes;
  // `packed` ascends, so findings come out in manifest order. The container counts as one
  // component, and a component is clean only if its own list is empty.
  for (size_t i : packed) {
    if (lists[i].empty()) ++result.clean;
    for (ComponentScrubFinding& f : lists[i]) result.findings.push_back(std::move(f));
  }
  return result;
}

}  // namespace quarvelle
