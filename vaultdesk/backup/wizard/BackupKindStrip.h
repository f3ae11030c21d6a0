// The strip at the top of the backup page's step 1 without a GUI toolkit:
// three picture radio buttons for a file backup, continuous protection and
// an image backup. Choosing one sets the job's kind (with its schedule
// category and emergency flag) in the job document and has the backup page
// show that kind's source page below the strip. Its controls are reached
// by id through IOptionPageControls. Main thread only.
#pragma once

#include "vaultdesk/backup/BackupPages.h"
#include "vaultdesk/backup/options/OptionPage.h"

namespace vaultdesk::backup {

inline constexpr int kFileKindRadio = 5776;
inline constexpr int kContinuousKindRadio = 5777;
inline constexpr int kImageKindRadio = 5781;
// The strip's caption and the control at its right.
inline constexpr int kKindStripLabel = 1254;
inline constexpr int kKindStripRight = 6019;
// The line under the radios that says why continuous protection cannot be
// had; hidden and empty while it can.
inline constexpr int kKindStripNote = 6020;

// The radios' skin pictures: normal, chosen, mask.
struct KindRadioPictures {
  int control;
  UINT normal, chosen, mask;
};
inline constexpr KindRadioPictures kKindRadioPictures[] = {
    {kFileKindRadio, 505, 509, 508},
    {kContinuousKindRadio, 507, 511, 512},
    {kImageKindRadio, 506, 510, 514},
};

struct KindStripPlace {
  int x, y, w, h;
};
// Where the strip's controls go, from the file radio's size (w x h) and
// the other two controls' own sizes.
struct KindStripLayout {
  KindStripPlace continuous, file, image, label, right;
};
KindStripLayout LayKindStrip(int w, int h, int labelHeight, int rightWidth, int rightHeight);

class CBackupKindStrip : public CBackupSourceTypeView {
 public:
  // `host` is the backup page (null: the document's backup page).
  CBackupKindStrip(CTarvik32Doc& document, IBackupPageHost* host) : m_doc(document), m_host(host) {}

  // Once, when the strip is made: checks the radio of the document's job
  // kind and runs that radio's handler.
  void OnInitialUpdate(options::IOptionPageControls& controls);
  // A radio was clicked (kNotifyClicked).
  void OnCommand(int id, int code);

  void ShowJobKind() override;
  void CheckKindRadio() override;

  void OnFileBackup();
  void OnContinuous();
  void OnImageBackup();

 private:
  IBackupPageHost* Host() const;
  int RadioOfKind() const;
  void ShowNote();
  void Choose(int radio, DWORD kind, DWORD category, bool clearEmergency);

  CTarvik32Doc& m_doc;
  IBackupPageHost* m_host;
  options::IOptionPageControls* m_controls = nullptr;
};

}  // namespace vaultdesk::backup
