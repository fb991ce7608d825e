#include "whatsapp/cloud_provider.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/text.h"
#include "support/fake_graph_api.h"
#include "whatsapp/graph_client.h"
#include "whatsapp/provider_registry.h"
#include "whatsapp/testing.h"

namespace kv::whatsapp {
namespace {

using kv::testing::closed_port_url;
using kv::testing::CloudEnv;
using kv::testing::FakeGraphApi;
using kv::testing::json_reply;
using kv::testing::ScopedEnv;
using std::chrono::milliseconds;

constexpr const char* MESSAGES_PATH = "/v21.0/1234567890/messages";
constexpr const char* PHONE_PATH = "/v21.0/1234567890";

// An absent text counts as not containing the part, so a missing error fails the check instead of
// being dereferenced.
bool contains(const std::optional<std::string>& text, const std::string& part) {
  return text && text->find(part) != std::string::npos;
}

class CloudProviderTest : public ::testing::Test {
 protected:
  // Declared before env_, which is built from it. Members are destroyed in reverse, so the
  // environment is put back while the fake still exists.
  std::unique_ptr<FakeGraphApi> graph_ = std::make_unique<FakeGraphApi>();
  std::unique_ptr<CloudEnv> env_ = std::make_unique<CloudEnv>(*graph_);
  CloudProvider cloud_;
};

// The fixture's environment selects the cloud provider. The name and the dynamic type are both
// checked because the web provider is the fallback when a choice can't be met.
TEST_F(CloudProviderTest, IsTheRegisteredCloudProvider) {
  auto provider = get_active_wa();
  EXPECT_EQ(provider->name(), "cloud");
  EXPECT_NE(dynamic_cast<CloudProvider*>(provider.get()), nullptr);
  EXPECT_FALSE(provider->supports_qr());
  EXPECT_EQ(provider->logout(), BaseProvider::not_applicable());
}

TEST_F(CloudProviderTest, MissingConfigurationSendsNothing) {
  struct Case {
    std::optional<std::string> phone_id, token;
    std::string error;
  };
  // An empty phone id counts as unset. When both values are missing the phone id is reported,
  // which fixes the order of the checks.
  const std::vector<Case> cases = {
      {std::nullopt, "tok", "WA_CLOUD_PHONE_NUMBER_ID no configurado"},
      {"", "tok", "WA_CLOUD_PHONE_NUMBER_ID no configurado"},
      {"123", std::nullopt, "WA_CLOUD_ACCESS_TOKEN no configurado"},
      {std::nullopt, std::nullopt, "WA_CLOUD_PHONE_NUMBER_ID no configurado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ScopedEnv id("WA_CLOUD_PHONE_NUMBER_ID", c.phone_id);
    ScopedEnv token("WA_CLOUD_ACCESS_TOKEN", c.token);
    // The same configuration error must come from all three entry points: text, template and
    // status.
    const auto sent = cloud_.send_text("56912345678", "Hola");
    EXPECT_FALSE(sent.success);
    EXPECT_EQ(sent.to, "56912345678");
    EXPECT_EQ(sent.error, c.error);
    EXPECT_EQ(cloud_.send_template("56912345678", {"kavorin_recordatorio"}).error, c.error);
    const auto st = cloud_.status();
    EXPECT_EQ(st.status, "offline");
    EXPECT_EQ(st.provider, "cloud");
    EXPECT_EQ(st.last_error, c.error);
    EXPECT_EQ(st.phone, std::nullopt);
    EXPECT_TRUE(st.extra.empty());
  }
  // Checked once after all the cases: neither the sends nor the status calls may have reached the
  // fake.
  EXPECT_TRUE(graph_->requests().empty());
}

TEST_F(CloudProviderTest, TextGoesToTheMessagesUrlWithTheBearerTokenCutAt4096Characters) {
  std::string long_text;
  // The letter takes two bytes in UTF-8, so 5000 of them are 10000 bytes. A limit counted in bytes
  // would keep 2048 letters, not the 4096 expected below, and at an odd limit would split one.
  for (int i = 0; i < 5000; ++i) long_text += "ñ";
  const auto sent = cloud_.send_text("56912345678", long_text);
  ASSERT_TRUE(sent.success) << sent.error.value_or("");
  EXPECT_EQ(sent.to, "56912345678");
  EXPECT_EQ(sent.message_id, "wamid.fake.1");

  const auto reqs = graph_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, MESSAGES_PATH);
  EXPECT_EQ(reqs[0].authorization, "Bearer tok-meta");
  std::string expected_body;
  for (int i = 0; i < 4096; ++i) expected_body += "ñ";
  const Json expected = {{"messaging_product", "whatsapp"},
                         {"to", "56912345678"},
                         {"type", "text"},
                         {"text", {{"body", expected_body}}}};
  EXPECT_EQ(reqs[0].json, expected);
}

TEST_F(CloudProviderTest, ConfiguredApiVersionReplacesTheDefault) {
  // cloud_ was built by the fixture before this variable was set, so the test passes only if the
  // version is read at call time and not in the constructor.
  ScopedEnv version("WA_CLOUD_API_VERSION", "v19.0");
  cloud_.send_text("569", "x");
  cloud_.status();
  const auto reqs = graph_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v19.0/1234567890/messages");
  EXPECT_EQ(reqs[1].path, "/v19.0/1234567890");
}

TEST_F(CloudProviderTest, TemplatePayloadHasComponentsOnlyWithParameters) {
  cloud_.send_template("56912345678", {"kavorin_recordatorio", "es", {}});
  cloud_.send_template("56912345678", {"aviso", "pt_BR", {"Ana", "15/06/2024"}});
  const auto reqs = graph_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // With an empty parameter list the components member must be absent altogether, not an empty
  // array. The comparison is on the whole object, so an extra member would fail it.
  const Json bare = {
      {"messaging_product", "whatsapp"},
      {"to", "56912345678"},
      {"type", "template"},
      {"template", {{"name", "kavorin_recordatorio"}, {"language", {{"code", "es"}}}}}};
  EXPECT_EQ(reqs[0].json, bare);
  // Parameters are sent by position: the first entry of the list becomes the first text element of
  // the single body component.
  const Json with_params = {{"messaging_product", "whatsapp"},
                            {"to", "56912345678"},
                            {"type", "template"},
                            {"template",
                             {{"name", "aviso"},
                              {"language", {{"code", "pt_BR"}}},
                              {"components",
                               {{{"type", "body"},
                                 {"parameters",
                                  {{{"type", "text"}, {"text", "Ana"}},
                                   {{"type", "text"}, {"text", "15/06/2024"}}}}}}}}}};
  EXPECT_EQ(reqs[1].json, with_params);
}

TEST(TemplateParamText, MakesOneLineTheCloudApiTakes) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"Hola", "Hola"},
      {"", ""},
      {"Hola *Ana* 👋\n\nTu plan vence el 05/01/2027.\r\n💳 Pagá acá:\nhttps://mp/x",
       "Hola *Ana* 👋 · Tu plan vence el 05/01/2027. · 💳 Pagá acá: · https://mp/x"},
      {"  sangría\tcon\t\ttabs  \n   \n\nfin  ", "sangría con tabs · fin"},
      {"Total:          5000", "Total: 5000"},
      {"\n\nsolo\n", "solo"},
  };
  for (const auto& c : cases) EXPECT_EQ(template_param_text(c.in), c.out) << c.in;

  std::string lines;
  for (int i = 0; i < 600; ++i) lines += "ñ\n";
  const std::string joined = template_param_text(lines);
  EXPECT_EQ(kv::utf8_length(joined), CLOUD_TEMPLATE_PARAM_MAX_CHARS);
  EXPECT_EQ(template_param_text(lines, 5), "ñ · ñ");
}

