// Letting go of a file's cached pages beside other work.
#pragma once

#include <filesystem>

#include "util/thread.h"

namespace quarvelle {

// Drops the cached pages of a file whose bytes are on stable storage, on a thread of its own
// (posix_fadvise DONTNEED): for a file only a crash's recovery reads again and that is soon
// removed, whose removal would otherwise free every page on the remover's thread. Only a hint:
// a file that cannot be opened, or a kernel that declines, leaves the pages where they are, for
// the removal to free. The destructor waits for the thread.
class CachedPagesDrop {
 public:
  explicit CachedPagesDrop(const std::filesystem::path& path);
  CachedPagesDrop(const CachedPagesDrop&) = delete;
  CachedPagesDrop& operator=(const CachedPagesDrop&) = delete;
  ~CachedPagesDrop() = default;

 private:
  EngineThread thread_;
};

}  // namespace quarvelle
