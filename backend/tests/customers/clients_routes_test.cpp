/*
 * Sends HTTP requests to the client routes and compares status, JSON and stored rows with what is
 * expected. Rows come either from the create route, when its rules or the fixed clock matter, or
 * from the fixture's SQL helpers, when a state such as an expelled subscription is needed at once.
 * The first group of tests covers validation, duplicates, deletion and the shape of the answers.
 * The second starts from a common set of eight listed clients and one deleted, and covers sorting,
 * filtering, paging and the phone check. Many tests walk a table of cases against one database, so
 * rows from earlier cases remain and the final counts depend on them.
 */
#include "customers/clients_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/text.h"
#include "customers/catalogue_fixture.h"
#include "customers/clients.h"
#include "phone/phone.h"
#include "support/record_fields_check.h"

namespace kv::customers {
namespace {

using Json = nlohmann::ordered_json;

class ClientRoutesTest : public kv::testing::CatalogueTest {
 protected:
  // Fills in a name when the body has none, so a test can send just the field it is about. A test
  // of a missing name has to post directly instead.
  kv::testing::Reply create(Json body) {
    if (!body.contains("name")) body["name"] = "Ana";
    return post("/api/clients", body);
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. An answer object
  // without an id yields 0, and the test goes on with that.
  int64_t create_ok(Json body) {
    auto r = create(std::move(body));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json.value("id", int64_t(0));
  }
};

const char* const BAD_WHATSAPP =
    "Número de WhatsApp inválido. Use formato internacional (ej: 56912345678) o el formato local "
    "del país seleccionado.";

// The country is needed just for numbers in local form: 912345678 with CL, or with null, reads as
// 56912345678, while +56912345678 keeps its own prefix even under AR. ZZ has the two-letter form
// but gives no way to read a local number, so the route refuses it rather than falling back to CL.
TEST_F(ClientRoutesTest, WhatsAppIsCheckedWithTheBodysCountryAndStoredAsTyped) {
  struct Case {
    const char* whatsapp;
    Json country;
    const char* normalized;  // "" when the route must refuse the number
  };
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
  // The number makes the names distinct. Without it the two accepted cases with 912345678 would
  // share name and WhatsApp, and the second would be refused as a duplicate.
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
    // Fatal, since the next line needs the id from a successful answer.
    ASSERT_EQ(r.status, 200) << r.body;
    auto stored = get("/api/clients/" + std::to_string(r.json["id"].get<int64_t>())).json;
    // Trimming removes the outer blanks alone: " 0056912345678 " loses them but keeps its 00
    // prefix, and "+56 9 1234 5678" keeps its inner spaces. The normalized form is then worked out
    // again from the stored number and country, which shows that the pair is enough to recover it.
    EXPECT_EQ(stored["whatsapp"], kv::trim(c.whatsapp));
    EXPECT_EQ(phone::normalize_phone(stored["whatsapp"].get<std::string>(),
                                     stored["phone_country"].get<std::string>()),
              c.normalized);
  }
  // Five of the eight cases are accepted; the three refused ones must leave no row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clients"), 5);
}

// The value is trimmed and put in upper case, and anything that is then not two letters becomes
// CL: "ar " gives AR, while "ARG", "1A" and the number 5 give CL. No WhatsApp is sent, so a
// country cannot make a number unreadable here.
TEST_F(ClientRoutesTest, PhoneCountryIsCleanedAndNeverFails) {
  struct Case {
    Json value;
    const char* stored;
  };
  const Case cases[] = {{"ar ", "AR"}, {"pe", "PE"},    {"ARG", "CL"}, {"1A", "CL"},
                        {"", "CL"},    {nullptr, "CL"}, {5, "CL"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const int64_t id =
        create_ok({{"name", "Cliente " + std::to_string(n++)}, {"phone_country", c.value}});
    EXPECT_EQ(get("/api/clients/" + std::to_string(id)).json["phone_country"], c.stored);
  }
  // A key left out is a different input from an explicit null, so it is checked apart.
  const int64_t absent = create_ok({{"name", "Sin país"}});
  EXPECT_EQ(get("/api/clients/" + std::to_string(absent)).json["phone_country"], "CL");
}

TEST_F(ClientRoutesTest, BodyRulesAnswer422NamingTheField) {
  struct Case {
    Json body;
    const char* field;    // nullptr when accepted
    const char* message;  // our own message; nullptr for the frame's generic ones
  };
  // The lengths sit one past each limit: 121 for the name, 41 for the phone, 4001 for the notes.
  // The last row shows the other side, since 4002 characters with a blank at each end trim to
  // exactly 4000 and pass. An email needs no more than an @, so "eva@" is accepted, and a blank
  // one counts as empty. WhatsApp sent as a JSON number is refused for its type, although its
  // digits would be valid.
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
    // Cut to 60 characters, or the long notes would fill the failure message.
    SCOPED_TRACE(c.body.dump().substr(0, 60));
    // Posts without create, which would supply the name that the second case leaves out.
    auto r = post("/api/clients", c.body);
    if (!c.field) {
      EXPECT_EQ(r.status, 200) << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 422);
    // The location is checked in each refused case; the wording just where the client code has its
    // own.
    EXPECT_EQ(r.json["errors"][0]["loc"], Json::array({"body", c.field}));
    if (c.message) {
      EXPECT_EQ(r.json["detail"], std::string(c.field) + ": " + c.message);
    }
  }
  // Eva and Ema are the two accepted bodies. Ema's blank email is the one stored as an empty
  // string.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clients"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clients WHERE email = ''"), 1);
}

// The key is the pair of name and WhatsApp, so a second Ana with a number is accepted beside the
// Ana without one.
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

