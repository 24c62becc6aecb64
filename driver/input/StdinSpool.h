// Standard input as a file the restore can seek in. A stream restore walks
// the record heads before the plug-in sees a byte, which a pipe cannot give
// twice, so the bytes read from the pipe are first copied into an unlinked
// temporary file (O_TMPFILE) in the output's folder; the copy disappears
// when its descriptor is closed, whatever happens to the process.
//
// Owns the descriptor until release(). Errors: copy() returns false with a
// message in error(); nothing is left behind. One thread at a time.
#ifndef KELP_DRIVER_INPUT_STDINSPOOL_H_
#define KELP_DRIVER_INPUT_STDINSPOOL_H_

#include <stdint.h>

#include <string>

class StdinSpool {
 public:
  // Standard input's name in messages.
  static constexpr const char* kLabel = "standard input";

  StdinSpool() = default;
  ~StdinSpool();
  StdinSpool(const StdinSpool&) = delete;
  StdinSpool& operator=(const StdinSpool&) = delete;

  // Reads `from` to its end into a new unlinked file in the folder of
  // `besidePath` (the output), so the copy takes space where the output
  // will.
  bool copy(int from, const std::string& besidePath);
  // The copy's descriptor, now the caller's.
  int release();
  uint64_t size() const { return size_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& what, int error);

  int fd_ = -1;
  uint64_t size_ = 0;
  std::string error_;
};

#endif  // KELP_DRIVER_INPUT_STDINSPOOL_H_
