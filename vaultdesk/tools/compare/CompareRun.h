// The compare page's run without a GUI toolkit: the walk that matches a
// backup set's catalogue folder against a live folder by name, size and
// time, the backup-set comparison of the file engine (libAuxcore.so,
// loaded by absolute path), and "Compare.log", the UTF-16 result written in
// a private folder of the user. User-interface thread only.
#pragma once

#include "jobdef/document/UiServices.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CLocationNode;
class CBakDirView;

namespace vaultdesk::compare {

// Message and text ids of the run.
inline constexpr UINT kMsgWrongPassword = 475;
inline constexpr UINT kMsgSetUnreadable = 489;
inline constexpr UINT kMsgNothingChecked = 553;
inline constexpr UINT kMsgNoFolder = 554;
inline constexpr UINT kMsgNoAgentHost = 1370;
inline constexpr UINT kMsgViewerFailed = 272;
inline constexpr UINT kMsgLibrary = 57714;
inline constexpr UINT kMsgLogFailed = 57740;

// The results of comparing a catalogue file with a live one.
enum CompareResult : int { kSame = 0, kMissing = 1, kSizeDiffers = 2, kChanged = 3 };

// One entry of a live folder.
struct LiveEntry {
  CString name;
  std::uint64_t size = 0;
  std::uint64_t time = 0;  // FILETIME ticks of the last write
  bool folder = false;
};

// The two operations of a comparer: list a live folder, compare a
// catalogue file with the live file of the same name (letter case aside).
class IComparer {
 public:
  virtual ~IComparer() = default;
  // Before anything is listed or written: 0 to go on; else the run stops
  // without a log.
  virtual int Prepare() { return 0; }
  // 0 with the entries (an unreadable folder lists nothing), -1 when the
  // folder cannot be asked at all.
  virtual int ListFolder(const CString& liveFolder, std::vector<LiveEntry>& out) = 0;
  virtual int CompareFiles(const CString& catalogueName, std::uint64_t catalogueSize, std::uint64_t catalogueTime,
                           const LiveEntry& live) = 0;
};

// Other location: the folder is a Linux path on this computer; the times
// decide (one-second resolution), the sizes are not looked at.
class COtherLocationComparer : public IComparer {
 public:
  int ListFolder(const CString& liveFolder, std::vector<LiveEntry>& out) override;
  int CompareFiles(const CString& catalogueName, std::uint64_t catalogueSize, std::uint64_t catalogueTime,
                   const LiveEntry& live) override;
};

// The file-system agent of the computer a set came from, as the original
// location comparer asks it. LogOn comes first: the agent answers listings
// only on a connection that logged on.
class IAgentFileSystem {
 public:
  virtual ~IAgentFileSystem() = default;
  // 0 once logged on; anything else stops the run without a listing.
  virtual int LogOn() = 0;
  // A server root "\\host" lists that host's root, any other path the folder.
  virtual int ListFolder(const CString& path, std::vector<LiveEntry>& out) = 0;
};

class COriginalLocationComparer : public IComparer {
 public:
  explicit COriginalLocationComparer(IAgentFileSystem& agent) : m_agent(agent) {}
  // Logs on to the agent, so no listing is asked on a connection that has not.
  int Prepare() override { return m_agent.LogOn(); }
  int ListFolder(const CString& liveFolder, std::vector<LiveEntry>& out) override;
  // Sizes first (2), then times (3).
  int CompareFiles(const CString& catalogueName, std::uint64_t catalogueSize, std::uint64_t catalogueTime,
                   const LiveEntry& live) override;