  // The body leaves out whatsapp, and the change treats that as empty instead of keeping
  // 912345678. The pair becomes Ana with no number, which the first client holds, hence the
  // conflict with that id.
  auto clash = put("/api/clients/" + std::to_string(other), {{"name", "Ana"}});
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.json["detail"],
            "Otro cliente ya usa ese nombre + WhatsApp (id=" + std::to_string(ana) + ").");
  // A client does not clash with itself.
  EXPECT_EQ(put("/api/clients/" + std::to_string(ana), {{"name", "Ana"}, {"notes", "vip"}}).status,
            200);

  // Deletion gives the pair back: the same name without a number can be created again.
  ASSERT_EQ(del("/api/clients/" + std::to_string(ana)).status, 200);
  EXPECT_EQ(create({{"name", "Ana"}}).status, 200);
  EXPECT_EQ(put("/api/clients/999", {{"name", "Nadie"}}).json["detail"], "Cliente no encontrado");
}

// The unique index is the last word when a write fails although the test
// passed: its refusal is a duplicate, any other failure a 500; neither stores.
TEST_F(ClientRoutesTest, DatabaseRefusalOfAWriteStoresNothing) {
  // The route's own test looks at name and WhatsApp, so two clients with different names and one
  // email pass it and are stopped by this index alone. insert serves here to run a plain
  // statement.
  insert("CREATE UNIQUE INDEX test_unique_email ON clients (email)");
  // RAISE(ABORT) reaches the caller as an SQLite constraint error too, but not as a unique one. It
  // therefore tells apart code that answers 409 for a real duplicate from code that does so for
  // any constraint.
  insert(
      "CREATE TRIGGER test_refuse BEFORE INSERT ON clients WHEN NEW.name = 'Boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  create_ok({{"name", "Ana"}, {"email", "a@x"}});
  struct Case {
    Json body;
    int status;
  };
  // Each row trips one obstacle: Bea repeats Ana's email, while Boom has a new email and fails in
  // the trigger.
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

  // The second round deletes a client already deleted and expects the same success, so repeating
  // the request does no harm to the answer or the subscriptions.
  for (int round = 0; round < 2; ++round) {
    auto r = del("/api/clients/" + std::to_string(cid));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json["success"], true);
  }
  // Reads the table itself, not an answer of the routes. An id without a row gives an empty
  // string, which matches none of the expected states.
  auto status_of = [&](int64_t sid) {
    store::Session db(store::SessionMode::Read);
    auto st = db.query("SELECT status FROM subscriptions WHERE id = ?", sid);
    return st.executeStep() ? st.getColumn(0).getString() : std::string();
  };
  EXPECT_EQ(status_of(active), "cancelled");
  EXPECT_EQ(status_of(expelled), "expelled");
  EXPECT_EQ(status_of(cancelled), "cancelled");
  // The deleted client leaves the list, yet its row stays and the detail route below still finds
  // it.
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
  // Inserted as inactive; the list must hold Ana alone.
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
  // Json is the ordered variant, so the keys come out as the server wrote them and the comparison
  // covers their order as well as their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "phone", "email", "whatsapp",
                                            "phone_country", "telegram", "notes", "created_at",
                                            "active_subscriptions", "expelled_subscriptions",
                                            "expiring_soon", "total_subscriptions"}));
  EXPECT_EQ(a["created_at"], "2024-01-02T03:04:05");
  // The status decides, not the date: the overdue subscription still counts as active, which makes
  // four. The expelled and cancelled ones end within three days but are not active, so
  // expiring_soon stays at two, while the total takes in all six.
  EXPECT_EQ(a["active_subscriptions"], 4);
  EXPECT_EQ(a["expelled_subscriptions"], 1);
  EXPECT_EQ(a["expiring_soon"], 2);
  EXPECT_EQ(a["total_subscriptions"], 6);
}

