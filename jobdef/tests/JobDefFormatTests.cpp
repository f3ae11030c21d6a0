/*
 * Pins down the rules of the job format above plain attribute access: the word tables, the
 * schedule, the key size and the values read when an attribute is absent. Most tests build a small
 * document in memory, set a few attributes, and read them through the same helpers the programs
 * use. Nothing is saved, so the tests share no files and can run in any order. Where a getter may
 * leave its output alone, the variable is given a recognisable value first.
 */
#include "jobdef/JobDefFormat.h"
#include "jobdef/JobDefXml.h"

#include <gtest/gtest.h>

namespace {

// A word table and the full list of entries it must hold, in table order.
struct TableCase {
  const JobEnumEntry* table;
  std::vector<std::pair<const char16_t*, LONG>> words;
};

// The words are stored in job files, so a renamed or renumbered entry breaks files that already
// exist. Category and major type spell one similar word differently, and each spelling counts only
// in its own table.
TEST(JobDefFormat, WordTablesHoldExactlyTheirWords) {
  const TableCase cases[] = {
      {JobCategory,
       {{u"now", 1}, {u"once", 2}, {u"hourly", 3}, {u"daily", 4}, {u"weekly", 5}, {u"monthly", 6}, {u"continous", 7}}},
      {JobMajorType, {{u"standard", 1}, {u"continuous", 2}, {u"image", 3}, {u"migrate", 4}}},
      {JobMinorType, {{u"completed_backup", 1}, {u"incremental_backup", 2}, {u"restore", 3}}},
      {MigrationAction, {{u"move", 1}, {u"copy", 2}}},
      {MigrationMode, {{u"standard", 1}, {u"low", 2}}},
      {AvScanAction, {{u"skip", 1}, {u"repair", 2}, {u"stop", 3}}},
  };
  for (const TableCase& c : cases) {
    size_t i = 0;
    // The table has no length; an entry with a null word ends it.
    for (; c.table[i].word; ++i) {
      // Stops the test before c.words is indexed past its end when the table has more entries than
      // expected.
      ASSERT_LT(i, c.words.size());
      EXPECT_EQ(std::u16string(c.table[i].word), c.words[i].first);
      EXPECT_EQ(c.table[i].number, c.words[i].second);
      EXPECT_EQ(LookupEnumNumber(c.table, c.words[i].second), c.table[i].word);
    }
    // Catches the opposite case, a table that ends too early.
    EXPECT_EQ(i, c.words.size());
    // The closing entry carries 0, the number that also stands for an unknown word, so no real
    // entry may use it.
    EXPECT_EQ(c.table[i].number, 0);
  }
}

// An unknown word, an empty one and a word from another table give 0, so a caller can tell them
// from a real entry without a separate error.
TEST(JobDefFormat, WordsReadWithoutRegardToCaseAndUnknownWordsReadZero) {
  struct Case {
    const JobEnumEntry* table;
    const char16_t* word;
    LONG number;
  };
  const Case cases[] = {
      {JobCategory, u"CoNtInOuS", 7},  {JobCategory, u"continuous", 0}, {JobCategory, u"MONTHLY", 6},
      {JobCategory, u"", 0},           {JobMajorType, u"Image", 3},      {JobMajorType, u"continous", 0},
      {JobMinorType, u"Restore", 3},   {MigrationMode, u"LOW", 2},       {AvScanAction, u"halt", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LookupEnumWord(c.table, c.word), c.number) << CStringA(CString(c.word)).GetString();
  }
}

// The stored schedule has one day attribute for two fields. With the monthly category, monthlyDay
// goes into it: 28 is stored, the 9 in `day` is lost, and both fields read 28 afterwards.
TEST(JobDefFormat, MonthlyScheduleStoresTheMonthlyDayInDay) {
  CJobDefXml xml;
  JobScheduleValues values;
  values.category = kCategoryMonthly;
  values.year = 2024;
  values.month = 2;
  values.day = 9;
  values.monthlyDay = 28;
  values.hour = 23;
  values.everyHour = 12;
  values.weekdays[1] = true;
  ASSERT_EQ(WriteJobSchedule(xml.GetSchedule(), values, kScheduleBackup), S_OK);
  LONG day = 0;
  GetAttributeInt(xml.GetSchedule(), kAttrDay, day);
  EXPECT_EQ(day, 28);
  const JobScheduleValues read = ReadJobSchedule(xml.GetSchedule());
  EXPECT_EQ(read.category, kCategoryMonthly);
  EXPECT_EQ(read.day, 28);
  EXPECT_EQ(read.monthlyDay, 28);
  EXPECT_EQ(read.year, 2024);
  EXPECT_EQ(read.month, 2);
  EXPECT_EQ(read.hour, 23);
  EXPECT_EQ(read.everyHour, 12);
  EXPECT_TRUE(read.weekdays[1]);
}

TEST(JobDefFormat, ScheduleParts) {
  JobScheduleValues values;
  values.category = kCategoryMonthly;
  values.day = 9;
  values.monthlyDay = 28;
  values.everyHour = 12;
  struct Case {
    unsigned parts;
    bool interval;
    LONG day;
  };
  // The same monthly values give a different file for each job type. Only a backup replaces day 9
  // with the monthly day 28, and only a restore leaves out the interval and the weekday mask.
  const Case cases[] = {{kScheduleRestore, false, 9}, {kScheduleImageRestore, true, 9}, {kScheduleBackup, true, 28}};
  for (const Case& c : cases) {
    CJobDefXml xml;
    WriteJobSchedule(xml.GetSchedule(), values, c.parts);
    // `every` serves two reads, but just their result codes are compared: S_OK means that the
    // attribute was written.
    LONG every = -1, day = -1;
    EXPECT_EQ(GetAttributeInt(xml.GetSchedule(), kAttrEveryHour, every) == S_OK, c.interval) << c.parts;
    EXPECT_EQ(GetAttributeInt(xml.GetSchedule(), kAttrWeekday, every) == S_OK, c.interval) << c.parts;
    GetAttributeInt(xml.GetSchedule(), kAttrDay, day);
    EXPECT_EQ(day, c.day) << c.parts;
  }
}

// Bit n of the mask is flag n, so 65 = 1 + 64 sets flags 0 and 6. The second call reuses the array
// and shows that old flags are cleared, not merged: 0x180 adds bits 7 and 8, and only bit 1
// remains.
TEST(JobDefFormat, WeekdayMask) {
  bool days[7];
  WeekdayFlagsFromMask(65, days);
  EXPECT_EQ(std::vector<bool>(days, days + 7), (std::vector<bool>{true, false, false, false, false, false, true}));
  WeekdayFlagsFromMask(0x180 | 2, days);  // bits above 6 are ignored
  EXPECT_EQ(std::vector<bool>(days, days + 7), (std::vector<bool>{false, true, false, false, false, false, false}));
  EXPECT_EQ(WeekdayMaskFromFlags(days), 2);

  CJobDefXml xml;
  SetAttributeInt(xml.GetSchedule(), kAttrWeekday, 65);
  const JobScheduleValues read = ReadJobSchedule(xml.GetSchedule());
  EXPECT_TRUE(read.weekdays[0]);
  EXPECT_TRUE(read.weekdays[6]);
  EXPECT_FALSE(read.weekdays[3]);
}

// One unreadable attribute does not spoil the rest: the unknown category reads 0 while the hour is
// kept, and attributes that are absent read 0.
TEST(JobDefFormat, FreshScheduleReadStartsFromZero) {
  CJobDefXml xml;
  SetAttributeString(xml.GetSchedule(), kAttrCategory, u"fortnightly");
  SetAttributeInt(xml.GetSchedule(), kAttrHour, 5);
  const JobScheduleValues read = ReadJobSchedule(xml.GetSchedule());
  EXPECT_EQ(read.category, 0);
  EXPECT_EQ(read.hour, 5);
  EXPECT_EQ(read.year, 0);
  EXPECT_EQ(read.everyHour, 0);
  EXPECT_EQ(read.monthlyDay, 0);
}

// The two readers disagree on purpose of the format: for a size other than 128, 192 or 256 the
// engines fall back to 128 bits, while the desktop reports no encryption. Digits followed by other
// text count by their number, so 256bits is 256.
TEST(JobDefFormat, KeySizeAsEnginesAndDesktopReadIt) {
  struct Case {
    const char16_t* text;  // nullptr: attribute missing
    LONG engineBits;
    bool desktopEncrypted;
  };
  const Case cases[] = {
      {nullptr, 128, false}, {u"128", 128, true}, {u"192", 192, true}, {u"256", 256, true},
      {u"64", 128, false},   {u"abc", 128, false}, {u"256bits", 256, true},
  };
  for (const Case& c : cases) {
    CJobDefXml xml;
    // A password is present in each case, so a negative answer from the desktop reader comes from
    // the key size alone.
    SetAttributeString(xml.GetRoot(), kAttrPassword, u"x");
    if (c.text) SetAttributeString(xml.GetRoot(), kAttrKeySize, c.text);
    EXPECT_EQ(ReadEngineKeySize(xml.GetRoot()), c.engineBits);
    // No key size equals -5; finding it again shows that the output is left alone when the reader
    // returns false.
    LONG bits = -5;
    EXPECT_EQ(ReadDesktopKeySize(xml.GetRoot(), bits), c.desktopEncrypted);
    if (c.desktopEncrypted) {
      EXPECT_EQ(bits, c.engineBits);
    } else {
      EXPECT_EQ(bits, -5);
    }
  }
}

// The getters report an absent attribute in different ways: the enum getter with E_INVALIDARG, the
// flag getter with S_FALSE and the caller's value kept, the disk number with -1.
TEST(JobDefFormat, MissingValuesKeepDefaults) {
  CJobDefXml xml;
  SetAttributeEnum(JobMajorType, xml.GetRoot(), kAttrMajorType, kMajorTypeMigrate);
  LONG major = 0, minor = 0;
  EXPECT_EQ(GetAttributeEnum(JobMajorType, xml.GetRoot(), kAttrMajorType, major), S_OK);
  EXPECT_EQ(major, kMajorTypeMigrate);
  EXPECT_EQ(GetAttributeEnum(JobMinorType, xml.GetRoot(), kAttrMinorType, minor), E_INVALIDARG);
  EXPECT_EQ(minor, 0);

  CJobXmlElement node = xml.GetSource().GetHostList().AppendHost().GetFilesystem().GetNodeList().AppendNode();
  EXPECT_EQ(node.GetHdNumber(), -1);
  SetAttributeInt(node, kAttrHdNumber, 2);
  EXPECT_EQ(node.GetHdNumber(), 2);

  bool flag = true;
  EXPECT_EQ(GetAttributeFlag(xml.GetRoot(), kAttrTone, flag), S_FALSE);
  EXPECT_TRUE(flag);
  SetAttributeString(xml.GetRoot(), kAttrTone, u"2");
  EXPECT_EQ(GetAttributeFlag(xml.GetRoot(), kAttrTone, flag), S_OK);
  EXPECT_TRUE(flag);
  // The flag is true at this point, so the false read next must come from the stored attribute.
  SetAttributeFlag(xml.GetRoot(), kAttrTone, false);
  GetAttributeFlag(xml.GetRoot(), kAttrTone, flag);
  EXPECT_FALSE(flag);
}

TEST(JobDefFormat, EjectAndCoverPrintingReadNonZeroAsSet) {
  CJobDefXml xml;
  CJobXmlElement disc = xml.GetOpticalDisk();
  EXPECT_FALSE(disc.GetEject());
  EXPECT_FALSE(xml.GetCoverPrinting());
  // A value other than 1 counts as set too, including a negative one, and reading it is no error.
  for (LONG value : {1, 2, -1}) {
    SetAttributeInt(disc, kAttrEject, value);
    SetAttributeInt(xml.GetRoot(), kAttrCoverForge, value);
    EXPECT_TRUE(disc.GetEject()) << value;
    EXPECT_TRUE(xml.GetCoverPrinting()) << value;
    EXPECT_EQ(disc.GetLastResult(), S_OK);
    EXPECT_EQ(xml.GetLastResult(), S_OK);
  }
  SetAttributeInt(disc, kAttrEject, 0);
  EXPECT_FALSE(disc.GetEject());
  // An empty wrapper keeps why it failed.
  CJobXmlElement none;
  EXPECT_FALSE(none.GetEject());
  EXPECT_NE(none.GetLastResult(), S_OK);
}

}  // namespace
