/*
 * Sends sheets to the preview and apply routes of the client import through a real HTTP client,
 * then compares the JSON answer and the database with what each row should have caused. Sheets
 * travel as multipart forms, either as the bytes of a CSV file or as rows already read into JSON.
 * Preview and apply are expected to judge rows alike, but only apply may leave anything behind.
 * Helpers seed accounts and clients with SQL and reduce an answer to one short string for each
 * listed line.
 */
#include "customers/importing_routes.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "support/sql_rows.h"
#include "support/test_server.h"

namespace kv::customers {
namespace {

using Json = nlohmann::ordered_json;
using testing::Reply;

class ImportRoutesTest : public kv::testing::ServerTest, protected kv::testing::SqlRows {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Relies on the database having a service named 'Netflix' once ServerTest::SetUp is done; the
    // optional is dereferenced directly.
    netflix_ = *scalar("SELECT id FROM services WHERE name = 'Netflix'");
  }

  Reply send_form(const std::string& path, httplib::MultipartFormDataItems form) {
    auto r = client().Post(path.c_str(), form);
    Reply out;
    // With no HTTP answer the default Reply goes back, and the caller's check of the status
    // reports it.
    if (!r) return out;
    out.status = r->status;
    out.body = r->body;
    // Parsing without exceptions: a body that is not JSON gives a discarded value instead of
    // ending the test.
    out.json = Json::parse(r->body, nullptr, false);
    return out;
  }
  // The mapping and queue_messages parts are sent only when asked for, so the plain call tests the
  // route's defaults: columns guessed from the headers and no messages queued.
  Reply csv(const std::string& path, const std::string& bytes, const std::string& mapping = "",
            bool queue = false) {
    httplib::MultipartFormDataItems form = {{"file", bytes, "clientes.csv", "text/csv"}};
    if (!mapping.empty()) form.push_back({"mapping", mapping, "", ""});
    if (queue) form.push_back({"queue_messages", "1", "", ""});
    return send_form(path, form);
  }
  // The other form of upload: no file part, just the sheet as a JSON array of rows, where cells
  // can be numbers or null.
  Reply rows(const std::string& path, const Json& rows) {
    return send_form(path, {{"rows", rows.dump(), "", "application/json"}});
  }
  // Always an account of Netflix; max_slots is the capacity that the import has to respect.
  int64_t add_account(const std::string& alias, int max_slots) {
    return insert(
        "INSERT INTO service_accounts (service_id, alias, account_email, account_password, "
        "access_url, access_token, max_slots, model, monthly_cost, cost_cycle) "
        "VALUES (?, ?, '', '', '', '', ?, 'perfiles', 0, 'monthly')",
        netflix_, alias, max_slots);
  }
  int64_t add_client(const std::string& name, const std::string& whatsapp) {
    return insert(
        "INSERT INTO clients (name, phone, email, whatsapp, phone_country, telegram, notes, "
        "active, created_at) VALUES (?, '', '', ?, 'CL', '', '', 1, '2024-01-01 00:00:00.000000')",
        name, whatsapp);
  }
  // "outcome: reason" of each listed row by line.
  static std::map<int, std::string> outcomes(const Json& answer) {
    // Empty rows are not listed in the answer, so their lines have no key here. The way a client
    // was matched is added at the end, also for a refused row: "match by phone", or "refused: ...
    // by phone".
    std::map<int, std::string> out;
    for (const auto& r : answer["rows"])
      out[r["line"].get<int>()] =
          r["outcome"].get<std::string>() +
          (r["reason"].is_string() ? ": " + r["reason"].get<std::string>() : "") +
          (r["matched_by"].is_string() ? " by " + r["matched_by"].get<std::string>() : "");
    return out;
  }
  int64_t count(const std::string& sql) { return scalar(sql).value_or(0); }

