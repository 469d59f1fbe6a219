// The toolkit for GUI test programs and benchmarks. Each program gets an Xvfb display of its own
// (unless DISPLAY is set), so that programs run in parallel without sharing a pointer or focus;
// the display and the tray host end with the program, also when it crashes.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/taskbar.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gui_support.hpp"

namespace gui_test {
namespace {

std::vector<pid_t> children;

pid_t spawn(const std::vector<std::string>& command, int keep_fd = -1) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> argv;
    for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  children.push_back(pid);
  return pid;
}

void start_display() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24",
         "-nolisten", "tcp"},
        fds[1]);
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  setenv("DISPLAY", (":" + number).c_str(), 1);
}

void stop_children() {
  // Newest first: the tray host before the display it lives on.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    kill(*it, SIGTERM);
    waitpid(*it, nullptr, 0);
  }
  children.clear();
}

}  // namespace

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  wxGUIEventLoop loop;
  wxEventLoopActivator activate(&loop);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();  // also deletes the windows that destroyed themselves
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    loop.DispatchTimeout(10);
  }
}

void pump_for(std::chrono::milliseconds duration) {
  pump_until([] { return false; }, duration);
}

void start_tray_host() {
  if (wxTaskBarIcon::IsAvailable()) return;
  spawn({"trayer", "--edge", "bottom"});
  if (!pump_until([] { return wxTaskBarIcon::IsAvailable(); }, std::chrono::seconds(10)))
    throw std::runtime_error("trayer did not become a tray host");
}

bool start_toolkit(int& argc, char** argv) {
  if (!std::getenv("DISPLAY")) start_display();
  setenv("GSETTINGS_BACKEND", "memory", 1);
  // Without an application object of the GUI kind the toolkit would start as a console program
  // and open no display.
  wxApp::SetInstance(new wxApp);
  if (!wxEntryStart(argc, argv)) {
    stop_children();
    return false;
  }
  wxTheApp->SetExitOnFrameDelete(false);
  // A log message box would block the program.
  delete wxLog::SetActiveTarget(new wxLogStderr);
  wxImage::AddHandler(new wxPNGHandler);
  return true;
}

void stop_toolkit() {
  wxEntryCleanup();
  stop_children();
}

}  // namespace gui_test

