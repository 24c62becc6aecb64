/*
 * Loads the direct-I/O plug-in as a shared library and keeps its handle until destruction; load()
 * must succeed before the factory or symbol() lookups yield anything.
 */
#include "tools/PluginLoader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

constexpr const char* kPluginFileName = "libKelpDirectIO.so";
constexpr const char* kFactoryName = "OpenDirectIOBufferHandler";

PluginLoader::~PluginLoader() {
  if (library_ != nullptr) dlclose(library_);
}

std::string PluginLoader::defaultPluginPath() {
  char self[PATH_MAX];
  // readlink does not terminate the path, so its returned length builds the string;
  // /opt/k/bin/kelp-restore gives /opt/k/bin/../lib/libKelpDirectIO.so.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return kPluginFileName;
  std::string exe(self, static_cast<size_t>(n));
  std::string binDir = exe.substr(0, exe.rfind('/'));
  return binDir + "/../lib/" + kPluginFileName;
}

bool PluginLoader::load(const std::string& path) {
  // RTLD_NOW makes unresolved plug-in symbols fail here, not at their first call.
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    error_ = "cannot load plug-in " + path + ": " + dlerror();
    return false;
  }
  factory_ = reinterpret_cast<OpenDirectIOBufferHandlerFn>(dlsym(library_, kFactoryName));
  if (factory_ == nullptr) {
    error_ = "plug-in " + path + " has no " + kFactoryName;
    return false;
  }
  return true;
}

void* PluginLoader::symbol(const char* name) const {
  return library_ == nullptr ? nullptr : dlsym(library_, name);
}
