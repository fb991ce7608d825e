#include "customers/account_access_routes.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "customers/catalogue_fixture.h"
#include "messaging/message_texts.h"

namespace kv::customers {
namespace {

using Json = nlohmann::ordered_json;

// One notification_logs row as the tests compare it, with the message already decrypted.
// account_id is optional so that a NULL column stays distinct from an id.
struct Queued {
  int64_t id = 0;
  std::string message;
  std::string status;
  std::optional<int64_t> account_id;
};

class AccountAccessRoutesTest : public kv::testing::CatalogueTest {
 protected:
  // The order matters: the base set-up comes first, and the account needs the id of the service
  // created before it.
  void SetUp() override {
    CatalogueTest::SetUp();
    svc_ = add_service("Música Familiar");
    acc_ = add_account(svc_, "Familia 1");
  }
  // Writes model and e-mail straight to the table, so a test can start from a state without going
  // through the routes. The insert helper runs any statement with bound values, here an UPDATE.
  void set_account(const std::string& model, const std::string& email) {
    insert("UPDATE service_accounts SET model = ?, account_email = ? WHERE id = ?", model, email,
           acc_);
  }
  // Creates a new client for each call and returns the id of the subscription, not of the client.
  // Profile and PIN are written by a second statement, and stay empty strings unless given.
  int64_t subscriber(const std::string& name, const std::string& status = "active",
                     const std::string& profile = "", const std::string& pin = "") {
    const int64_t sid = add_subscription(add_client(name), svc_, acc_, status, day(20), 5000);
    insert("UPDATE subscriptions SET profile_name = ?, profile_pin = ? WHERE id = ?", profile, pin,
           sid);
    return sid;
  }
  // Returns the rows of one type for one subscription by ascending id, so index 0 is the oldest.
  // The order is what lets tests tell a rewritten row from an added one.
  std::vector<Queued> queued(int64_t sid, const std::string& type) {
    store::Session db(store::SessionMode::Read);
    auto st = db.query(
        "SELECT id, message, status, account_id FROM notification_logs "
        "WHERE subscription_id = ? AND type = ? ORDER BY id",
        sid, type);
    std::vector<Queued> out;
    while (st.executeStep())
      out.push_back({st.getColumn(0).getInt64(), store::read_secret(st.getColumn(1)),
                     store::read_text(st.getColumn(2)), store::read_optional_int(st.getColumn(3))});
    return out;
  }
  // Joins the decrypted password and the e-mail as "password|email", so one comparison covers
  // both. An account with neither gives "|".
  std::string stored_password() {
    store::Session db(store::SessionMode::Read);
    auto st =
        db.query("SELECT account_password, account_email FROM service_accounts WHERE id = ?", acc_);
    st.executeStep();
    return store::read_secret(st.getColumn(0)) + "|" + store::read_text(st.getColumn(1));
  }
  std::string links_path(int64_t account) {
    return "/api/accounts/" + std::to_string(account) + "/invite-links";
  }
  kv::testing::Reply update(const Json& body) {
    return post("/api/accounts/" + std::to_string(acc_) + "/update-credentials", body);
  }
  kv::testing::Reply resend() {
    return post("/api/accounts/" + std::to_string(acc_) + "/resend-invites");
  }

