/*
 * Checks how ReadDeploymentValues() lays registry values over the built-in ones, and how
 * AccountServerPort() takes its port from the environment. A test writes overrides with Write(),
 * reads the whole set afresh and compares it with literals or with DefaultDeploymentValues(). The
 * p2sp overrides take one step more: they are read into a list, and ApplyP2spOverrides() then
 * hands them to the delegate's configuration.
 */
#include "cvgame30/deployment_values.h"

#include "base/win/registry.h"
#include "gtest/gtest.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace {

class DeploymentValuesTest : public testing::Test {
 protected:
  ~DeploymentValuesTest() override {
    // Runs after each test, so that overrides do not carry over into the next one. The result is
    // dropped because a test that wrote nothing may have no key to delete.
    base::win::RegistryKey key(HKEY_CURRENT_USER, u"SOFTWARE\\CRVN", KEY_ALL_ACCESS);
    (void)key.DeleteKey(u"Quillon.exe");
  }
  // An empty subkey writes to the program key itself, and "p2sp" to the key one level below it. A
  // failed assertion here ends only this helper; the calling test goes on, marked as failed.
  void Write(const char16_t* subkey, const char16_t* name, const char16_t* value) {
    base::string16 path = kProgramRegistryKey;
    if (*subkey)
      path += base::string16(u"\\") + subkey;
    base::win::RegistryKey key(HKEY_CURRENT_USER, path.c_str(), KEY_ALL_ACCESS);
    ASSERT_EQ(0, key.WriteValue(name, value));
  }
};

TEST_F(DeploymentValuesTest, BuiltInValuesPointAtThisMachine) {
  const DeploymentValues values = ReadDeploymentValues();
  EXPECT_EQ("127.0.0.1", values.account_server);
  for (const std::string* page :
       {&values.event_page, &values.pay_page, &values.service_page, &values.register_page,
        &values.recover_page, &values.about_site, &values.toolkit_site,
        &values.license_page, &values.details_page}) {
    // Position 0 means the address starts with this text; finding it further in would not do.
    EXPECT_EQ(0u, page->find("http://127.0.0.1")) << *page;
  }
  EXPECT_EQ("", values.runner);
  EXPECT_EQ("{7B2D9E60-C1F8-4A53-8D27-36EA0B94C5D1}", values.passphrase);
  EXPECT_TRUE(values.p2sp.empty());
}

TEST_F(DeploymentValuesTest, RegistryValuesOverrideTheBuiltInOnes) {
  Write(u"", u"AccountServer", u"127.0.0.2");
  Write(u"", u"PayPage", u"http://127.0.0.1:8080/pay");
  Write(u"", u"Runner", u"/usr/bin/wine");
  const DeploymentValues values = ReadDeploymentValues();
  EXPECT_EQ("127.0.0.2", values.account_server);
  EXPECT_EQ("http://127.0.0.1:8080/pay", values.pay_page);
  EXPECT_EQ("/usr/bin/wine", values.runner);
  // A value nobody wrote keeps its built-in text, even when its neighbours are overridden.
  EXPECT_EQ(DefaultDeploymentValues().event_page, values.event_page);
}

TEST_F(DeploymentValuesTest, AnAccountServerThatIsNoIpv4AddressIsIgnored) {
  // A host name, an IPv6 address, three parts instead of four, and an empty text. Each write
  // replaces the one before, so each is judged alone.
  for (const char16_t* bad : {u"server.example", u"::1", u"127.0.0", u""}) {
    Write(u"", u"AccountServer", bad);
    EXPECT_EQ("127.0.0.1", ReadDeploymentValues().account_server);
  }
}

TEST_F(DeploymentValuesTest, P2spOverridesReachTheDelegateConfiguration) {
  // A single number such as 22 names a general value, and 31/43 names value 43 of game 31. The
  // names x and 1/2/3 fit neither form, so four writes leave two entries.
  Write(u"p2sp", u"22", u"http://127.0.0.1:9000/p2sp.xml");
  Write(u"p2sp", u"31/43", u"4");
  Write(u"p2sp", u"x", u"ignored");
  Write(u"p2sp", u"1/2/3", u"ignored");
  const DeploymentValues values = ReadDeploymentValues();
  ASSERT_EQ(2u, values.p2sp.size());
  ApplyP2spOverrides(values.p2sp);
  std::string value;
  ASSERT_TRUE(p2sp::get_config_value(22, &value));
  EXPECT_EQ("http://127.0.0.1:9000/p2sp.xml", value);
  ASSERT_TRUE(p2sp::get_game_value(31, 43, &value));
  EXPECT_EQ("4", value);
}

TEST_F(DeploymentValuesTest, ValuesAreReadAsTheRegistryReadsThem) {
  // Names ignore the case of ASCII letters; a text beyond 1024 characters
  // cannot be read, and a value of another type is no text.
  Write(u"", u"eventpage", u"http://127.0.0.1:8080/events");
  // 1025 characters is the shortest text over the limit, so the pay page falls back to its
  // built-in address.
  Write(u"", u"PayPage", base::string16(1025, u'x').c_str());
  {
    base::string16 path = kProgramRegistryKey;
    base::win::RegistryKey key(HKEY_CURRENT_USER, path.c_str(), KEY_ALL_ACCESS);
    ASSERT_EQ(0, key.WriteValue(u"ServicePage", static_cast<DWORD>(7)));
  }
  const DeploymentValues values = ReadDeploymentValues();
  EXPECT_EQ("http://127.0.0.1:8080/events", values.event_page);
  EXPECT_EQ(DefaultDeploymentValues().pay_page, values.pay_page);
  EXPECT_EQ(DefaultDeploymentValues().service_page, values.service_page);
}

TEST_F(DeploymentValuesTest, EveryOverrideOfAManyGameStoreIsRead) {
  constexpr int kGames = 300;
  for (int gid = 1; gid <= kGames; ++gid) {
    const std::string name = std::to_string(gid) + "/31";
    const std::string page = "http://127.0.0.1/pages/details/" + std::to_string(gid);
    // Both texts are plain ASCII, so widening them char by char gives correct UTF-16.
    Write(u"p2sp", base::string16(name.begin(), name.end()).c_str(),
          base::string16(page.begin(), page.end()).c_str());
  }
  const DeploymentValues values = ReadDeploymentValues();
  ASSERT_EQ(static_cast<size_t>(kGames), values.p2sp.size());
  for (int gid = 1; gid <= kGames; ++gid) {
    // Relies on ascending game numbers: 1/31 at index 0, 300/31 at index 299. Sorted as text,
    // 10/31 would come before 2/31 and fail here.
    const P2spOverride& entry = values.p2sp[gid - 1];
    SCOPED_TRACE(gid);
    EXPECT_EQ(gid, entry.gid);
    EXPECT_EQ(31, entry.id);
    EXPECT_EQ("http://127.0.0.1/pages/details/" + std::to_string(gid), entry.value);
  }
}

TEST_F(DeploymentValuesTest, TheAccountPortIsFixedUnlessTheEnvironmentSaysOtherwise) {
  {
    test::ScopedEnvironment none("QUILLON_ACCOUNT_PORT", nullptr);
    EXPECT_EQ(29200, AccountServerPort());
  }
  test::ScopedEnvironment port("QUILLON_ACCOUNT_PORT", "40001");
  EXPECT_EQ(40001, AccountServerPort());
  // 70000 is above 65535, the highest port. The answer is the fixed 29200, not the 40001 set just
  // before.
  test::ScopedEnvironment bad("QUILLON_ACCOUNT_PORT", "70000");
  EXPECT_EQ(29200, AccountServerPort());
}

}  // namespace
