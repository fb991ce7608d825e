/*
 * Sends client bodies to a running server over HTTP and checks both the reply and what the table
 * holds afterwards. Input tests go through POST and PUT, then read the row back by id or count
 * rows to show that a refused body stored nothing. Tests of deletion, counts and search mostly
 * insert their rows by SQL first, because they need statuses and end dates of their own choosing.
 * Expected dates count from the fixture's fixed today, and error texts are compared word for word.
 */
#include "customers/clients_routes.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "customers/catalogue_fixture.h"
#include "phone/phone.h"

namespace kv::customers {
namespace {

using Json = nlohmann::ordered_json;

class ClientRoutesTest : public kv::testing::CatalogueTest {
 protected:
  // Fills in a name only when the body has none, so a test can send just the field it is about. A
  // test of a missing name has to call post() itself.
  kv::testing::Reply create(Json body) {
    if (!body.contains("name")) body["name"] = "Ana";
    return post("/api/clients", body);
  }
  // Uses EXPECT because the fatal ASSERT macros need a function returning void. After a failure
  // the caller goes on with id 0 if the reply carries none.
  int64_t create_ok(Json body) {
    auto r = create(std::move(body));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json.value("id", int64_t(0));
  }
};

// Compared as a whole with the reply's detail, so a change of wording in the route must be
// repeated here.
const char* const BAD_WHATSAPP =
    "Número de WhatsApp inválido. Use formato internacional (ej: 56912345678) o el formato local "
    "del país seleccionado.";

TEST_F(ClientRoutesTest, WhatsAppIsCheckedWithTheBodysCountryAndStoredAsTyped) {
  struct Case {
    const char* whatsapp;
    Json country;
    const char* normalized;  // "" when the route must refuse the number
  };
  // A national number takes its prefix from the country, so 912345678 with CL gives 56912345678,
  // and a null country counts as CL. A leading + or 00 marks a number that already has its prefix,
  // which is why AR does not alter the fifth case. With ZZ there is no prefix to add and the
  // number is refused.
  const Case cases[] = {
      {"+56 9 1234 5678", "CL", "56912345678"},
      {" 0056912345678 ", "CL", "56912345678"},
      {"912345678", "CL", "56912345678"},
      {"912345678", nullptr, "56912345678"},
      {"+56912345678", "AR", "56912345678"},
      {"abc", "CL", ""},
      {"123", "CL", ""},
      {"912345678", "ZZ", ""},
  };
  // The counter keeps names apart: the third and fourth cases store the same number, and with
  // equal names the second of them would be refused as a duplicate.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.whatsapp);
    auto r = create({{"name", "Cliente " + std::to_string(n++)},
                     {"whatsapp", c.whatsapp},
                     {"phone_country", c.country}});
    if (std::string(c.normalized).empty()) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.json["detail"], BAD_WHATSAPP);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    auto stored = get("/api/clients/" + std::to_string(r.json["id"].get<int64_t>())).json;
    // Only the outer spaces go: " 0056912345678 " is stored as "0056912345678", not in its
    // normalized form. Normalizing the stored pair must therefore still lead to the full number.
    EXPECT_EQ(stored["whatsapp"], kv::trim(c.whatsapp));
    EXPECT_EQ(phone::normalize_phone(stored["whatsapp"].get<std::string>(),
                               stored["phone_country"].get<std::string>()),
              c.normalized);
  }
  // Five of the eight cases are accepted; the three refused ones left no row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clients"), 5);
}

