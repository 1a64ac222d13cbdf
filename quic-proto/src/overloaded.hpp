#pragma once
// Builds one visitor for std::visit out of several lambdas.

namespace veltra_proto {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace veltra_proto