TEST_F(CloudProviderTest, MultiLineTemplateParameterIsAccepted) {
  const auto sent = cloud_.send_template(
      "56912345678", {"kavorin_recordatorio", "es", {"Hola Ana\n\n\tTu plan:     Premium"}});
  EXPECT_TRUE(sent.success) << sent.error.value_or("");
  const auto reqs = graph_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].json["template"]["components"][0]["parameters"][0]["text"],
            "Hola Ana · Tu plan: Premium");
}

TEST_F(CloudProviderTest, PostOutcomes) {
  struct Case {
    std::string name;
    kv::testing::CannedReply reply;
    bool success;
    std::optional<std::string> error;
    std::optional<std::string> message_id;
  };
  // Longer than the 200 characters that an error message quotes from a body, so the cut shows.
  const std::string html(300, 'h');
  // A 200 with a JSON object is a success even when it brings no message id. A 401 gives the fixed
  // token text whatever the body holds, JSON or not. Other refusals pass on error.message, or a
  // generic text when there is none. A body that can't be parsed is a failure even with status
  // 200, as the empty one shows.
  const std::vector<Case> cases = {
      {"empty messages", json_reply(200, {{"messages", Json::array()}}), true, std::nullopt,
       std::nullopt},
      {"no messages", json_reply(200, Json::object()), true, std::nullopt, std::nullopt},
      {"token", json_reply(401, {{"error", {{"message", "expired"}}}}), false,
       "Token Meta inválido o expirado", std::nullopt},
      {"token, not JSON",
       {401, "nope", "text/plain"},
       false,
       "Token Meta inválido o expirado",
       std::nullopt},
      {"refused",
       json_reply(400, {{"error", {{"message", "(#132001) Template name does not exist"}}}}), false,
       "(#132001) Template name does not exist", std::nullopt},
      {"refused without message", json_reply(500, {{"error", {{"code", 1}}}}), false,
       "Error desconocido", std::nullopt},
      {"not JSON",
       {502, html, "text/html"},
       false,
       "Respuesta no-JSON (502): " + html.substr(0, 200),
       std::nullopt},
      {"empty 200",
       {200, "", "application/json"},
       false,
       "Respuesta no-JSON (200): ",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the fake's answer for this path, so the one provider object meets the outcomes in
    // turn and none may leak into the next.
    graph_->set_reply(MESSAGES_PATH, c.reply);
    const auto sent = cloud_.send_text("56912345678", "Hola");
    EXPECT_EQ(sent.success, c.success);
    EXPECT_EQ(sent.to, "56912345678");
    EXPECT_EQ(sent.error, c.error);
    EXPECT_EQ(sent.message_id, c.message_id);
  }
}

TEST_F(CloudProviderTest, StatusOutcomes) {
  // The first call uses the fake's built-in answer, before any reply is set for the phone path.
  auto st = cloud_.status();
  EXPECT_EQ(st.status, "connected");
  EXPECT_EQ(st.phone, "+56 9 1111 2222");
  EXPECT_EQ(st.name, "Tienda Kavorin");
  EXPECT_EQ(st.provider, "cloud");
  EXPECT_EQ(st.last_error, std::nullopt);
  EXPECT_EQ(st.extra, (Json{{"quality_rating", "GREEN"}, {"messaging_limit_tier", "TIER_1K"}}));
  EXPECT_EQ(graph_->requests().at(0).authorization, "Bearer tok-meta");

  // Fields missing from a good answer don't make it a failure: the phone is unset, while the two
  // extra members stay present with null values, so readers find the same keys each time.
  graph_->set_reply(PHONE_PATH, json_reply(200, {{"verified_name", "X"}}));
  st = cloud_.status();
  EXPECT_EQ(st.status, "connected");
  EXPECT_EQ(st.phone, std::nullopt);
  EXPECT_EQ(st.extra, (Json{{"quality_rating", nullptr}, {"messaging_limit_tier", nullptr}}));

  struct Case {
    kv::testing::CannedReply reply;
    std::string status, error;
  };
  // An HTTP error status reads as "error", since the API was reached and refused. A 200 that is
  // not JSON reads as "offline" and quotes the body.
  const std::vector<Case> cases = {
      {json_reply(401, {{"error", {{"message", "x"}}}}), "error", "Token Meta inválido"},
      {json_reply(403, {{"error", {{"message", "x"}}}}), "error", "HTTP 403"},
      {{500, "oops", "text/plain"}, "error", "HTTP 500"},
      {{200, "<html>", "text/html"}, "offline", "Respuesta no-JSON (200): <html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    graph_->set_reply(PHONE_PATH, c.reply);
    st = cloud_.status();
    EXPECT_EQ(st.status, c.status);
    EXPECT_EQ(st.last_error, c.error);
    // The same object reported a name and extra members earlier in this test, so these checks also
    // show that a failure keeps nothing from the previous answer.
    EXPECT_EQ(st.phone, std::nullopt);
    EXPECT_EQ(st.name, std::nullopt);
    EXPECT_TRUE(st.extra.empty());
  }
}

TEST_F(CloudProviderTest, UnreachableApiIsOfflineAndAFailedSend) {
  // Takes the place of the fake's URL for this test with an address where nothing listens, so the
  // connection itself fails.
  ScopedEnv url(GRAPH_API_URL_ENV, closed_port_url());
  const auto st = cloud_.status();
  EXPECT_EQ(st.status, "offline");
  EXPECT_TRUE(contains(st.last_error, "connection")) << st.last_error.value_or("");
  const auto sent = cloud_.send_text("56912345678", "Hola");
  EXPECT_FALSE(sent.success);
  EXPECT_TRUE(contains(sent.error, "connection")) << sent.error.value_or("");
}

TEST_F(CloudProviderTest, AnAnswerTrickledPastTheDeadlineIsATimeout) {
  set_cloud_provider_timeouts_for_test(
      CloudProvider::Timeouts{milliseconds(300), milliseconds(300)});
  graph_->trickle(MESSAGES_PATH);
  graph_->trickle(PHONE_PATH);
  const auto sent = cloud_.send_text("56912345678", "Hola");
  EXPECT_FALSE(sent.success);
  EXPECT_TRUE(contains(sent.error, "timeout")) << sent.error.value_or("");
  const auto st = cloud_.status();
  EXPECT_EQ(st.status, "offline");
  EXPECT_TRUE(contains(st.last_error, "timeout")) << st.last_error.value_or("");
}

TEST(GraphEndpointTest, PlainHttpOnlyForLoopbackAddresses) {
  struct Case {
    std::string url;
    bool accepted;
    bool https;
    std::string host;
    int port;
    std::string prefix;
  };
  // Without a port the scheme decides: 443 for https, 80 for http. A trailing slash is dropped, so
  // "/graph/" becomes the prefix "/graph" and a lone "/" becomes empty. Any 127.x.x.x address
  // counts as loopback, and IPv6 brackets are removed from the host. A host name that merely
  // begins with a loopback address is refused, as are user information, a missing scheme, an empty
  // port and a port above 65535.
  const std::vector<Case> cases = {
      {"https://graph.facebook.com", true, true, "graph.facebook.com", 443, ""},
      {"https://graph.example.org:8443/", true, true, "graph.example.org", 8443, ""},
      {"http://127.0.0.1:9001", true, false, "127.0.0.1", 9001, ""},
      {"http://127.8.9.10:9001/graph/", true, false, "127.8.9.10", 9001, "/graph"},
      {"HTTP://localhost", true, false, "localhost", 80, ""},
      {"http://[::1]:9002", true, false, "::1", 9002, ""},
      {"http://graph.facebook.com", false, false, "", 0, ""},
      {"http://10.0.0.5:9001", false, false, "", 0, ""},
      {"http://127.0.0.1.example.com", false, false, "", 0, ""},
      {"http://user@127.0.0.1", false, false, "", 0, ""},
      {"ftp://127.0.0.1", false, false, "", 0, ""},
      {"127.0.0.1:9001", false, false, "", 0, ""},
      {"http://127.0.0.1:99999", false, false, "", 0, ""},
      {"http://127.0.0.1:", false, false, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = parse_graph_endpoint(c.url);
    ASSERT_EQ(parsed.endpoint.has_value(), c.accepted) << parsed.error;
    // A refused URL has no endpoint, so the field checks below must be skipped. It must come with
    // an error text instead.
    if (!c.accepted) {
      EXPECT_FALSE(parsed.error.empty());
      continue;
    }
    EXPECT_EQ(parsed.endpoint->https, c.https);
    EXPECT_EQ(parsed.endpoint->host, c.host);
    EXPECT_EQ(parsed.endpoint->port, c.port);
    EXPECT_EQ(parsed.endpoint->path_prefix, c.prefix);
  }
}

TEST_F(CloudProviderTest, RefusedOverrideSendsNothingAnywhere) {
  // The address belongs to a block reserved for documentation and is not loopback, so plain http
  // to it must be refused before any connection is tried.
  ScopedEnv url(GRAPH_API_URL_ENV, "http://203.0.113.7:" + std::to_string(80));
  const auto sent = cloud_.send_text("56912345678", "Hola");
  EXPECT_FALSE(sent.success);
  // The message has to name the variable as well as the rule, so that whoever set it can find the
  // cause.
  EXPECT_TRUE(contains(sent.error, "KAVORIN_GRAPH_API_URL")) << sent.error.value_or("");
  EXPECT_TRUE(contains(sent.error, "loopback"));
  EXPECT_EQ(cloud_.status().status, "offline");
  EXPECT_TRUE(graph_->requests().empty());
}

// A self-signed certificate for 127.0.0.1, which no trust store vouches for.
struct SelfSigned {
  // Both objects are owned here and freed in the destructor. The certificate holds its own
  // reference to the key, so the order of freeing does not matter.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SelfSigned() {
    key = EVP_RSA_gen(2048);
    cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until an hour from now, so the dates can't be the reason for the
    // refusal.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, which makes the certificate self-signed. Signing comes
    // last because the signature covers all the fields set before it.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TEST_F(CloudProviderTest, HttpsServerWithAnUntrustedCertificateIsRefused) {
  SelfSigned credentials;
  httplib::SSLServer server(credentials.cert, credentials.key);
  // Set by either handler and read after the server thread has been joined.
  bool reached = false;
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content("{}", "application/json");
  });
  server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content("{}", "application/json");
  });
  // Binding happens before the thread starts, so the port is already known when the URL is built.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // listen_after_bind blocks until the server is stopped, hence its own thread. The loop after it
  // waits until the server runs, so that neither the calls nor stop come too early.
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(milliseconds(1));

  {
    // The host matches the certificate's name, which leaves the missing trust as what is wrong
    // with it.
    ScopedEnv url(GRAPH_API_URL_ENV, "https://127.0.0.1:" + std::to_string(port));
    const auto st = cloud_.status();
    EXPECT_EQ(st.status, "offline");
    EXPECT_TRUE(contains(st.last_error, "could not be verified")) << st.last_error.value_or("");
    EXPECT_TRUE(contains(st.last_error, "connection"));
    EXPECT_FALSE(cloud_.send_text("56912345678", "Hola").success);
  }
  // Idle client connections to this server are closed before it stops, so that none is left over
  // for a later test.
  close_idle_graph_connections();
  // Stopping must come before the join, since the thread returns only when listening ends.
  server.stop();
  serving.join();
  // Verification fails during the handshake, before a request with its bearer token is sent, so no
  // handler may have run.
  EXPECT_FALSE(reached);
}

}  // namespace
}  // namespace kv::whatsapp
