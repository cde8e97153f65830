#include "Update/UpdateProgramCheck.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "Platform/Exceptions.h"
#include "Platform/FileIO.h"
#include "Platform/Text.h"

extern char** environ;

namespace kelto {

namespace {

// What is kept of the child's output: its answer and the reason of a failure
// fit in far less.
constexpr size_t kMaxOutput = 4096;
constexpr int kPollMs = 100;

// The child, killed with its group and reaped unless it was reaped already.
// Its group is its own (POSIX_SPAWN_SETPGROUP), with its id as the group's.
class TChild {
 public:
  explicit TChild(pid_t APid) : FPid(APid) {}
  ~TChild() {
    if (FPid <= 0) return;
    kill(-FPid, SIGKILL);
    kill(FPid, SIGKILL);
    int status = 0;
    while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  // True once the child ended, with its status. It is reaped only after its
  // group was ended: until then its id cannot name another process.
  bool Ended(int& AStatus) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(FPid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != FPid)
      return false;
    // What it started in its group goes with it.
    kill(-FPid, SIGKILL);
    while (waitpid(FPid, &AStatus, 0) < 0 && errno == EINTR) {
    }
    FPid = 0;
    return true;
  }

 private:
  pid_t FPid;
};

// The read end of the child's output, closed on every path.
class TReadEnd {
 public:
  explicit TReadEnd(int AFd) : FFd(AFd) {}
  ~TReadEnd() { close(FFd); }
  TReadEnd(const TReadEnd&) = delete;
  TReadEnd& operator=(const TReadEnd&) = delete;

 private:
  int FFd;
};

class TSpawnSetup {
 public:
  TSpawnSetup() {
    posix_spawn_file_actions_init(&Actions);
    posix_spawnattr_init(&Attr);
  }
  ~TSpawnSetup() {
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attr);
  }
  TSpawnSetup(const TSpawnSetup&) = delete;
  TSpawnSetup& operator=(const TSpawnSetup&) = delete;

  posix_spawn_file_actions_t Actions;
  posix_spawnattr_t Attr;
};

// The last line of the output that holds more than blanks.
std::string LastLine(const std::string& AOutput) {
  const auto lines = Split(AOutput, "\r\n");
  for (auto line = lines.rbegin(); line != lines.rend(); ++line)
    if (!Trim(*line).empty()) return std::string(Trim(*line));
  return "";
}

bool Answered(const std::string& AOutput) {
  for (const auto& line : Split(AOutput, "\r\n"))
    if (line == kProgramCheckAnswer) return true;
  return false;
}

std::string Ending(const std::string& AProgram, int AStatus, const std::string& AOutput) {
  std::string text = "The program \"" + AProgram + "\" ";
  if (WIFEXITED(AStatus) && WEXITSTATUS(AStatus) == 0)
    text += "did not answer its check";
  else if (WIFEXITED(AStatus))
    text += "ended with status " + std::to_string(WEXITSTATUS(AStatus));
  else if (WIFSIGNALED(AStatus)) {
    const char* name = sigabbrev_np(WTERMSIG(AStatus));
    text += "ended by signal " + (name ? std::string("SIG") + name : std::to_string(WTERMSIG(AStatus)));
  } else {
    text += "ended";
  }
  const std::string line = LastLine(AOutput);
  return line.empty() ? text : text + ": " + line;
}

}  // namespace

std::string ProgramCannotRun(const std::string& AProgram, std::chrono::milliseconds ATimeLimit,
                             const std::function<void()>& ACheckStop) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw EInOutError("Cannot check the program: " + ErrnoText(errno));
  TSpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.Actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&setup.Actions, out[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&setup.Actions, 3);
  // Its own group, so that whatever it starts is ended with it; the node's
  // blocked and ignored signals are not its own.
  sigset_t none, byDefault;
  sigemptyset(&none);
  sigemptyset(&byDefault);
  for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&byDefault, sig);
  posix_spawnattr_setflags(&setup.Attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.Attr, 0);
  posix_spawnattr_setsigmask(&setup.Attr, &none);
  posix_spawnattr_setsigdefault(&setup.Attr, &byDefault);

  std::vector<std::string> args{AProgram, "update", kProgramCheckArgument};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, AProgram.c_str(), &setup.Actions, &setup.Attr, argv.data(), environ);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return ErrnoText(rc);
  }
  TChild child(pid);
  const TReadEnd reader(out[0]);
  const auto deadline = std::chrono::steady_clock::now() + ATimeLimit;
  std::string output;
  int status = 0;
  bool open = true, ended = false;
  // Until it ended and its output is closed; a descriptor that something it
  // left outside its group still holds is waited for until the deadline only.
  while (open || !ended) {
    ACheckStop();
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (open) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, kPollMs) > 0) {
        char buffer[1024];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0)
          output.append(buffer, std::min(static_cast<size_t>(n), kMaxOutput - std::min(kMaxOutput, output.size())));
        else if (n == 0 || errno != EINTR)
          open = false;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) ended = child.Ended(status);
  }
  if (!ended)
    return "The program \"" + AProgram + "\" did not answer within " + std::to_string(ATimeLimit.count()) + " ms";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && Answered(output)) return "";
  return Ending(AProgram, status, output);
}

}  // namespace kelto
