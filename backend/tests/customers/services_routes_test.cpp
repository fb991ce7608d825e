/*
 * Exercises creating, changing, listing and deleting services through HTTP requests, against a
 * database that already holds the seed catalogue. Writes go through the routes or through the
 * fixture's direct helpers, and the results are read back either by name with SQL or from the
 * service list. Several tests depend on seed services being there, so a change to the seed can
 * break them.
 */
#include "customers/services_routes.h"

#include <gtest/gtest.h>

#include "customers/catalogue_fixture.h"

namespace kv::customers {
namespace {

using Json = nlohmann::ordered_json;

// Adds two ways of finding a service: by name in the table, and by id in the answer of the list
// route.
class ServiceRoutesTest : public kv::testing::CatalogueTest {
 protected:
  // Gives no value when the name is not there, so tests also use it to check that a service was
  // not created or is gone.
  std::optional<int64_t> service_id(const std::string& name) {
    return scalar("SELECT id FROM services WHERE name = ?", name);
  }
  // Asks the list route afresh on each call, so it shows what the API answers at that moment. The
  // result is a null Json when the id is not listed.
  Json listed(int64_t id) {
    for (const Json& s : get("/api/services").json)
      if (s["id"] == id) return s;
    return Json();
  }
};

// "Netflix" comes with the seed catalogue.
TEST_F(ServiceRoutesTest, CreateRefusesNamesThatDifferOnlyInAsciiCase) {
  // The first two cases are refused only because this seed row exists.
  ASSERT_TRUE(service_id("Netflix"));
  struct Case {
    const char* name;
    const char* refusal;  // nullptr when created
  };
  // Order matters, since created names stay for the cases after them. "ÑANDÚ" differs from both
  // earlier names in its accented letters, so it is created. "ñANDú" has the same accented letters
  // as "ñandú" and differs just in A, N and D, so it is refused. The refusal quotes the name
  // without its outer spaces.
  const Case cases[] = {
      {"netflix", "Ya existe un servicio llamado \"netflix\""},
      {"  NETFLIX ", "Ya existe un servicio llamado \"NETFLIX\""},
      {"Ñandú", nullptr},
      {"ñandú", nullptr},  // NOCASE folds ASCII letters only
      {"ÑANDÚ", nullptr},
      {"ñANDú", "Ya existe un servicio llamado \"ñANDú\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/api/services", {{"name", c.name}});
    if (c.refusal) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.json["detail"], c.refusal);
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.json["success"], true);
      // The id in the reply must be that of the row stored under this name.
      EXPECT_EQ(service_id(c.name), r.json["id"].get<int64_t>());
    }
  }
}

