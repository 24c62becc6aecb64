// DurableCommit and the two steps of OutputFile it drives: outputs are all
// flushed before the first rename, so a failure while flushing leaves every
// final path as it was; CommitBatch, whose outputs succeed or fail one by
// one; and InterruptGuard, which turns SIGINT, SIGTERM and
// SIGHUP into the removal of the temporary output and exit status 128 + N.
// (That fsync is called, and in which order, is checked with strace in the
// end-to-end cases.)
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/io/InterruptGuard.h"
#include "driver/io/PendingOutput.h"
#include "driver/output/CommitBatch.h"
#include "driver/output/DurableCommit.h"
#include "driver/output/FolderSync.h"
#include "driver/output/OutputFile.h"
#include "tests/support/TempDirTest.h"

namespace {

// The largest size no file system takes: ftruncate fails, so flush() does.
constexpr uint64_t kImpossibleSize = uint64_t{1} << 62;

// In a child that a death test runs: an interruption prints what it
// removed and what was already in place, then ends the process.
void installCountingGuard() {
  int error = 0;
  if (!InterruptGuard::install(
          [](int, const char*, const PendingOutput::Interrupted& found) {
            fprintf(stderr, "removed %d, published %d\n", found.removed, found.published);
          },
          &error))
    _exit(2);
}

class Folder : public TempDirTest {
 protected:
  static std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
};

TEST(DurableCommitFolderOf, NamesTheFolderOpenTakes) {
  EXPECT_EQ(DurableCommit::folderOf("out.img"), ".");
  EXPECT_EQ(DurableCommit::folderOf("/out.img"), "/");
  EXPECT_EQ(DurableCommit::folderOf("a/b/out.img"), "a/b");
  EXPECT_EQ(DurableCommit::folderOf("/a/out.img"), "/a");
}

TEST_F(Folder, PublishesEveryOutputWithOrWithoutSync) {
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "sync" : "no sync");
    OutputFile first;
    OutputFile second;
    ASSERT_TRUE(first.create(dir_ + "/first", 8));
    ASSERT_TRUE(second.create(dir_ + "/second", 8));
    ASSERT_EQ(pwrite(first.fd(), "one", 3, 0), 3);
    ASSERT_EQ(pwrite(second.fd(), "two", 3, 0), 3);
    DurableCommit commit(sync);
    commit.add(first, 3);
    commit.add(second, 3);
    ASSERT_TRUE(commit.run()) << commit.error();
    EXPECT_EQ(contents(dir_ + "/first"), "one");
    EXPECT_EQ(contents(dir_ + "/second"), "two");
    EXPECT_EQ(entries().size(), 2u) << "a temporary file was left";
  }
}

TEST_F(Folder, AFailedFlushRenamesNothing) {
  put(dir_ + "/first", "old one");
  put(dir_ + "/second", "old two");
  {
    OutputFile first;
    OutputFile second;
    ASSERT_TRUE(first.create(dir_ + "/first", 8));
    ASSERT_TRUE(second.create(dir_ + "/second", 8));
    ASSERT_EQ(pwrite(first.fd(), "new", 3, 0), 3);
    DurableCommit commit(true);
    commit.add(first, 3);
    commit.add(second, kImpossibleSize);
    EXPECT_FALSE(commit.run());
    EXPECT_EQ(commit.error().rfind(dir_ + "/second: cannot size the output: ", 0), 0u)
        << commit.error();
  }
  EXPECT_EQ(contents(dir_ + "/first"), "old one");
  EXPECT_EQ(contents(dir_ + "/second"), "old two");
  EXPECT_EQ(entries().size(), 2u) << "a temporary file was left";
}

// A batch takes outputs from sessions that are gone (the outputs are moved
// in), then flushes and renames each one; one that cannot be finished fails
// alone, keeps its old final path and leaves no temporary file.
TEST_F(Folder, ABatchPublishesEachOutputAndFailsOneAlone) {
  put(dir_ + "/second", "old two");
  const struct {
    const char* name;
    const char* text;
    uint64_t finalSize;
  } outputs[] = {
      {"first", "one", 3},
      {"second", "two", kImpossibleSize},
      {"third", "three", 5},
  };
  FolderSync folders;
  CommitBatch batch(CommitBatch::kMaxOutputs, folders);
  for (const auto& o : outputs) {
    OutputFile output;
    ASSERT_TRUE(output.create(dir_ + "/" + o.name, 64));
    ASSERT_EQ(pwrite(output.fd(), o.text, strlen(o.text), 0), static_cast<ssize_t>(strlen(o.text)));
    ASSERT_TRUE(output.startWriteback(strlen(o.text))) << output.error();
    batch.add(std::move(output), o.finalSize);
  }
  EXPECT_EQ(batch.size(), 3u);
  const std::vector<CommitBatch::Outcome> outcomes = batch.commit();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[0].published);
  EXPECT_FALSE(outcomes[1].published);
  EXPECT_EQ(outcomes[1].error.rfind(dir_ + "/second: cannot size the output: ", 0), 0u)
      << outcomes[1].error;
  EXPECT_TRUE(outcomes[2].published) << outcomes[2].error;
  EXPECT_EQ(batch.size(), 0u);
  EXPECT_EQ(contents(dir_ + "/first"), "one");
  EXPECT_EQ(contents(dir_ + "/second"), "old two");
  EXPECT_EQ(contents(dir_ + "/third"), "three");
  EXPECT_EQ(entries().size(), 3u) << "a temporary file was left";
  EXPECT_TRUE(folders.syncAll()) << folders.error();
}

