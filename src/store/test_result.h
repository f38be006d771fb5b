#pragma once
// A document's test result, from the results of its lines.
#include <string>
#include <vector>

#include "store/db.h"

namespace velmora::store {

// "FAIL" when any line failed or needs a retest, else "PASS" when any line
// has a result, else empty.
std::string result_of_lines(const std::vector<std::string>& line_results);

// A pulled invoice's result from its stored lines: the document event
// carries none, and a pulled line may come after the document. Documents
// saved here keep the result their save stored; estimates show none.
void settle_pulled_result(Db& db, const std::string& invoice_id);

}  // namespace velmora::store
