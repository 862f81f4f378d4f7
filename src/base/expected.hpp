/*
 * Keeps the value or the error in a variant, whose index tells which one is held. A failure goes
 * in through unexpected, whose wrapper type picks the error constructor, so a function can return
 * either kind plainly. Callers test the result before they reach for value or error. The void form
 * has no value to keep and stores a flag beside the error.
 */
#pragma once

// A small std::expected look-alike (the standard one needs C++23): holds either
// a value or an error, and is how modules hand failures across their borders.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"

namespace kestrova::base {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E = Error>
class [[nodiscard]] Expected {
 public:
  Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Expected(const T& value) : v_(std::in_place_index<0>, value) {}
  Expected(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  // Goes by index, not by type, so T and E may be the same type.
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    // With NDEBUG the assert is gone, and std::get throws std::bad_variant_access instead.
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  // On a temporary or moved Expected this hands the value out for moving, which move-only types
  // need.
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!has_value());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!has_value());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> u) : err_(std::move(u.error)), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  E& error() & {
    assert(failed_);
    return err_;
  }
  const E& error() const& {
    assert(failed_);
    return err_;
  }

 private:
  E err_{};
  bool failed_ = false;
};

}  // namespace kestrova::base
