// The preview of a 20,000-row spreadsheet (Excel in Spanish: ";" and
// Windows-1252) over the lists' dataset of dataset.h (5,000 clients): one
// row in four names an existing client by WhatsApp number, the others are
// new; every row carries a subscription. "Preview" posts the file to
// POST /api/import/preview through the real server on a loopback port and
// reports the median time of a request; nothing is kept between runs, as
// the preview writes nothing.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include <string>

#include "bench_server.h"
#include "dataset.h"

namespace {

constexpr int ROWS = 20000;

std::string spreadsheet() {
  std::string out =
      "Nombre;Tel\xE9"
      "fono;Servicio;Inicio;Vence;Precio;Notas\r\n";
  for (int i = 1; i <= ROWS; ++i) {
    const int number = i % 4 == 0 ? i / 4 : 10000000 + i;  // the dataset's numbers run 1..5,000
    out += fmt::format("Cliente {:05d};+569{:08d};Netflix;01/05/2024;31/05/2024;4.990;pag\xF3\r\n",
                       i, number);
  }
  return out;
}

void preview(benchmark::State& state, kv::bench::BenchServer* server, const std::string* file) {
  const httplib::MultipartFormDataItems form = {{"file", *file, "clientes.csv", "text/csv"}};
  for (auto _ : state) {
    auto r = server->client->Post("/api/import/preview", form);
    if (!r || r->status != 200) {
      state.SkipWithError("the preview failed");
      return;
    }
    benchmark::DoNotOptimize(r->body.size());
  }
  state.counters["rows"] = ROWS;
}

}  // namespace

int main(int argc, char** argv) {
  kv::jobs::Process process;
  if (!kv::bench::init_bench(&argc, argv, "import")) return 1;
  const auto dir = kv::bench::make_dataset();
  kv::bench::BenchServer server = kv::bench::start_bench_server(120, true);
  const std::string file = spreadsheet();
  benchmark::RegisterBenchmark("Preview20000Rows", preview, &server, &file)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  kv::bench::run_and_clean_up(server, dir);
  return 0;
}
