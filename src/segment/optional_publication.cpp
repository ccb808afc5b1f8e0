/*
 * Replaces one optional component of a segment by writing a file of the next generation and then a
 * manifest that names it. A caller loads a base, builds from it and passes the same base back, so
 * that the manifest read a second time can be held against what the build started from. The order
 * is payload, finished record, check, rename, manifest: until the last step the stored manifest
 * still lists the previous components. Nothing here deletes the file of a replaced record.
 */
#include "segment/optional_publication.h"

#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "segment/component_kind.h"
#include "segment/sidecar_files.h"

namespace quarvelle {

PublicationBase load_publication_base(const std::filesystem::path& segment_dir) {
  PublicationBase base{segment_manifest_path(segment_dir), {}};
  const SegmentComponentManifest& m = base.manifest;
  base.identity = segment_data_id(m.segment_id, m.node_count, m.edge_count, m.components);
  return base;
}

PublicationBase load_checked_publication_base(const std::filesystem::path& segment_dir) {
  PublicationBase base = load_publication_base(segment_dir);
  if (base.identity.data_id != base.manifest.segment_data_id) {
    throw EngineError::corrupt_record(fmt::format(
        "segment {} source identity changed before optional publication", base.manifest.segment_id));
  }
  return base;
}

void publish_optional_component(const std::filesystem::path& segment_dir,
                                const PublicationBase& base, OptionalComponent component,
                                const std::function<void(ComponentFileWriter&)>& write_payload,
                                const std::function<void()>& before_final_check) {
  const SegmentComponentManifest& m = base.manifest;
  // The generation stays at the largest uint64_t instead of wrapping to 0; below that, a base at 4
  // publishes as 5.
  const uint64_t generation =
      m.generation == std::numeric_limits<uint64_t>::max() ? m.generation : m.generation + 1;
  const std::string final_name = generation_sidecar_file_name(component.relative_path, generation);
  const std::string temp_name = refresh_tmp_sidecar_file_name(component.relative_path, generation);
  const std::filesystem::path temp_path = segment_dir / temp_name;

  std::error_code ec;
  std::filesystem::create_directories(temp_path.parent_path(), ec);
  if (ec) throw EngineError::io_from_errno(ec.value());
  const ComponentContract& contract = component_contract(component.key.kind);
  // The record names the file by the name it will have once renamed into place.
  ComponentFileWriter file =
      create_component_file_writer(temp_path, final_name, m.segment_id, component.key, generation,
                                   contract.requirement, contract.trust, component.build_fingerprint);
  write_payload(file);
  ComponentRecord record = finish_external_component(std::move(file), std::move(component.dependencies));

  if (before_final_check) before_final_check();
  const SegmentComponentManifest current = segment_manifest_path(segment_dir);
  // Only stored values are compared: a base whose stored id already disagreed with its components
  // passes here, and load_checked_publication_base is what catches that.
  if (current.segment_id != m.segment_id || current.segment_data_id != m.segment_data_id ||
      current.generation != m.generation) {
    throw EngineError::corrupt_record(
        fmt::format("segment {} changed before optional component publication", m.segment_id));
  }
  // Renamed before the manifest is written, so that the new manifest does not name a file that is
  // not yet in place.
  std::filesystem::rename(temp_path, segment_dir / final_name, ec);
  if (ec) throw EngineError::io_from_errno(ec.value());

  std::vector<ComponentRecord> components = current.components;
  // Removal goes first: the new record has the same kind and index id and would be erased along
  // with the old ones. Without an earlier record nothing is removed and the component is simply
  // added.
  remove_index_component_records(components, component.key.kind, component.key.index_id);
  components.push_back(std::move(record));
  write_segment_manifest(segment_dir, component_refresh_manifest(current, std::move(components)));
}

void remove_index_component_records(std::vector<ComponentRecord>& records, ComponentKind kind,
                                    uint64_t index_id) {
  std::erase_if(records, [&](const ComponentRecord& r) {
    return r.kind == kind && r.index_id == index_id;
  });
}

}  // namespace quarvelle
