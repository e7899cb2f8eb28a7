// Value-or-error results: the names of expected-lite over C++23 std::expected.
#pragma once

#include <exception>
#include <expected>
#include <utility>

namespace nonstd {
namespace expected_lite {

// Thrown when the value of an error result is read; carries the error.
template <class E>
class bad_expected_access : public std::bad_expected_access<E> {
 public:
  explicit bad_expected_access(E error) : std::bad_expected_access<E>(std::move(error)) {}
  const char* what() const noexcept override { return "bad_expected_access"; }
};

template <class E>
using unexpected = std::unexpected<E>;
using std::unexpect;
using std::unexpect_t;

template <class E>
constexpr std::unexpected<std::decay_t<E>> make_unexpected(E&& error) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

// std::expected with value access that throws the library's own exception
// type (and text) instead of the standard one.
template <class T, class E>
class expected : public std::expected<T, E> {
  using base = std::expected<T, E>;

 public:
  using base::base;
  using base::operator=;
  using value_type = T;
  using error_type = E;

  constexpr expected(const base& other) : base(other) {}
  constexpr expected(base&& other) : base(std::move(other)) {}

  constexpr T& value() & {
    check();
    return **this;
  }
  constexpr const T& value() const& {
    check();
    return **this;
  }
  constexpr T&& value() && {
    check();
    return std::move(**this);
  }
  constexpr const T&& value() const&& {
    check();
    return std::move(**this);
  }

 private:
  constexpr void check() const {
    if (!this->has_value()) throw bad_expected_access<E>(this->error());
  }
};

template <class E>
class expected<void, E> : public std::expected<void, E> {
  using base = std::expected<void, E>;

 public:
  using base::base;
  using base::operator=;
  using value_type = void;
  using error_type = E;

  constexpr expected(const base& other) : base(other) {}
  constexpr expected(base&& other) : base(std::move(other)) {}

  constexpr void value() const {
    if (!this->has_value()) throw bad_expected_access<E>(this->error());
  }
};

}  // namespace expected_lite

using expected_lite::bad_expected_access;
using expected_lite::expected;
using expected_lite::make_unexpected;
using expected_lite::unexpect;
using expected_lite::unexpect_t;
using expected_lite::unexpected;

}  // namespace nonstd