  int64_t netflix_ = 0;
};

// Excel in Spanish: ";" between fields, Windows-1252 bytes, a merged title
// row above the headers, an empty row, and a row repeated.
std::string excel_spanish_file() {
  return "Clientes 2024;;;;;;;\r\n"
         "Nombre;Tel\xE9"
         "fono;Servicio;Cuenta;Inicio;Vence;Precio;Notas\r\n"
         "Jos\xE9 P\xE9rez;+56 9 1234 5678;Netflix;Familia;01/05/2024;31/05/2024;4.990;pag\xF3\r\n"
         ";;;;;;;\r\n"
         "Ana;912345679;NETFLIX;;2024-05-01;2024-06-01;$5.000,50;\r\n"
         "Jos\xE9 P\xE9rez;0056912345678;netflix;;01/06/2024;30/06/2024;4990;\r\n"
         "Malo;123;Netflix;;01/05/2024;31/05/2024;4990;\r\n"
         "Luis;+56912345670;Hulu;;01/05/2024;31/05/2024;4990;\r\n"
         "Marta;+56912345671;Netflix;;31/02/2024;31/05/2024;4990;\r\n"
         "Pepe;+56912345672;Netflix;;01/05/2024;31/05/2024;gratis;\r\n"
         "Rita;+56912345673;Netflix;;01/05/2024;31/05/2024;-100;\r\n"
         "Jos\xE9 P\xE9rez;+56 9 1234 5678;Netflix;Familia;01/05/2024;31/05/2024;4.990;pag\xF3\r\n";
}

TEST_F(ImportRoutesTest, PreviewOfAnExcelFileInSpanishTellsEveryRowAndWritesNothing) {
  add_account("Familia", 4);
  const Reply r = csv("/api/import/preview", excel_spanish_file());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["header_line"], 2);
  EXPECT_EQ(r.json["columns"][1]["header"], "Teléfono");
  EXPECT_EQ(r.json["columns"][1]["field"], "whatsapp");  // no WhatsApp column: the phone is it
  // Mapping values are column indexes counted from 0, so "Vence" is 5, whereas header_line counts
  // from 1.
  EXPECT_EQ(r.json["mapping"]["end_date"], 5);
  EXPECT_EQ(r.json["mapping"]["phone"], nullptr);
  const std::map<int, std::string> expected = {
      {3, "new"},
      {5, "new"},
      {6, "match by phone"},
      {7,
       "refused: Número de WhatsApp inválido. Use formato internacional (ej: 56912345678) o el "
       "formato local del país seleccionado."},
      {8, "refused: Servicio desconocido: «Hulu». Créalo primero en Servicios."},
      {9, "refused: «Inicio» no es una fecha: «31/02/2024»"},
      {10, "refused: «Precio» no es un monto: «gratis»"},
      {11, "refused: «Precio» no puede ser negativo"},
      {12,
       "refused: Suscripción repetida: el cliente ya tiene Netflix del 01/05/2024 al "
       "31/05/2024 by phone"},
  };
  EXPECT_EQ(outcomes(r.json), expected);
  // The rows add up: 2 new, 1 matched, 6 refused and 1 empty make 10. The three subscriptions come
  // from the new and matched ones.
  EXPECT_EQ(r.json["counts"], Json::parse(R"({"rows":10,"new_clients":2,"matched_clients":1,
      "subscriptions":3,"refused":6,"empty":1,"messages":0})"));
  EXPECT_EQ(r.json["rows"][0]["client_name"], "José Pérez");
  EXPECT_EQ(r.json["rows"][0]["client_id"], nullptr);
  // Zero rows although clients and subscriptions were announced: preview must not keep what it
  // works out.
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM subscriptions"), 0);
}

