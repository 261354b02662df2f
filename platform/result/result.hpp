#pragma once
// vorn::Result<T, E>: the one result type of every function that can fail.
// It is std::expected<T, E> (its constructors, accessors and comparisons,
// std::unexpected for the error), marked [[nodiscard]] as a type, so that
// `f();` and `co_await f();` on a function returning it are build errors
// wherever it is returned, not only where a declaration says so. A result
// that is rightly ignored is cast to void.
//
// A std::expected<T, E> converts to it both ways, so code written against
// std::expected (templates deducing std::expected<T, E> parameters included)
// takes a Result as it stands. libstdc++ 12 has no and_then/transform: test
// and return the error by hand.

#include <expected>
#include <type_traits>
#include <utility>

namespace vorn {

template <class T, class E>
class Result;

namespace result_detail {
template <class U>
inline constexpr bool is_outcome = false;
template <class U, class G>
inline constexpr bool is_outcome<std::expected<U, G>> = true;
template <class U, class G>
inline constexpr bool is_outcome<Result<U, G>> = true;
template <class G>
inline constexpr bool is_outcome<std::unexpected<G>> = true;
}  // namespace result_detail

template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using Base = std::expected<T, E>;
  using Base::Base;
  using Base::operator=;

  constexpr Result() = default;
  constexpr Result(const Base& other) : Base(other) {}
  constexpr Result(Base&& other) : Base(std::move(other)) {}

  // libstdc++ 12 compares std::expected with any type without constraint,
  // so against a class derived from it (this one) its operators are
  // ambiguous or recurse: compare as std::expected, exactly matched here.
  template <class U, class G>
  friend constexpr bool operator==(const Result& x, const std::expected<U, G>& y) {
    return static_cast<const Base&>(x) == y;
  }
  template <class U, class G>
  friend constexpr bool operator==(const Result& x, const Result<U, G>& y) {
    return static_cast<const Base&>(x) == static_cast<const std::expected<U, G>&>(y);
  }
  template <class G>
  friend constexpr bool operator==(const Result& x, const std::unexpected<G>& e) {
    return static_cast<const Base&>(x) == e;
  }
  template <class U>
    requires(!std::is_void_v<T> && !result_detail::is_outcome<U>)
  friend constexpr bool operator==(const Result& x, const U& v) {
    return x.has_value() && bool(*x == v);
  }
};

}  // namespace vorn
