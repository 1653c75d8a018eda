// What the pending query costs the server, by the connection's character set.
//
//   pending_walk [N] [ROUNDS]     (defaults 500, 3)
//
// Fills an ISO8859_1 ERP database with N pending notes of 20 KB, then walks the pending query as
// the cycle does (AbrirPendentes, every row, in the service's components), once over a UTF8
// connection (the service's) and once over an ISO8859_1 one, each without and with reading the
// XML of every row, ROUNDS times in alternation. Prints the median time to open the query and to
// walk it through. Over a connection whose character set differs from the column's, the server
// hands every row's XML on as a transliterated copy, whether or not the client reads it: that
// copy is the difference between the two connections.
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

Walk WalkOnce(const ErpDatabase& db, const std::string& charset, bool read_xml, int expected) {
  ErpComponents erp;
  erp.Connquendalor.Params = TestConnectionParams(db.path(), kTestPassword, kTestServer, charset);
  erp.Connquendalor.Connect();
  erp.TBPadraoII.Open();
  const auto start = Clock::now();
  AbrirPendentes(erp);
  Walk walk;
  walk.open_ms = MsSince(start);
  int rows = 0;
  for (FbQuery& row = erp.TBXml; !row.Eof(); row.Next()) {
    ++rows;
    if (read_xml && LerXmlGuardado(erp, row).bytes.empty()) throw std::runtime_error("an empty XML");
  }
  walk.total_ms = MsSince(start);
  if (rows != expected) throw std::runtime_error("the walk gave " + std::to_string(rows) + " rows");
  erp.TBXml.Close();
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
      for (const char* charset : {"UTF8", "ISO8859_1"})
        for (const bool read_xml : {false, true})
          walks[std::string(charset) + (read_xml ? ", XML read" : ", XML not read")].push_back(
              WalkOnce(db, charset, read_xml, n));

    std::printf("%d pending notes of 20 KB in an ISO8859_1 database, median of %d rounds:\n", n, rounds);
    for (const auto& [what, list] : walks) {
      std::vector<double> open, total;
      for (const Walk& w : list) {
        open.push_back(w.open_ms);
        total.push_back(w.total_ms);
      }
      std::printf("  %-28s open %7.1f ms, walk %7.1f ms (%.3f ms a row)\n", what.c_str(), Median(open),
                  Median(total), Median(total) / n);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pending_walk: %s\n", e.what());
    return 1;
  }
}
