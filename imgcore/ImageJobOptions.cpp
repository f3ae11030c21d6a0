/*
 * Turns a loaded job definition into plain option structs, which the backup runner copies into its
 * document before any volume is imaged. Both readers go through the same small helpers, so an
 * attribute's text or number starts out empty or zero before the lookup. They keep no state and
 * report no errors.
 */
#include "imgcore/ImageJobOptions.h"

#include "jobdef/JobDefFormat.h"
#include "jobdef/JobFileSettings.h"
#include "jobdef/JobPassword.h"

namespace imgcore {

namespace {

CString OptionText(const CJobXmlElement& element, const char16_t* name) {
  CString value;
  GetAttributeString(element, name, value);
  return value;
}

LONG OptionNumber(const CJobXmlElement& element, const char16_t* name) {
  LONG value = 0;
  GetAttributeInt(element, name, value);
  return value;
}

// Case is ignored, so "append" gives 'e'; an empty or unknown word falls through to asking and
// never to overwriting.
char16_t ContainDataLetterOf(const CString& word) {
  if (word.CompareNoCase(u"APPEND") == 0) return kDiscAppend;
  if (word.CompareNoCase(u"OVERWRITE") == 0) return kDiscOverwrite;
  return kDiscAsk;
}

}  // namespace

ImageJobOptions ReadImageJobOptions(CJobDefXml& job) {
  ImageJobOptions o;
  CJobXmlElement root = job.GetRoot();
  o.name = OptionText(root, kAttrName);
  o.preJobScript = OptionText(root, kAttrPreJobScript);
  o.postJobScript = OptionText(root, kAttrPostJobScript);
  o.compression = OptionNumber(root, kAttrCompression) != 0;
  o.password = DecodePassword(GetPassword(job));
  o.spanSizeMiB = GetSpanSize(job);
  o.verification = OptionNumber(root, kAttrVerification) != 0;
  o.coverForge = OptionNumber(root, u"cover_forge") != 0;
  o.optical = !OptionText(job.GetDestination(), u"media").IsEmpty();
  if (!o.optical) return o;
  CJobXmlElement disc = job.GetOpticalDisk();
  // The test is for inequality, so empty text counts as bootable; likewise an empty "method" below
  // means packet writing.
  o.bootable = OptionText(root, u"image_type").CompareNoCase(u"drive") != 0;
  o.eject = OptionNumber(disc, u"eject");
  // Unlike its neighbours this comparison is case-sensitive: "SCSI" leaves the flag false.
  o.scsi = OptionText(root, kAttrDeviceInterface) == u"scsi";
  o.packetWriting = OptionText(disc, u"method").CompareNoCase(u"track-at-once") != 0;
  o.writeSpeed = static_cast<DWORD>(OptionNumber(disc, u"speed"));
  o.discName = OptionText(disc, kAttrName);
  o.containData = ContainDataLetterOf(OptionText(disc, u"contain_data"));
  return o;
}

OpticalDiscOptions ReadOpticalDiscOptions(CJobDefXml& job) {
  OpticalDiscOptions o;
  CJobXmlElement disc = job.GetOpticalDisk();
  const CString eject = OptionText(disc, kAttrEject);
  // Read as text here, so "2" means no eject, while ReadImageJobOptions keeps the number 2.
  o.eject = eject == u"1" || eject.CompareNoCase(u"true") == 0;
  o.trackAtOnce = OptionText(disc, kAttrMethod).CompareNoCase(u"track-at-once") == 0;
  o.discName = OptionText(disc, kAttrName);
  o.containData = ContainDataLetterOf(OptionText(disc, kAttrContainData));
  return o;
}

}  // namespace imgcore
