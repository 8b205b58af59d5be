/*
 * Checks file streams against real files in a scratch folder: what each open mode does to the
 * content, which opens may exist side by side, and what error a failed open reports. The lock
 * lives as long as its stream, so the tests free streams in the middle, by a scope or by resetting
 * a pointer, to see when a file becomes available again. The last test covers streams built on a
 * descriptor that is already open.
 */
#include "platform/file_stream.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/exceptions.h"
#include "tests/platform/scratch_folder.h"

namespace {

// Takes the size first, then rewinds and reads that many bytes. It moves the stream's position:
// afterwards that is at the end of the content.
std::string ReadAll(TFileStream& stream) {
  std::string content(static_cast<size_t>(stream.Size()), '\0');
  stream.SetPosition(0);
  stream.ReadBuffer(content.data(), static_cast<int64_t>(content.size()));
  return content;
}

// The system's part of the message comes from strerror, so the expectation follows the platform's
// wording.
std::string OpenError(const std::string& file, int error) {
  return "Cannot open file \"" + file + "\". " + std::strerror(error);
}

TEST(FileStreamTest, CreateWritesANewFileAndEmptiesAnExistingOne) {
  TScratchFolder folder;
  const std::string file = folder / "a.bin";
  {
    TFileStream stream(file, TFileMode::fmCreate, TShareMode::fmShareExclusive);
    stream.WriteBuffer("hello", 5);
    EXPECT_EQ(ReadAll(stream), "hello");  // fmCreate also reads
  }
  EXPECT_EQ(ReadBytes(file), "hello");
  {
    // The file holds five bytes at this point. They must be gone on opening, before anything is
    // written.
    TFileStream stream(file, TFileMode::fmCreate, TShareMode::fmShareExclusive);
    EXPECT_EQ(stream.Size(), 0);
  }
  EXPECT_EQ(ReadBytes(file), "");
}

TEST(FileStreamTest, OpenKeepsTheContent) {
  TScratchFolder folder;
  const std::string file = folder / "a.txt";
  WriteBytes(file, "0123456789");
  {
    TFileStream stream(file, TFileMode::fmOpenWrite, TShareMode::fmShareExclusive);
    // Seek answers with the new position counted from the start, so 0 from the end of ten bytes is
    // 10. Writing there appends.
    EXPECT_EQ(stream.Seek(0, TSeekOrigin::soEnd), 10);
    stream.WriteBuffer("AB", 2);
  }
  EXPECT_EQ(ReadBytes(file), "0123456789AB");

  TFileStream stream(file, TFileMode::fmOpenReadWrite, TShareMode::fmShareExclusive);
  stream.SetPosition(8);
  // Position 8 would lie beyond the new end, so shrinking to 4 has to pull it back to 4.
  stream.SetSize(4);
  EXPECT_EQ(stream.Position(), 4);
  EXPECT_EQ(ReadAll(stream), "0123");
  char byte;
  // ReadAll left the position at the end, where a read gives 0 bytes and no error. A negative
  // count gives 0 as well.
  EXPECT_EQ(stream.Read(&byte, 1), 0);
  EXPECT_EQ(stream.Read(&byte, -1), 0);
}

TEST(FileStreamTest, AnExclusiveOpenShutsOutEverySecondOpen) {
  TScratchFolder folder;
  const std::string file = folder / "busy.txt";
  WriteBytes(file, "content");
  auto first = std::make_unique<TFileStream>(file, TFileMode::fmOpenRead,
                                             TShareMode::fmShareExclusive);
  // Both opens only read, so it is the share mode that refuses the second. It fails at once with
  // EWOULDBLOCK and does not wait for the holder.
  try {
    TFileStream second(file, TFileMode::fmOpenRead, TShareMode::fmShareExclusive);
    ADD_FAILURE() << "second exclusive open succeeded";
  } catch (const EFOpenError& error) {
    EXPECT_EQ(std::string(error.what()), OpenError(file, EWOULDBLOCK));
  }
  EXPECT_THROW(TFileStream(file, TFileMode::fmOpenRead, TShareMode::fmShareDenyWrite),
               EFOpenError);
  // A create of the file in use fails and must not empty it under its holder.
  EXPECT_THROW(TFileStream(file, TFileMode::fmCreate, TShareMode::fmShareExclusive),
               EFCreateError);
  EXPECT_EQ(ReadAll(*first), "content");

  first.reset();
  TFileStream again(file, TFileMode::fmOpenRead, TShareMode::fmShareExclusive);
  EXPECT_EQ(ReadAll(again), "content");
}

// A child process started by another thread holds copies of the server's
// descriptors until it replaces its program; a file freed meanwhile must not
// stay locked by that copy.
TEST(FileStreamTest, AFreedStreamLetsGoOfItsLockWhileAChildHoldsACopy) {
  TScratchFolder folder;
  const std::string file = folder / "held.txt";
  WriteBytes(file, "content");
  auto first = std::make_unique<TFileStream>(file, TFileMode::fmOpenWrite,
                                             TShareMode::fmShareExclusive);
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  // The child's descriptors refer to the same open files as the parent's. A lock tied to the open
  // file, as that of flock is, outlasts the parent's close while such a copy exists, so the stream
  // has to unlock before it closes.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Holds every inherited descriptor until the parent closes its pipe end.
    ::close(release[1]);
    char byte;
    // Read returns 0 once no write end is left, which is why the child closed its own copy first.
    // Only an interrupted read is tried again.
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(release[0]);
  first.reset();
  // The parent's pipe end is still open, so the child is alive and holding its copy during this
  // open.
  EXPECT_NO_THROW(TFileStream(file, TFileMode::fmOpenRead, TShareMode::fmShareExclusive));
  ::close(release[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST(FileStreamTest, DenyWriteOpensShareWithEachOtherOnly) {
  TScratchFolder folder;
  const std::string file = folder / "shared.txt";
  WriteBytes(file, "x");
  TFileStream first(file, TFileMode::fmOpenRead, TShareMode::fmShareDenyWrite);
  TFileStream second(file, TFileMode::fmOpenRead, TShareMode::fmShareDenyWrite);
  EXPECT_THROW(TFileStream(file, TFileMode::fmOpenWrite, TShareMode::fmShareExclusive),
               EFOpenError);
}

TEST(FileStreamTest, ReportsWhatCannotBeOpened) {
  TScratchFolder folder;
  const std::string missing = folder / "missing.txt";
  try {
    TFileStream stream(missing, TFileMode::fmOpenRead, TShareMode::fmShareExclusive);
    ADD_FAILURE() << "opened a missing file";
  } catch (const EFOpenError& error) {
    EXPECT_EQ(std::string(error.what()), OpenError(missing, ENOENT));
  }
  try {
    // The system's open accepts a folder for reading, so EISDIR takes a check beyond that call.
    TFileStream stream(folder.Path(), TFileMode::fmOpenRead, TShareMode::fmShareExclusive);
    ADD_FAILURE() << "opened a folder as a file";
  } catch (const EFOpenError& error) {
    EXPECT_EQ(std::string(error.what()), OpenError(folder.Path(), EISDIR));
  }
  const std::string nested = folder / "no/such.txt";
  try {
    TFileStream stream(nested, TFileMode::fmCreate, TShareMode::fmShareExclusive);
    ADD_FAILURE() << "created a file in a missing folder";
  } catch (const EFCreateError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot create file \"" + nested + "\". " + std::strerror(ENOENT));
  }
}

TEST(FileStreamTest, TakesOverADescriptorAndClosesItWhenTheLockFails) {
  TScratchFolder folder;
  const std::string file = folder / "fd.txt";
  WriteBytes(file, "data");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto holder = std::make_unique<TFileStream>(fd, file, TFileMode::fmOpenRead,
                                              TShareMode::fmShareExclusive);
  EXPECT_EQ(holder->Handle(), fd);
  EXPECT_EQ(ReadAll(*holder), "data");

  // A second open, not a duplicate of the first descriptor: it counts as a separate holder and so
  // meets the lock, even within one process.
  const int second_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(second_fd, 0);
  EXPECT_THROW(TFileStream(second_fd, file, TFileMode::fmOpenRead, TShareMode::fmShareExclusive),
               EFOpenError);
  // The failed constructor has already closed the descriptor, so a caller must not close it again.
  // Clearing errno makes sure that EBADF comes from this fcntl.
  errno = 0;
  EXPECT_EQ(::fcntl(second_fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);

  holder.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed with its stream
}

}  // namespace
