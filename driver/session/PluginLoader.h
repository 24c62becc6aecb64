// Loads libKelpDirectIO.so the way a host does: dlopen by path, then dlsym of
// the factory by its plain name. The library stays loaded for the loader's
// life; handlers it made must be destroyed first. Errors are reported by
// load() returning false with a message in error().
#ifndef KELP_DRIVER_SESSION_PLUGINLOADER_H_
#define KELP_DRIVER_SESSION_PLUGINLOADER_H_

#include <string>

#include "handler/DUVBufferHandlerDirectIOImpl.h"

class PluginLoader {
 public:
  PluginLoader() = default;
  ~PluginLoader();
  PluginLoader(const PluginLoader&) = delete;
  PluginLoader& operator=(const PluginLoader&) = delete;

  // The plug-in installed with a program: libKelpDirectIO.so in the private
  // library folder (<dir of exe>/../lib/kelp-directio), or, in a build tree,
  // <dir of exe>/../lib.
  static std::string defaultPluginPath();

  bool load(const std::string& path);
  const std::string& error() const { return error_; }

  // A new handler from the plug-in's factory; the caller owns it.
  DUVBufferHandlerDirectIOImpl* openHandler() const { return factory_(); }

  // Any other exported name of the loaded plug-in (for example the sector
  // bitmap's constructor), or null when it has none.
  void* symbol(const char* name) const;

 private:
  void* library_ = nullptr;
  OpenDirectIOBufferHandlerFn factory_ = nullptr;
  std::string error_;
};

#endif  // KELP_DRIVER_SESSION_PLUGINLOADER_H_
