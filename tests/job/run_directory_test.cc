// Files a job names, reached inside the run directory only; job-file
// updates that never lose what the business program wrote.
#include "run_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ini.h"
#include "test_env.h"

namespace telquin {
namespace {

TEST(RunDirectory, LinksFifosAndFoldersAreRefusedWithTheirReason) {
  test::TempDir dir, outside;
  test::WriteFile(outside / "secret", "[Info]\nJob=Send\n");
  ASSERT_EQ(symlink((outside / "secret").c_str(), (dir / "LINK.FXI").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "PIPE.FXI").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir / "DIR.FXI").c_str(), 0700), 0);
  const std::pair<const char*, const char*> cases[] = {{"LINK.FXI", "symbolic link"},
                                                       {"PIPE.FXI", "FIFO"},
                                                       {"DIR.FXI", "folder"},
                                                       {"../secret", "plain file names"}};
  for (const auto& [name, reason] : cases) {
    for (int use = 0; use < 4; ++use) {
      try {
        if (use == 0)
          OpenRunDirectoryFile(dir.path(), name);
        else if (use == 1)
          ReadJobFile(dir.path(), name);
        else if (use == 2)
          ReadJobFileAt(OpenRunDirectory(dir.path()).get(), dir.path(), name);
        else
          UpdateJobFile(dir.path(), name, {{"Status", "x"}});
        ADD_FAILURE() << name << " use " << use;
      } catch (const AppError& error) {
        EXPECT_TRUE(IsRefusedName(error)) << error.description();
        EXPECT_NE(error.description().find(reason), std::string::npos) << error.description();
      }
    }
  }
  EXPECT_EQ(test::ReadFile(outside / "secret"), "[Info]\nJob=Send\n");
  try {
    OpenRunDirectoryFile(dir.path(), "NONE.TXT");
    ADD_FAILURE();
  } catch (const AppError& error) {
    EXPECT_EQ(error.number(), kFileNotFound);
  }
}

TEST(RunDirectory, TheKeysOfOneStepGoInOneReplacementKeepingOwnerAndMode) {
  test::TempDir dir;
  const std::string path = dir / "JOB.FXI";
  test::WriteFile(path, "[Info]\r\nToFaxNo=123\r\nJob=Send\r\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 12345, 23456), 0);
  }
  UpdateJobFile(dir.path(), "JOB.FXI", {{"FaxID", "7"}, {"Job", ""}, {"Status", "Sending"}});
  EXPECT_EQ(test::ReadFile(path), "[Info]\r\nToFaxNo=123\r\nJob=\r\nFaxID=7\r\nStatus=Sending\r\n");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  if (geteuid() == 0) {
    EXPECT_EQ(info.st_uid, 12345u);
    EXPECT_EQ(info.st_gid, 23456u);
  }
}

TEST(RunDirectory, AnUpdateThatCannotKeepTheOwnerIsRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to make a file of another user";
  test::TempDir dir;
  const std::string path = dir / "JOB.FXI";
  test::WriteFile(path, "[Info]\nJob=Check\n");
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  const pid_t child = fork();
  if (child == 0) {
    // An ordinary server updating root's job file.
    if (setegid(65534) != 0 || seteuid(65534) != 0)
      _exit(3);
    try {
      UpdateJobFile(dir.path(), "JOB.FXI", {{"Status", "Complete"}});
      _exit(1);
    } catch (const AppError& error) {
      _exit(error.number() == kPermissionDenied &&
                    error.description().find("keep its owner") != std::string::npos
                ? 0
                : 2);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(test::ReadFile(path), "[Info]\nJob=Check\n");
}

// A service user rewriting a program's file in a shared spool: the owner
// cannot be kept, the group can, and the group may do all the owner may.
TEST(RunDirectory, AServiceUserKeepsTheGroupWhenItMayDoAllTheOwnerMay) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to make a file of another user";
  struct Case {
    mode_t mode;
    bool updated;
  };
  for (const Case& c : {Case{0660, true}, Case{0640, false}}) {
    test::TempDir dir;
    const std::string path = dir / "JOB.FXI";
    test::WriteFile(path, "[Info]\nJob=Check\n");
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(chown(path.c_str(), 12345, 65534), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    const pid_t child = fork();
    if (child == 0) {
      if (setegid(65534) != 0 || seteuid(65534) != 0)
        _exit(3);
      try {
        UpdateJobFile(dir.path(), "JOB.FXI", {{"Status", "Complete"}});
        _exit(0);
      } catch (const AppError& error) {
        _exit(error.number() == kPermissionDenied ? 1 : 2);
      }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), c.updated ? 0 : 1) << std::oct << c.mode;
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, 65534u);
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    EXPECT_EQ(test::ReadFile(path) != "[Info]\nJob=Check\n", c.updated);
  }
}

