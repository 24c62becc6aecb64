// minimal-host: the smallest host of libKelpDirectIO.so. It loads the plug-in
// with dlopen, attaches a context for memory delivery, restores one item (a
// Windows backup stream, which the plug-in reduces to its $DATA bytes) into
// memory and prints what the plug-in placed.
//
//   minimal-host IN [OUT]    OUT, if given, receives the placed bytes
//
// It is built only against an installed tree (find_package or pkg-config),
// which also gives it the plug-in's path (KELP_PLUGIN_PATH). The README's host
// snippet is the part between the snippet markers below.
#include <dlfcn.h>
#include <stdio.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <fstream>
#include <iterator>
#include <vector>

#include "handler/DUVBufferHandlerDirectIOImpl.h"
#include "handler/PipelineBuffer.h"
#include "host/StderrLogWriter.h"

namespace {

constexpr int32_t kWindowsBackupStream = 2;  // a Windows data type: the plug-in filters it
constexpr size_t kPayloadBytes = 64 * 1024;  // payload per pipeline buffer
constexpr long long kJobId = 1;

bool failed(const char* operation, const CNyError& result) {
  if (result.code == 0) return false;
  fprintf(stderr, "minimal-host: %s failed with code %u\n", operation,
          static_cast<unsigned int>(result.code));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: minimal-host IN [OUT]\n");
    return 2;
  }
  const char* input = argv[1];
  const char* output = argc == 3 ? argv[2] : nullptr;
  std::ifstream in(input, std::ios::binary);
  std::vector<char> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && !in) {
    fprintf(stderr, "minimal-host: cannot read %s\n", input);
    return 1;
  }
  // The $DATA bytes are never more than the stream that carries them.
  std::vector<char> destination(stream.size());
  std::vector<char> pipelineBuffer(kPipelineHeaderSize + kPayloadBytes);
  const char* pluginPath = KELP_PLUGIN_PATH;
  int64_t fileSize = static_cast<int64_t>(stream.size());  // an upper bound here

  // The host's logger must be in place before a handler exists.
  g_ptrLogWriter = boost::make_shared<StderrLogWriter>(0);

  // [host-snippet-begin]
  void* lib = dlopen(pluginPath, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    fprintf(stderr, "minimal-host: %s\n", dlerror());
    return 1;
  }
  auto open =
      reinterpret_cast<OpenDirectIOBufferHandlerFn>(dlsym(lib, "OpenDirectIOBufferHandler"));

  DirectIOContext ctx{};            // host-owned; lives as long as the handler
  ctx.buffer = destination.data();  // memory delivery at buffer + extentOffset
  int64_t expected = fileSize;
  ctx.extentSize = &expected;  // expected size in, actual size out

  DUVBufferHandlerDirectIOImpl* handler = open();
  handler->setContext(&ctx);
  handler->setJobID(kJobId);
  handler->setDestination("memory");

  CXFileHeader fileHeader{};
  fileHeader.dataType = kWindowsBackupStream;
  handler->OnBufferPlFsHdr(&fileHeader);                        // per item
  char* payload = pipelineBuffer.data() + kPipelineHeaderSize;  // after the 96-byte header
  for (size_t at = 0; at < stream.size(); at += kPayloadBytes) {
    unsigned int length = static_cast<unsigned int>(std::min(kPayloadBytes, stream.size() - at));
    std::copy_n(stream.data() + at, length, payload);
    CNyError r = handler->OnBufferPlData(pipelineBuffer.data(), length);
    if (failed("OnBufferPlData", r)) return 1;
  }
  CNyError r = handler->OnBufferPlFsEof(pipelineBuffer.data(), 0);  // reports and resets the extent
  if (failed("OnBufferPlFsEof", r)) return 1;
  delete handler;  // virtual destructor
  // [host-snippet-end]

  printf("minimal-host: placed %lld bytes from %s\n", static_cast<long long>(expected), input);
  if (output != nullptr) {
    std::ofstream out(output, std::ios::binary);
    out.write(destination.data(), expected);
    if (!out) {
      fprintf(stderr, "minimal-host: cannot write %s\n", output);
      return 1;
    }
  }
  dlclose(lib);
  return 0;
}
