// The ERP database the benchmarks send from: its tables emptied, the default settings, and N
// pending notes of BenchXml dated today (sequences 1..N, keys "NFe100001"...).
#pragma once

#include <string>

#include "bench/bench_documents.h"
#include "testing/erp_database.h"

inline void FillBenchNotes(quirada::testing::ErpDatabase& db, int n) {
  db.ClearTables();
  db.InsertSettings({});
  const quirada::TDateTime today = db.ServerDate();
  for (int i = 1; i <= n; ++i)
    db.InsertNote({.sequencial = i, .chave = "NFe" + std::to_string(100000 + i), .xml = BenchXml(i),
                   .data = today, .modelo = "65"});
}