TEST_F(ServiceRoutesTest, ChangeExcludesTheServiceItselfFromTheNameCheck) {
  const int64_t netflix = *service_id("Netflix");
  // The only name this clashes with is the service's own, so changing the case of its letters is
  // allowed.
  auto own = put("/api/services/" + std::to_string(netflix), {{"name", "NETFLIX"}});
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(service_id("NETFLIX"), netflix);

  // The name is trimmed before the check and clashes with another service; the message says
  // "otro", unlike the one on creation.
  auto other = put("/api/services/" + std::to_string(netflix), {{"name", " spotify "}});
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.json["detail"], "Ya existe otro servicio llamado \"spotify\"");
  // The refused change leaves the earlier name in place.
  EXPECT_EQ(service_id("NETFLIX"), netflix);

  auto missing = put("/api/services/999999", {{"name", "Nuevo"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["detail"], "Servicio no encontrado");
}

TEST_F(ServiceRoutesTest, BodyDefaultsAndRules) {
  struct Case {
    Json body;
    const char* icon;
    const char* color;
  };
  // A missing icon or colour gets a default, and an empty colour counts as missing. Unlike a name,
  // an icon keeps its outer spaces.
  const Case cases[] = {
      {{{"name", "Uno"}}, "📺", "#6366f1"},
      {{{"name", "Dos"}, {"color", ""}, {"icon", " 🎮 "}}, " 🎮 ", "#6366f1"},
      {{{"name", "Tres"}, {"color", "#abcdef"}, {"icon", "logo:tres"}}, "logo:tres", "#abcdef"},
  };
  for (const Case& c : cases) {
    auto r = post("/api/services", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    // Reads the stored values back through the list, as the reply to creation is used here only
    // for its id.
    const Json s = listed(r.json["id"]);
    EXPECT_EQ(s["icon"], c.icon);
    EXPECT_EQ(s["color"], c.color);
    EXPECT_EQ(s["default_price"], 0.0);
  }
  struct Bad {
    Json body;
    const char* field;
  };
  // A name of spaces is empty once trimmed. The long texts have 81, 21 and 41 characters, counted
  // separately for name, colour and icon.
  const Bad bad[] = {
      {{{"name", "X"}, {"default_price", -1}}, "default_price"},
      {{{"name", " "}}, "name"},
      {{{"name", std::string(81, 'n')}}, "name"},
      {{{"name", "X"}, {"color", std::string(21, 'c')}}, "color"},
      {{{"name", "X"}, {"icon", std::string(41, 'i')}}, "icon"},
  };
  for (const Bad& b : bad) {
    auto r = post("/api/services", b.body);
    EXPECT_EQ(r.status, 422);
    // The first error has to point at the field at fault, inside the body.
    EXPECT_EQ(r.json["errors"][0]["loc"], Json::array({"body", b.field}));
  }
  EXPECT_FALSE(service_id("X"));
}

TEST_F(ServiceRoutesTest, ListCountsSubscriptionsPerService) {
  const int64_t svc = add_service("Cine");
  const int64_t cid = add_client("Ana");
  // Two active subscriptions out of four: the expelled and the cancelled one count only in
  // total_count.
  for (const char* status : {"active", "active", "expelled", "cancelled"})
    add_subscription(cid, svc, std::nullopt, status, day(5));
  const Json s = listed(svc);
  EXPECT_EQ(s["active_count"], 2);
  EXPECT_EQ(s["total_count"], 4);
  // A service without subscriptions is still listed, with a count of 0.
  EXPECT_EQ(listed(*service_id("Netflix"))["total_count"], 0);

  std::vector<std::string> names;
  for (const Json& row : get("/api/services").json) names.push_back(row["name"]);
  // This compares bytes, where capitals come before lowercase letters and accented letters after
  // both; keep that in mind when changing the seed names.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(ServiceRoutesTest, EveryCommittedWriteShowsInTheNextList) {
  const int64_t svc = add_service("Cine");
  const int64_t cid = add_client("Ana");
  // Listing before the first write matters: an answer kept from this request would show up as a
  // wrong count below.
  EXPECT_EQ(listed(svc)["total_count"], 0);
  const int64_t sub = add_subscription(cid, svc, std::nullopt, "active", day(5));
  EXPECT_EQ(listed(svc)["active_count"], 1);
  // Changes the row with SQL and not through a route, so the list has to notice writes that no
  // service route made.
  exec("UPDATE subscriptions SET status = 'expelled' WHERE id = " + std::to_string(sub));
  EXPECT_EQ(listed(svc)["active_count"], 0);
  EXPECT_EQ(listed(svc)["total_count"], 1);
  ASSERT_EQ(put("/api/services/" + std::to_string(svc), Json{{"name", "Cine Plus"}}).status, 200);
  EXPECT_EQ(listed(svc)["name"], "Cine Plus");
}

TEST_F(ServiceRoutesTest, DeleteRefusesServicesThatStillHaveSubscriptionsOrAccounts) {
  const int64_t with_cancelled = add_service("Con cancelada");
  // A cancelled subscription is enough to block the deletion, even one whose end date has passed.
  add_subscription(add_client("Ana"), with_cancelled, std::nullopt, "cancelled", day(-5));
  const int64_t with_account = add_service("Con cuenta");
  // This account has no subscriptions; the account alone blocks the deletion.
  add_account(with_account, "Cuenta");
  const int64_t empty = add_service("Vacío");

  struct Case {
    int64_t id;
    int status;
    const char* detail;
  };
  const Case cases[] = {
      {with_cancelled, 400, "No se puede eliminar un servicio con suscripciones activas"},
      {with_account, 400,
       "No se puede eliminar un servicio que tiene cuentas; elimina o mueve sus cuentas primero"},
      {999999, 404, "Servicio no encontrado"},
      {empty, 200, nullptr},
  };
  for (const Case& c : cases) {
    auto r = del("/api/services/" + std::to_string(c.id));
    EXPECT_EQ(r.status, c.status);
    if (c.detail) {
      EXPECT_EQ(r.json["detail"], c.detail);
    }
  }
  // Refused deletions leave their services in place; only the empty one is gone.
  EXPECT_TRUE(service_id("Con cancelada"));
  EXPECT_TRUE(service_id("Con cuenta"));
  EXPECT_FALSE(service_id("Vacío"));
}

}  // namespace
}  // namespace kv::customers
