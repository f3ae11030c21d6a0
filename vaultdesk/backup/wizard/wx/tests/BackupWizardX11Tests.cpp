// The backup page in the real application on the shared test desktop: the
// kind strip over the page of the job's kind, a click on each of the three
// kinds switching the page below it, the frame's step buttons switching to
// the full-size pages and back. Read through the test hook's TREE; the
// screenshots stay in <build>/artefacts/gui-backup-wizard/.
#include "testing/AppWindows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using keepline::testing::WaitUntil;

struct WindowLine {
  bool shown = false;
  int x = 0, y = 0, w = 0, h = 0;
  std::string text;
};

class BackupWizardWindows : public keepline::testing::VaultdeskWindowTest {
 protected:
  BackupWizardWindows() : VaultdeskWindowTest("gui-backup-wizard") {}
  // The windows of the tree by name (the first of a name wins, except that
  // a shown one wins over hidden ones).
  std::map<std::string, WindowLine> Windows() const {
    std::map<std::string, WindowLine> out;
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("window ", 0) != 0) continue;
      std::istringstream words(line.substr(7));
      std::string name;
      words >> name;
      WindowLine w;
      w.shown = line.find(" shown=1 ") != std::string::npos;
      const size_t rect = line.find(" rect=");
      if (rect != std::string::npos) std::sscanf(line.c_str() + rect + 6, "%d,%d,%d,%d", &w.x, &w.y, &w.w, &w.h);
      const size_t text = line.find(" text=");
      if (text != std::string::npos) w.text = line.substr(text + 6);
      auto it = out.find(name);
      if (it == out.end() || (!it->second.shown && w.shown)) out[name] = w;
    }
    return out;
  }
  // The parts of a composite control (its child windows, listed right
  // after it in the tree), by class.
  std::map<std::string, WindowLine> PartsOf(const std::string& name) const {
    std::map<std::string, WindowLine> parts;
    std::istringstream in(Hook("TREE"));
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("window ", 0) != 0) continue;
      const bool shown = line.find(" shown=1 ") != std::string::npos;
      if (!inside) {
        inside = shown && line.rfind("window " + name + " ", 0) == 0;
        continue;
      }
      const size_t cls = line.find(" class="), rect = line.find(" rect=");
      if (cls == std::string::npos || rect == std::string::npos) break;
      const std::string kind = line.substr(cls + 7, line.find(' ', cls + 7) - cls - 7);
      if (kind != "wxTextCtrl" && kind != "wxSpinButton") break;
      WindowLine w;
      w.shown = shown;
      std::sscanf(line.c_str() + rect + 6, "%d,%d,%d,%d", &w.x, &w.y, &w.w, &w.h);
      parts[kind] = w;
    }
    return parts;
  }
  bool Shown(const std::string& name) const {
    const auto windows = Windows();
    auto it = windows.find(name);
    return it != windows.end() && it->second.shown;
  }
  void Click(const std::string& name) {
    const auto windows = Windows();
    auto it = windows.find(name);
    ASSERT_NE(it, windows.end()) << Hook("TREE");
    const WindowLine& w = it->second;
    ASSERT_TRUE(w.shown && w.w > 0 && w.h > 0) << name;
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"xdotool", "mousemove", std::to_string(w.x + w.w / 2), std::to_string(w.y + w.h / 2)},
          std::vector<std::string>{"xdotool", "click", "1"}})
      EXPECT_EQ(Desktop().Run(step).exitCode, 0);
  }
  // Waits until exactly `shown` of the step pages are on show.
  bool WaitPages(const std::vector<std::string>& shown) {
    static const char* const pages[] = {"6013", "821", "5939", "6017", "6015", "6014", "6001", "5908", "5890"};
    return WaitUntil(
        [&] {
          const auto windows = Windows();
          for (const char* page : pages) {
            const bool want = std::find(shown.begin(), shown.end(), page) != shown.end();
            auto it = windows.find(page);
            const bool is = it != windows.end() && it->second.shown;
            if (want != is) return false;
          }
          return true;
        },
        15);
  }
};

