// A desktop of the test's own for window tests: an Xvfb screen of
// 1024 x 768 on a free display (its cookie in an authority file), a small
// window manager (openbox: focus and activation need one), and a private
// D-Bus session bus on which the accessibility bus (at-spi2-core) starts
// on demand. Programs get DISPLAY, XAUTHORITY, GDK_BACKEND=x11 and the bus
// address. Every wait is on state with a time-out; screenshots go to
// <build>/artefacts/<label>/. One per test program where it can be.
#pragma once

#include "demo/DesktopDisplay.h"
#include "testing/TestSupport.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace keepline::testing {

class X11Session {
 public:
  struct Options {
    bool windowManager = true;
    bool accessibility = true;
  };
  // `folder` holds the authority file and the bus socket (readable by
  // everyone: a program of another user may be shown on the display);
  // `label` names the screenshots' folder.
  X11Session(std::string folder, std::string label);
  ~X11Session();
  X11Session(const X11Session&) = delete;
  X11Session& operator=(const X11Session&) = delete;

  // False (with the reason in Failure()) when the display, the window
  // manager or the bus did not come up within seconds.
  bool Start(const Options& options);
  bool Start() { return Start(Options{}); }
  void Stop();
  const std::string& Failure() const { return m_failure; }

  int Display() const { return m_screen.Display(); }
  std::string DisplayName() const { return m_screen.DisplayName(); }
  const std::string& Authority() const { return m_screen.Authority(); }
  const std::string& BusAddress() const { return m_screen.BusAddress(); }
  // NAME=value entries for programs on this desktop.
  std::vector<std::string> Environment() const;
  // The same set in this process, for as long as the session lives.
  void ApplyToProcess();

  // Starts `program` with `args` after its name and exactly `environment`
  // (which should hold Environment()), its output and errors in `log`; its
  // pid, or -1.
  pid_t Launch(const std::string& program, const std::vector<std::string>& environment, const std::string& log,
               const std::vector<std::string>& args = {}) const;

  // argv run with the desktop's environment.
  ProgramResult Run(std::vector<std::string> argv, int timeoutSeconds = 20) const;

  // A visible window whose name matches the regular expression; its id, or
  // empty after `seconds`. `giveUp` ends the wait early (a request that
  // answered before its window came).
  std::string WaitForWindow(const std::string& namePattern, int seconds,
                            const std::function<bool()>& giveUp = {}) const;
  // Waits until the window is viewable and two looks at its pixels agree
  // (its drawing has settled); false after `seconds`. A window that never
  // settles (an animation) counts as drawn once it holds more than one
  // colour, with `animated`.
  bool WaitDrawn(const std::string& window, int seconds = 10, bool animated = false) const;
  // The whole screen as <build>/artefacts/<label>/<name>.png; its path.
  std::string Screenshot(const std::string& name) const;
  // The window (an id, or "root" for the whole screen) as a PNG file, read
  // from the server where it can give the pixels, else by `import`.
  bool SaveWindow(const std::string& window, const std::string& file) const;
  // The window's pixels (RGB bytes, row by row, as `import` gives them),
  // empty when neither the server nor `import` can give them.
  std::string Pixels(const std::string& window) const;
  // The same read over the X protocol alone (no program started), empty
  // when the server cannot give them (a window partly off the screen).
  std::string ServerPixels(const std::string& window) const;
  std::string ArtefactFolder() const;

 private:
  // Made by Start(): removed with the session unless a test failed, so
  // its logs stay for a look only then.
  bool m_madeFolder = false;
  std::string m_folder, m_label, m_failure;
  // The display, window manager and bus themselves.
  CDesktopDisplay m_screen;
  std::vector<std::unique_ptr<ScopedEnvVar>> m_vars;
};

// The lines of a program's output that tell of a fault: the toolkit's
// criticals and, with `warningsToo`, its warnings, a failed wx assertion
// or its alert, a sanitizer's report; empty when there are none.
std::string ToolkitComplaints(const std::string& text, bool warningsToo = true);

// Where a window is (root coordinates) and how large; false when the
// server cannot say.
bool WindowGeometry(const X11Session& session, const std::string& window, int* x, int* y, int* width, int* height);

}  // namespace keepline::testing
