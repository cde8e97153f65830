#include "Console/Console.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "App/AppCore.h"
#include "Platform/ConsoleOutput.h"
#include "Platform/Exceptions.h"
#include "Console/ModuleInit.h"
#include "Platform/ProgramDir.h"
#include "Update/UpdateCore.h"
#include "Update/UpdateHttp.h"

namespace kelto {

std::atomic<bool> ExitFlag{false};

void SignalHandler(int ASignal) {
  if (ASignal == SIGINT || ASignal == SIGTERM) {
    ExitFlag.store(true);
    BarHandOver();
  }
}

namespace {

// How long the main thread waits at most before it tests ExitFlag again.
constexpr std::chrono::milliseconds kExitFlagTest{100};

void InstallSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = SignalHandler;
  sigemptyset(&sa.sa_mask);
  // The handler stays installed, so a second Ctrl-C only sets the flag again.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// The usual soft limit of 1024 descriptors is far below what a thousand peers
// and the HTTP API need together; the hard limit is what the system allows.
void RaiseDescriptorLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

[[noreturn]] void EndProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads that outlived the ordered release may still be winding down:
  // static destructors must not run under them.
  _exit(status);
}

// After a failed start, waits for a person at a console to press Enter, or
// to end the input. Anything but a terminal is not waited for: a pipe that a
// script or a remote shell keeps open would hold the node for ever, and
// nobody is there to press Enter. SIGINT and SIGTERM end the wait, as they
// end a running node; a read that fails is an error of its own.
void WaitForEnter() {
  if (::isatty(STDIN_FILENO) != 1) return;
  while (!ExitFlag.load()) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, static_cast<int>(kExitFlagTest.count()));
    if (ready < 0 && errno != EINTR) throw EInOutError("I/O error reading standard input");
    if (ready <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw EInOutError("I/O error reading standard input");
    }
    if (n == 0 || std::memchr(buffer, '\n', static_cast<size_t>(n))) return;
  }
}

// The node's life from the console's creation to the release of the core and
// the console: run until a signal, report a failed start and wait for Enter,
// stop the core on every path. Returns the exit status: 0 after a normal stop;
// 1 after a failure reported on the console, so that a service manager or a
// script sees it; 217 after an error nothing handled.
int RunNode() {
  int status = 0;
  std::shared_ptr<TConsoleCore> ui;
  std::shared_ptr<TAppCore> core;
  try {
    ui = std::make_shared<TConsoleCore>();
    SetUI(ui);
    std::exception_ptr pending;
    try {
      try {
        core = std::make_shared<TAppCore>();
        SetAppCore(core);
        ui->Run();
      } catch (const std::exception& e) {
        status = 1;
        ui->DoMessage(e.what());
        ui->DoMessage("Press Enter to exit");
        WaitForEnter();
      }
    } catch (...) {
      pending = std::current_exception();
    }
    // Stop runs on every path; its own failure replaces a pending one.
    if (core) core->Stop();
    if (pending) std::rethrow_exception(pending);
  } catch (const EFOpenError&) {
    ConsoleWriteLine("Kelto is already started");
    status = 1;
  } catch (const std::exception& e) {
    ReportUnhandled(e.what());
    status = 217;
  } catch (...) {
    ReportUnhandled("unknown error");
    status = 217;
  }
  // The core first, then the console. A worker thread may still hold a
  // reference to either, so the release is done here, on the main thread, not
  // by whichever thread lets go last: the core frees its parts while AppCore
  // still names it (a request in flight can finish), and the console's closing
  // line comes after them.
  if (core) core->Release();
  SetAppCore(nullptr);
  core.reset();
  SetUI(nullptr);
  if (ui) ui->Close();
  ui.reset();
  return status;
}

}  // namespace

TConsoleCore::TConsoleCore() { InstallSignalHandlers(); }

TConsoleCore::~TConsoleCore() { Close(); }

void TConsoleCore::Close() noexcept {
  if (FClosed.exchange(true)) return;
  try {
    DoMessage("");
  } catch (...) {
  }
}

void TConsoleCore::Run() {
  auto core = GetAppCore();
  DoMessage("Vaskor Light Node version " + core->GetAppVersion() + ".");
  core->Run();
  DoMessage("Lite node is running. Press Ctrl-C to stop.");
  while (!ExitFlag.load()) DrainMainThreadQueue(kExitFlagTest);
  DoMessage("Terminating node...");
}

void TConsoleCore::DoMessage(const std::string& AMessage) { ConsoleWriteLine(AMessage); }

void TConsoleCore::DoTerminate() { ExitFlag.store(true); }

void TConsoleCore::ShowVersionDidNotMatch() { DoMessage("New node version available!"); }

void ProgramMain(int argc, char** argv) {
  // A process made by an update hand-over keeps nothing of the process before
  // it but standard input, output and error.
  if (argc > 1 && (std::strcmp(argv[1], "update") == 0 || std::strcmp(argv[1], "updated") == 0))
    close_range(3, ~0U, 0);
  try {
    SetProgramPath(argc > 0 ? argv[0] : "");
    // The updater mode works on the program's folder alone: it runs before
    // the module start-up, which makes the chain files.
    TUpdateCore::RunAsUpdater(argc, argv);
    // A peer or client that closes its socket mid-write must not kill the node.
    signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    InitHttpClient();
    InitModules();
  } catch (const std::exception& e) {
    ReportUnhandled(e.what());
    EndProcess(217);
  } catch (...) {
    ReportUnhandled("unknown error");
    EndProcess(217);
  }
  EndProcess(RunNode());
}

}  // namespace kelto
