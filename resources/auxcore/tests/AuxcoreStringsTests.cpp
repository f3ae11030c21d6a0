/*
 * Checks the file engine's texts through the public lookup alone: that report codes match their
 * ids, that blanks and line ends survive, and that a language file replaces single texts while
 * English fills the rest. Ids are written as plain numbers, so a renumbered constant in the header
 * cannot slip through unnoticed.
 */
#include "resources/auxcore/AuxcoreStrings.h"

#include "platform/resources/StringResources.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

namespace {

// The code of a "KPLnnn; " text, or -1 when the text carries none.
int KplCode(const CString& text) {
  const std::u16string& s = text.str();
  // The prefix is eight characters long, and the size test comes first so that s[6] and s[7]
  // exist.
  if (s.size() < 8 || s.compare(0, 3, u"KPL") != 0 || s[6] != u';' || s[7] != u' ') return -1;
  int code = 0;
  for (int i = 3; i < 6; ++i) {
    if (s[i] < u'0' || s[i] > u'9') return -1;
    // For "KPL132; " the code grows from 1 to 13 to 132.
    code = code * 10 + (s[i] - u'0');
  }
  return code;
}

TEST(AuxcoreStrings, ReportCodesFollowTheirIds) {
  // Ids whose code is not id - 1000, as the job manager expects them.
  const std::pair<UINT, int> exceptions[] = {{1032, 132}, {1033, 133}, {1141, 141}, {1142, 141}, {1143, 141}};
  int coded = 0;
  for (UINT id = 1001; id <= 1154; ++id) {
    CString text = LoadAuxcoreString(id);
    int code = KplCode(text);
    // Gaps in the id range give empty texts and land here with the plain ones, such as 1050.
    if (code < 0) continue;
    ++coded;
    int expected = static_cast<int>(id) - 1000;
    for (auto [eid, ecode] : exceptions) {
      if (eid == id) expected = ecode;
    }
    EXPECT_EQ(code, expected) << id;
  }
  // Catches a row that lost its code or vanished, which the loop would merely skip. Adding a coded
  // row in this range means raising the number.
  EXPECT_EQ(coded, 62);
}

TEST(AuxcoreStrings, TextsKeepTheirBlanksAndLineEnd) {
  EXPECT_EQ(LoadAuxcoreString(2), u"5.5.0.116");
  EXPECT_EQ(LoadAuxcoreString(1001), u"KPL001; Start Job Report \r\n");
  EXPECT_EQ(LoadAuxcoreString(1003), u"KPL003; Backup Format: Binary ");
  EXPECT_EQ(LoadAuxcoreString(1135), u"KPL135; File check failed :");
  EXPECT_EQ(LoadAuxcoreString(1050), u"End Job Report");
  EXPECT_EQ(LoadAuxcoreString(1154),
            u"This file is not the last file on the backup set. It may contain partial backup data.  Would you "
            u"still like to continue?");
  // No text for the file-percent id: that line is written literally.
  EXPECT_TRUE(LoadAuxcoreString(1027).IsEmpty());
  EXPECT_TRUE(LoadAuxcoreString(4242).IsEmpty());
}

TEST(AuxcoreStrings, LanguageFileOverridesAndEnglishFillsTheGaps) {
  keepline::testing::TempMachineRoot root(keepline::testing::TempMachineRoot::Layout::Empty);
  keepline::testing::WriteWholeFile(root.Under("usr/share/keepline/AuxcoreDEU.strings"),
                                    "1121 \"KPL121; Vom Benutzer abgebrochen: \"\n1050 \"Ende des Berichts\"\n");
  platform::SetResourceLanguage("DEU");
  platform::ReloadStringResources();

  EXPECT_EQ(LoadAuxcoreString(1121), u"KPL121; Vom Benutzer abgebrochen: ");
  EXPECT_EQ(LoadAuxcoreString(1101), u"KPL101; Not enough space!");

  // Language and loaded texts are shared by the whole process, so both are reset for later tests.
  platform::SetResourceLanguage("");
  platform::ReloadStringResources();
}

}  // namespace
