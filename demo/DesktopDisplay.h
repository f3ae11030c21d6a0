// A desktop of its own for a program with windows: an Xvfb screen of
// 1024 x 768 on a free display (its cookie in an authority file), a small
// window manager (openbox: focus and activation need one) and a private
// D-Bus session bus. Shared by the window tests' desktop and the demo's
// desktop walk. Every wait is on state with a time-out; the helpers end by
// their own pids, nothing else.
#pragma once

#include "demo/Road.h"

#include <sys/types.h>

#include <string>
#include <vector>

class CDesktopDisplay {
 public:
  // `folder` holds the authority file, the bus socket and the helpers'
  // logs; it is made readable by everyone (a program of another user may
  // be shown on the display).
  explicit CDesktopDisplay(std::string folder);
  ~CDesktopDisplay();
  CDesktopDisplay(const CDesktopDisplay&) = delete;
  CDesktopDisplay& operator=(const CDesktopDisplay&) = delete;

  // False (with the reason in Failure()) when the display, the window
  // manager or the bus did not come up within seconds.
  bool Start(bool windowManager, bool sessionBus);
  void Stop();
  const std::string& Failure() const { return m_failure; }

  int Display() const { return m_display; }
  std::string DisplayName() const { return ":" + std::to_string(m_display); }
  const std::string& Authority() const { return m_auth; }
  const std::string& BusAddress() const { return m_bus; }
  pid_t ServerPid() const { return m_xvfb; }
  // NAME=value entries for programs on this desktop.
  std::vector<std::string> Environment() const;
  // argv run with the desktop's environment.
  RoadProgramResult Run(std::vector<std::string> argv, int timeoutSeconds = 20) const;

 private:
  bool StartServer();
  bool StartWindowManager();
  bool StartBus();
  pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) const;

  std::string m_folder, m_auth, m_bus, m_failure;
  int m_display = 0;
  pid_t m_xvfb = -1, m_wm = -1, m_dbus = -1;
};
