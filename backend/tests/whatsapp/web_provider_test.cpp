/*
 * Checks how a provider that talks to a messaging service over HTTP turns the service's answers,
 * refusals and silences into its own result types. The fixture starts a local fake service, points
 * the provider at it through an environment variable and sets the token source, so the calls
 * travel over real sockets. A test first prepares the fake (a canned reply, a state or a hang),
 * then calls the provider, then reads its result or the requests the fake recorded. The token
 * source is set through a static call and the address through the environment, so both are shared
 * by every provider in the process.
 */
#include "whatsapp/web_provider.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_wa_service.h"
#include "whatsapp/testing.h"

namespace kv::whatsapp {
namespace {

using kv::testing::CannedReply;
using kv::testing::closed_port_url;
using kv::testing::FakeWaService;
using kv::testing::json_reply;
using kv::testing::ScopedEnv;
using std::chrono::milliseconds;

constexpr const char* TOKEN = "tok-web-provider";

// A missing text counts as not containing the part, so an absent error fails the expectation
// instead of dereferencing an empty optional.
bool contains(const std::optional<std::string>& text, const std::string& part) {
  return text && text->find(part) != std::string::npos;
}

// The token source outlives a single test, so SetUp sets it again each time; that is why tests may
// replace it without putting it back.
class WebProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WebProvider::set_token_source([] { return std::string(TOKEN); });
    // The fake is given the same token that the source hands out; a request with another one is
    // answered with HTTP 401.
    fake_ = std::make_unique<FakeWaService>(TOKEN);
    // Must come after the fake is started, because its address is needed here.
    url_ = std::make_unique<ScopedEnv>("KAVORIN_WA_SERVICE_URL", fake_->url());
  }
  void TearDown() override { fake_.reset(); }

  // Every operation times out after a short while.
  static void short_timeouts() {
    // The trickle test depends on this size: it must be longer than the 50 ms between two bytes
    // and much shorter than the 3 s the whole answer takes.
    const milliseconds t{200};
    set_web_provider_timeouts_for_test(WebProvider::Timeouts{t, t, t, t, t});
  }

  std::unique_ptr<FakeWaService> fake_;
  std::unique_ptr<ScopedEnv> url_;
  // Built with the fixture, before SetUp has set the address, so the tests rely on the provider
  // looking the address up later than in its constructor.
  WebProvider web_;
};

TEST_F(WebProviderTest, StatusMapsTheServiceAnswer) {
  fake_->set_status_body({{"status", "connected"},
                          {"phone", "56911112222"},
                          {"name", "Tienda"},
                          {"last_error", "antes falló"},
                          {"has_qr", false},
                          {"battery", 77},
                          {"linking", 1},
                          {"sync_percent", 42.5},
                          {"has_session", true},
                          {"ignored", "x"}});
  const WAStatus st = web_.status();
  EXPECT_EQ(st.status, "connected");
  EXPECT_EQ(st.phone, "56911112222");
  EXPECT_EQ(st.name, "Tienda");
  EXPECT_EQ(st.provider, "web");
  EXPECT_EQ(st.last_error, "antes falló");
  // Comparing the dumped text also pins the member order and the types: linking comes in as the
  // number 1 and must leave as true, and the unknown member must be dropped.
  EXPECT_EQ(
      st.extra.dump(),
      R"({"has_qr":false,"battery":77,"linking":true,"sync_percent":42.5,"has_session":true})");
}

TEST_F(WebProviderTest, StatusWithoutStateOrFlagsReadsAsOfflineWithFalseFlags) {
  // The three bodies are one without a status, one with an empty status, and one that is valid
  // JSON but not an object.
  for (const Json& body : {Json{{"phone", nullptr}}, Json{{"status", ""}}, Json::array()}) {
    SCOPED_TRACE(body.dump());
    fake_->set_status_body(body);
    const WAStatus st = web_.status();
    EXPECT_EQ(st.status, "offline");
    EXPECT_EQ(st.phone, std::nullopt);
    EXPECT_EQ(st.last_error, std::nullopt);  // an answer, not a failure
    // Missing yes/no members become false, while missing numbers stay null, so an unknown battery
    // level is not mistaken for 0.
    EXPECT_EQ(
        st.extra.dump(),
        R"({"has_qr":false,"battery":null,"linking":false,"sync_percent":null,"has_session":false})");
  }
}

TEST_F(WebProviderTest, StatusPassesOtherStatesOfTheServiceThrough) {
  fake_->set_state("qr");
  const WAStatus st = web_.status();
  EXPECT_EQ(st.status, "qr");
  EXPECT_EQ(st.extra["has_qr"], true);
}

