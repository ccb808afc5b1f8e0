#include "util/cached_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include "util/fs.h"

namespace quarvelle {

CachedPagesDrop::CachedPagesDrop(const std::filesystem::path& path) {
  try {
    thread_ = EngineThread::spawn(
        [path] {
          const int fd = open_retrying(path.c_str(), O_RDONLY);
          if (fd < 0) return;
          (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
          ::close(fd);
        },
        "quarvelle-drop");
  } catch (...) {  // NOLINT: without the thread the removal frees the pages, as it would anyway
  }
}

}  // namespace quarvelle
