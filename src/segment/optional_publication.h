// Publishing an optional component of an existing segment as a new generation: what an index
// build does with a sidecar and what a statistics refresh does with "planner_stats.dat". The
// segment is not locked; the manifest is checked again just before the rename, and a lost race
// surfaces as an error the caller may retry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "segment/component_digest.h"
#include "segment/component_file.h"
#include "segment/component_manifest.h"

namespace quarvelle {

// The segment's component manifest with the data identity recomputed from it.
struct PublicationBase {
  SegmentComponentManifest manifest;
  SegmentDataIdentity identity;
};

PublicationBase load_publication_base(const std::filesystem::path& segment_dir);

// As load_publication_base, failing with CorruptRecord "segment {} source identity changed
// before optional publication" when the recomputed identity is not the stored one.
PublicationBase load_checked_publication_base(const std::filesystem::path& segment_dir);

struct OptionalComponent {
  ComponentKey key;
  std::string relative_path;
  uint64_t build_fingerprint = 0;
  std::vector<ComponentDependency> dependencies;
};

// Writes the component under a refresh-temporary name of the base's next generation and syncs
// it; then, unless the manifest read again has another segment id, data identity or generation
// (CorruptRecord "segment {} changed before optional component publication"; the temporary file
// stays), renames it to its generation name and writes the manifest at that generation with the
// new record in place of every earlier one of the same kind and index id. `before_final_check`
// runs just before that last read. A segment directory that has gone gives an IoError of kind
// NotFound; files left behind by a failure are the segment clean-up's business.
void publish_optional_component(const std::filesystem::path& segment_dir,
                                const PublicationBase& base, OptionalComponent component,
                                const std::function<void(ComponentFileWriter&)>& write_payload,
                                const std::function<void()>& before_final_check = {});

// Removes every record of `kind` whose index id is `index_id`; the others keep their order.
void remove_index_component_records(std::vector<ComponentRecord>& records, ComponentKind kind,
                                    uint64_t index_id);

}  // namespace quarvelle