TEST_F(Folder, SyncFolderReportsAFolderItCannotOpen) {
  int error = 0;
  EXPECT_TRUE(DurableCommit::syncFolder(dir_, &error));
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(DurableCommit::syncFolder(dir_ + "/missing", &error));
  EXPECT_EQ(error, ENOENT);
}

// Each signal, sent to the process from outside while an output is pending,
// removes the temporary file, says so once and exits with 128 + N; after the
// rename the output stays and the line says it was complete.
TEST_F(Folder, InterruptionsRemoveThePendingOutputAndExitWith128PlusN) {
  const struct {
    int number;
    const char* name;
    bool published;
  } cases[] = {
      {SIGINT, "SIGINT", false},
      {SIGTERM, "SIGTERM", false},
      {SIGHUP, "SIGHUP", false},
      {SIGTERM, "SIGTERM", true},
  };
  const std::string out = dir_ + "/out";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.published ? " after the rename" : ""));
    put(out, "before");
    auto run = [&] {
      int error = 0;
      if (!InterruptGuard::install(
              [](int number, const char* name, const PendingOutput::Interrupted& found) {
                fprintf(stderr, "%d %s %s\n", number, name,
                        found.published == 1 && found.removed == 0   ? "published"
                        : found.removed == 1 && found.published == 0 ? "removed"
                                                                     : "miscounted");
              },
              &error))
        _exit(2);
      OutputFile output;
      if (!output.create(out, 4)) _exit(3);
      if (pwrite(output.fd(), "new", 3, 0) != 3) _exit(4);
      if (c.published && !(output.flush(3, false) && output.publish())) _exit(5);
      kill(getpid(), c.number);
      pause();
      _exit(6);
    };
    const std::string said = std::to_string(c.number) + " " + c.name + " " +
                             (c.published ? "published" : "removed") + "\n$";
    EXPECT_EXIT(run(), testing::ExitedWithCode(128 + c.number), said);
    EXPECT_EQ(contents(out), c.published ? "new" : "before");
    EXPECT_EQ(entries(), std::vector<std::string>{"out"}) << "a temporary file was left";
  }
}

// A set restore's workers each have an output pending at once: an
// interruption removes every one of them, while an output already renamed
// into place by another thread stays.
TEST_F(Folder, AnInterruptionRemovesEveryWorkersPendingOutput) {
  const std::string done = dir_ + "/done";
  auto run = [&] {
    installCountingGuard();
    std::mutex lock;
    std::condition_variable changed;
    int pending = 0;
    auto worker = [&](const std::string& path) {
      OutputFile output;
      if (!output.create(path, 4)) _exit(3);
      std::unique_lock<std::mutex> hold(lock);
      ++pending;
      changed.notify_all();
      changed.wait(hold, [] { return false; });  // until the signal ends the process
    };
    std::thread first(worker, dir_ + "/first");
    std::thread second(worker, dir_ + "/second");
    OutputFile finished;
    if (!finished.create(done, 4) || !finished.flush(0, false) || !finished.publish()) _exit(4);
    {
      std::unique_lock<std::mutex> hold(lock);
      changed.wait(hold, [&] { return pending == 2; });
    }
    kill(getpid(), SIGTERM);
    first.join();
    _exit(5);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(128 + SIGTERM), "removed 2, published 1\n$");
  EXPECT_EQ(entries(), std::vector<std::string>{"done"}) << "a temporary file was left";
}

// A set worker's commit batch holds many written outputs at once, more than
// the table's default slots: once reserved, an interruption removes them all.
TEST_F(Folder, AnInterruptionRemovesAWholeCommitBatch) {
  constexpr int kOutputs = PendingOutput::kDefaultSlots * 5;
  auto run = [&] {
    installCountingGuard();
    if (!PendingOutput::reserve(kOutputs + 1, OutputFile::tempPathLength(dir_ + "/out-99")))
      _exit(3);
    FolderSync folders;
    CommitBatch batch(CommitBatch::kMaxOutputs, folders);
    for (int i = 0; i < kOutputs; ++i) {
      OutputFile output;
      if (!output.create(dir_ + "/out-" + std::to_string(i), 4) || !output.startWriteback(4))
        _exit(4);
      batch.add(std::move(output), 4);
    }
    OutputFile finished;
    if (!finished.create(dir_ + "/done", 4) || !finished.flush(0, false) || !finished.publish())
      _exit(5);
    kill(getpid(), SIGTERM);
    pause();
    _exit(6);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(128 + SIGTERM),
              "removed " + std::to_string(kOutputs) + ", published 1\n$");
  EXPECT_EQ(entries(), std::vector<std::string>{"done"}) << "a temporary file was left";
}

}  // namespace