TEST_F(ClientRoutesTest, PhoneCountryIsCleanedAndNeverFails) {
  struct Case {
    Json value;
    const char* stored;
  };
  // Two letters are trimmed and put in upper case. Anything else becomes CL without an error:
  // "ARG" is not cut to "AR", and even the number 5 is accepted.
  const Case cases[] = {{"ar ", "AR"}, {"pe", "PE"},    {"ARG", "CL"}, {"1A", "CL"},
                        {"", "CL"},    {nullptr, "CL"}, {5, "CL"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const int64_t id =
        create_ok({{"name", "Cliente " + std::to_string(n++)}, {"phone_country", c.value}});
    EXPECT_EQ(get("/api/clients/" + std::to_string(id)).json["phone_country"], c.stored);
  }
  // A body without the key is tested apart from one with a null value.
  const int64_t absent = create_ok({{"name", "Sin país"}});
  EXPECT_EQ(get("/api/clients/" + std::to_string(absent)).json["phone_country"], "CL");
}

// Posts directly, since create() would add the missing name and make the second case pass.
TEST_F(ClientRoutesTest, BodyRulesAnswer422NamingTheField) {
  struct Case {
    Json body;
    const char* field;    // nullptr when accepted
    const char* message;  // our own message; nullptr for the frame's generic ones
  };
  // Lengths are refused at one above a round limit: 121 for the name, 41 for the phone, 4001 for
  // the notes. The last case sends 4002 characters of notes and passes, because the two outer
  // spaces are trimmed before counting. An email needs no more than an @, so "eva@" is accepted.
  const Case cases[] = {
      {{{"name", "   "}}, "name", nullptr},  // trimmed before the length rule
      {{{"phone", "x"}}, "name", nullptr},
      {{{"name", std::string(121, 'a')}}, "name", nullptr},
      {{{"name", "Ana"}, {"email", "ana.example.com"}}, "email", "Email inválido (falta @)"},
      {{{"name", "Ana"}, {"whatsapp", 56912345678}}, "whatsapp", nullptr},
      {{{"name", "Ana"}, {"phone", std::string(41, '9')}}, "phone", nullptr},
      {{{"name", "Ana"}, {"notes", std::string(4001, 'n')}}, "notes", nullptr},
      {{{"name", "Eva"}, {"email", "eva@"}}, nullptr, nullptr},
      {{{"name", "Ema"}, {"email", "   "}, {"notes", " " + std::string(4000, 'n') + " "}},
       nullptr,
       nullptr},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters because some bodies hold thousands.
    SCOPED_TRACE(c.body.dump().substr(0, 60));
    auto r = post("/api/clients", c.body);
    if (!c.field) {
      EXPECT_EQ(r.status, 200) << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.json["errors"][0]["loc"], Json::array({"body", c.field}));
    if (c.message) {
      EXPECT_EQ(r.json["detail"], std::string(c.field) + ": " + c.message);
    }
  }
  // The two rows are Eva and Ema; only Ema's email, sent as three spaces, ends up empty.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clients"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clients WHERE email = ''"), 1);
}

// The key is the pair of name and WhatsApp, so two clients called Ana can exist as long as their
// numbers differ.
TEST_F(ClientRoutesTest, DuplicatesAmongActiveClientsAreRefusedAndFreedByDelete) {
  const int64_t ana = create_ok({{"name", "Ana"}});
  const int64_t other = create_ok({{"name", "Ana"}, {"whatsapp", "912345678"}});
  // Same trimmed name and the same (empty) number.
  auto dup = create({{"name", " Ana "}, {"whatsapp", ""}});
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.json["detail"],
            "Ya existe un cliente con ese nombre y WhatsApp (id=" + std::to_string(ana) +
                "). Si es distinto, cambiá el nombre o el número.");
  // Names compare case-sensitively.
  EXPECT_EQ(create({{"name", "ANA"}}).status, 200);

  // The body has no whatsapp, and that counts as an empty number rather than as "keep the stored
  // one". The second Ana thus becomes equal to the first and clashes.
  auto clash = put("/api/clients/" + std::to_string(other), {{"name", "Ana"}});
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.json["detail"],
            "Otro cliente ya usa ese nombre + WhatsApp (id=" + std::to_string(ana) + ").");
  // A client does not clash with itself.
  EXPECT_EQ(put("/api/clients/" + std::to_string(ana), {{"name", "Ana"}, {"notes", "vip"}}).status,
            200);

  // Deleting keeps the row but takes it out of the duplicate check, so the same name and empty
  // number can be used again.
  ASSERT_EQ(del("/api/clients/" + std::to_string(ana)).status, 200);
  EXPECT_EQ(create({{"name", "Ana"}}).status, 200);
  EXPECT_EQ(put("/api/clients/999", {{"name", "Nadie"}}).json["detail"], "Cliente no encontrado");
}

