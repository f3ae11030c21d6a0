#include "testing/X11Session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <png.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace keepline::testing {

namespace fs = std::filesystem;

X11Session::X11Session(std::string folder, std::string label)
    : m_folder(folder), m_label(std::move(label)), m_screen(std::move(folder)) {}

X11Session::~X11Session() {
  Stop();
  const auto* unit = ::testing::UnitTest::GetInstance();
  if (m_madeFolder && !(unit && unit->Failed())) {
    std::error_code ec;
    fs::remove_all(m_folder, ec);
  }
}

pid_t X11Session::Launch(const std::string& program, const std::vector<std::string>& environment,
                         const std::string& log, const std::vector<std::string>& arguments) const {
  std::vector<std::string> env = environment;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string& path = program;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::vector<std::string> X11Session::Environment() const { return m_screen.Environment(); }

void X11Session::ApplyToProcess() {
  m_vars.clear();
  for (const auto& entry : Environment()) {
    const size_t eq = entry.find('=');
    m_vars.push_back(std::make_unique<ScopedEnvVar>(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str()));
  }
}

ProgramResult X11Session::Run(std::vector<std::string> argv, int timeoutSeconds) const {
  std::vector<std::string> full = {"env"};
  for (const auto& entry : Environment()) full.push_back(entry);
  full.insert(full.end(), argv.begin(), argv.end());
  return RunProgram(full, timeoutSeconds);
}

bool X11Session::Start(const Options& options) {
  std::error_code ec;
  if (!fs::exists(m_folder, ec)) m_madeFolder = true;
  if (m_screen.Start(options.windowManager, options.accessibility)) return true;
  m_failure = m_screen.Failure();
  return false;
}

void X11Session::Stop() {
  m_vars.clear();
  m_screen.Stop();
}

std::string X11Session::WaitForWindow(const std::string& namePattern, int seconds,
                                      const std::function<bool()>& giveUp) const {
  std::string id;
  WaitUntil(
      [&] {
        if (giveUp && giveUp()) return true;
        const auto found = Run({"xdotool", "search", "--onlyvisible", "--name", namePattern}, 10);
        if (found.exitCode == 0 && !found.output.empty()) id = found.output.substr(0, found.output.find('\n'));
        return !id.empty();
      },
      seconds);
  return id;
}

namespace {

// The display's cookie, from its authority file (entries of a two-byte
// family, then address, display number, name and data, each of the four a
// big-endian length and its bytes).
std::string CookieOf(const std::string& authority, int display) {
  std::FILE* f = std::fopen(authority.c_str(), "rb");
  if (!f) return {};
  auto field = [&](std::string* out) {
    unsigned char n[2];
    if (std::fread(n, 1, 2, f) != 2) return false;
    out->resize((n[0] << 8) | n[1]);
    return out->empty() || std::fread(out->data(), 1, out->size(), f) == out->size();
  };
  std::string cookie, address, number, name, data;
  unsigned char family[2];
  while (std::fread(family, 1, 2, f) == 2 && field(&address) && field(&number) && field(&name) && field(&data)) {
    if (name == "MIT-MAGIC-COOKIE-1" && number == std::to_string(display)) {
      cookie = data;
      break;
    }
  }
  std::fclose(f);
  return cookie;
}

// The window's pixels read over the X protocol itself: a call of `import`
// for each look cost a program's start and an image encoding, and the
// drawn waits look many times. Empty when the server cannot give them (a
// window partly off the screen, say).
// What the server says of a window: whether it could be asked at all,
// whether the window is viewable and, when asked for, its pixels as the
// server keeps them (four bytes a pixel at depth 24, blue first; empty when
// it cannot give them, as for a window partly off the screen).
struct ServerLook {
  bool reached = false;
  bool viewable = false;
  int width = 0;
  int height = 0;
  std::string raw;
};

ServerLook LookAtWindow(const std::string& display, const std::string& authority, int number,
                        const std::string& window, bool withPixels) {
  ServerLook look;
  char* end = nullptr;
  const bool root = window == "root";
  const unsigned long id = root ? 0 : std::strtoul(window.c_str(), &end, 0);
  if (!root && (window.empty() || *end != '\0')) return look;
  std::string cookie = CookieOf(authority, number);
  xcb_auth_info_t auth{};
  std::string method = "MIT-MAGIC-COOKIE-1";
  auth.name = method.data();
  auth.namelen = static_cast<int>(method.size());
  auth.data = cookie.data();
  auth.datalen = static_cast<int>(cookie.size());
  xcb_connection_t* c = xcb_connect_to_display_with_auth_info(display.c_str(), cookie.empty() ? nullptr : &auth, nullptr);
  if (xcb_connection_has_error(c) == 0) {
    const xcb_window_t target =
        root ? xcb_setup_roots_iterator(xcb_get_setup(c)).data->root : static_cast<xcb_window_t>(id);
    const auto drawable = static_cast<xcb_drawable_t>(target);
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, target), nullptr);
    look.reached = attributes != nullptr;
    look.viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    xcb_get_geometry_reply_t* geometry =
        look.viewable && withPixels ? xcb_get_geometry_reply(c, xcb_get_geometry(c, drawable), nullptr) : nullptr;
    if (geometry && geometry->width > 0 && geometry->height > 0) {
      xcb_get_image_reply_t* image = xcb_get_image_reply(
          c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, 0, 0, geometry->width, geometry->height, ~0u),
          nullptr);
      const size_t pixels = static_cast<size_t>(geometry->width) * geometry->height;
      if (image && image->depth == 24 && static_cast<size_t>(xcb_get_image_data_length(image)) >= pixels * 4) {
        look.raw.assign(reinterpret_cast<const char*>(xcb_get_image_data(image)), pixels * 4);
        look.width = geometry->width;
        look.height = geometry->height;
      }
      std::free(image);
    }
    std::free(geometry);
  }
  xcb_disconnect(c);
  return look;
}