TEST_F(ImportRoutesTest, ApplyWritesTheAcceptedRowsWithTheRoutesRulesAndQueuesNothing) {
  const int64_t familia = add_account("Familia", 4);
  const Reply r = csv("/api/import/apply", excel_spanish_file());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["success"], true);
  EXPECT_EQ(r.json["counts"]["subscriptions"], 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 2);
  // The number is stored as typed, spaces included, although matching sees through the formatting.
  // "pagó" shows that the Windows-1252 bytes became UTF-8.
  EXPECT_EQ(text("SELECT whatsapp || '|' || notes FROM clients WHERE name = 'José Pérez'"),
            "+56 9 1234 5678|pagó");
  EXPECT_EQ(text("SELECT group_concat(start_date || ' ' || end_date || ' ' || price || ' ' || "
                 "coalesce(account_id, '-'), '; ') FROM (SELECT * FROM subscriptions ORDER BY id)"),
            "2024-05-01 2024-05-31 4990.0 " + std::to_string(familia) +
                "; 2024-05-01 2024-06-01 5000.5 -; 2024-06-01 2024-06-30 4990.0 -");
  EXPECT_EQ(count("SELECT COUNT(DISTINCT client_id) FROM subscriptions"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_logs"), 0);
  // Clients are inserted in file order, so José's id comes right before Ana's.
  EXPECT_EQ(r.json["rows"][0]["client_id"],
            *scalar("SELECT id FROM clients WHERE name = 'Ana'") - 1);

  const std::string report = r.json["report_csv"];
  // rfind with position 0 tests only the start of the text: the UTF-8 byte order mark, then the
  // header.
  EXPECT_EQ(report.rfind("\xEF\xBB\xBF"
                         "fila;resultado;cliente;servicio;vence;suscripcion_id;motivo\r\n",
                         0),
            0u)
      << report;
  // Stops after the end date, because the next field is the new subscription's id.
  EXPECT_NE(report.find("\r\n3;cliente nuevo;José Pérez;Netflix;2024-05-31;"), std::string::npos)
      << report;
  // A refused row leaves "vence" and the id empty, even though Rita's row had an end date that
  // could be read.
  EXPECT_NE(report.find("\r\n11;rechazada;Rita;Netflix;;;«Precio» no puede ser negativo\r\n"),
            std::string::npos)
      << report;
}

// Google Sheets: commas, UTF-8, quoted fields; a client without a number
// is found by name, accents and case aside.
TEST_F(ImportRoutesTest, GoogleSheetsFileMatchesByNameAndRefusesWhatTheClientRouteRefuses) {
  const int64_t soto = add_client("Ana Soto Núñez", "");
  const std::string file =
      "Nombre,WhatsApp,Correo electrónico,Plataforma,Fecha de vencimiento,Valor\n"
      "ana soto nuñez,,,Netflix,15/06/2024,\"4.990\"\n"
      "\"Díaz, Pedro\",+54 9 11 2345-6789,pedro.example.com,Netflix,15/06/2024,5000\n"
      "\"Díaz, Pedro\",+54 9 11 2345-6789,pedro@example.com,Netflix,15/06/2024,5000\n"
      ",+56911111111,,,,\n"
      "Sin servicio,+56922222222,,,15/06/2024,\n"
      "Solo cliente,+56933333333,,,,\n";
  // This mapping sets only the country, to null; the columns still come from the headers. The
  // numbers in the file all carry their country code.
  const Reply r = csv("/api/import/apply", file, R"({"phone_country": null})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::map<int, std::string> expected = {
      {2, "match by name"},
      {3, "refused: Email inválido (falta @)"},
      {4, "new"},  // the same person, corrected
      {5, "refused: Falta «Nombre»"},
      {6, "refused: Falta el servicio («Servicio»)"},
      {7, "new"},
  };
  EXPECT_EQ(outcomes(r.json), expected);
  EXPECT_EQ(r.json["rows"][0]["client_id"], soto);
  EXPECT_EQ(text("SELECT start_date || ' ' || end_date || ' ' || price FROM subscriptions "
                 "WHERE client_id = ?",
                 soto),
            "2024-05-16 2024-06-15 4990.0");  // no start: 30 days before the end
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients WHERE name = 'Solo cliente'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients WHERE name = 'Sin servicio'"), 0);
}

// What a browser read from an XLSX: a merged group row above the headers,
// dates as Excel day numbers and as text, numbers as numbers.
TEST_F(ImportRoutesTest, RowsReadFromAnXlsxTakeDayNumbersAndNumericCells) {
  // 45413 is 2024-05-01 and 45444, 31 days later, is 2024-06-01. Each good row mixes a day number
  // with a text date, to show that the kind of cell is decided cell by cell.
  const Json sheet = Json::parse(R"([
    ["Cliente", null, "Suscripción", null, null, null],
    ["Nombre", "WhatsApp", "Servicio", "Inicio", "Vence", "Precio"],
    ["Eva", 56912340001, "Netflix", 45413, "31/05/2024", 4990],
    ["Leo", "+56912340002", "Netflix", "2024-05-01", 45444, 4990.5],
    ["Ivo", "+56912340003", "Netflix", 45413.5, 45444, 1],
    [null, "", null, null, null, null]
  ])");
  const Reply r = rows("/api/import/apply", sheet);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["header_line"], 2);
  const std::map<int, std::string> expected = {
      {3, "new"}, {4, "new"}, {5, "refused: «Inicio» no es una fecha: «45413.5»"}};
  EXPECT_EQ(outcomes(r.json), expected);
  EXPECT_EQ(r.json["counts"]["empty"], 1);
  // The numeric WhatsApp cell is stored as plain digits, with no plus sign, exponent or decimals.
  EXPECT_EQ(
      text("SELECT group_concat(c.whatsapp || ' ' || s.start_date || ' ' || s.end_date || ' ' "
           "|| s.price, '; ') FROM subscriptions s JOIN clients c ON c.id = s.client_id"),
      "56912340001 2024-05-01 2024-05-31 4990.0; +56912340002 2024-05-01 2024-06-01 4990.5");
}

TEST_F(ImportRoutesTest, AccountsKeepTheirCapacityAcrossTheRowsOfOneFile) {
  add_account("Solo uno", 1);
  const std::string file =
      "Nombre;WhatsApp;Servicio;Cuenta;Vence\n"
      "Uno;+56912340011;Netflix;solo uno;30/06/2024\n"
      "Dos;+56912340012;Netflix;Solo uno;30/06/2024\n"
      "Tres;+56912340013;Netflix;Otra;30/06/2024\n";
  const Reply r = csv("/api/import/apply", file);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::map<int, std::string> expected = {
      {2, "new"},
      {3, "refused: La cuenta 'Solo uno' ya alcanzó su máximo de 1 slots"},
      {4, "refused: Cuenta desconocida en Netflix: «Otra»"}};
  EXPECT_EQ(outcomes(r.json), expected);
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 1);  // a refused row leaves no client
}

