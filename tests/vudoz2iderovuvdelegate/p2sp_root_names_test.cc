// Names from the server's index never reach the file system outside the
// download folder: a package named "../sentinel" leaves the file beside the
// folder alone through start-up restore, file preparation and delete.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/fake_engine/fake_engine_control.h"
#include "tests/support/root_download_fixture.h"

namespace p2sp {
namespace {

using test::ReadFile;

class HostileNameTest : public test::RootDownloadTest {
 protected:
  HostileNameTest() : control_(test::FakeEngineControlOf(FAKE_ZARNITH3_LIBRARY)) {
    control_->Reset();
  }

  std::string Sentinel() const { return folder_.Child("sentinel"); }

  // Serves the catalogue with game 4's only package named |name|.
  bool ServeWithPackageName(const std::string& name) {
    if (!Serve(FAKE_ZARNITH3_LIBRARY))
      return false;
    const std::string index = folder_.Child("www") + catalogue_.IndexPath(4);
    std::string text = ReadFile(index);
    const std::string plain = "<name>g4_full_2.0.pkg</name>";
    const size_t at = text.find(plain);
    EXPECT_NE(std::string::npos, at);
    if (at != std::string::npos)
      text.replace(at, plain.size(), "<name>" + name + "</name>");
    EXPECT_TRUE(test::WriteFile(index, text));
    return true;
  }

  // A saved list holding game 4's download, its package written as |filename|,
  // with a block map beside it.
  void SaveListWithPartialName(const std::string& filename) {
    const std::string md5 = Package(4, 0).md5;
    ASSERT_TRUE(test::WriteFile(
        ListFile(),
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<resume><download ever=\"2.0\" "
        "gid=\"4\" pre=\"0\" stime=\"1\" sver=\"\"><downloading etime=\"0\" filename=\"" +
            filename + "\" index=\"0\" md5=\"" + md5 + "\" save_path=\"" +
            DownloadFolder() + "/\" stime=\"1\"/></download></resume>\n"));
    ASSERT_TRUE(test::WriteFileMakingFolders(DownloadFolder() + "/" + md5 + ".bbm",
                                             std::string(2, '\0')));
  }

  test::FakeEngineControl* const control_;
};

TEST_F(HostileNameTest, AFileOutsideTheDownloadFolderSurvives) {
  enum class Step { kRestore, kPrepare, kDelete };
  const struct {
    Step step;
    const char* what;
    std::string filename;  // as the saved list names the partial file
  } kSteps[] = {
      // The restored file exists: start-up looks at it.
      {Step::kRestore, "restore", "../sentinel"},
      // It does not: the first start prepares the package's files.
      {Step::kPrepare, "prepare", "missing.ql"},
      {Step::kDelete, "delete", "missing.ql"},
  };
  ASSERT_TRUE(ServeWithPackageName("../sentinel"));
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(test::WriteFile(Sentinel(), "keep"));
    SaveListWithPartialName(s.filename);
    StartRoot();
    std::vector<did> restored;
    root_->get_did_list(&restored);
    // The package is not in the index, so neither is the saved download.
    EXPECT_TRUE(restored.empty());
    for (const did id : restored) {
      if (s.step == Step::kPrepare) {
        root_->start_task(id);
        EXPECT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
      } else if (s.step == Step::kDelete) {
        root_->delete_task(id, p2sp_err_ok);
        EXPECT_TRUE(delegate_.WaitFor(Line("removed", id, 0)));
      }
    }
    EXPECT_TRUE(ReadFile(Sentinel()) == "keep") << "the file beside the folder changed";
    Release();
    control_->Reset();
  }
}

}  // namespace
}  // namespace p2sp
