#pragma once
// A library opened by name at run time, for dependencies that are optional or too costly to load before they are
// needed. Once opened it stays loaded for the rest of the process: entry points taken from it stay valid.
#include <dlfcn.h>

#include <initializer_list>
#include <type_traits>

namespace kova::support {

class SharedLibrary {
 public:
  // The first of `names` (sonames, tried in order) that loads.
  static SharedLibrary open(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL)) return SharedLibrary(handle);
    }
    return SharedLibrary(nullptr);
  }

  explicit operator bool() const { return handle_ != nullptr; }

  // Points `slot` at the entry point `name`; false, and a null slot, when the library has none.
  template <typename Fn>
    requires std::is_pointer_v<Fn> && std::is_function_v<std::remove_pointer_t<Fn>>
  bool bind(Fn& slot, const char* name) const {
    slot = handle_ ? reinterpret_cast<Fn>(dlsym(handle_, name)) : nullptr;
    return slot != nullptr;
  }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace kova::support