// The unique index is the last word when a write fails although the test
// passed: its refusal is a duplicate, any other failure a 500; neither stores.
TEST_F(ClientRoutesTest, DatabaseRefusalOfAWriteStoresNothing) {
  // The route's own check looks at name and number, not at the email, so an equal email gets past
  // it and is stopped by this index alone.
  insert("CREATE UNIQUE INDEX test_unique_email ON clients (email)");
  insert(
      "CREATE TRIGGER test_refuse BEFORE INSERT ON clients WHEN NEW.name = 'Boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  create_ok({{"name", "Ana"}, {"email", "a@x"}});
  struct Case {
    Json body;
    int status;
  };
  // Bea repeats Ana's email and hits the index. Boom has an unused email, so only the trigger can
  // stop it; that abort is not a uniqueness failure and must not be reported as a duplicate.
  const Case cases[] = {{{{"name", "Bea"}, {"email", "a@x"}}, 409},
                        {{{"name", "Boom"}, {"email", "b@x"}}, 500}};
  for (const Case& c : cases) {
    auto r = create(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 409) {
      EXPECT_EQ(r.json["detail"], "Cliente duplicado (UNIQUE constraint)");
    }
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clients"), 1);
}

TEST_F(ClientRoutesTest, DeleteIsSoftAndCancelsOnlyActiveSubscriptions) {
  const int64_t cid = add_client("Ana");
  const int64_t svc = add_service("Cine");
  const int64_t active = add_subscription(cid, svc, std::nullopt, "active", day(10));
  const int64_t expelled = add_subscription(cid, svc, std::nullopt, "expelled", day(-10));
  const int64_t cancelled = add_subscription(cid, svc, std::nullopt, "cancelled", day(-20));

  // The second round shows that deleting a deleted client succeeds again and changes no status.
  for (int round = 0; round < 2; ++round) {
    auto r = del("/api/clients/" + std::to_string(cid));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json["success"], true);
  }
  // Opens a read session for each call, so it sees what the routes have committed. A missing row
  // gives an empty string, which fails the comparisons below.
  auto status_of = [&](int64_t sid) {
    store::Session db(store::SessionMode::Read);
    auto st = db.query("SELECT status FROM subscriptions WHERE id = ?", sid);
    return st.executeStep() ? st.getColumn(0).getString() : std::string();
  };
  EXPECT_EQ(status_of(active), "cancelled");
  EXPECT_EQ(status_of(expelled), "expelled");
  EXPECT_EQ(status_of(cancelled), "cancelled");
  EXPECT_EQ(get("/api/clients").json.size(), 0u);
  // Still readable by id, with its subscriptions.
  auto detail = get("/api/clients/" + std::to_string(cid));
  EXPECT_EQ(detail.status, 200);
  EXPECT_EQ(detail.json["subscriptions"].size(), 3u);
  EXPECT_EQ(del("/api/clients/999").json["detail"], "Cliente no encontrado");
  EXPECT_EQ(get("/api/clients/999").status, 404);
}

TEST_F(ClientRoutesTest, ListCountsSubscriptionsAgainstTheLocalToday) {
  const int64_t ana = add_client("Ana");
  // Inactive, so the list must hold one client only.
  add_client("Borrada", "", false);
  const int64_t svc = add_service("Cine");
  struct Sub {
    const char* status;
    int end_in_days;
  };
  // Ending today and in 3 days are expiring soon; in 4 days and overdue are not.
  for (const Sub& s : {Sub{"active", 0}, Sub{"active", 3}, Sub{"active", 4}, Sub{"active", -1},
                       Sub{"expelled", 1}, Sub{"cancelled", 2}})
    add_subscription(ana, svc, std::nullopt, s.status, day(s.end_in_days));

  auto list = get("/api/clients").json;
  ASSERT_EQ(list.size(), 1u);
  const Json& a = list[0];
  // The ordered JSON type keeps keys as they were sent, so this checks their order as well as
  // their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "phone", "email", "whatsapp",
                                            "phone_country", "telegram", "notes", "created_at",
                                            "active_subscriptions", "expelled_subscriptions",
                                            "expiring_soon", "total_subscriptions"}));
  EXPECT_EQ(a["created_at"], "2024-01-02T03:04:05");
  // The overdue subscription still counts as active. The cancelled one has no count of its own and
  // shows only in the total: 4 active + 1 expelled + 1 cancelled = 6. The expelled one ends
  // tomorrow but is not expiring soon.
  EXPECT_EQ(a["active_subscriptions"], 4);
  EXPECT_EQ(a["expelled_subscriptions"], 1);
  EXPECT_EQ(a["expiring_soon"], 2);
  EXPECT_EQ(a["total_subscriptions"], 6);
}

