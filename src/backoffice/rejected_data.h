#pragma once
// A change the service refused, as the clerk reads it in the refused list:
// which kind of record, which one, and what the service answered. No widgets.
#include <string>

#include "store/sync_queue.h"

namespace velmora::backoffice {

struct RejectedRow {
    std::string kind;    // "Invoice", "Estimate", "Invoice line", "Customer", "Service", ...
    std::string record;  // its number or name, from the refused change itself
    std::string answer;  // the answer's status and message
};

RejectedRow describe_rejected(const store::RejectedEvent& e);

}  // namespace velmora::backoffice