 private:
  IAgentFileSystem& m_agent;
};

// The live folder of a catalogue folder: the compare folder without its
// trailing separators, the separator, and the node's path below the checked
// node's. None when that part holds a component that would leave the
// compare folder ("..", ".", an empty one after the first, a root, a "/"),
// so no catalogue, however crafted, makes a live path outside it.
std::optional<CString> LiveFolderOf(const CString& compareFolder, const CString& checkedPath,
                                    const CString& nodePath, char16_t separator);

// The engine's comparison as the run sees it.
class ISetComparison {
 public:
  virtual ~ISetComparison() = default;
  // Runs the engine over the set; each file it reports goes to `reported`.
  // False answered by `progress` stops the engine.
  virtual int Run(const CString& setPath, const CString& rootPath, const CString& folder, const CString& computer,
                  IUiServices::IProgress* progress, std::vector<CString>& reported) = 0;
};

// The log file: "Compare.log" in the user's private folder (a 0700 folder
// of the user under XDG_RUNTIME_DIR, else under the temporary folder),
// created afresh with O_EXCL | O_NOFOLLOW, never through a link.
class CCompareLog {
 public:
  // Empty `folder`: the user's private folder.
  explicit CCompareLog(std::string folder = {});
  ~CCompareLog();
  CCompareLog(const CCompareLog&) = delete;
  CCompareLog& operator=(const CCompareLog&) = delete;

  // False with `error` when the folder or the file cannot be made safely.
  bool Open(std::string& error);
  void Write(const CString& text);
  bool Close();
  const std::string& Path() const { return m_path; }

  // The private folder (made 0700 when missing; refused when it is a link,
  // is not the user's, or others may enter it).
  static std::optional<std::string> PrivateFolder(std::string& error);

 private:
  std::string m_folder;
  std::string m_path;
  int m_fd = -1;
  bool m_failed = false;
};

struct CompareRequest {
  const CLocationNode* checked = nullptr;
  CString compareFolder;  // other location: a Linux folder; original: the checked node's path
  char16_t separator = u'/';
  CString setPath;
  CString computer;       // the tree's topmost node
  // The compare folder as the engine takes it (a Windows path); empty: the
  // compare folder itself.
  CString engineFolder;
};

// The progress window's kind of a run: 8 when the root of the compared
// folder (the catalogue root path when there is none) is a fixed drive,
// else 3.
inline constexpr int kCompareProgressElsewhere = 3, kCompareProgressFixedDrive = 8;
int CompareProgressKind(const CString& folder, const CString& rootPath);

// CompareToFolder: writes the header, walks the checked node, runs the
// engine's comparison and writes what it found besides, then the footer.
// A cancelled engine run still finishes the log. False (and message 57740)
// when the log cannot be made.
bool CompareToFolder(IUiServices& ui, const CompareRequest& request, IComparer& comparer, ISetComparison& engine,
                     CCompareLog& log);

// Shows the log with the viewer, by argument vector (never a shell line):
// the configured viewer, else xdg-open. Message 272 when it cannot start.
bool ShowLog(IUiServices& ui, const std::string& path, const std::string& viewer = {});

// libAuxcore.so from the program's folder, by absolute path.
class CAuxcoreCompare : public ISetComparison {
 public:
  // `programFolder` empty: the running program's folder.
  explicit CAuxcoreCompare(std::string programFolder = {});
  ~CAuxcoreCompare() override;
  CAuxcoreCompare(const CAuxcoreCompare&) = delete;
  CAuxcoreCompare& operator=(const CAuxcoreCompare&) = delete;

  // False (message 57714 with the loader's reason) when it does not load.
  bool Load(IUiServices& ui);
  int Run(const CString& setPath, const CString& rootPath, const CString& folder, const CString& computer,
          IUiServices::IProgress* progress, std::vector<CString>& reported) override;

  // OpenSetForCompare: asks the set's password (when it has one) and loads
  // its catalogue into the tree. 1 when the catalogue was shown, else 0
  // (after message 489, 475 or a cancel).
  int OpenSet(IUiServices& ui, const CString& setPath, CBakDirView* tree);

 private:
  std::string m_folder;
  void* m_library = nullptr;
};

}  // namespace vaultdesk::compare