TEST_F(WebProviderTest, StatusFailuresOfTheServiceAreOfflineWithTheHttpError) {
  // Longer than the 200 characters that are kept of a plain text body, so the cut shows in the
  // expected error.
  const std::string long_text(300, 'x');
  struct Case {
    const char* what;
    CannedReply reply;
    std::string last_error;
  };
  const std::vector<Case> cases = {
      {"json error", json_reply(500, {{"error", "browser crashed"}}), "HTTP 500: browser crashed"},
      {"json detail", json_reply(503, {{"detail", "no iniciado"}}), "HTTP 503: no iniciado"},
      {"text body", CannedReply{500, long_text, "text/plain"},
       "HTTP 500: " + long_text.substr(0, 200)},
      {"empty body", CannedReply{502, "", "text/plain"}, "HTTP 502: Bad Gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->set_reply("/status", c.reply);
    const WAStatus st = web_.status();
    EXPECT_EQ(st.status, "offline");
    EXPECT_EQ(st.provider, "web");
    EXPECT_EQ(st.last_error, c.last_error);
  }
}

TEST_F(WebProviderTest, JsonResponseTakesErrorThenDetailThenBodyThenReason) {
  struct Case {
    int status;
    std::string body;
    Json parsed;
    std::optional<std::string> error;
  };
  // The pair 399 and 400 fixes where errors begin. A success body that is not a JSON object reads
  // as an empty object, with no error. An empty "error" is passed over in favour of "detail", and
  // a "detail" that is not a string is written out as JSON.
  const std::vector<Case> cases = {
      {200, R"({"ok":1})", {{"ok", 1}}, std::nullopt},
      {200, "not json", Json::object(), std::nullopt},
      {200, "null", Json::object(), std::nullopt},
      {200, "[1,2]", Json::object(), std::nullopt},
      {399, "", Json::object(), std::nullopt},
      {400, R"({"error":"e","detail":"d"})", {{"error", "e"}, {"detail", "d"}}, "HTTP 400: e"},
      {404, R"({"error":"","detail":"d"})", {{"error", ""}, {"detail", "d"}}, "HTTP 404: d"},
      {422,
       R"({"detail":[{"msg":"m"}]})",
       {{"detail", Json::array({{{"msg", "m"}}})}},
       R"(HTTP 422: [{"msg":"m"}])"},
      {500, R"({"other":1})", {{"other", 1}}, R"(HTTP 500: {"other":1})"},
      {500, "", Json::object(), "HTTP 500: Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The reason phrase is the same for every case, but only the one with an empty body may show
    // it.
    const auto r = WebProvider::json_response(c.status, "Internal Server Error", c.body);
    EXPECT_EQ(r.body, c.parsed);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST_F(WebProviderTest, EveryCallCarriesTheTokenOfItsSource) {
  web_.status();
  web_.send_text("56911112222", "hola");
  web_.get_qr();
  web_.logout();
  web_.restart();
  web_.force_new_qr();
  const auto requests = fake_->requests();
  // Six operations must make exactly six requests, so none of them may call the service twice or
  // skip the call.
  ASSERT_EQ(requests.size(), 6u);
  for (const auto& r : requests) EXPECT_EQ(r.token, TOKEN) << r.path;

  // A token the source gives anew is used from the next call on.
  WebProvider::set_token_source([] { return std::string("otro"); });
  const WAStatus st = web_.status();
  // The fake records the request even though it refuses it, so the new token can be seen next to
  // the 401 it causes.
  EXPECT_EQ(fake_->requests().back().token, "otro");
  EXPECT_EQ(st.status, "offline");
  EXPECT_TRUE(st.last_error && st.last_error->starts_with("HTTP 401: ")) << *st.last_error;
}

TEST_F(WebProviderTest, NoTokenHeaderWithoutAToken) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    // No source, or one that gives an empty token.
    WebProvider::set_token_source(value ? WebProvider::TokenSource([v = *value] { return v; })
                                        : WebProvider::TokenSource());
    EXPECT_TRUE(WebProvider::service_headers().empty());
    web_.status();
    // The request still goes out; it just lacks the header, which is different from sending the
    // header with an empty value.
    EXPECT_EQ(fake_->requests().back().token, std::nullopt);
  }
}

TEST_F(WebProviderTest, SendPostsPhoneAndMessageAndReadsTheAnswer) {
  struct Case {
    const char* what;
    // Without a value the fake gives its own normal answer instead of a canned one.
    std::optional<CannedReply> reply;
    bool success;
    std::string to;
    std::optional<std::string> error;
  };
  // The recipient in the answer is used only when the send succeeded: {"to":"x"} without "success"
  // is a failure and keeps the number that was passed in. Such a failure, like a 2xx that is not
  // JSON, carries no error text.
  const std::vector<Case> cases = {
      {"accepted", std::nullopt, true, "56911112222", std::nullopt},
      {"accepted with its own to", json_reply(200, {{"success", true}, {"to", "56911112222@c.us"}}),
       true, "56911112222@c.us", std::nullopt},
      {"accepted without to", json_reply(200, {{"success", true}}), true, "56911112222",
       std::nullopt},
      {"refused", json_reply(200, {{"success", false}, {"error", "No LID for user"}}), false,
       "56911112222", "No LID for user"},
      {"no success member", json_reply(200, {{"to", "x"}}), false, "56911112222", std::nullopt},
      {"2xx not json", CannedReply{200, "ok", "text/plain"}, false, "56911112222", std::nullopt},
      {"http error", json_reply(500, {{"success", false}, {"error", "Protocol error"}}), false,
       "56911112222", "HTTP 500: Protocol error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->set_reply("/send", c.reply);
    const WASendResult r = web_.send_text("56911112222", "Hola Ana ✅\nvence *mañana*");
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.to, c.to);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.message_id, std::nullopt);
  }
  const auto sends = fake_->requests_to("/send");
  // One request per case also shows that a failed send is not tried again.
  ASSERT_EQ(sends.size(), cases.size());
  EXPECT_EQ(sends[0].method, "POST");
  // Parsing undoes the JSON escaping, so the emoji, the line break and the asterisks must arrive
  // just as they were given.
  EXPECT_EQ(Json::parse(sends[0].body),
            Json({{"phone", "56911112222"}, {"message", "Hola Ana ✅\nvence *mañana*"}}));
}

TEST_F(WebProviderTest, TemplateNameIsTheTextWithItsPlaceholdersFilledInTurn) {
  struct Case {
    std::string name;
    std::vector<std::string> params;
    std::string expected;
  };
  // Parameters are applied one after another over the whole text: "a {{1}}" becomes "a {{2}}!" and
  // then "a b!". Within one pass the search goes on after the inserted text, or a parameter
  // holding its own placeholder would be replaced without end. The closing braces are part of the
  // match, so {{1}} does not touch {{10}}, and a placeholder without a parameter stays as it is.
  const std::vector<Case> cases = {
      {"Hola {{1}}, {{1}}: vence {{2}}", {"Ana", "el lunes"}, "Hola Ana, Ana: vence el lunes"},
      {"Hola {{1}}", {}, "Hola {{1}}"},
      {"sin marcadores", {"x"}, "sin marcadores"},
      // A placeholder brought in by an earlier parameter is filled by a later one.
      {"a {{1}}", {"{{2}}!", "b"}, "a b!"},
      // A parameter that contains its own placeholder is not filled again.
      {"{{1}}{{1}}", {"{{1}}"}, "{{1}}{{1}}"},
      {"{{10}} {{1}}", {"uno"}, "{{10}} uno"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_template(c.name, c.params), c.expected) << c.name;

  TemplateMessage tmpl;
  tmpl.template_name = "Recordatorio: {{1}}";
  tmpl.language = "en";  // ignored by the web back end
  tmpl.body_params = {"tu plan vence hoy"};
  EXPECT_TRUE(web_.send_template("56911112222", tmpl).success);
  ASSERT_EQ(fake_->sent().size(), 1u);
  EXPECT_EQ(fake_->sent()[0].message, "Recordatorio: tu plan vence hoy");
}

TEST_F(WebProviderTest, QrIsTheImageOrNothing) {
  EXPECT_EQ(web_.get_qr(), std::nullopt);  // connected: the service has none
  fake_->set_state("qr");
  EXPECT_EQ(web_.get_qr(), "data:image/png;base64,iVBORw0KGgo=");
  // A failing service gives the same empty result as one with no image, so callers cannot tell the
  // two apart here.
  fake_->set_reply("/qr", json_reply(500, {{"error", "x"}}));
  EXPECT_EQ(web_.get_qr(), std::nullopt);
  EXPECT_TRUE(web_.supports_qr());
}

TEST_F(WebProviderTest, SessionControlGivesTheAnswerOrAFailureObject) {
  struct Op {
    std::string path;
    // A member pointer lets the three operations run through the same answers.
    Json (WebProvider::*call)();
  };
  const std::vector<Op> ops = {{"/logout", &WebProvider::logout},
                               {"/restart", &WebProvider::restart},
                               {"/force-new-qr", &WebProvider::force_new_qr}};
  for (const auto& op : ops) {
    SCOPED_TRACE(op.path);
    fake_->set_reply(op.path, json_reply(200, {{"success", true}, {"message", "listo"}}));
    EXPECT_EQ((web_.*op.call)(), Json({{"success", true}, {"message", "listo"}}));
    // The service's own failure object is not passed on as it came; its error text gains the HTTP
    // status in front.
    fake_->set_reply(op.path, json_reply(500, {{"success", false}, {"error", "sin sesión"}}));
    EXPECT_EQ((web_.*op.call)(), Json({{"success", false}, {"error", "HTTP 500: sin sesión"}}));
    fake_->set_reply(op.path, CannedReply{200, "done", "text/plain"});
    // A 2xx that is not JSON gives an object without "success", so callers must not count on that
    // member being there.
    EXPECT_EQ((web_.*op.call)(), Json::object());
    const auto calls = fake_->requests_to(op.path);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(calls[0].body, "");
  }
}

TEST_F(WebProviderTest, RefusedConnectionIsReportedNeverThrown) {
  // Replaces the fixture's address, so these calls go to a port where nothing listens although the
  // fake is still running.
  ScopedEnv nowhere("KAVORIN_WA_SERVICE_URL", closed_port_url());
  const WAStatus st = web_.status();
  EXPECT_EQ(st.status, "offline");
  EXPECT_EQ(st.provider, "web");
  EXPECT_TRUE(contains(st.last_error, "connection")) << st.last_error.value_or("");

  const WASendResult sent = web_.send_text("56911112222", "hola");
  EXPECT_FALSE(sent.success);
  EXPECT_EQ(sent.to, "56911112222");
  EXPECT_TRUE(contains(sent.error, "connection")) << sent.error.value_or("");

  EXPECT_EQ(web_.get_qr(), std::nullopt);
  const Json out = web_.logout();
  // A failed connection takes the same shape as an HTTP error, an object with "success" false and
  // an "error" text.
  EXPECT_EQ(out["success"], false);
  EXPECT_NE(out["error"].get<std::string>().find("connection"), std::string::npos);
}

TEST_F(WebProviderTest, TimeOutsAreReportedAsTimeouts) {
  short_timeouts();
  fake_->hang("/status");
  fake_->hang("/send");
  const WAStatus st = web_.status();
  EXPECT_EQ(st.status, "offline");
  EXPECT_TRUE(contains(st.last_error, "timeout")) << st.last_error.value_or("");
  const WASendResult sent = web_.send_text("56911112222", "hola");
  EXPECT_FALSE(sent.success);
  EXPECT_TRUE(contains(sent.error, "timeout")) << sent.error.value_or("");
  fake_->release();
  // The next call gets through on a fresh connection.
  EXPECT_EQ(web_.status().status, "connected");
}

TEST_F(WebProviderTest, AServiceThatTricklesItsAnswerIsCutAtTheDeadline) {
  // Headers at once, then a byte every 50 ms for 3 s: no single read waits
  // as long as the 200 ms time-out.
  httplib::Server trickle;
  trickle.Get("/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [](size_t offset, httplib::DataSink& sink) {
                                       // The offset counts the bytes sent so far: 60 spaces at 50
                                       // ms each make the 3 s. Spaces before "{}" are valid JSON,
                                       // so without an overall deadline this would end as a normal
                                       // answer with no error, and the test would fail.
                                       if (offset >= 60) {
                                         sink.write("{}", 2);
                                         sink.done();
                                         return true;
                                       }
                                       std::this_thread::sleep_for(milliseconds(50));
                                       return sink.write(" ", 1);
                                     });
  });
  // Binding first makes the port known before the serving thread starts.
  const int port = trickle.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { trickle.listen_after_bind(); });
  ScopedEnv url("KAVORIN_WA_SERVICE_URL", "http://127.0.0.1:" + std::to_string(port));
  short_timeouts();
  const WAStatus st = web_.status();
  // Listening blocks its thread until the server is stopped, so joining first would wait forever.
  trickle.stop();
  serving.join();
  EXPECT_EQ(st.status, "offline");
  EXPECT_TRUE(contains(st.last_error, "timeout")) << st.last_error.value_or("");
}

TEST_F(WebProviderTest, ASlowSendDoesNotHoldUpAStatusCall) {
  fake_->hang("/send");
  std::atomic<bool> send_done{false};
  std::thread sender([&] {
    // Uses a provider of its own, so the test also covers waiting caused by anything that separate
    // instances share.
    WebProvider().send_text("56911112222", "hola");
    send_done = true;
  });
  // Waits until the send has reached the fake; otherwise the status call might run before it and
  // prove nothing.
  ASSERT_TRUE(fake_->wait_for_requests("/send", 1));
  EXPECT_EQ(web_.status().status, "connected");
  EXPECT_FALSE(send_done);  // the status call did not wait behind the send
  // Must come before the join, as the sender is still waiting for its answer.
  fake_->release();
  sender.join();
  EXPECT_TRUE(send_done);
}

}  // namespace
}  // namespace kv::whatsapp