// A failure that is no refusal of a row (here the database's) ends the
// import: the rows written before it are not kept either.
TEST_F(ImportRoutesTest, ApplyIsAllOrNothing) {
  // The trigger makes the second insert fail after Ana's has gone through, which is the state that
  // has to be undone.
  exec(
      "CREATE TRIGGER boom BEFORE INSERT ON clients WHEN NEW.name = 'Boom' "
      "BEGIN SELECT RAISE(ABORT, 'disco lleno'); END");
  const std::string file = "Nombre,WhatsApp\nAna,+56912340041\nBoom,+56912340042\n";
  const Reply r = csv("/api/import/apply", file);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 0);
  exec("DROP TRIGGER boom");
  // The same file again, once the trigger is gone: exactly two clients means that the failed
  // attempt left nothing and does not hinder a retry.
  ASSERT_EQ(csv("/api/import/apply", file).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 2);
}

TEST_F(ImportRoutesTest, TheUserMappingReplacesTheGuess) {
  const std::string file = "Col A,Col B,Col C\nMara,+56912340021,x\n";
  // None of these headers suggests a field, and without a column for the name the whole file is
  // refused, not its rows one by one.
  const Reply unmapped = csv("/api/import/preview", file);
  EXPECT_EQ(unmapped.status, 400);
  EXPECT_EQ(unmapped.json["detail"],
            "Falta la columna del nombre del cliente: asígnala a «Nombre»");
  const Reply mapped = csv("/api/import/apply", file, R"({"name": 0, "whatsapp": 1, "notes": 2})");
  ASSERT_EQ(mapped.status, 200) << mapped.body;
  EXPECT_EQ(mapped.json["columns"][2]["field"], "notes");
  EXPECT_EQ(text("SELECT name || ' ' || whatsapp || ' ' || notes FROM clients"),
            "Mara +56912340021 x");
  // Both an unknown field name and a column that is not a number are errors of the request, not
  // ignored.
  EXPECT_EQ(csv("/api/import/preview", file, R"({"edad": 1})").status, 400);
  EXPECT_EQ(csv("/api/import/preview", file, R"({"name": "A"})").status, 400);
}

TEST_F(ImportRoutesTest, AccessMessagesAreQueuedOnlyWhenAsked) {
  const std::string file =
      "Nombre,WhatsApp,Servicio,Perfil,PIN,Vence\n"
      "Zoe,+56912340031,Netflix,Zoe,1234,30/06/2024\n";
  ASSERT_EQ(csv("/api/import/apply", file).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_logs"), 0);
  // Without this the second import would refuse the row as a repeated subscription. The client
  // stays and is matched.
  exec("DELETE FROM subscriptions");
  const Reply r = csv("/api/import/apply", file, "", true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["counts"]["messages"], 1);
  EXPECT_EQ(text("SELECT type || ' ' || status FROM notification_logs"), "welcome pending");
}

TEST_F(ImportRoutesTest, BoundsAreRefusedInSpanish) {
  std::string many_rows = "Nombre\n";
  // The loop includes 50000, so it adds 50001 rows, one more than allowed. The header below gets 1
  // + 50 = 51 columns, and the long file is one byte over 10 MB: each case sits just past its
  // bound.
  for (int i = 0; i <= 50000; ++i) many_rows += "a\n";
  std::string many_columns = "Nombre";
  for (int i = 0; i < 50; ++i) many_columns += ",x";
  struct Case {
    std::string file;
    int status;
    std::string detail;
  } cases[] = {
      {many_rows, 400, "El archivo tiene más de 50.000 filas; divídelo en partes."},
      {many_columns + "\n", 400, "El archivo tiene más de 50 columnas"},
      {std::string(10 * 1024 * 1024 + 1, 'a'), 413, "El archivo supera el máximo de 10 MB"},
      {"", 400, "El archivo no tiene filas"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    const Reply r = csv("/api/import/preview", c.file);
    EXPECT_EQ(r.status, c.status);
    // The answer to an oversized upload may not be a JSON object, so the text is compared only
    // when there is one; the status is always checked.
    if (r.json.is_object()) {
      EXPECT_EQ(r.json["detail"], c.detail);
    }
  }
  // A form with a mapping but neither file nor rows gets its own message.
  EXPECT_EQ(send_form("/api/import/preview", {{"mapping", "{}", "", ""}}).json["detail"],
            "Falta el archivo");
  // A JSON body instead of a multipart form is refused with 400 too.
  EXPECT_EQ(post("/api/import/preview", Json::object()).status, 400);
}

}  // namespace
}  // namespace kv::customers
