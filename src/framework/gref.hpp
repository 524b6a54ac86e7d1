#pragma once
// Owning holders for GObject references and for the other resources GLib hands out (errors, strings, byte buffers,
// variants), so no code pairs a take with a free by hand.
//
// Toolkit objects (GTK, GDK, WebKit, JavaScriptCore) belong to the main thread, and so does their last release: one
// made elsewhere corrupts the engine's allocator, and the crash surfaces later, anywhere. A reference that must
// travel to another thread goes in a MainThreadShared, whose last release is carried to the main thread; builds that
// check (debug and sanitizer builds, and the test build) stop at once on a toolkit release anywhere else.
#include <glib-object.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kova::framework {

// Whether a GType name is one of the toolkit's: Gtk*, Gdk*, WebKit*, JSC*.
bool is_toolkit_type_name(std::string_view name);

#ifdef KOVA_CHECK_TOOLKIT_THREADS
// Stops the program, naming the type, when a toolkit object is released off the main thread.
void check_toolkit_release(std::string_view type_name);
inline void check_object_release(GObject* object) {
  if (object) check_toolkit_release(G_OBJECT_TYPE_NAME(object));
}
#else
inline void check_toolkit_release(std::string_view) {}
inline void check_object_release(GObject*) {}
#endif

// Destroys `value` on the main thread: at once when called there, else posted to the main loop.
void delete_on_main(void* value, void (*destroy)(void*));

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
    if (!object_) return;
    check_object_release(G_OBJECT(object_));
    g_object_unref(object_);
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

// The name of a toolkit type that is no GObject (a boxed WebKit value), as a template argument.
template <std::size_t N>
struct TypeName {
  char text[N];
  constexpr TypeName(const char (&name)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
};

// GOwned for a boxed toolkit value, checked on release like a GRef:
// ToolkitOwned<WebKitUserScript, webkit_user_script_unref, "WebKitUserScript">.
template <auto Free, TypeName Name>
struct ToolkitFree {
  template <typename T>
  void operator()(T* resource) const {
    check_toolkit_release(Name.text);
    Free(resource);
  }
};
template <typename T, auto Free, TypeName Name>
using ToolkitOwned = std::unique_ptr<T, ToolkitFree<Free, Name>>;

// A shared, read-only hold on a value that keeps toolkit references (a call's reply and script context, an image),
// for the values that travel between threads: copies go anywhere, and whichever copy goes last, the value is
// destroyed on the main thread.
template <typename T>
class MainThreadShared {
 public:
  MainThreadShared() = default;
  explicit MainThreadShared(T value)
      : value_(new T(std::move(value)), [](T* held) {
          delete_on_main(held, [](void* p) { delete static_cast<T*>(p); });
        }) {}
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_.get(); }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  std::shared_ptr<T> value_;
};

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
  GError* get() { return error_; }
  std::string message(std::string_view fallback) const { return error_ ? error_->message : std::string(fallback); }

 private:
  GError* error_ = nullptr;
};

}  // namespace kova::framework
