// The handler object's fields as a host sees them in memory: the interface's
// `context` after the virtual table pointer, then jobId, extentOffset and the
// stream filter's pointer, each with the value a fresh handler holds. One
// table for the unit tests (a handler built directly) and the plug-in tests
// (a handler made by the loaded plug-in).
#ifndef KELP_TESTS_SUPPORT_HANDLERFIELDS_H_
#define KELP_TESTS_SUPPORT_HANDLERFIELDS_H_

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

struct HandlerField {
  const char* name;
  size_t offset;
  uint64_t freshValue;  // all fields are 8 bytes wide
};

constexpr HandlerField kHandlerFields[] = {
    {"context", 8, 0},
    {"jobId", 16, static_cast<uint64_t>(-1)},
    {"extentOffset", 24, 0},
    {"streamFilter", 32, 0},  // the shared pointer's object pointer
};

inline uint64_t handlerFieldValue(const void* handler, const HandlerField& field) {
  uint64_t value;
  memcpy(&value, static_cast<const char*>(handler) + field.offset, sizeof value);
  return value;
}

// Every field of `handler` holds its fresh value.
inline void expectFreshHandler(const void* handler) {
  for (const HandlerField& field : kHandlerFields) {
    EXPECT_EQ(handlerFieldValue(handler, field), field.freshValue) << field.name;
  }
}

#endif  // KELP_TESTS_SUPPORT_HANDLERFIELDS_H_
