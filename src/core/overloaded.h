// One visitor out of several lambdas, for std::visit over the variants of records and filters.
#pragma once

namespace quarvelle {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace quarvelle
