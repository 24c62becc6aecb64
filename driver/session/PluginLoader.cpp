/*
 * Locates the plug-in library, beside the program when installed or in a build tree, opens it, and
 * resolves its handler factory, which openHandler() then calls; the destructor closes the library.
 */
#include "driver/session/PluginLoader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

// The installed plug-in's folder relative to the program's (set by the build).
#ifndef KELP_INSTALLED_PLUGIN_DIR
#define KELP_INSTALLED_PLUGIN_DIR "../lib"
#endif

constexpr const char* kPluginFileName = "libKelpDirectIO.so";
constexpr const char* kFactoryName = "OpenDirectIOBufferHandler";
constexpr const char* kInstalledPluginDir = KELP_INSTALLED_PLUGIN_DIR;
constexpr const char* kBuildTreePluginDir = "../lib";

PluginLoader::~PluginLoader() {
  if (library_ != nullptr) dlclose(library_);
}

std::string PluginLoader::defaultPluginPath() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // Without the program's own path the bare file name is returned, which dlopen looks up on its
  // library search path.
  if (n <= 0) return kPluginFileName;
  std::string exe(self, static_cast<size_t>(n));
  std::string binDir = exe.substr(0, exe.rfind('/'));
  std::string installed = binDir + "/" + kInstalledPluginDir + "/" + kPluginFileName;
  std::string buildTree = binDir + "/" + kBuildTreePluginDir + "/" + kPluginFileName;
  // The installed path wins unless only the build-tree copy exists, so a load failure names the
  // installed path.
  if (access(installed.c_str(), F_OK) != 0 && access(buildTree.c_str(), F_OK) == 0)
    return buildTree;
  return installed;
}

bool PluginLoader::load(const std::string& path) {
  // RTLD_NOW resolves every symbol here, so a missing dependency fails this call rather than a
  // later handler call.
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    error_ = "cannot load plug-in " + path + ": " + dlerror();
    return false;
  }
  factory_ = reinterpret_cast<OpenDirectIOBufferHandlerFn>(dlsym(library_, kFactoryName));
  // The library stays open after this failure; the destructor closes it.
  if (factory_ == nullptr) {
    error_ = "plug-in " + path + " has no " + kFactoryName;
    return false;
  }
  return true;
}

void* PluginLoader::symbol(const char* name) const {
  return library_ == nullptr ? nullptr : dlsym(library_, name);
}
