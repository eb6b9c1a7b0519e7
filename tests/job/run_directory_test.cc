// Files a job names, reached inside the run directory only; job-file
// updates that never lose what the business program wrote.
#include "run_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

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

// A server user without CAP_LEASE, on files of another user: the update goes
// by the checked replacement, and the first one says so, once.
TEST(RunDirectory, WithoutALeaseTheUpdateFallsBackAndSaysSoOnce) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to make a file of another user";
  test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  for (const char* name : {"A.FXI", "B.FXI"}) {
    test::WriteFile(dir / name, "[Info]\nJob=Check\n");
    ASSERT_EQ(chown((dir / name).c_str(), 12345, 65534), 0);
    ASSERT_EQ(chmod((dir / name).c_str(), 0666), 0);
  }
  const pid_t child = fork();
  if (child == 0) {
    if (setegid(65534) != 0 || seteuid(65534) != 0)
      _exit(3);
    std::vector<std::string> notices;
    SetJobFileNotice([&](const std::string& text) { notices.push_back(text); });
    try {
      UpdateJobFile(dir.path(), "A.FXI", {{"Status", "Complete"}});
      UpdateJobFile(dir.path(), "B.FXI", {{"Status", "Complete"}});
    } catch (const AppError&) {
      _exit(2);
    }
    _exit(notices.size() == 1 && notices[0].find("without a lease") != std::string::npos &&
                  notices[0].find("CAP_LEASE") != std::string::npos
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (const char* name : {"A.FXI", "B.FXI"})
    EXPECT_EQ(IniValue(test::ReadFile(dir / name), "Info", "Status", ""), "Complete") << name;
}

// A program that polls its job file without pause never leaves it closed
// long enough for a lease: the update still lands, the unleased way.
TEST(RunDirectory, AJobFilePolledWithoutPauseIsStillUpdated) {
  test::TempDir dir;
  const std::string path = dir / "POLL.FXI";
  test::WriteFile(path, "[Info]\nJob=Check\nToName=Ann\n");
  const pid_t poller = fork();
  if (poller == 0) {
    for (;;) {
      const int fd = open(path.c_str(), O_RDONLY);
      char buffer[256];
      if (fd >= 0) {
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
        close(fd);
      }
    }
  }
  std::string error;
  for (int i = 0; i < 5 && error.empty(); ++i) {
    try {
      UpdateJobFile(dir.path(), "POLL.FXI", {{"Status", "Round " + std::to_string(i)}});
    } catch (const AppError& failure) {
      error = failure.description();
    }
  }
  kill(poller, SIGKILL);
  waitpid(poller, nullptr, 0);
  EXPECT_EQ(error, "");
  const std::string text = test::ReadFile(path);
  EXPECT_EQ(IniValue(text, "Info", "Status", ""), "Round 4");
  EXPECT_EQ(IniValue(text, "Info", "ToName", ""), "Ann");
}

// A business program's job file, and another process (the server) that keeps
// updating it while the program rewrites it in one of the ways programs
// write files; after each rewrite the file must hold all the program's keys.
class RewriteRace : public ::testing::Test {
 protected:
  enum Way { kInPlace, kTruncated, kRenamedOver };

  void SetUp() override {
    test::WriteFile(path_, first_ + second_);
    // Without leases (a file system without them, leases-enable off) the
    // update is only checked, which these races can defeat.
    const int probe = open(path_.c_str(), O_RDONLY);
    ASSERT_GE(probe, 0);
    const bool leases = fcntl(probe, F_SETLEASE, F_WRLCK) == 0;
    const int error = errno;
    close(probe);
    if (!leases)
      GTEST_SKIP() << "no file lease in " << dir_.path() << ": " << strerror(error);
    ASSERT_EQ(pipe(report_), 0);
    server_ = fork();
    ASSERT_GE(server_, 0);
    if (server_ == 0) {
      close(report_[0]);
      int updates = 0;
      for (int n = 0; getppid() != 1 && access((dir_ / "STOP").c_str(), F_OK) != 0; ++n) {
        try {
          UpdateJobFile(dir_.path(), "JOB.FXI", {{"Status", std::to_string(n)}});
          ++updates;
        } catch (const AppError&) {
          // A file that stayed in use is left for the next turn.
        }
      }
      _exit(write(report_[1], &updates, sizeof updates) == sizeof updates ? 0 : 1);
    }
    close(report_[1]);
  }

  // Stops the server; how many updates it made.
  int StopServer() {
    test::WriteFile(dir_ / "STOP", "");
    int updates = -1;
    if (read(report_[0], &updates, sizeof updates) != static_cast<ssize_t>(sizeof updates))
      updates = -1;
    close(report_[0]);
    int status = 0;
    waitpid(server_, &status, 0);
    return updates;
  }

  // The program's rewrite: two writes with a pause between, in which the
  // server must not come in.
  bool Rewrite(Way way, std::chrono::microseconds pause) {
    const std::string temp = dir_ / "JOB.FXI.new";
    const int fd = way == kInPlace     ? open(path_.c_str(), O_WRONLY)
                   : way == kTruncated ? open(path_.c_str(), O_WRONLY | O_TRUNC)
                                       : open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
      return false;
    bool written = write(fd, first_.data(), first_.size()) == static_cast<ssize_t>(first_.size());
    std::this_thread::sleep_for(pause);
    written = written &&
              write(fd, second_.data(), second_.size()) == static_cast<ssize_t>(second_.size());
    if (way == kInPlace)
      written = written && ftruncate(fd, static_cast<off_t>(first_.size() + second_.size())) == 0;
    close(fd);
    return written && (way != kRenamedOver || rename(temp.c_str(), path_.c_str()) == 0);
  }

  // Whether the file holds all the program's keys; the file when not.
  bool Whole(std::string& text) {
    text = test::ReadFile(path_);
    for (const char* key : {"ToName", "ToFaxNo", "Subject", "Job"})
      if (IniValue(text, "Info", key, "").empty())
        return false;
    return true;
  }

  test::TempDir dir_;
  const std::string path_ = dir_ / "JOB.FXI";
  const std::string first_ = "[Info]\r\nToName=Ann\r\nToFaxNo=5550100\r\n";
  const std::string second_ = "Subject=Invoice\r\nJob=Check\r\n";
  int report_[2] = {-1, -1};
  pid_t server_ = -1;
};

// Each rewrite starts at a random moment of an update: a little after the
// server opens the file (or anyway when it does not within a while).
TEST_F(RewriteRace, AProgramRewritingItsJobFileNeverLosesItsKeys) {
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The folder, not the file: a rename puts another file at the name.
  ASSERT_GE(inotify_add_watch(watch, dir_.path().c_str(), IN_OPEN), 0);
  std::mt19937 random(20270102);
  int lost = 0, failed = 0;
  std::string text, example;
  constexpr int kRounds = 2000;
  for (int round = 0; round < kRounds; ++round) {
    // The server takes a file up only once it has been quiet for a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(28));
    char events[4096];
    while (read(watch, events, sizeof events) > 0) {
    }
    pollfd opened{watch, POLLIN, 0};
    poll(&opened, 1, 60);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    if (!Rewrite(static_cast<Way>(round % 3), std::chrono::microseconds(500)))
      ++failed;
    else if (!Whole(text))
      ++lost, example = text;
  }
  close(watch);
  const int updates = StopServer();
  std::printf("%d of %d rewrites lost keys; the server updated the file %d times\n", lost, kRounds,
              updates);
  EXPECT_EQ(failed, 0) << "rewrites that failed";
  EXPECT_EQ(lost, 0) << "of " << kRounds << " rounds lost keys, e.g.:\n" << example;
  // The race ran: the server got its updates in between.
  EXPECT_GE(updates, kRounds / 4) << "server updates";
}

// A program that pauses between its writes for longer than a file takes to
// look settled: the server must not take the file up in that pause.
TEST_F(RewriteRace, AProgramPausingInItsRewriteKeepsWhatItWritesAfterThePause) {
  std::string text;
  for (Way way : {kInPlace, kTruncated, kInPlace, kTruncated}) {
    ASSERT_TRUE(Rewrite(way, std::chrono::milliseconds(150)));
    EXPECT_TRUE(Whole(text)) << "way " << way << ":\n" << text;
    // Room for an update before the next rewrite.
    for (int wait = 0; wait < 100 && IniValue(text, "Info", "Status", "").empty(); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      text = test::ReadFile(path_);
    }
    EXPECT_NE(IniValue(text, "Info", "Status", ""), "") << "no update after way " << way;
  }
  EXPECT_GT(StopServer(), 0);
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
