#pragma once

#include <memory>

namespace netcheck::db {

// An owning pointer to a C library's object, released by the library's own function `release`.
template <auto release>
struct CRelease {
  template <class T>
  void operator()(T* object) const {
    release(object);
  }
};
template <class T, auto release>
using CHandle = std::unique_ptr<T, CRelease<release>>;

}  // namespace netcheck::db
