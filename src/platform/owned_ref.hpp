#pragma once
// One owned reference of a platform object (GObject, boxed WebKit type ...), given back with the
// library's own release function when the owner goes. g_autoptr covers locals; this covers
// members and lambda captures, where a cleanup attribute cannot.
#include <memory>

namespace tallymere::platform {

template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* p) const noexcept {
    Release(p);
  }
};

template <class T, auto Release>
using OwnedRef = std::unique_ptr<T, ReleaseWith<Release>>;

}  // namespace tallymere::platform
