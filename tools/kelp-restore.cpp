// kelp-restore: a command-line host for libKelpDirectIO.so. It loads the
// plug-in as a restore service does and drives a handler through its
// interface.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <boost/make_shared.hpp>
#include <memory>
#include <string>

#include "CNyError.h"
#include "PluginLoader.h"
#include "StderrLogWriter.h"

namespace {

void usage() {
  fprintf(stderr,
          "usage: kelp-restore demo [--plugin PATH] [--log-level N]\n"
          "  demo   load the plug-in, open a handler, attach a context and drive the\n"
          "         calls that carry no data\n");
}

// Shows the handler's life cycle against the stand-in logger.
int runDemo(const PluginLoader& plugin) {
  DirectIOContext context;
  memset(&context, 0, sizeof context);
  std::unique_ptr<DUVBufferHandlerDirectIOImpl> handler(plugin.openHandler());
  handler->setContext(&context);
  handler->setJobID(42);
  const char* destination = "/restore/demo";
  CNyError result = handler->setDestination(destination);
  printf("setDestination -> code %d, context destination %s\n", result.code,
         context.destination == destination ? "set" : "NOT set");
  result = handler->OnBufferPlFsOptHdr(nullptr, 0);
  printf("OnBufferPlFsOptHdr -> code %d\n", result.code);
  result = handler->OnError(CNyError(5, boost::shared_ptr<FXErrorPrivate>()));
  printf("OnError -> code %d\n", result.code);
  g_ptrLogWriter->writeLog(0, "int main(int, char**)", __LINE__, 0, 0,
                           "demo host: handler driven, destroying it");
  handler.reset();
  printf("handler destroyed\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 2;
  }
  std::string command = argv[1];
  std::string pluginPath = PluginLoader::defaultPluginPath();
  int logLevel = 0;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--plugin" && i + 1 < argc) {
      pluginPath = argv[++i];
    } else if (arg == "--log-level" && i + 1 < argc) {
      logLevel = atoi(argv[++i]);
    } else {
      usage();
      return 2;
    }
  }
  g_ptrLogWriter = boost::make_shared<StderrLogWriter>(logLevel);

  PluginLoader plugin;
  if (!plugin.load(pluginPath)) {
    fprintf(stderr, "kelp-restore: %s\n", plugin.error().c_str());
    return 1;
  }
  if (command == "demo") return runDemo(plugin);
  usage();
  return 2;
}
