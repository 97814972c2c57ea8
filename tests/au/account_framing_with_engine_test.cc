// A process built like the desktop program: it links the account framing (and
// so the generated code of P2spAu.proto) but never the engine's msg.proto,
// and loads libzarnith3.so, which shares libprotobuf's one descriptor pool.
// Registering a generated file twice in one process is fatal to protobuf, so
// this test is what keeps the two apart.
#include <string>

#include <google/protobuf/descriptor.h>

#include "au/account_messages.h"
#include "gtest/gtest.h"
#include "tests/support/engine_folders_environment.h"
#include "tests/support/engine_params.h"
#include "tests/support/zarnith3_library.h"

namespace {

const char kLibraryPath[] = ZARNITH3_LIBRARY;

testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment());

const google::protobuf::DescriptorPool* Pool() {
  return google::protobuf::DescriptorPool::generated_pool();
}

// Encodes a login request and reads it back through the account factory.
void ExpectAccountFramingWorks() {
  P2SPFactory factory;
  std::unique_ptr<au::AccountMessageCreators> creators =
      au::RegisterAccountMessages(&factory);
  au::LoginReqMessage request;
  request.set_username("user");
  request.set_password("secret");
  account::Packet packet = account::Packet::Encode(&request);
  ASSERT_TRUE(packet.valid());
  P2SPMsg* pdu = factory.Create(au::kLoginReqType, &packet);
  ASSERT_NE(nullptr, pdu);
  EXPECT_EQ("user", static_cast<au::LoginReqPDU*>(pdu)->message()->username());
  pdu->release();
}

TEST(AccountFramingWithEngineTest, TheProgramHoldsTheAccountSchemaButNotThePeerSchema) {
  ASSERT_NE(nullptr, Pool()->FindFileByName("P2spAu.proto"));
  EXPECT_NE(nullptr,
            Pool()->FindMessageTypeByName("CRVN.P2SPAU.PROTOCOL.LoginReqMessage"));
  EXPECT_EQ(nullptr, Pool()->FindFileByName("msg.proto"));
  EXPECT_EQ(nullptr, Pool()->FindMessageTypeByName("PingMessage"));
}

TEST(AccountFramingWithEngineTest,
     LoadingAndRunningTheEngineLeavesTheAccountFramingWorking) {
  ExpectAccountFramingWorks();
  test::Zarnith3Library library;
  std::string error;
  ASSERT_TRUE(library.Load(kLibraryPath, &error)) << error;
  EngineParams params = test::EngineParamsFor("/d/");
  ASSERT_TRUE(library.StartEngine(&params, nullptr));
  ExpectAccountFramingWorks();
  EXPECT_NE(nullptr, Pool()->FindFileByName("P2spAu.proto"));
  library.StopEngine();
  // A process loads the engine once and never unloads it.
  ExpectAccountFramingWorks();
}

}  // namespace