  int64_t svc_ = 0, acc_ = 0;
};

TEST_F(AccountAccessRoutesTest, CredentialUpdateQueuesOneMessagePerActiveSubscriber) {
  set_account("credenciales", "old@familia.cl");
  const int64_t ana = subscriber("Ana", "active", "Perfil 2");
  const int64_t beto = subscriber("Beto", "active", "Perfil 3", "4321");
  const int64_t caro = subscriber("Caro");
  const int64_t expelled = subscriber("Dani", "expelled");

  auto r = update({{"new_password", " n3w pass "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, (Json{{"success", true},
                          {"notifications_created", 3},
                          {"message",
                           "Contraseña actualizada. Se generaron 3 mensajes para los clientes "
                           "activos."}}));
  // Stored exactly as sent; the e-mail kept.
  EXPECT_EQ(stored_password(), " n3w pass |old@familia.cl");

  const auto ana_rows = queued(ana, "credentials_update");
  ASSERT_EQ(ana_rows.size(), 1u);
  EXPECT_EQ(ana_rows[0].status, "pending");
  EXPECT_EQ(ana_rows[0].account_id, acc_);
  // A profile without a PIN: the profile line and no PIN line.
  EXPECT_EQ(ana_rows[0].message,
            messaging::credentials_msg("Ana", "Música Familiar", "Familia 1", "old@familia.cl",
                                       " n3w pass ", "Perfil 2", ""));
  EXPECT_EQ(queued(beto, "credentials_update")[0].message,
            messaging::credentials_msg("Beto", "Música Familiar", "Familia 1", "old@familia.cl",
                                       " n3w pass ", "Perfil 3", "4321"));
  EXPECT_EQ(queued(caro, "credentials_update").size(), 1u);
  EXPECT_TRUE(queued(expelled, "credentials_update").empty());
}

TEST_F(AccountAccessRoutesTest, CredentialUpdateEmailRules) {
  struct Case {
    std::string stored_email, new_email;
    std::string expected_stored;
    std::string expected_in_message;
  };
  const Case cases[] = {
      {"old@familia.cl", "", "old@familia.cl", "old@familia.cl"},
      {"old@familia.cl", "new@familia.cl", "new@familia.cl", "new@familia.cl"},
      {"", "", "", ""},  // no e-mail line at all
  };
  const int64_t sid = subscriber("Ana");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.new_email + "/" + c.stored_email);
    set_account("credenciales", c.stored_email);
    insert("DELETE FROM notification_logs");
    auto r = update({{"new_password", "clave"}, {"new_email", c.new_email}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(stored_password(), "clave|" + c.expected_stored);
    const std::string msg = queued(sid, "credentials_update").at(0).message;
    EXPECT_EQ(msg, messaging::credentials_msg("Ana", "Música Familiar", "Familia 1",
                                              c.expected_in_message, "clave"));
    EXPECT_EQ(msg.find("📧") != std::string::npos, !c.expected_in_message.empty());
  }
}

TEST_F(AccountAccessRoutesTest, CredentialUpdateRefusals) {
  struct Case {
    int64_t account;
    Json body;
    int status;
    std::string detail;  // "" for a 422
  };
  // The order of checks shows in the first case: account 999999 doesn't exist, yet a blank
  // password gives 400, so the password is judged before the account is looked up. A password of
  // spaces and tabs counts as blank here, although outer spaces around real text are kept. A
  // missing or non-string password is a 422.
  const Case cases[] = {
      {999999, {{"new_password", "  \t "}}, 400, "La nueva contraseña no puede estar vacía"},
      {acc_, {{"new_password", ""}}, 400, "La nueva contraseña no puede estar vacía"},
      {999999, {{"new_password", "x"}}, 404, "Cuenta no encontrada"},
      {acc_, Json::object(), 422, ""},
      {acc_, {{"new_password", 1234}}, 422, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = post("/api/accounts/" + std::to_string(c.account) + "/update-credentials", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.json["detail"], c.detail);
    }
  }
  // None of the refused requests may touch the account: password and e-mail are both still empty.
  EXPECT_EQ(stored_password(), "|");
}

TEST_F(AccountAccessRoutesTest, SecondUpdateOfTheDayRewritesTheStillPendingMessage) {
  const int64_t ana = subscriber("Ana");
  const int64_t beto = subscriber("Beto");
  ASSERT_EQ(update({{"new_password", "primera"}}).status, 200);
  // Beto's first message went out already.
  const int64_t beto_first = queued(beto, "credentials_update")[0].id;
  // Marks the row as sent by hand, since only a row still pending may be rewritten.
  insert(
      "UPDATE notification_logs SET status = 'sent', sent_at = '2024-05-11 01:00:00.000000' "
      "WHERE id = ?",
      beto_first);

  auto r = update({{"new_password", "segunda"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The count covers messages prepared, not rows added: Ana's rewritten row and Beto's new one
  // make 2.
  EXPECT_EQ(r.json["notifications_created"], 2);

  // Ana never got the first password, so her single row now carries the second and no outdated
  // message is left to send.
  const auto ana_rows = queued(ana, "credentials_update");
  ASSERT_EQ(ana_rows.size(), 1u);
  EXPECT_EQ(ana_rows[0].status, "pending");
  EXPECT_NE(ana_rows[0].message.find("*segunda*"), std::string::npos);

  // Beto's sent row stays as a record of what he received, and the second password goes into a new
  // pending row after it.
  const auto beto_rows = queued(beto, "credentials_update");
  ASSERT_EQ(beto_rows.size(), 2u);
  EXPECT_EQ(beto_rows[0].status, "sent");
  EXPECT_NE(beto_rows[0].message.find("*primera*"), std::string::npos);
  EXPECT_EQ(beto_rows[1].status, "pending");
  EXPECT_NE(beto_rows[1].message.find("*segunda*"), std::string::npos);
}

// The day is compared in local time, four hours behind UTC here. Both stored stamps carry the UTC
// date of the 10th while the clock reads the 11th in UTC, so comparing UTC dates would match
// neither row.
TEST_F(AccountAccessRoutesTest, UpdateOnAnotherLocalDayQueuesANewMessage) {
  const int64_t ana = subscriber("Ana");
  // Stored UTC 2024-05-10 23:00 is 19:00 of the same local day as now (the
  // 10th, 22:00 local); 2024-05-10 03:00 UTC fell on the 9th there.
  insert(
      "INSERT INTO notification_logs (subscription_id, account_id, type, message, status, "
      "created_at) VALUES (?, ?, 'credentials_update', 'hoy', 'pending', "
      "'2024-05-10 23:00:00.000000')",
      ana, acc_);
  insert(
      "INSERT INTO notification_logs (subscription_id, account_id, type, message, status, "
      "created_at) VALUES (?, ?, 'credentials_update', 'ayer', 'pending', "
      "'2024-05-10 03:00:00.000000')",
      ana, acc_);
  ASSERT_EQ(update({{"new_password", "nueva"}}).status, 200);
  const auto rows = queued(ana, "credentials_update");
  // No third row: the one from the same local day was rewritten, and the one from the day before
  // was left alone even though it is still pending. Its text was inserted unencrypted, and
  // read_secret hands it back unchanged.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].message.find("*nueva*"), std::string::npos);
  EXPECT_EQ(rows[1].message, "ayer");
}

TEST_F(AccountAccessRoutesTest, InviteLinkPoolAddListDelete) {
  const int64_t other = add_account(svc_, "Otra");
  auto r = post(
      links_path(acc_),
      {{"links",
        {" https://fam.example/a ", "", "   ", "https://fam.example/b", "https://fam.example/a"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json,
            (Json{{"added", 2},
                  {"skipped", {{{"text", "https://fam.example/a"}, {"reason", "repetido"}}}}}));
  EXPECT_EQ(post(links_path(acc_), {{"links", {"", "  "}}}).json,
            (Json{{"added", 0}, {"skipped", Json::array()}}));

  // Encrypted at rest, plain in the list, oldest first.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM invite_links WHERE link LIKE 'enc::v1::%'"), 2);
  auto list = get(links_path(acc_)).json;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["link"], "https://fam.example/a");
  EXPECT_EQ(list[1]["link"], "https://fam.example/b");
  EXPECT_EQ(list[0]["status"], "available");
  EXPECT_TRUE(list[0]["used_at"].is_null());
  EXPECT_EQ(get(links_path(999999)).json, Json::array());
  EXPECT_EQ(post(links_path(999999), {{"links", {"x"}}}).status, 404);

  const int64_t used = list[1]["id"];
  insert(
      "UPDATE invite_links SET status = 'used', used_at = '2024-05-11 01:02:03.000000' "
      "WHERE id = ?",
      used);
  EXPECT_EQ(get(links_path(acc_)).json[1]["used_at"], "2024-05-11T01:02:03");

  struct Case {
    int64_t account, link;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {acc_, used, 400, "No se puede eliminar un enlace ya usado"},
      {other, list[0]["id"], 404, "Enlace no encontrado"},
      {acc_, 999999, 404, "Enlace no encontrado"},
  };
  for (const Case& c : cases) {
    auto d = del(links_path(c.account) + "/" + std::to_string(c.link));
    EXPECT_EQ(d.status, c.status) << d.body;
    EXPECT_EQ(d.json["detail"], c.detail);
  }
  auto d = del(links_path(acc_) + "/" + std::to_string(int64_t(list[0]["id"])));
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.json, (Json{{"success", true}}));
  EXPECT_EQ(get(links_path(acc_)).json.size(), 1u);
}

TEST_F(AccountAccessRoutesTest, PastedTextKeepsOnlyNewWebLinksAndSaysWhatItSkipped) {
  ASSERT_EQ(post(links_path(acc_), {{"links", {"https://fam.example/pool"}}}).status, 200);
  struct Case {
    std::string text;
    std::optional<std::string> reason;  // nullopt: stored
  };
  const Case cases[] = {
      {"hola", "no es un enlace"},
      {"esto", "no es un enlace"},
      {"www.fam.example/x", "no es un enlace"},
      {"ftp://fam.example/x", "no es un enlace"},
      {"https://", "no es un enlace"},
      {"https://fam.example/a b", "no es un enlace"},
      {"https://fam.example/1", std::nullopt},
      {"HTTP://Fam.example/2", std::nullopt},
      {"https://fam.example/1", "repetido"},
      {"https://fam.example/pool", "repetido"},
      {" https://fam.example/3?x=1#y ", std::nullopt},
  };
  Json links = Json::array(), skipped = Json::array();
  for (const Case& c : cases) {
    links.push_back(c.text);
    if (c.reason) skipped.push_back(Json{{"text", kv::trim(c.text)}, {"reason", c.reason.value()}});
  }
  auto r = post(links_path(acc_), {{"links", links}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, (Json{{"added", 3}, {"skipped", skipped}}));
  Json stored = Json::array();
  for (const Json& e : get(links_path(acc_)).json) stored.push_back(e["link"]);
  EXPECT_EQ(stored, (Json{"https://fam.example/pool", "https://fam.example/1",
                          "HTTP://Fam.example/2", "https://fam.example/3?x=1#y"}));
}

// The error location leads to the exact fault: a bad element adds its zero-based index, so the 7
// after a valid link is reported at 1. A value that isn't a list, or a missing one, stops at
// "links".
TEST_F(AccountAccessRoutesTest, InviteLinksBodyRules) {
  struct Case {
    Json body;
    Json loc;
  };
  const Case cases[] = {
      {{{"links", {"https://fam.example/a", 7}}}, {"body", "links", 1}},
      {{{"links", {nullptr}}}, {"body", "links", 0}},
      {{{"links", {"x", {{"url", "y"}}}}}, {"body", "links", 1}},
      {{{"links", "https://fam.example/a"}}, {"body", "links"}},
      {Json::object(), {"body", "links"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = post(links_path(acc_), c.body);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json["errors"][0]["loc"], c.loc);
  }
  // One bad element refuses the whole list, including the valid link ahead of it in the first
  // case.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM invite_links"), 0);
}

TEST_F(AccountAccessRoutesTest, ResendHandsOutLinksAndReusesTheBoundOnes) {
  set_account("enlace", "");
  const int64_t ana = subscriber("Ana");
  const int64_t beto = subscriber("Beto");
  const int64_t caro = subscriber("Caro");
  subscriber("Dani", "expelled");
  ASSERT_EQ(post(links_path(acc_), {{"links", {"https://fam.example/1", "https://fam.example/2"}}})
                .status,
            200);

  // Two links for three subscribers: the third is skipped.
  auto r = resend();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, (Json{{"success", true}, {"sent", 2}}));
  EXPECT_EQ(queued(ana, "invite_link").at(0).message,
            messaging::invite_link_msg("Ana", "Música Familiar", "https://fam.example/1"));
  EXPECT_EQ(queued(beto, "invite_link").at(0).message,
            messaging::invite_link_msg("Beto", "Música Familiar", "https://fam.example/2"));
  EXPECT_TRUE(queued(caro, "invite_link").empty());
  // Both links get the test clock's UTC time as used_at.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM invite_links WHERE status = 'used' AND used_at = "
                   "'2024-05-11 02:00:00.000000'"),
            2);
  // The lowest link id went to Ana, the first subscriber created.
  EXPECT_EQ(scalar("SELECT subscription_id FROM invite_links ORDER BY id LIMIT 1"), ana);

  // The second run of the day: the bound links again, no new one consumed,
  // still one row per subscriber, pending again even once sent.
  insert("UPDATE notification_logs SET status = 'sent' WHERE subscription_id = ?", ana);
  ASSERT_EQ(post(links_path(acc_), {{"links", {"https://fam.example/3"}}}).status, 200);
  // Caro had no link yet and would now take the third one. Expelling her leaves only subscribers
  // with bound links, so link 3 has to stay available.
  insert("UPDATE subscriptions SET status = 'expelled' WHERE id = ?", caro);
  r = resend();
  EXPECT_EQ(r.json["sent"], 2);
  const auto ana_rows = queued(ana, "invite_link");
  ASSERT_EQ(ana_rows.size(), 1u);
  EXPECT_EQ(ana_rows[0].status, "pending");
  EXPECT_EQ(ana_rows[0].account_id, acc_);
  EXPECT_EQ(queued(beto, "invite_link").size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM invite_links WHERE status = 'available'"), 1);
}

TEST_F(AccountAccessRoutesTest, ResendWithAnEmptyPoolSendsOnlyTheBoundLink) {
  set_account("enlace", "");
  const int64_t ana = subscriber("Ana");
  subscriber("Beto");
  ASSERT_EQ(post(links_path(acc_), {{"links", {"https://fam.example/1"}}}).status, 200);
  // Binds the link to Ana by hand. No account filter is needed, as it is the only row in the
  // table.
  insert("UPDATE invite_links SET status = 'used', subscription_id = ?", ana);
  auto r = resend();
  // Beto finds no free link and is skipped without failing the request, so only Ana counts as
  // sent.
  EXPECT_EQ(r.json, (Json{{"success", true}, {"sent", 1}}));
  EXPECT_NE(queued(ana, "invite_link").at(0).message.find("https://fam.example/1"),
            std::string::npos);
}

// The account has an active subscriber, so the empty log at the end comes from the refusals and
// not from a lack of recipients.
TEST_F(AccountAccessRoutesTest, ResendRefusals) {
  subscriber("Ana");
  auto r = resend();  // a "perfiles" account
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json["detail"], "La cuenta no es de tipo enlace");
  r = post("/api/accounts/999999/resend-invites");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json["detail"], "Cuenta no encontrada");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notification_logs"), 0);
}

}  // namespace
}  // namespace kv::customers
