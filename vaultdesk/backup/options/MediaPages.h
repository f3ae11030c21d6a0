// The optical media pages: what the engines do with CD, DVD and Blu-ray
// media (eject, a disc that holds data, write method, drive interface, disc
// label) and the write speed, chosen from a list built from the drive the
// job uses and the disc in it. CPageBkOptMedia is the page of the backup
// options sheet (file jobs edit the file members, every other kind the
// image members); CPageMigOptMedia is the same page for the migration
// options sheet, over the host interface below.
//
// The speed list is the one choice that leaves the sheet early: the text
// selected when the list is filled goes into the document's options at
// once, so a cancelled sheet keeps it. It goes into the disc options of the
// job kind being edited.
#pragma once

#include "vaultdesk/backup/options/OptionPage.h"

#include <vector>

namespace platform {
class CDrive;
}
class CTarvik32Doc;

namespace vaultdesk::options {

// Controls of the media layout.
inline constexpr int kIdcMediaEject = 1147;
inline constexpr int kIdcMediaAppend = 1118;
inline constexpr int kIdcMediaOverwrite = 1038;
inline constexpr int kIdcMediaPrompt = 1030;
inline constexpr int kIdcMediaTrackAtOnce = 5827;
inline constexpr int kIdcMediaPacketWriting = 5828;
inline constexpr int kIdcMediaScsi = 1364;
inline constexpr int kIdcMediaIde = 1365;
inline constexpr int kIdcMediaDiscLabel = 5829;
inline constexpr int kIdcMediaWriteSpeed = 1172;
inline constexpr int kIdcMediaHeadings[] = {1246, 5783, 1366};  // bold

inline constexpr UINT kMediaPageTemplate = 5820;
inline constexpr UINT kMediaPageCaption = 393;
inline constexpr UINT kMediaPageHelpTopic = 14;
inline constexpr int kDiscLabelLimit = 16;

// Write methods as the option set keeps them.
inline constexpr BYTE kWriteMethodTrackAtOnce = 0;
inline constexpr BYTE kWriteMethodPacket = 2;

// The write-speed mask that fits the disc in the drive (one bit per speed):
// the DVD masks by disc type, the rewritable-CD mask limited by the
// recommended speeds, else the general mask. A drive that stays busy (1002
// three times) or fails the disc query gives the general mask.
DWORD GetMediumSpeedMask(platform::CDrive& drive);

struct WriteSpeedEntry {
  CString text;
  DWORD value = 0;  // the speed factor; 0 for the fixed texts
  bool operator==(const WriteSpeedEntry&) const = default;
};

// The entries of the write-speed list and its selection.
class CWriteSpeedList {
 public:
  void Clear();
  // Fills the list for `drive` (left as it is without one): the speeds the
  // drive reports for the disc, else the speeds of its mask that the drive
  // takes. Selects the entry whose value is `savedSpeed`, else the first.
  // The drive is left at the speed it had. True when an entry is selected.
  bool Fill(platform::CDrive* drive, DWORD savedSpeed);
  // Appends "2x" to "52x", each with the value 0.
  void AppendFixedTexts();
  // The index of the fixed entry with exactly `text`; -1 when none has it.
  int FindFixedText(const CString& text) const;

  const std::vector<WriteSpeedEntry>& Entries() const { return m_entries; }
  std::vector<CString> Texts() const;
  int Selection() const { return m_selection; }
  void Select(int index) { m_selection = index >= 0 && index < static_cast<int>(m_entries.size()) ? index : -1; }
  const WriteSpeedEntry* Selected() const { return m_selection < 0 ? nullptr : &m_entries[m_selection]; }

 private:
  void Add(DWORD speed, const CString& text, DWORD savedSpeed);

  std::vector<WriteSpeedEntry> m_entries;
  int m_selection = -1;
  size_t m_fixedStart = 0;
};

// What the two media pages share: the speed list in the controls, the
// enabled state from the application's drive list.
class CMediaPageBase : public COptionPage {
 public:
  using COptionPage::COptionPage;
  const CWriteSpeedList& SpeedList() const { return m_speeds; }

 protected:
  // Fills the list for `drive` and appends the fixed texts; `chosen`
  // receives the text selected while filling.
  void FillSpeedControls(IOptionPageControls& controls, platform::CDrive* drive, DWORD savedSpeed, CString* chosen);
  void ShowSelection(IOptionPageControls& controls);
  // The list is enabled when the application knows a drive that can write.
  void EnableSpeedList(IOptionPageControls& controls);
  // The controls into `disc` (speed only when the list has a selection).
  void StoreControls(IOptionPageControls& controls, DiscOptions& disc);
  void ShowDiscControls(IOptionPageControls& controls, const DiscOptions& disc);

  CWriteSpeedList m_speeds;
};

class CPageBkOptMedia : public CMediaPageBase {
 public:
  // `options` is the sheet's set; `jobKind` picks the file or the image
  // members; `drive` is the drive the document uses now (may be null);
  // `documentOptions`, the document's own options, gets the speed text at
  // once (null: nowhere).
  CPageBkOptMedia(BackupOptions& options, IUiServices& ui, DWORD jobKind, platform::CDrive* drive,
                  BackupOptions* documentOptions);
  // The same for the document's job kind, destination drive and options.
  CPageBkOptMedia(BackupOptions& options, IUiServices& ui, CTarvik32Doc& document);

  void OnInitDialog(IOptionPageControls& controls) override;
  void OnApply(IOptionPageControls& controls) override;

 private:
  DiscOptions& Disc();

  DWORD m_jobKind;
  platform::CDrive* m_drive;
  BackupOptions* m_documentOptions;
};

// The migration options sheet as its media page sees it.
class IMigrationMediaHost {
 public:
  virtual ~IMigrationMediaHost() = default;
  // The sheet's copy of the migration media values, read and written by the page.
  virtual DiscOptions& MigrationMedia() = 0;
  // The document's own options: only the speed text is written there, at once.
  virtual BackupOptions& DocumentOptions() = 0;
  // The drive the job document uses now; null without one.
  virtual platform::CDrive* CurrentDrive() = 0;
};

class CPageMigOptMedia : public CMediaPageBase {
 public:
  CPageMigOptMedia(IMigrationMediaHost& host, IUiServices& ui);

  void OnInitDialog(IOptionPageControls& controls) override;
  void OnApply(IOptionPageControls& controls) override;

 private:
  IMigrationMediaHost& m_host;
};

}  // namespace vaultdesk::options