TEST_F(ClientRoutesTest, SearchMatchesNamesLikeAndListIsInByteOrder) {
  // The names mix upper case, lower case and a leading accent to show byte order: capitals come
  // before small letters, and Á, whose UTF-8 form starts with byte 0xC3, comes after both.
  for (const char* name : {"ana", "Zoe", "Ángel", "JUANA", "Pedro_1", "Pedro"}) add_client(name);
  struct Case {
    const char* search;
    std::vector<std::string> names;
  };
  // The search is used as a LIKE pattern, which ignores case for ASCII letters alone: "AN" finds
  // JUANA and ana but not Ángel. "o_" needs one more character after the o, so it finds Zoe and
  // Pedro_1 but not Pedro, which ends there. "e%o" needs an o somewhere after an e, which Zoe
  // lacks.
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
    // Passed as parameters so that blanks and the wildcard % are encoded for the URL.
    httplib::Params params{{"search", c.search}};
    auto r = client().Get("/api/clients", params, {});
    ASSERT_TRUE(r);
    std::vector<std::string> names;
    for (const auto& row : Json::parse(r->body)) names.push_back(row["name"]);
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(ClientRoutesTest, DetailCarriesEverySubscriptionWithServiceAndAccount) {
  // Created through the route, so that created_at comes from the fixed clock and not from the
  // helper's constant.
  const int64_t cid = create_ok({{"name", "Ana"}, {"email", "ana@x.cl"}});
  const int64_t svc = add_service("Cine");
  const int64_t acc = add_account(svc, "Cuenta 1");
  const int64_t on_account = add_subscription(cid, svc, acc, "active", day(5), 2500);
  const int64_t expelled = add_subscription(cid, svc, std::nullopt, "expelled", day(-3));

  auto d = get("/api/clients/" + std::to_string(cid)).json;
  EXPECT_EQ(d["created_at"], "2024-05-11T02:00:00");  // stored UTC, not local
  EXPECT_EQ(d["email"], "ana@x.cl");
  ASSERT_EQ(d["subscriptions"].size(), 2u);
  // Rows are recognised by id, so the test does not depend on their order. With the size already
  // fixed at two, the other row has to be the expelled one.
  for (const Json& s : d["subscriptions"]) {
    EXPECT_EQ(s["service_name"], "Cine");
    EXPECT_EQ(s["service_icon"], "🎬");
    EXPECT_EQ(s["service_color"], "#112233");
    if (s["id"] == on_account) {
      EXPECT_EQ(s["account_alias"], "Cuenta 1");
      // Counted from the local day: 15 May less 10 May is 5, where the UTC date would give 4.
      EXPECT_EQ(s["days_left"], 5);
      EXPECT_EQ(s["price"], 2500.0);
      EXPECT_EQ(s["end_date"], day(5));
    } else {
      EXPECT_EQ(s["id"], expelled);
      EXPECT_TRUE(s["account_alias"].is_null());
      // An expelled subscription has an end date but no days left; the answer is null, not a
      // negative number.
      EXPECT_TRUE(s["days_left"].is_null());
    }
  }
}

// Every column of the clients table is either a field of the table of client
// fields or one the store keeps itself, and each field goes from a body into
// its column and back into both answers (the list whole or by pages), in
// table order, on creation and on change.
TEST_F(ClientRoutesTest, EveryColumnIsAFieldThatTravelsFromBodyToColumnToAnswer) {
  kv::testing::expect_fields_name_every_column("clients", client_fields(), CLIENT_OWN_COLUMNS);

  // A value each field's rule accepts, different for every field and round.
  const auto value = [](const ClientField& f, int round) -> std::string {
    // Most fields take free text, so their value holds the column name, and two columns swapped on
    // the way would show. The other three must pass their own rules: the numbers carry +56 because
    // the country sent with them is AR or PE, under which a local Chilean number would be read
    // differently.
    const std::string column = f.column;
    if (column == "whatsapp") return round == 0 ? "+56912345678" : "+56987654321";
    if (column == "phone_country") return round == 0 ? "AR" : "PE";
    if (column == "email") return "r" + std::to_string(round) + "@correo.cl";
    return column + " " + std::to_string(round) + " ñ";
  };
  const auto body = [&](int round) {
    Json b = Json::object();
    for (const ClientField& f : client_fields()) b[f.column] = value(f, round);
    return b;
  };
  const int64_t id = create_ok(body(0));
  // Round 0 checks what creation stored, round 1 what the change stored. As the values differ
  // between rounds, a field that the change skips would still hold its old text and fail.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      ASSERT_EQ(put("/api/clients/" + std::to_string(id), body(1)).status, 200);
    }
    kv::testing::expect_body_stored("clients", client_fields(), id, body(round));
    // There is one client in the table, so the first element is the right one in both forms of the
    // list.
    for (const char* path : {"/api/clients", "/api/clients?limit=5"}) {
      SCOPED_TRACE(path);
      kv::testing::expect_body_answered(client_fields(), body(round), get(path).json.at(0));
    }
    kv::testing::expect_body_answered(client_fields(), body(round),
                                      get("/api/clients/" + std::to_string(id)).json);
  }
}

