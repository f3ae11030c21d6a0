/*
 * Holds the built-in texts of the report mail and looks them up by id.
 */
#include "mailnote/MailnoteStrings.h"

#include "platform/resources/StringResources.h"

namespace {

const platform::StringResource kTable[] = {
    {kIdsSubject, u"Qvr Keepline 5 Report"},
    {kIdsBody, u"This report comes from Qvr Keepline 5. Please check the attachment!"},
    {kIdsSenderName, u"Qvr Keepline 5"},
};

}  // namespace

CString MailnoteString(UINT id) {
  // Constructed on the first call, ahead of the lookup below.
  static const platform::StringTableRegistration registration("Mailnote", kTable);
  return platform::LoadResourceString("Mailnote", id);
}
