#pragma once
// A demo shop's recent weeks, stored as the ordinary events a desktop would
// have pushed: customers with vehicles, the price list, estimates and issued
// invoices across the payment methods, some charged to a fleet customer's
// company. Only for a demo account that was just created.
#include <cstddef>
#include <ctime>
#include <string>

namespace velmora::cloud {

class Service;

struct DemoShopSummary {
    std::size_t events = 0;
    std::size_t customers = 0;
    std::size_t documents = 0;
};

// Signs in as `username` and pushes the history from the device "DEMO-SEED".
// `today` is the local calendar day the history ends on. The same `today`
// always gives the same shop (names, amounts, dates; the ids are fresh).
DemoShopSummary seed_demo_shop(Service& service, const std::string& username,
                               const std::string& password, const std::tm& today);

}  // namespace velmora::cloud
