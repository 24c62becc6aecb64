#include "driver/io/PendingOutput.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

namespace {

// Longest path the default table holds.
constexpr size_t kDefaultPathBytes = 4096;

// The table: a pending flag per slot, then the slots' paths, each
// `pathBytes` long, in an array of their own so that a scan reads only the
// flags. A slot's flag, read by the bus-error handler without the lock, is
// set only after its path is in place and cleared before the path changes.
struct Table {
  int slots;
  size_t pathBytes;
  std::atomic<bool>* pending;
  char* paths;

  char* path(int slot) const { return paths + static_cast<size_t>(slot) * pathBytes; }
};
static_assert(std::atomic<bool>::is_always_lock_free, "slot flags are read in a signal handler");
static_assert(std::atomic<Table*>::is_always_lock_free, "the table is read in a signal handler");

std::atomic<bool> g_defaultPending[PendingOutput::kDefaultSlots];
char g_defaultPaths[PendingOutput::kDefaultSlots][kDefaultPathBytes];
Table g_defaultTable = {PendingOutput::kDefaultSlots, kDefaultPathBytes, g_defaultPending,
                        &g_defaultPaths[0][0]};

std::atomic<Table*> g_table{&g_defaultTable};
std::mutex g_lock;
int g_nextFree = 0;   // where the search for a free slot starts
int g_published = 0;  // outputs renamed into place

}  // namespace

bool PendingOutput::reserve(int slots, size_t longestPath) {
  std::lock_guard<std::mutex> hold(g_lock);
  const Table& now = *g_table.load();
  if (slots <= now.slots && longestPath < now.pathBytes) return true;
  Table* table = new (std::nothrow) Table;
  if (table == nullptr) return false;
  table->slots = slots;
  table->pathBytes = longestPath + 1;
  table->pending = new (std::nothrow) std::atomic<bool>[static_cast<size_t>(slots)];
  table->paths = new (std::nothrow) char[static_cast<size_t>(slots) * table->pathBytes];
  if (table->pending == nullptr || table->paths == nullptr) {
    delete[] table->pending;
    delete[] table->paths;
    delete table;
    return false;
  }
  for (int slot = 0; slot < slots; ++slot) table->pending[slot].store(false);
  g_table.store(table);
  g_nextFree = 0;
  return true;
}

int PendingOutput::watch(const char* tempPath) {
  std::lock_guard<std::mutex> hold(g_lock);
  return watchLocked(tempPath);
}

int PendingOutput::createWatched(char* nameTemplate, int flags, int* slot) {
  std::lock_guard<std::mutex> hold(g_lock);
  const int fd = mkostemp(nameTemplate, flags);
  *slot = fd < 0 ? kUnwatched : watchLocked(nameTemplate);
  return fd;
}

int PendingOutput::watchLocked(const char* tempPath) {
  const Table& table = *g_table.load();
  if (strlen(tempPath) >= table.pathBytes) return kUnwatched;
  for (int tried = 0; tried < table.slots; ++tried) {
    const int slot = (g_nextFree + tried) % table.slots;
    if (table.pending[slot].load()) continue;
    strcpy(table.path(slot), tempPath);
    table.pending[slot].store(true);
    g_nextFree = (slot + 1) % table.slots;
    return slot;
  }
  return kUnwatched;
}

void PendingOutput::forget(int slot) {
  if (slot == kUnwatched) return;
  std::lock_guard<std::mutex> hold(g_lock);
  g_table.load()->pending[slot].store(false);
}

int PendingOutput::publish(int slot, const char* tempPath, const char* finalPath) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (rename(tempPath, finalPath) != 0) return errno;
  if (slot != kUnwatched) g_table.load()->pending[slot].store(false);
  ++g_published;
  return 0;
}

void PendingOutput::removeInSignalHandler() {
  const Table& table = *g_table.load();
  for (int slot = 0; slot < table.slots; ++slot) {
    if (table.pending[slot].load()) unlink(table.path(slot));
  }
}

PendingOutput::Interrupted PendingOutput::interrupt() {
  g_lock.lock();  // never released: the caller ends the process
  const Table& table = *g_table.load();
  Interrupted found;
  for (int slot = 0; slot < table.slots; ++slot) {
    if (!table.pending[slot].load()) continue;
    unlink(table.path(slot));
    table.pending[slot].store(false);
    ++found.removed;
  }
  found.published = g_published;
  return found;
}
