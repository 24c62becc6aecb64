// Reads a fuzz input front to back as the choices of a fuzz target: single
// bytes, lengths drawn from small values and a few larger ones, and runs of
// raw bytes. Once the input is used up every read yields 0 or nothing, so a
// target's loop ends. Borrows the input; one target call uses it.
#ifndef KELP_FUZZ_FUZZINPUT_H_
#define KELP_FUZZ_FUZZINPUT_H_

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <iterator>
#include <string>

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ == size_; }

  uint8_t byte() { return empty() ? 0 : data_[at_++]; }

  // A length: a value below kSmallLengths is itself; larger values pick one of
  // the sizes around common buffer and sector boundaries.
  uint32_t length() {
    const uint8_t v = byte();
    if (v < kSmallLengths) return v;
    return kLargeLengths[(v - kSmallLengths) % std::size(kLargeLengths)];
  }

  // Up to `n` raw bytes, fewer when the input ends first.
  std::string bytes(size_t n) {
    const size_t taken = std::min(n, size_ - at_);
    std::string out(reinterpret_cast<const char*>(data_ + at_), taken);
    at_ += taken;
    return out;
  }

 private:
  static constexpr uint8_t kSmallLengths = 200;
  static constexpr uint32_t kLargeLengths[] = {255,  256,  276,  511,  512,   513,
                                               1000, 4095, 4096, 4097, 65535, 65536};

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

#endif  // KELP_FUZZ_FUZZINPUT_H_
