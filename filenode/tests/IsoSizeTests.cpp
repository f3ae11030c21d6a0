// Directory extent sizes against images that xorriso makes of the same
// tree (no Rock Ridge), read back with isoinfo. The ISO 9660 tree matches
// DirDescriptorSize (name mode 0 or 1, no XA, no extra) when xorriso omits
// the ";1" version of file names ("-compliance omit_version"); the Joliet
// tree matches LongDirDescriptorSize when Joliet file names keep their
// ";1" ("-compliance clear").
#include "filenode/tests/NodeTestSupport.h"
#include "testing/TestSupport.h"

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

namespace filenode::testing {
namespace {

namespace fs = std::filesystem;
using keepline::testing::RunProgram;

// isoinfo -l: the size of the "." record of each listed folder.
std::map<std::string, unsigned> ExtentSizes(const std::string& image, bool joliet) {
  std::vector<std::string> argv = {"isoinfo", "-l", "-i", image};
  if (joliet) argv.push_back("-J");
  auto r = RunProgram(argv);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  std::map<std::string, unsigned> sizes;
  std::istringstream in(r.output);
  std::string line, folder;
  const std::string marker = "Directory listing of ";
  while (std::getline(in, line)) {
    if (line.rfind(marker, 0) == 0) {
      folder = line.substr(marker.size());
      while (!folder.empty() && folder.back() == ' ') folder.pop_back();
      continue;
    }
    if (!folder.empty() && line.size() > 3 && line.substr(line.find_last_not_of(' ') - 1, 2) == " .") {
      std::istringstream fields(line);
      std::string mode, a, b, c;
      unsigned size = 0;
      fields >> mode >> a >> b >> c >> size;
      sizes[folder] = size;
      folder.clear();
    }
  }
  return sizes;
}

template <class Ch>
class IsoSizes : public ::testing::Test {};
TYPED_TEST_SUITE(IsoSizes, Builds);

TYPED_TEST(IsoSizes, DirectorySizesEqualTheExtentsXorrisoWrites) {
  using Ch = TypeParam;
  keepline::testing::TempMachineRoot root;
  const std::string tree = root.Under("tree");
  std::unique_ptr<CFileNodeT<Ch>> top(new CFileNodeT<Ch>);
  // The tree is freed on every way out, a failed assertion included: a leak
  // left by one would end the program in the leak check and hide the failure.
  struct FreeTree {
    CFileNodeT<Ch>* node;
    ~FreeTree() { node->FreeChildren(); }
  } freeTree{top.get()};
  top->SetFileAttributes(0x10);
  auto folder = [&](CFileNodeT<Ch>* parent, const std::string& rel, const std::string& name) {
    fs::create_directories(tree + rel + "/" + name);
    auto* n = new CFileNodeT<Ch>;
    n->SetFileName(S<Ch>(name));
    n->SetFileAttributes(0x10);
    EXPECT_EQ(parent->AddChild(n), kInserted);
    return n;
  };
  auto file = [&](CFileNodeT<Ch>* parent, const std::string& rel, const std::string& name) {
    keepline::testing::WriteWholeFile(tree + rel + "/" + name, "x");
    auto* n = new CFileNodeT<Ch>;
    n->SetFileName(S<Ch>(name));
    n->SetFileSize(1);
    EXPECT_EQ(parent->AddChild(n), kInserted);
  };
  fs::create_directories(tree);
  auto* d1 = folder(top.get(), "", "DIR1");
  for (int i = 1; i <= 150; ++i) file(d1, "/DIR1", "F" + std::to_string(1000000 + i) + ".TXT");
  auto* d2 = folder(top.get(), "", "DIR2");
  auto* sub = folder(d2, "/DIR2", "SUB");
  for (int i = 1; i <= 3; ++i) file(sub, "/DIR2/SUB", "G" + std::to_string(i) + ".DAT");
  file(d2, "/DIR2", "README.TXT");
  auto* d3 = folder(top.get(), "", "DIR3");
  for (int i = 1; i <= 170; ++i) file(d3, "/DIR3", "H" + std::to_string(1000000 + i) + ".TXT");
  auto* d4 = folder(top.get(), "", "DIR4");
  for (int i = 1; i <= 75; ++i) {
    folder(d4, "/DIR4", "S" + std::to_string(1000000 + i));
    file(d4, "/DIR4", "T" + std::to_string(1000000 + i) + ".BIN");
  }
  file(top.get(), "", "ROOT.TXT");

  struct {
    const char* compliance;
    bool joliet;
  } images[] = {{"omit_version", false}, {"clear", true}};
  for (auto image : images) {
    SCOPED_TRACE(image.compliance);
    const std::string iso = root.Under(std::string(image.compliance) + ".iso");
    auto made = RunProgram({"xorriso", "-outdev", iso, "-rockridge", "off", "-joliet", "on", "-compliance",
                            image.compliance, "-map", tree, "/", "-commit"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    auto sizes = ExtentSizes(iso, image.joliet);
    struct {
      const char* path;
      CFileNodeT<Ch>* node;
    } folders[] = {{"/", top.get()}, {"/DIR1/", d1}, {"/DIR2/", d2}, {"/DIR2/SUB/", sub}, {"/DIR3/", d3}, {"/DIR4/", d4}};
    ASSERT_EQ(sizes.size(), 6u + 75u);
    for (auto f : folders) {
      const unsigned ours = image.joliet ? f.node->LongDirDescriptorSize(1, 0) : f.node->DirDescriptorSize(1, 0);
      EXPECT_EQ(ours, sizes[f.path]) << f.path;
    }
    if (!image.joliet) {
      EXPECT_EQ(d1->DirDescriptorSize(0, 0), sizes["/DIR1/"]);
    }
  }
  // Records cross sector boundaries in these folders: the sizes are whole
  // sectors above a single one.
  EXPECT_EQ(d3->DirDescriptorSize(1, 0), 8192u);
  EXPECT_EQ(d3->LongDirDescriptorSize(1, 0), 12288u);
}

}  // namespace
}  // namespace filenode::testing
