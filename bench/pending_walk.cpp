// What the pending query costs, by the attachment it runs on.
//
//   pending_walk [N] [ROUNDS]     (defaults 500, 3)
//
// Fills an ISO8859_1 ERP database with N pending notes of 20 KB, then walks the pending query over
// the service's UTF8 connection two ways: as the cycle does (AbrirPendentes, which runs it on an
// attachment of its own in NONE for such a database), and on the UTF8 attachment itself (TBXml),
// each without and with reading the XML of every row, ROUNDS times in alternation. Prints the
// median time to open the query and to walk it through. Over a connection whose character set
// differs from the column's, the server hands every row's XML on as a transliterated copy, whether
// or not the client reads it: that copy is the difference between the two.
//
// Build it in a release build (no sanitizers); needs the Firebird server of
// scripts/firebird-server.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_database.h"
#include "dispatch/erp_queries.h"
#include "dispatch/pending_walk.h"
#include "testing/erp_database.h"

using namespace quirada;
using namespace quirada::testing;
using Clock = std::chrono::steady_clock;

namespace {

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t m = values.size() / 2;
  return values.size() % 2 ? values[m] : (values[m - 1] + values[m]) / 2;
}

struct Walk {
  double open_ms = 0;
  double total_ms = 0;
};

Walk WalkOnce(const ErpDatabase& db, bool as_the_cycle, bool read_xml, int expected) {
  ErpComponents erp;
  erp.Connquendalor.Params = TestConnectionParams(db.path(), kTestPassword, kTestServer, "UTF8");
  erp.Connquendalor.Connect();
  erp.TBPadraoII.Open();
  const auto start = Clock::now();
  FbQuery* pending = &erp.TBXml;
  if (as_the_cycle) {
    pending = &AbrirPendentes(erp);
  } else {
    erp.TBXml.SetSQL(SqlTBXml(erp.Connquendalor.sql_dialect()));
    VincularSelecao(erp.TBPadraoII, erp.TBXml);
    erp.TBXml.Open();
  }
  Walk walk;
  walk.open_ms = MsSince(start);
  int rows = 0;
  for (FbQuery& row = *pending; !row.Eof(); row.Next()) {
    ++rows;
    if (read_xml && LerXmlGuardado(erp, row).bytes.empty()) throw std::runtime_error("an empty XML");
  }
  walk.total_ms = MsSince(start);
  if (rows != expected) throw std::runtime_error("the walk gave " + std::to_string(rows) + " rows");
  FecharPendentes(erp);
  erp.TBPadraoII.Close();
  erp.Connquendalor.Disconnect();
  return walk;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 500;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  try {
    ErpDatabase db("ISO8859_1");
    FillBenchNotes(db, n);

    std::map<std::string, std::vector<Walk>> walks;
    for (int r = 0; r < rounds; ++r)
      for (const bool as_the_cycle : {true, false})
        for (const bool read_xml : {false, true})
          walks[std::string(as_the_cycle ? "as the cycle" : "on the UTF8 attachment") +
                (read_xml ? ", XML read" : ", XML not read")]
              .push_back(WalkOnce(db, as_the_cycle, read_xml, n));

    std::printf("%d pending notes of 20 KB in an ISO8859_1 database, median of %d rounds:\n", n, rounds);
    for (const auto& [what, list] : walks) {
      std::vector<double> open, total;
      for (const Walk& w : list) {
        open.push_back(w.open_ms);
        total.push_back(w.total_ms);
      }
      std::printf("  %-38s open %7.1f ms, walk %7.1f ms (%.3f ms a row)\n", what.c_str(), Median(open),
                  Median(total), Median(total) / n);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pending_walk: %s\n", e.what());
    return 1;
  }
}