TEST_F(BackupWizardWindows, KindStripSwitchesThePageBelowAndStepButtonsTheFullPages) {
  Start();
  const std::string frame = Desktop().WaitForWindow("^Keepline 5$", 30);
  ASSERT_FALSE(frame.empty());
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  // A new job would be a continuous one, but the continuous service does not
  // run on this desktop: the strip over the file source page, and the
  // strip's note line under the radios says why and how to start it.
  ASSERT_TRUE(WaitPages({"6013", "821"})) << Hook("TREE");
  {
    const auto windows = Windows();
    for (const char* radio : {"5776", "5777", "5781"}) {
      ASSERT_TRUE(windows.count(radio)) << radio;
      EXPECT_TRUE(windows.at(radio).shown) << radio;
      EXPECT_FALSE(windows.at(radio).text.empty()) << radio;
    }
    // Continuous, file, image from the left, side by side.
    EXPECT_LT(windows.at("5777").x, windows.at("5776").x);
    EXPECT_LT(windows.at("5776").x, windows.at("5781").x);
    EXPECT_EQ(windows.at("5777").y, windows.at("5776").y);
    ASSERT_TRUE(windows.count("6020")) << Hook("TREE");
    const WindowLine& note = windows.at("6020");
    EXPECT_TRUE(note.shown);
    EXPECT_NE(note.text.find("Continuous protection is not available"), std::string::npos) << note.text;
    EXPECT_GE(note.y, windows.at("5776").y + windows.at("5776").h);
    EXPECT_GE(windows.at("821").y, note.y + note.h);
    EXPECT_GE(note.h, 30);  // its two lines
  }
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Desktop().Screenshot("kind-file-without-continuous-service");
  // Continuous protection may still be chosen: the strip over the filter page.
  Click("5777");
  ASSERT_TRUE(WaitPages({"6013", "6015"})) << Hook("TREE");
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Desktop().Screenshot("kind-continuous");

  struct Step {
    const char* radio;
    std::vector<std::string> pages;
    const char* shot;
  } steps[] = {
      {"5776", {"6013", "821"}, "kind-file"},
      {"5781", {"6013", "5939"}, "kind-image"},
      {"5777", {"6013", "6015"}, "kind-continuous-again"},
      {"5776", {"6013", "821"}, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.radio);
    Click(step.radio);
    ASSERT_TRUE(WaitPages(step.pages)) << Hook("TREE");
    ASSERT_TRUE(Desktop().WaitDrawn(frame));
    if (step.shot) Desktop().Screenshot(step.shot);
  }

  // A click in a cut-away corner of a radio is not a click on it.
  {
    const WindowLine image = Windows().at("5781");
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"xdotool", "mousemove", std::to_string(image.x + 1), std::to_string(image.y + 1)},
          std::vector<std::string>{"xdotool", "click", "1"}})
      EXPECT_EQ(Desktop().Run(step).exitCode, 0);
    ASSERT_TRUE(Desktop().WaitDrawn(frame));
    EXPECT_TRUE(WaitPages({"6013", "821"})) << Hook("TREE");
  }

  // For a screen reader the kinds are radio buttons, the chosen one checked,
  // and choosing one through it switches the page like a click.
  const auto readRadios = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"/usr/bin/python3", KIND_RADIOS_ATSPI, "Vaultdesk", "File backup",
                                     "Continuous protection", "Image backup"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto r = Desktop().Run(argv, 60);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
  };
  EXPECT_EQ(readRadios({}),
            "File backup radio button checked=1 focusable=1\n"
            "Continuous protection radio button checked=0 focusable=1\n"
            "Image backup radio button checked=0 focusable=1\n");
  readRadios({"--press", "Image backup"});
  ASSERT_TRUE(WaitPages({"6013", "5939"})) << Hook("TREE");
  EXPECT_TRUE(WaitUntil([&] { return readRadios({}).find("Image backup radio button checked=1") != std::string::npos; },
                        10));
  Click("5776");
  ASSERT_TRUE(WaitPages({"6013", "821"})) << Hook("TREE");

  // The frame's step buttons: the full-size pages alone, then step 1 again
  // with the kind chosen last.
  Click("step2");
  ASSERT_TRUE(WaitPages({"6001"})) << Hook("TREE");
  Click("step3");
  ASSERT_TRUE(WaitPages({"6014"})) << Hook("TREE");
  // A daily job's start time can be read: the picker lies inside the page
  // and its field beside its buttons, wide enough for a time.
  Click("1148");
  ASSERT_TRUE(WaitUntil([&] { return Shown("1205"); }, 10)) << Hook("TREE");
  {
    auto windows = Windows();
    const WindowLine page = windows["6014"], picker = windows["1205"];
    EXPECT_GE(picker.x, page.x);
    EXPECT_LE(picker.x + picker.w, page.x + page.w) << "the start time ends past the page\n" << Hook("TREE");
    auto parts = PartsOf("1205");
    ASSERT_EQ(parts.size(), 2u) << Hook("TREE");
    const WindowLine field = parts["wxTextCtrl"], buttons = parts["wxSpinButton"];
    EXPECT_GE(field.x, picker.x);
    EXPECT_LE(field.x + field.w, buttons.x) << "the time's field lies under its buttons\n" << Hook("TREE");
    EXPECT_LE(buttons.x + buttons.w, picker.x + picker.w);
    // "12:59:59 PM" at the desktop's font.
    EXPECT_GE(field.w, 80) << Hook("TREE");
    ASSERT_TRUE(Desktop().WaitDrawn(frame));
    Desktop().Screenshot("schedule-daily-page");
  }
  // Every control each category shows lies inside the page at the
  // desktop's font, and no two of them cover each other.
  {
    const char* const boxes[] = {"1474", "5773", "1073", "5778"};
    const char* const controls[] = {"1470", "1471", "1472", "1473", "5775", "1146", "5782", "1148", "5771", "5772",
                                    "5774", "5780", "1175", "1051", "5788", "5930", "5789", "1075", "1076", "1077",
                                    "1078", "5783", "1222", "1223", "1224", "1225", "1226", "1227", "1228", "1205",
                                    "1206", "1207", "5787", "5929"};
    const struct {
      const char* radio;
      const char* shows;
      const char* shot;
    } categories[] = {{"5782", "5929", "schedule-hourly-page"},
                      {"1148", "1228", nullptr},
                      {"5771", "1076", "schedule-weekly-page"},
                      {"5772", "1078", "schedule-monthly-page"},
                      {"1146", "1207", "schedule-once-page"}};
    for (const auto& category : categories) {
      SCOPED_TRACE(category.radio);
      Click(category.radio);
      ASSERT_TRUE(WaitUntil([&] { return Shown(category.shows); }, 10)) << Hook("TREE");
      auto windows = Windows();
      const WindowLine page = windows["6014"];
      std::vector<std::pair<std::string, WindowLine>> shown;
      for (const char* id : boxes)
        if (windows[id].shown) shown.emplace_back(id, windows[id]);
      const size_t firstControl = shown.size();
      for (const char* id : controls)
        if (windows[id].shown) shown.emplace_back(id, windows[id]);
      for (size_t i = 0; i < shown.size(); ++i) {
        const WindowLine& w = shown[i].second;
        EXPECT_TRUE(w.x >= page.x && w.y >= page.y && w.x + w.w <= page.x + page.w && w.y + w.h <= page.y + page.h)
            << shown[i].first << " at " << w.x << "," << w.y << " " << w.w << "x" << w.h << " lies outside the page at "
            << page.x << "," << page.y << " " << page.w << "x" << page.h;
        for (size_t j = std::max(i + 1, firstControl); j < shown.size() && i >= firstControl; ++j) {
          const WindowLine& v = shown[j].second;
          EXPECT_FALSE(w.x < v.x + v.w && v.x < w.x + w.w && w.y < v.y + v.h && v.y < w.y + w.h)
              << shown[i].first << " covers " << shown[j].first;
        }
      }
      if (category.shot) {
        ASSERT_TRUE(Desktop().WaitDrawn(frame));
        Desktop().Screenshot(category.shot);
      }
    }
  }
  Click("step1");
  ASSERT_TRUE(WaitPages({"6013", "821"})) << Hook("TREE");

  // Step 6: the options sheet of the job; Escape leaves the page as it was.
  Click("step6");
  const std::string sheet = Desktop().WaitForWindow("^Backup Options$", 20);
  ASSERT_FALSE(sheet.empty()) << Hook("TREE");
  ASSERT_EQ(Desktop().Run({"xdotool", "windowactivate", "--sync", sheet}).exitCode, 0);
  ASSERT_TRUE(Desktop().WaitDrawn(sheet));
  Desktop().Screenshot("options");
  EXPECT_EQ(Desktop().Run({"xdotool", "key", "Escape"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return Hook("TREE").find("\ndialog backupoptions ") == std::string::npos; }, 10));
  ASSERT_TRUE(WaitPages({"6013", "821"})) << Hook("TREE");

  // A new backup task starts a new job: without the continuous service a
  // file backup, its strip over the file source page.
  ASSERT_EQ(Hook("COMMAND 922"), "OK");
  const std::string task = Desktop().WaitForWindow("^New task$", 15);
  ASSERT_FALSE(task.empty()) << Hook("TREE");
  ASSERT_TRUE(Desktop().WaitDrawn(task));
  std::string ok;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::istringstream in(Hook("TREE"));
        for (std::string line; std::getline(in, line);)
          if (line.rfind("controlrect template5945 1 ", 0) == 0) ok = line.substr(27);
        return !ok.empty();
      },
      10));
  int x = 0, y = 0, w = 0, h = 0;
  ASSERT_EQ(std::sscanf(ok.c_str(), "%d,%d,%d,%d", &x, &y, &w, &h), 4) << ok;
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2)},
        std::vector<std::string>{"xdotool", "click", "1"}})
    EXPECT_EQ(Desktop().Run(step).exitCode, 0);
  ASSERT_TRUE(WaitPages({"6013", "821"})) << Hook("TREE");

  // The migration wizard's schedule page, from the Tools menu, in each
  // category: whatever starts on the page ends on it too.
  ASSERT_EQ(Hook("COMMAND 32766"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return Shown("5975"); }, 15)) << Hook("TREE");
  const struct {
    const char* radio;
    const char* shows;
  } kinds[] = {{"5775", "5775"}, {"1146", "1207"}, {"5782", "5929"}, {"1148", "1228"}, {"5771", "1076"}, {"5772", "1078"}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(std::string("migration ") + kind.radio);
    Click(kind.radio);
    ASSERT_TRUE(WaitUntil([&] { return Shown(kind.shows); }, 10)) << Hook("TREE");
    const WindowLine page = Windows()["5975"];
    std::istringstream in(Hook("TREE"));
    int inside = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("window ", 0) != 0 || line.rfind("window 5975 ", 0) == 0) continue;
      if (line.find(" shown=1 ") == std::string::npos) continue;
      const size_t rect = line.find(" rect=");
      int x = 0, y = 0, w = 0, h = 0;
      if (rect == std::string::npos || std::sscanf(line.c_str() + rect + 6, "%d,%d,%d,%d", &x, &y, &w, &h) != 4) continue;
      if (x < page.x || y < page.y || x >= page.x + page.w || y >= page.y + page.h) continue;
      ++inside;
      EXPECT_TRUE(x + w <= page.x + page.w && y + h <= page.y + page.h)
          << line << "\nruns past the page at " << page.x << "," << page.y << " " << page.w << "x" << page.h;
    }
    EXPECT_GT(inside, 10) << Hook("TREE");
  }
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Desktop().Screenshot("migrate-schedule-page");
}

}  // namespace