// ---- Paging, filtering and sorting -------------------------------------------

class ClientListTest : public ClientRoutesTest {
 protected:
  // The base SetUp comes first because create_ok needs the running server. The names differ in
  // accents, case and Ñ, and the numbers are typed in different forms, so that sorting and
  // filtering have something to tell apart.
  void SetUp() override {
    ClientRoutesTest::SetUp();
    angela_ = create_ok({{"name", "Ángela Cáceres"},
                         {"whatsapp", "+56 9 5576 5415"},
                         {"email", "angela@correo.cl"}});
    rojas_ = create_ok(
        {{"name", "Angela Rojas"}, {"whatsapp", "9 8765 4321"}, {"phone", "+56 2 2345 6789"}});
    create_ok({{"name", "María José Núñez"}, {"email", "mjose@Correo.CL"}});
    // The accent here is a separate combining character after a plain i, unlike the single í of
    // María José. In byte order the plain i sorts first, while sorting and filtering by name must
    // treat both spellings alike.
    perez_ = create_ok({{"name", "Mari\u0301a Pérez"}, {"whatsapp", "0056 9 1111 2222"}});
    create_ok({{"name", "Ñandú SpA"}});
    create_ok({{"name", "Nube Ltda"}});
    create_ok({{"name", "Óscar"}});
    create_ok({{"name", "Zoe"}});
    // Its name matches "angela" and it is the newest client, so a query that forgot to leave out
    // deleted rows would show it.
    const int64_t gone = create_ok({{"name", "Ángela Borrada"}});
    del("/api/clients/" + std::to_string(gone));
  }

  struct Page {
    int status = 0;
    std::vector<std::string> names;
    std::string total;  // X-Total-Count
    Json json;
  };
  // The query is either empty or includes its own question mark. If no answer arrives, the page
  // keeps status 0, which no test accepts.
  Page list(const std::string& query) {
    auto res = client().Get("/api/clients" + query);
    Page p;
    if (!res) return p;
    p.status = res->status;
    p.total = res->get_header_value("X-Total-Count");
    // With exceptions off, a body that is not JSON gives a discarded value, so the test fails on a
    // comparison instead of a throw.
    p.json = Json::parse(res->body, nullptr, false);
    // An error answer is an object without client rows, so names are taken from a 200 alone.
    if (p.status == 200)
      for (const Json& c : p.json) p.names.push_back(c["name"]);
    return p;
  }

  int64_t angela_ = 0, rojas_ = 0, perez_ = 0;
};

