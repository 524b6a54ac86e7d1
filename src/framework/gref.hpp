#pragma once
// Owning holders for GObject references and for the other resources GLib hands out (errors, strings, byte buffers,
// variants), so no code pairs a take with a free by hand.
#include <glib-object.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kova::framework {

template <typename T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller already owns (a "transfer full" return value).
  static GRef adopt(T* object) {
    GRef ref;
    ref.object_ = object;
    return ref;
  }
  // Adds a reference of our own to a borrowed object.
  static GRef retain(T* object) {
    if (object) g_object_ref(object);
    return adopt(object);
  }
  GRef(const GRef& other) : object_(other.object_) {
    if (object_) g_object_ref(object_);
  }
  GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRef& operator=(GRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GRef() {
    if (object_) g_object_unref(object_);
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  T* release() { return std::exchange(object_, nullptr); }

 private:
  T* object_ = nullptr;
};

// A unique owner that releases with `Free`: GOwned<GError, g_error_free>.
template <auto Free>
struct GFree {
  template <typename T>
  void operator()(T* resource) const {
    Free(resource);
  }
};
template <typename T, auto Free>
using GOwned = std::unique_ptr<T, GFree<Free>>;

using GErrorPtr = GOwned<GError, g_error_free>;
using GCharPtr = GOwned<char, g_free>;
using GBytesPtr = GOwned<GBytes, g_bytes_unref>;
using GVariantPtr = GOwned<GVariant, g_variant_unref>;

// Collects a GError out-parameter: `GErrorSlot error; call(..., error.out()); if (error) use(error->message);`.
class GErrorSlot {
 public:
  GError** out() { return &error_; }
  ~GErrorSlot() {
    if (error_) g_error_free(error_);
  }
  GErrorSlot() = default;
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;
  explicit operator bool() const { return error_ != nullptr; }
  const GError* operator->() const { return error_; }
  std::string message(std::string_view fallback) const { return error_ ? error_->message : std::string(fallback); }

 private:
  GError* error_ = nullptr;
};

}  // namespace kova::framework
