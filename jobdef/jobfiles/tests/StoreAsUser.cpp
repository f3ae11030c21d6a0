// Test helper: saves one small new job through the job file store as
// another user, as a desktop user's process would.
//   jobfiles_store_as <uid>:<gid> <program folder> <job name>
// Prints each message the store shows and exits with the store's answer
// (1 saved, 0 not), or 2 on a usage error.
#include "jobdef/JobDefFormat.h"
#include "jobdef/jobfiles/JobFileStore.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

class PrintingUi : public NullUiServices {
 public:
  int MessageBox(const CString& text, UINT style, UINT id) override {
    std::printf("message %u: %s\n", id, platform::ToUtf8(text.str()).c_str());
    return NullUiServices::MessageBox(text, style, id);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  unsigned uid = 0, gid = 0;
  if (std::sscanf(argv[1], "%u:%u", &uid, &gid) != 2) return 2;
  const gid_t groups[] = {static_cast<gid_t>(gid)};
  if (::setgroups(1, groups) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) return 2;
  ::umask(022);
  CJobDefXml xml;
  SetAttributeInt(xml.GetRoot(), kAttrState, 1);
  SetAttributeEnum(JobMajorType, xml.GetRoot(), kAttrMajorType, kMajorTypeStandard);
  const CString name(platform::FromUtf8(argv[3]));
  PrintingUi ui;
  JobStoreOptions options;
  options.programFolder = argv[2];
  CJobFileStore store(ui, options);
  CString path;
  const int result = store.Store(
      xml, 0, {},
      [&](DWORD id, bool) {
        xml.SetName(name);
        SetAttributeInt(xml.GetRoot(), kAttrId, static_cast<LONG>(id));
      },
      path);
  std::printf("%s\n", platform::ToUtf8(path.str()).c_str());
  return result;
}