// The business program truncates and rewrites its job file (in two writes)
// while the server updates it: after each of the program's rewrites the file
// must hold all the program's keys.
TEST(RunDirectory, AProgramRewritingItsJobFileNeverLosesItsKeys) {
  test::TempDir dir;
  const std::string path = dir / "JOB.FXI";
  const std::string first = "[Info]\r\nToName=Ann\r\nToFaxNo=5550100\r\n";
  const std::string second = "Subject=Invoice\r\nJob=Check\r\n";
  test::WriteFile(path, first + second);
  std::atomic<bool> done{false};
  std::thread server([&] {
    for (int n = 0; !done; ++n) {
      try {
        UpdateJobFile(dir.path(), "JOB.FXI", {{"Status", std::to_string(n)}});
      } catch (const AppError&) {
        // A file that kept changing is left for the next turn.
      }
    }
  });
  // The server tells a rewrite by its recent change time, so only a rewrite
  // that ends within that window is judged: on a loaded machine the 2 ms
  // pause can stretch past it, and such a round proves nothing either way.
  int lost = 0, judged = 0;
  for (int round = 0; round < 80; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(write(fd, second.data(), second.size()), static_cast<ssize_t>(second.size()));
    close(fd);
    const bool quick = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(20);
    // A rewrite that landed in the file just replaced is put back once the
    // writer is quiet: judge the file after that.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    const std::string now = test::ReadFile(path);
    bool whole = true;
    for (const char* key : {"ToName", "ToFaxNo", "Subject", "Job"})
      whole = whole && !IniValue(now, "Info", key, "").empty();
    if (quick) {
      ++judged;
      lost += whole ? 0 : 1;
    }
  }
  done = true;
  server.join();
  EXPECT_GE(judged, 20) << "too few rewrites were quick enough to judge";
  EXPECT_EQ(lost, 0) << "rounds that lost keys";
}

// What lets a scan take a job file's state from an earlier read: any write
// since, in place or by replacement, even one that keeps the size, shows.
TEST(RunDirectory, AReadStaysValidUntilTheFileIsWrittenOrReplaced) {
  test::TempDir dir;
  const UniqueFd dir_fd = OpenRunDirectory(dir.path());
  const std::string big(100000, 'x');  // many times a read's usual size
  for (const std::string& text : {std::string(), "[Info]\nJob=Done\n" + big}) {
    test::WriteFile(dir / "SIZE.FXI", text);
    EXPECT_EQ(ReadJobFile(dir.path(), "SIZE.FXI").bytes, text);
  }

  enum Change { kNone, kInPlaceSameSize, kReplaced, kRemoved, kModeChanged, kLinkPut };
  const std::pair<Change, bool> cases[] = {{kNone, true},         {kInPlaceSameSize, false},
                                           {kReplaced, false},    {kRemoved, false},
                                           {kModeChanged, false}, {kLinkPut, false}};
  for (const auto& [change, unchanged] : cases) {
    const std::string name = "JOB" + std::to_string(change) + ".FXI";
    const std::string path = dir / name;
    test::WriteFile(path, "[Info]\nJob=Done\n");
    const JobFileSnapshot read = ReadJobFileAt(dir_fd.get(), dir.path(), name);
    ASSERT_EQ(read.bytes, "[Info]\nJob=Done\n");
    if (change == kInPlaceSameSize) {
      const int fd = open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, "Save", 4, 11), 4);
      close(fd);
    } else if (change == kReplaced) {
      test::WriteFile(path + ".new", "[Info]\nJob=Save\n");
      ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    } else if (change == kRemoved) {
      ASSERT_EQ(unlink(path.c_str()), 0);
    } else if (change == kModeChanged) {
      ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    } else if (change == kLinkPut) {
      ASSERT_EQ(rename(path.c_str(), (path + ".old").c_str()), 0);
      ASSERT_EQ(symlink((path + ".old").c_str(), path.c_str()), 0);
    }
    EXPECT_EQ(JobFileUnchanged(dir_fd.get(), name, read), unchanged) << name;
  }
  EXPECT_FALSE(JobFileUnchanged(dir_fd.get(), "NONE.FXI", ReadJobFile(dir.path(), "NONE.FXI")));
}

TEST(RunDirectory, LeftoversOfACrashAreRemovedAndNothingElse) {
  test::TempDir dir;
  for (const char* name :
       {".JOB.FXI.tmp-a1B2c3", ".page123.4.tmp", ".job.fxi.tmp-000000", "JOB027.FMF.tmp4711",
        "KEEP.FXI", ".KEEP.TXT.tmp-a1b2c3", ".JOB.FXI.tmp-abc", "x.tmp", ".pageX.1.tmp", "KEEP.FMF",
        "KEEP.FMF.tmp", "KEEP.FMF.tmpx1"})
    test::WriteFile(dir / name, "x");
  EXPECT_EQ(RemoveRunDirectoryLeftovers(dir.path()), 4);
  for (const char* gone :
       {".JOB.FXI.tmp-a1B2c3", ".page123.4.tmp", ".job.fxi.tmp-000000", "JOB027.FMF.tmp4711"})
    EXPECT_NE(access((dir / gone).c_str(), F_OK), 0) << gone;
  for (const char* kept : {"KEEP.FXI", ".KEEP.TXT.tmp-a1b2c3", ".JOB.FXI.tmp-abc", "x.tmp",
                           ".pageX.1.tmp", "KEEP.FMF", "KEEP.FMF.tmp", "KEEP.FMF.tmpx1"})
    EXPECT_EQ(access((dir / kept).c_str(), F_OK), 0) << kept;
}

}  // namespace
}  // namespace telquin
