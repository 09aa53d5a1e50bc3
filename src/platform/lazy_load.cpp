// Binds the lazy-loading stubs that cmake/lazy_stubs.py writes for the large
// libraries (image codecs, metadata, HTTP, Unicode, PDF, keyring): none of
// them is mapped when the process starts, so a short run such as
// `glimmerdeck invoke settings_get` pays only for what it uses. The first call
// of a stub opens its library and binds that stub; later calls jump straight
// to the library.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#define GD_HIDDEN __attribute__((visibility("hidden")))

extern "C" {
GD_HIDDEN extern void* glimmerdeck_lazy_slots[];
// Offsets into glimmerdeck_lazy_text.
GD_HIDDEN extern const unsigned glimmerdeck_lazy_names[];
GD_HIDDEN extern const unsigned glimmerdeck_lazy_sonames[];
GD_HIDDEN extern const char glimmerdeck_lazy_text[];
GD_HIDDEN extern const unsigned glimmerdeck_lazy_library_of[];
GD_HIDDEN extern const unsigned glimmerdeck_lazy_library_count;

// Called by a stub's first call with the stub's index; returns the real
// function, which the stub then jumps to with the caller's arguments intact.
// A library or function that cannot be found ends the process, as the
// dynamic loader would have at start-up.
GD_HIDDEN void* glimmerdeck_lazy_resolve(unsigned long index) noexcept {
  static std::mutex mutex;
  static void* handles[256];
  std::lock_guard lock(mutex);
  const unsigned lib = glimmerdeck_lazy_library_of[index];
  if (lib >= glimmerdeck_lazy_library_count || lib >= sizeof handles / sizeof handles[0]) std::abort();
  const char* soname = glimmerdeck_lazy_text + glimmerdeck_lazy_sonames[lib];
  const char* name = glimmerdeck_lazy_text + glimmerdeck_lazy_names[index];
  if (!handles[lib]) {
    // Global, as if linked: modules the library loads itself find it.
    handles[lib] = ::dlopen(soname, RTLD_NOW | RTLD_GLOBAL);
    if (!handles[lib]) {
      std::fprintf(stderr, "glimmerdeck: cannot load %s: %s\n", soname, ::dlerror());
      std::abort();
    }
  }
  void* fn = ::dlsym(handles[lib], name);
  if (!fn) {
    std::fprintf(stderr, "glimmerdeck: %s has no function %s\n", soname, name);
    std::abort();
  }
  __atomic_store_n(&glimmerdeck_lazy_slots[index], fn, __ATOMIC_RELEASE);
  return fn;
}
}
