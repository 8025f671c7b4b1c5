#pragma once

#include <memory>

#include <glib-object.h>

// Ownership of the GLib objects and errors the GTK, GIO and libsecret code receives, so each is
// released on every path out of the scope that got it.
namespace quorel::platform {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

}  // namespace quorel::platform
