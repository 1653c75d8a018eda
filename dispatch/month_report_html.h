// The month's close as one self-contained HTML page ("/RELATORIO <AAAA-MM> --html <arquivo>"): no
// script, no external file (its style inline, its chart inline SVG), readable printed on A4.
//
// It holds the month's table (month_report_text.h: one row per kind of the kinds table, and the
// total), a bar chart of the documents per day of the month by their date (sent, pending, not
// sent, stacked, in green, amber and red, with their legend and the days on the axis) and the
// documents that need attention (key, date, situation, reason). Every text from the database or
// the documents not sent is escaped: nothing it holds becomes markup. The page is also well-formed
// XML (every element closed), so any XML parser can check it.
#pragma once

#include <string>

#include "dispatch/month_report.h"

namespace quirada {

std::string RelatorioHtml(const TRelatorioMes& relatorio);

}  // namespace quirada