// libpng reports a failure by a long jump: taken here, out of the frame of
// the work, so that no local of the caller is left changed by it.
template <typename Work>
bool UnlessPngFails(png_structp png, const Work& work) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  work();
  return true;
}

// The server's pixels as an 8-bit RGB PNG file, written here: `import`
// cost a program's start and ImageMagick's slow encoding for each of the
// many hundred pictures a run takes. The quickest compression: the pictures
// are looked at, not kept.
bool WritePng(const std::string& file, const ServerLook& look) {
  if (look.raw.empty() || look.width <= 0 || look.height <= 0) return false;
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::vector<png_byte> row(static_cast<size_t>(look.width) * 3);
  const bool written = info && UnlessPngFails(png, [&] {
    png_init_io(png, out);
    png_set_compression_level(png, 1);
    png_set_filter(png, 0, PNG_FILTER_SUB);
    png_set_IHDR(png, info, static_cast<png_uint_32>(look.width), static_cast<png_uint_32>(look.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < look.height; ++y) {
      const char* line = look.raw.data() + static_cast<size_t>(y) * look.width * 4;
      for (int x = 0; x < look.width; ++x) {
        row[3 * x] = static_cast<png_byte>(line[4 * x + 2]);
        row[3 * x + 1] = static_cast<png_byte>(line[4 * x + 1]);
        row[3 * x + 2] = static_cast<png_byte>(line[4 * x]);
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
  });
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  return std::fclose(out) == 0 && written;
}

std::string ReadWindowPixels(const std::string& display, const std::string& authority, int number,
                             const std::string& window) {
  const ServerLook look = LookAtWindow(display, authority, number, window, true);
  const size_t pixels = look.raw.size() / 4;
  std::string rgb(pixels * 3, '\0');
  const char* data = look.raw.data();
  for (size_t i = 0; i < pixels; ++i) {
    rgb[3 * i] = data[4 * i + 2];
    rgb[3 * i + 1] = data[4 * i + 1];
    rgb[3 * i + 2] = data[4 * i];
  }
  return rgb;
}

}  // namespace

std::string X11Session::ServerPixels(const std::string& window) const {
  return ReadWindowPixels(DisplayName(), Authority(), Display(), window);
}

std::string X11Session::Pixels(const std::string& window) const {
  std::string rgb = ServerPixels(window);
  if (!rgb.empty()) return rgb;
  const auto r = Run({"import", "-window", window, "-depth", "8", "rgb:-"}, 10);
  return r.exitCode == 0 ? r.output : std::string();
}

bool X11Session::WaitDrawn(const std::string& window, int seconds, bool animated) const {
  // Settled: the pixels have not changed for a while. Two looks a few
  // milliseconds apart can both fall between a toolkit's frames, or before
  // a scroll bar's indicator fades, and prove nothing.
  constexpr auto kQuiet = std::chrono::milliseconds(300);
  std::string previous;
  auto since = std::chrono::steady_clock::now();
  return WaitUntil(
      [&] {
        // Asked of the server itself, as this runs every 20 ms: a program
        // started for each look cost more than the window drew.
        ServerLook look = LookAtWindow(DisplayName(), Authority(), Display(), window, !animated);
        if (look.reached && !look.viewable) return false;
        if (!look.reached && Run({"xwininfo", "-id", window}, 5).output.find("IsViewable") == std::string::npos)
          return false;
        std::string now = animated || look.raw.empty() ? Pixels(window) : std::move(look.raw);
        if (animated)
          return now.size() > 3 && now.find_first_not_of(now.substr(0, 3)) != std::string::npos &&
                 now.find_first_not_of(now[0]) != std::string::npos;
        if (now.empty()) return false;
        if (now != previous) {
          previous = std::move(now);
          since = std::chrono::steady_clock::now();
          return false;
        }
        return std::chrono::steady_clock::now() - since >= kQuiet;
      },
      seconds);
}

std::string X11Session::ArtefactFolder() const {
  const std::string folder = (fs::current_path() / "artefacts" / m_label).string();
  fs::create_directories(folder);
  return folder;
}

std::string X11Session::Screenshot(const std::string& name) const {
  const std::string file = ArtefactFolder() + "/" + name + ".png";
  SaveWindow("root", file);
  return file;
}

bool X11Session::SaveWindow(const std::string& window, const std::string& file) const {
  if (WritePng(file, LookAtWindow(DisplayName(), Authority(), Display(), window, true))) return true;
  return Run({"import", "-window", window, file}, 20).exitCode == 0;
}

std::string ToolkitComplaints(const std::string& text, bool warningsToo) {
  static const std::regex all(
      R"((Gtk-WARNING|Gtk-CRITICAL|GLib(-[A-Za-z]+)?-(WARNING|CRITICAL)|assert ".*" failed|wxWidgets Debug Alert|)"
      R"(Sanitizer|runtime error))");
  static const std::regex criticals(
      R"((Gtk-CRITICAL|GLib(-[A-Za-z]+)?-CRITICAL|assert ".*" failed|wxWidgets Debug Alert|Sanitizer|runtime error))");
  std::istringstream in(text);
  std::string found;
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, warningsToo ? all : criticals)) found += line + "\n";
  return found;
}

bool WindowGeometry(const X11Session& session, const std::string& window, int* x, int* y, int* width, int* height) {
  // From the server, in root coordinates: xdotool's position of a window
  // inside a window manager's frame counts the frame twice.
  const auto r = session.Run({"xwininfo", "-id", window}, 10);
  auto field = [&](const char* name, int* value) {
    const size_t at = r.output.find(name);
    return at != std::string::npos && std::sscanf(r.output.c_str() + at + std::strlen(name), "%d", value) == 1;
  };
  return r.exitCode == 0 && field("Absolute upper-left X:", x) && field("Absolute upper-left Y:", y) &&
         field("Width:", width) && field("Height:", height);
}

}  // namespace keepline::testing
