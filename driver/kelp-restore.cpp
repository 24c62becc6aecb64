// kelp-restore: a command-line host for libKelpDirectIO.so. It loads the
// plug-in as a restore service does, attaches a context and drives a handler
// with real pipeline buffers to restore files, Windows backup streams and
// chains of Hyper-V extents. Exit status: 0 success, 1 the restore failed,
// 2 usage error.
#include <stdio.h>

#include <boost/make_shared.hpp>
#include <string>

#include "driver/cli/DriverOptions.h"
#include "driver/cli/DriverReport.h"
#include "driver/commands/RestoreJob.h"
#include "driver/session/BuildRecord.h"
#include "driver/session/PluginLoader.h"
#include "host/StderrLogWriter.h"

namespace {

constexpr int kExitUsage = 2;

#ifndef KELP_DRIVER_VERSION
#define KELP_DRIVER_VERSION "unknown"
#endif

// --version: the driver's version, then the plug-in it would load and that
// plug-in's build record. Fails when the plug-in cannot be loaded or carries
// no readable build record.
int printVersion(const std::string& path) {
  printf("kelp-restore %s\n", KELP_DRIVER_VERSION);
  printf("plug-in: %s\n", path.c_str());
  BuildRecord record;
  bool found = record.read(path);
  if (found) {
    printf("plug-in build record: %s\n", record.text().c_str());
  } else {
    printf("plug-in build record: none (%s)\n", record.error().c_str());
  }
  fflush(stdout);
  PluginLoader plugin;
  if (!plugin.load(path)) {
    fprintf(stderr, "kelp-restore: %s\n", plugin.error().c_str());
    return DriverReport::kExitFailure;
  }
  return found ? 0 : DriverReport::kExitFailure;
}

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

  std::string path =
      options.pluginPath.empty() ? PluginLoader::defaultPluginPath() : options.pluginPath;
  if (options.version) return printVersion(path);
  PluginLoader plugin;
  if (options.command != DriverOptions::Command::kStreamList && !plugin.load(path)) {
    fprintf(stderr, "kelp-restore: %s\n", plugin.error().c_str());
    if (options.json) DriverReport::errorRecord(plugin.error()).print(stdout);
    return DriverReport::kExitFailure;
  }
  return RestoreJob(options, plugin).run();
}
