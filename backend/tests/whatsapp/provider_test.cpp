#include "whatsapp/provider_registry.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "support/fake_wa_service.h"
#include "whatsapp/testing.h"
#include "whatsapp/web_provider.h"
#include "core/paths.h"

namespace kv::whatsapp {
namespace {

using kv::testing::ScopedEnv;
using kv::testing::ScopedProvider;
using kv::testing::sent_ok;

// A back end that overrides only what it must.
class BareProvider final : public BaseProvider {
 public:
  WAStatus status() override {
    WAStatus st;
    st.status = "connected";
    return st;
  }
  WASendResult send_text(const std::string& phone, const std::string&) override {
    return sent_ok(phone);
  }
  WASendResult send_template(const std::string& phone, const TemplateMessage&) override {
    return sent_ok(phone);
  }
};

// Gives a factory rather than an object, since the registry makes a new provider for each request.
ProviderFactory bare() {
  return [] { return std::make_unique<BareProvider>(); };
}

TEST(ProviderSelectionTest, WebIsChosenUnlessTheEnvironmentNamesARegisteredProvider) {
  ScopedProvider cloud("cloud", bare());
  // Blanks and case are ignored, so "  WEB  " is web. "clouds" shows that the whole word is
  // compared, not its beginning.
  const std::vector<std::optional<std::string>> values = {
      std::nullopt, "", "web", "  WEB  ", "whatsapp-business", "clouds"};
  for (const auto& value : values) {
    SCOPED_TRACE(value.value_or("(unset)"));
    ScopedEnv env(PROVIDER_ENV, value);
    auto provider = get_active_wa();
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->name(), "web");
    EXPECT_NE(dynamic_cast<WebProvider*>(provider.get()), nullptr);
    EXPECT_FALSE(is_cloud_active());
  }
}

TEST(ProviderSelectionTest, CloudInAnyCaseAndWithBlanksChoosesTheCloudProvider) {
  ScopedProvider cloud("cloud", bare());
  for (const char* value : {"cloud", "CLOUD", "  Cloud\t"}) {
    SCOPED_TRACE(value);
    ScopedEnv env(PROVIDER_ENV, value);
    auto provider = get_active_wa();
    EXPECT_EQ(provider->name(), "cloud");
    EXPECT_NE(dynamic_cast<BareProvider*>(provider.get()), nullptr);
    EXPECT_TRUE(is_cloud_active());
  }
}

TEST(ProviderSelectionTest, CloudWithoutCloudProviderFallsBackToWeb) {
  ScopedProvider cloud("cloud", bare());
  // Takes the registration away again, so the environment names a provider that has no factory.
  unregister_provider_for_test("cloud");
  ScopedEnv env(PROVIDER_ENV, "cloud");
  auto provider = get_active_wa();
  EXPECT_EQ(provider->name(), "web");
  EXPECT_TRUE(is_cloud_active());  // the choice is read, not the registry
}

TEST(ProviderSelectionTest, EachCallGivesANewObjectAndReadsTheEnvironmentAgain) {
  ScopedProvider cloud("cloud", bare());
  ScopedEnv env(PROVIDER_ENV, "web");
  auto first = get_active_wa();
  auto second = get_active_wa();
  EXPECT_NE(first.get(), second.get());
  kv::set_env(PROVIDER_ENV, "cloud");
  EXPECT_EQ(get_active_wa()->name(), "cloud");
}

TEST(ProviderSelectionTest, RegisteringANameAgainReplacesItAndNamesTheProvider) {
  ScopedProvider first("x-test", [] { return std::make_unique<WebProvider>(); });
  EXPECT_NE(dynamic_cast<WebProvider*>(create_provider("x-test").get()), nullptr);
  ScopedProvider second("x-test", bare());
  auto provider = create_provider("x-test");
  EXPECT_NE(dynamic_cast<BareProvider*>(provider.get()), nullptr);
  // The name comes from the registration, not from the class: the same type is "x-test" here and
  // "base" when built directly.
  EXPECT_EQ(provider->name(), "x-test");
  // Asking by name gives null for an unknown one, while get_active_wa falls back to web.
  EXPECT_EQ(create_provider("not-registered"), nullptr);
  EXPECT_EQ(BareProvider().name(), "base");  // made outside the registry
}

TEST(ProviderSelectionTest, InterfaceDefaultsDescribeABackEndWithoutQr) {
  BareProvider provider;
  EXPECT_FALSE(provider.supports_qr());
  EXPECT_EQ(provider.get_qr(), std::nullopt);
  const Json expected = {{"success", false}, {"error", "no aplica"}};
  EXPECT_EQ(provider.logout(), expected);
  EXPECT_EQ(provider.restart(), expected);
  EXPECT_EQ(provider.force_new_qr(), expected);
}

TEST(ProviderSelectionTest, FirstCharsCountsCodePoints) {
  struct Case {
    std::string text;
    size_t n;
    std::string expected;
  };
  // The count is in code points, not bytes: three characters of "ñandú" are four bytes, and the
  // emoji is one character of four bytes. A count beyond the end gives the whole text.
  const std::vector<Case> cases = {
      {"hola", 10, "hola"},
      {"hola", 0, ""},
      {"ñandú", 3, "ñan"},
      {"✅✅✅", 2, "✅✅"},
      {"a😀b", 2, "a😀"},
      {"\xff\xfe"
       "ab",
       3,
       "\xff\xfe"
       "a"},                  // stray bytes count one each
      {"x\xc3", 2, "x\xc3"},  // a cut sequence at the end
  };
  for (const auto& c : cases) EXPECT_EQ(first_chars(c.text, c.n), c.expected) << c.text;
}

}  // namespace
}  // namespace kv::whatsapp