using Names = std::vector<std::string>;

TEST_F(ClientListTest, NamesSortAsSpanishReadersExpect) {
  // Accents do not affect the order, so the two Angelas are decided by C before R and the two
  // Marías by J before P. Ñ is a letter of its own after N, which puts Nube before Ñandú.
  const Names spanish = {"Ángela Cáceres",
                         "Angela Rojas",
                         "María José Núñez",
                         "Mari\u0301a Pérez",
                         "Nube Ltda",
                         "Ñandú SpA",
                         "Óscar",
                         "Zoe"};
  EXPECT_EQ(list("?sort=name").names, spanish);
  EXPECT_EQ(list("?sort=-name").names, Names(spanish.rbegin(), spanish.rend()));
  // Without a sort the list keeps its byte order.
  EXPECT_EQ(list("?limit=2").names, (Names{"Angela Rojas", "Mari\u0301a Pérez"}));
  // Zoe is the last client created and still listed; the one created after her is deleted.
  const Page by_creation = list("?sort=-created_at&limit=1");
  EXPECT_EQ(by_creation.names, (Names{"Zoe"}));
}

TEST_F(ClientListTest, FilterFindsNamesWithoutAccentsOrCaseAndPhonesInAnyForm) {
  const Names both_angelas = {"Ángela Cáceres", "Angela Rojas"};
  const Names caceres = {"Ángela Cáceres"};
  const Names rojas = {"Angela Rojas"};
  const Names marias = {"María José Núñez", "Mari\u0301a Pérez"};
  struct Case {
    std::string q;
    Names names;
  };
  // Numbers match whatever the spelling on either side: "+56 9 8765 4321" finds Rojas, stored as
  // "9 8765 4321", and "5576-5415" finds part of a number. "2345 6789" matches her phone field,
  // not WhatsApp. "correo.cl" also finds the address written in capitals.
  const Case cases[] = {
      {"angela", both_angelas},
      {"ÁNGELA", both_angelas},
      {"caceres", caceres},
      {"CÁCERES", caceres},
      {"nunez", {"María José Núñez"}},
      {"núñez", {"María José Núñez"}},
      {"maria", marias},
      {"Mari\u0301a", marias},
      {"María", marias},
      {"9 5576 5415", caceres},
      {"955765415", caceres},
      {"+56 9 5576 5415", caceres},
      {"+56955765415", caceres},
      {"56955765415", caceres},
      {"5576-5415", caceres},
      {"987654321", rojas},
      {"+56 9 8765 4321", rojas},
      {"2345 6789", rojas},
      {"+56 9 1111 2222", {"Mari\u0301a Pérez"}},
      {"correo.cl", {"Ángela Cáceres", "María José Núñez"}},
      {"borrada", {}},
      {"zz", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    // The sort fixes the order of the expected names. Encoding matters for the plus sign, which a
    // query string would otherwise turn into a blank.
    httplib::Params params{{"q", c.q}, {"sort", "name"}};
    const Page p = list("?" + httplib::detail::params_to_query_str(params));
    ASSERT_EQ(p.status, 200) << p.json.dump();
    EXPECT_EQ(p.names, c.names);
    EXPECT_EQ(p.total, std::to_string(c.names.size()));
  }
  EXPECT_EQ(list("?q=%20%20").names.size(), 8u);  // only blanks: no filter
}

TEST_F(ClientListTest, PagesCountEveryMatchAndCarryTheCounters) {
  const int64_t svc = add_service("Cine");
  add_subscription(angela_, svc, std::nullopt, "active", day(2));
  add_subscription(angela_, svc, std::nullopt, "expelled", day(-9));
  struct Case {
    std::string query;
    Names names;
    std::string total;
  };
  // The total counts the matches before limit and offset apply: offset 20 returns no rows but
  // still reports 8, and "angela" reports 2 on both one-row pages. The older search parameter
  // narrows the total in the same way as q.
  const Case cases[] = {
      {"?sort=name&limit=3&offset=2", {"María José Núñez", "Mari\u0301a Pérez", "Nube Ltda"}, "8"},
      {"?sort=name&limit=3&offset=7", {"Zoe"}, "8"},
      {"?sort=name&offset=20", {}, "8"},
      {"?q=angela&sort=name&limit=1", {"Ángela Cáceres"}, "2"},
      {"?q=angela&sort=name&limit=1&offset=1", {"Angela Rojas"}, "2"},
      {"?search=zo&sort=name", {"Zoe"}, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Page p = list(c.query);
    EXPECT_EQ(p.names, c.names);
    EXPECT_EQ(p.total, c.total);
  }
  const Json first = list("?q=caceres&limit=1").json.at(0);
  EXPECT_EQ(first["id"], angela_);
  EXPECT_EQ(first["active_subscriptions"], 1);
  EXPECT_EQ(first["expelled_subscriptions"], 1);
  // The active subscription ends in two days, inside the three-day window; the expelled one adds
  // to the total but not here.
  EXPECT_EQ(first["expiring_soon"], 1);
  EXPECT_EQ(first["total_subscriptions"], 2);
  // The whole list says its size too.
  const Page all = list("");
  EXPECT_EQ(all.total, "8");
  EXPECT_EQ(all.names.size(), 8u);
}

TEST_F(ClientListTest, BadPagingOrSortingIs422OnTheQueryParameter) {
  struct Case {
    std::string query;
    std::string name;
  };
  // The limit runs from 1 to 500, so 0 and 501 are the first values refused on each side and 500
  // is accepted below. A sort must name a sortable field exactly: a lone minus, another case or
  // the phone column is refused.
  const Case cases[] = {
      {"?limit=0", "limit"},    {"?limit=501", "limit"}, {"?limit=diez", "limit"},
      {"?offset=-1", "offset"}, {"?offset=x", "offset"}, {"?sort=phone", "sort"},
      {"?sort=-", "sort"},      {"?sort=NAME", "sort"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Page p = list(c.query);
    EXPECT_EQ(p.status, 422);
    // Two plain strings in braces make a JSON array, here the pair of "query" and the parameter's
    // name.
    EXPECT_EQ(p.json["errors"][0]["loc"], (Json{"query", c.name}));
  }
  EXPECT_EQ(list("?limit=500").status, 200);
}

TEST_F(ClientListTest, PhoneCheckReadsTheNumberAndNamesWhoUsesIt) {
  struct Case {
    std::string query;
    Json answer;
  };
  // The explicit array keeps the single client inside a list, the form used_by has even with one
  // match.
  const auto used = [](int64_t id, const char* name) {
    return Json::array({Json{{"id", id}, {"name", name}}});
  };
  // used_by looks at both number fields: 22345 6789 becomes 56223456789, which is Rojas's phone
  // and not her WhatsApp. exclude_id takes out the client being edited, so her own number is not
  // reported against her. Matching goes by the number read, so 911112222 still names its user
  // although it is not valid. Text that cannot be read as a number is answered with 200 and a null
  // e164, not with an error.
  const Case cases[] = {
      {"phone=9 5576 5415",
       {{"valid", true}, {"e164", "56955765415"}, {"used_by", used(angela_, "Ángela Cáceres")}}},
      {"phone=%2B56955765415&exclude_id=" + std::to_string(angela_),
       {{"valid", true}, {"e164", "56955765415"}, {"used_by", Json::array()}}},
      {"phone=%2B56 9 8765 4321",
       {{"valid", true}, {"e164", "56987654321"}, {"used_by", used(rojas_, "Angela Rojas")}}},
      {"phone=22345 6789",
       {{"valid", true}, {"e164", "56223456789"}, {"used_by", used(rojas_, "Angela Rojas")}}},
      // A possible number outside the numbering plan: read, but not valid.
      {"phone=911112222",
       {{"valid", false}, {"e164", "56911112222"}, {"used_by", used(perez_, "Mari\u0301a Pérez")}}},
      {"phone=11 2345 6789&country=ar",
       {{"valid", true}, {"e164", "541123456789"}, {"used_by", Json::array()}}},
      {"phone=hola", {{"valid", false}, {"e164", nullptr}, {"used_by", Json::array()}}},
      {"phone=", {{"valid", false}, {"e164", nullptr}, {"used_by", Json::array()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get("/api/clients/check-phone?" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json, c.answer);
  }
  // Unlike an unreadable phone, an exclude_id that is not a number is a bad request.
  EXPECT_EQ(get("/api/clients/check-phone?phone=1&exclude_id=x").status, 422);
}

}  // namespace
}  // namespace kv::customers
