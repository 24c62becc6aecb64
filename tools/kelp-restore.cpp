// kelp-restore: a command-line host for libKelpDirectIO.so. It loads the
// plug-in as a restore service does, attaches a context and drives a handler
// with real pipeline buffers to restore files, Windows backup streams and
// chains of Hyper-V extents. Exit status 0 only on success.
#include <stdio.h>

#include <boost/make_shared.hpp>
#include <string>

#include "host/StderrLogWriter.h"
#include "tools/DriverOptions.h"
#include "tools/PluginLoader.h"
#include "tools/RestoreJob.h"

namespace {

constexpr int kExitUsage = 2;

}  // namespace

int main(int argc, char** argv) {
  DriverOptions options;
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    fputs(DriverOptions::usage(), argc < 2 ? stderr : stdout);
    return argc < 2 ? kExitUsage : 0;
  }
  if (!options.parse(argc, argv)) {
    fprintf(stderr, "kelp-restore: %s (kelp-restore --help shows the usage)\n",
            options.error.c_str());
    return kExitUsage;
  }
  // The host installs its logger before it creates a handler.
  g_ptrLogWriter = boost::make_shared<StderrLogWriter>(options.logLevel);

  PluginLoader plugin;
  std::string path =
      options.pluginPath.empty() ? PluginLoader::defaultPluginPath() : options.pluginPath;
  if (options.command != DriverOptions::Command::kStreamList && !plugin.load(path)) {
    fprintf(stderr, "kelp-restore: %s\n", plugin.error().c_str());
    return RestoreJob::kExitFailure;
  }
  return RestoreJob(options, plugin).run();
}