TEST_F(ClientRoutesTest, SearchMatchesNamesLikeAndListIsInByteOrder) {
  for (const char* name : {"ana", "Zoe", "Ángel", "JUANA", "Pedro_1", "Pedro"}) add_client(name);
  struct Case {
    const char* search;
    std::vector<std::string> names;
  };
  // Byte order puts capitals before small letters and "Ángel" last, as its first byte is above
  // ASCII. LIKE ignores case for ASCII letters only, so "AN" finds "JUANA" and "ana" but not
  // "Ángel". "o_" needs a character after the o, which leaves out "Pedro".
  const Case cases[] = {
      {"", {"JUANA", "Pedro", "Pedro_1", "Zoe", "ana", "Ángel"}},
      {"AN", {"JUANA", "ana"}},
      {"ngel", {"Ángel"}},
      {"o_", {"Pedro_1", "Zoe"}},  // "_" stands for any one character
      {"e%o", {"Pedro", "Pedro_1"}},
      {" ana", {}},  // not trimmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    // Passed as parameters so that the client encodes the space and the % sign; put into the path
    // by hand they would need escaping.
    httplib::Params params{{"search", c.search}};
    auto r = client().Get("/api/clients", params, {});
    // The result is empty when the request itself failed, and reading r->body would then be
    // invalid.
    ASSERT_TRUE(r);
    std::vector<std::string> names;
    for (const auto& row : Json::parse(r->body)) names.push_back(row["name"]);
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(ClientRoutesTest, DetailCarriesEverySubscriptionWithServiceAndAccount) {
  // Created through the route, so that created_at comes from the fixed clock and not from the
  // constant in add_client().
  const int64_t cid = create_ok({{"name", "Ana"}, {"email", "ana@x.cl"}});
  const int64_t svc = add_service("Cine");
  const int64_t acc = add_account(svc, "Cuenta 1");
  const int64_t on_account = add_subscription(cid, svc, acc, "active", day(5), 2500);
  const int64_t expelled = add_subscription(cid, svc, std::nullopt, "expelled", day(-3));

  auto d = get("/api/clients/" + std::to_string(cid)).json;
  EXPECT_EQ(d["created_at"], "2024-05-11T02:00:00");  // stored UTC, not local
  EXPECT_EQ(d["email"], "ana@x.cl");
  ASSERT_EQ(d["subscriptions"].size(), 2u);
  for (const Json& s : d["subscriptions"]) {
    EXPECT_EQ(s["service_name"], "Cine");
    EXPECT_EQ(s["service_icon"], "🎬");
    EXPECT_EQ(s["service_color"], "#112233");
    // Rows are told apart by id, so the test does not depend on their order. The active one ends
    // on 2024-05-15, 5 days after the local today; counted from the UTC date it would be 4. The
    // expelled one has no days_left at all.
    if (s["id"] == on_account) {
      EXPECT_EQ(s["account_alias"], "Cuenta 1");
      EXPECT_EQ(s["days_left"], 5);
      EXPECT_EQ(s["price"], 2500.0);
      EXPECT_EQ(s["end_date"], day(5));
    } else {
      EXPECT_EQ(s["id"], expelled);
      EXPECT_TRUE(s["account_alias"].is_null());
      EXPECT_TRUE(s["days_left"].is_null());
    }
  }
}

}  // namespace
}  // namespace kv::customers
