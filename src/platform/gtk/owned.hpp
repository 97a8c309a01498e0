#pragma once
// Owners for GLib and GObject handles: every reference the backend takes is released by
// a destructor, whichever way the code leaves.
#include <glib-object.h>
#include <memory>

namespace kl::platform::gtk {

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Owned = std::unique_ptr<T, ObjectUnref>;

// Takes over a reference the caller already holds (a "transfer full" result).
template <class T>
Owned<T> adopt(T* p) {
  return Owned<T>(p);
}
// Takes a reference of its own.
template <class T>
Owned<T> share(T* p) {
  if (p) g_object_ref(p);
  return Owned<T>(p);
}

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using OwnedText = std::unique_ptr<char, GFree>;

struct ErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using OwnedError = std::unique_ptr<GError, ErrorFree>;

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using OwnedVariant = std::unique_ptr<GVariant, VariantUnref>;

}  // namespace kl::platform::gtk
