// Plan and explain texts are long templates with a few fields. They are compiled at build time
// (FMT_COMPILE) and written into a stack buffer that is copied out once: formatting a compiled
// template straight into a std::string appends to it piece by piece and regrows it.
#pragma once

#include <string>
#include <utility>

#include <fmt/compile.h>
#include <fmt/format.h>

namespace quarvelle {

template <class CompiledFormat, class... Args>
std::string format_text(const CompiledFormat& format, Args&&... args) {
  fmt::memory_buffer buffer;
  fmt::format_to(fmt::appender(buffer), format, std::forward<Args>(args)...);
  return std::string(buffer.data(), buffer.size());
}

}  // namespace quarvelle
