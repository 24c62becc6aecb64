// What a set restore's worker lends each of its items in turn, so that an
// item does not pay again for what the previous one set up: the handler
// opened from the one loaded plug-in, the pipeline buffer that feeds it
// (its pages touched once, not once per item), the writer thread with its
// windows, the worker's CommitBatch, which takes each finished output to be
// flushed and renamed with the worker's next ones, and the set's FolderSync,
// which flushes the output folders once at the set's end instead of after
// every rename.
//
// A plain aggregate of borrowed pointers, owned by the worker; any may be
// null (the session then opens, starts or flushes its own). One worker
// thread uses it, one item at a time.
#ifndef KELP_DRIVER_SESSION_ITEMRESOURCES_H_
#define KELP_DRIVER_SESSION_ITEMRESOURCES_H_

#include <memory>

class CommitBatch;
class DUVBufferHandlerDirectIOImpl;
class FolderSync;
class PipelineFeeder;
class WindowWriter;

struct ItemResources {
  DUVBufferHandlerDirectIOImpl* handler = nullptr;
  // Where the writer lives between items: empty until the first item that
  // writes through windows starts one, which later items write through.
  std::unique_ptr<WindowWriter>* writer = nullptr;
  // The same for the feeder of `handler`.
  std::unique_ptr<PipelineFeeder>* feeder = nullptr;
  // Null for a set run with --no-sync, and for outputs with records to place
  // before their rename (those commit at once).
  CommitBatch* batch = nullptr;
  FolderSync* folders = nullptr;
};

#endif  // KELP_DRIVER_SESSION_ITEMRESOURCES_H_
