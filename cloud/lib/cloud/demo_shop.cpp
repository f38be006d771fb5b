/*
 * Fills an account with made-up services, customers, vehicles and four weeks of documents, sent
 * through the service's own push as a device's events. seed_demo_shop first collects all events in
 * a Batches object, placing a record before those that refer to it, and only then logs in and
 * pushes them in that order. Picks come from one generator seeded by the day of the year, so
 * adding or removing a draw changes what follows it. Ids come from uuid4 and differ on each run,
 * even on the same day.
 */
#include "cloud/demo_shop.h"

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "cloud/batch.h"
#include "cloud/crypto.h"
#include "cloud/service.h"

namespace velmora::cloud {

namespace {

constexpr const char* kSeedDevice = "DEMO-SEED";
// Calendar days, today included. Any 28 days in a row hold four Sundays, so documents fall on 24
// days.
constexpr int kDays = 28;

// Rows of kPeople are also picked by position: the two with a company must stay first, because
// fleet documents choose index 0 or 1 and walk-in documents start at index 2.
struct Person {
    const char* first;
    const char* last;
    const char* company;  // empty for a walk-in customer
    const char* street;
    const char* city;
    const char* zip;
    const char* phone;
};

// Two fleet companies, each with a contact, and walk-in customers.
constexpr std::array<Person, 16> kPeople = {{
    {"MARIA", "LOPEZ", "HARBOR FLEET SERVICES", "220 E FRONT ST", "VENTURA", "93001", "805-555-0190"},
    {"DEREK", "CHU", "COASTAL DELIVERY CO", "4100 MARKET ST", "OXNARD", "93030", "805-555-0131"},
    {"JOHN", "SMITH", "", "118 OAK ST", "VENTURA", "93001", "805-555-0107"},
    {"ANA", "GARCIA", "", "77 PALM DR", "OXNARD", "93030", "805-555-0122"},
    {"ROBERT", "JOHNSON", "", "9 SEAVIEW AVE", "VENTURA", "93003", "805-555-0145"},
    {"LINDA", "NGUYEN", "", "350 MAIN ST", "SANTA PAULA", "93060", "805-555-0153"},
    {"JAMES", "BROWN", "", "1201 VICTORIA AVE", "VENTURA", "93003", "805-555-0168"},
    {"SOFIA", "MARTINEZ", "", "42 CITRUS LN", "CAMARILLO", "93010", "805-555-0176"},
    {"KEVIN", "PATEL", "", "880 HARBOR BLVD", "OXNARD", "93035", "805-555-0184"},
    {"EMILY", "DAVIS", "", "15 MISSION RD", "VENTURA", "93001", "805-555-0192"},
    {"CARLOS", "RIVERA", "", "603 POLI ST", "VENTURA", "93001", "805-555-0114"},
    {"GRACE", "KIM", "", "2 ORCHARD CT", "CAMARILLO", "93012", "805-555-0126"},
    {"MICHAEL", "WILSON", "", "511 TELEGRAPH RD", "VENTURA", "93004", "805-555-0139"},
    {"OLIVIA", "TAYLOR", "", "77 BEACH WAY", "PORT HUENEME", "93041", "805-555-0147"},
    {"DANIEL", "ANDERSON", "", "320 RICE AVE", "OXNARD", "93036", "805-555-0158"},
    {"HANNAH", "THOMAS", "", "64 WELLS RD", "VENTURA", "93004", "805-555-0163"},
}};

struct Car {
    const char* year;
    const char* make;
    const char* model;
};

constexpr std::array<Car, 10> kCars = {{
    {"2012", "HONDA", "CIVIC"},
    {"2015", "TOYOTA", "CAMRY"},
    {"2009", "FORD", "F-150"},
    {"2017", "NISSAN", "ALTIMA"},
    {"2011", "CHEVROLET", "SILVERADO"},
    {"2014", "SUBARU", "OUTBACK"},
    {"2008", "TOYOTA", "TACOMA"},
    {"2016", "HYUNDAI", "ELANTRA"},
    {"2013", "RAM", "1500"},
    {"2010", "MAZDA", "MAZDA3"},
}};

// Amounts are whole cents. The certificate fee is kept apart from the price because only a passed
// smog test is charged for it.
struct Service_ {
    const char* name;
    long long price_cents;
    long long cert_cents;
};

// Order and name both matter: index 0 is taken as the smog test, indexes 1 and 2 as the truck
// tests, and the name "Smog Test" decides whether results and certificates apply.
constexpr std::array<Service_, 3> kServices = {{
    {"Smog Test", 5175, 825},
    {"Clean Truck OBDII", 12000, 0},
    {"Clean Truck Opacity", 18000, 0},
}};

constexpr long long kCardFeeCents = 500;

// The longest make and model the desktop's form keeps on a line.
constexpr std::size_t kLineMake = 8;
constexpr std::size_t kLineModel = 10;

struct Vehicle {
    std::string id, vin, plate;
    Car car;
};

std::string date_text(std::tm day) {
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &day);
    return buf;
}

// Noon keeps a clock change from shifting the date, and tm_isdst -1 lets mktime work out daylight
// time itself. The day may drop below 1: 3 March less 5 is day -2, which becomes 26 February in a
// 28-day February. mktime also sets tm_wday, which the Sunday test relies on.
std::tm days_before(const std::tm& today, int days) {
    std::tm t = today;
    t.tm_hour = 12;
    t.tm_mday -= days;
    t.tm_isdst = -1;
    std::mktime(&t);  // normalises month and year
    return t;
}

// VIN letters without I, O and Q, as real VINs have.
std::string make_vin(std::mt19937& rng) {
    static const char kChars[] = "ABCDEFGHJKLMNPRSTUVWXYZ0123456789";
    // sizeof counts the closing null, so the last usable index is sizeof - 2: 33 characters give 0
    // to 32.
    std::uniform_int_distribution<int> pick(0, sizeof kChars - 2);
    std::string v;
    for (int i = 0; i < 17; ++i) v += kChars[pick(rng)];
    return v;
}

std::string make_plate(std::mt19937& rng) {
    std::uniform_int_distribution<int> digit(0, 9), letter(0, 25);
    std::string p;
    // The first digit is never 0: digit(rng) % 9 is 0 to 8, giving 1 to 9. A plate looks like
    // 7ABC123.
    p += char('1' + digit(rng) % 9);
    for (int i = 0; i < 3; ++i) p += char('A' + letter(rng));
    for (int i = 0; i < 3; ++i) p += char('0' + digit(rng));
    return p;
}

// Collects events in memory and sends nothing until push. Event ids are fixed when an event is
// added, so pushing the same object again would repeat them.
class Batches {
  public:
    void add(const char* entity, const char* action, json payload) {
        // This seq is the place in the whole list; push replaces it in its copy of the event.
        events_.push_back(json{{"event_id", uuid4()},
                               {"seq", static_cast<long long>(events_.size())},
                               {"entity", entity},
                               {"action", action},
                               {"payload", std::move(payload)}});
    }
    std::size_t size() const { return events_.size(); }
    // Pushed in the order made, in batches the service takes.
    void push(Service& service, const Credentials& creds) const {
        // Stays within the service's limit per push and never goes above 200. With a step of 200,
        // 450 events go out as 200, 200 and 50.
        const std::size_t step = std::min<std::size_t>(kMaxEventsPerPush, 200);
        for (std::size_t at = 0; at < events_.size(); at += step) {
            json body{{"device_id", kSeedDevice}, {"events", json::array()}};
            for (std::size_t i = at; i < std::min(events_.size(), at + step); ++i) {
                json ev = events_[i];
                // Numbers restart at 0 in each batch: with a step of 200, event 205 is sent with
                // seq 5.
                ev["seq"] = static_cast<long long>(i - at);
                body["events"].push_back(std::move(ev));
            }
            service.push(creds, body);
        }
    }

  private:
    std::vector<json> events_;
};

}  // namespace

DemoShopSummary seed_demo_shop(Service& service, const std::string& username,
                               const std::string& password, const std::tm& today) {
    // Two runs on the same day of the year draw the same numbers, so the names, cars and amounts
    // repeat with the same standard library.
    std::mt19937 rng(20260101u + static_cast<unsigned>(today.tm_yday));
    Batches out;
    DemoShopSummary sum;

    for (const Service_& s : kServices) {
        out.add("service", "upsert",
                json{{"service_id", uuid4()},
                     {"name", s.name},
                     {"service_type", ""},
                     {"default_price_cents", s.price_cents},
                     {"cert_fee_cents", s.cert_cents}});
    }

    struct Customer {
        std::string id;
        // Points into kPeople, which lives as long as the program, so moving or copying a Customer
        // leaves it valid.
        const Person* who;
        std::vector<Vehicle> vehicles;
    };
    std::vector<Customer> customers;
    std::uniform_int_distribution<std::size_t> car_pick(0, kCars.size() - 1);
    for (const Person& p : kPeople) {
        Customer c{uuid4(), &p, {}};
        const bool fleet = *p.company != '\0';
        // Fleets own four vehicles, walk-in customers one or two. Nobody has none, which the
        // documents below depend on.
        const int cars = fleet ? 4 : 1 + int(rng() % 2);
        for (int i = 0; i < cars; ++i) {
            // Braces evaluate their parts from left to right, so VIN, plate and car are drawn in a
            // fixed order; a call with parentheses would not promise that.
            c.vehicles.push_back(Vehicle{uuid4(), make_vin(rng), make_plate(rng), kCars[car_pick(rng)]});
        }
        const std::string display = fleet ? std::string(p.company) : std::string(p.first) + " " + p.last;
        out.add("customer", "upsert",
                json{{"customer_id", c.id},
                     {"name", display},
                     {"first_name", p.first},
                     {"last_name", p.last},
                     {"company_name", p.company},
                     {"phone", p.phone},
                     {"email", ""},
                     {"address", p.street},
                     {"city", p.city},
                     {"state", "CA"},
                     {"zip", p.zip}});
        // Vehicles follow their customer in the list, so the customer they name is pushed first.
        for (const Vehicle& v : c.vehicles) {
            out.add("vehicle", "upsert",
                    json{{"vehicle_id", v.id},
                         {"customer_id", c.id},
                         {"vin", v.vin},
                         {"plate", v.plate},
                         {"make", v.car.make},
                         {"model", v.car.model},
                         {"year", v.car.year}});
        }
        // Must come after the last use of c, whose id and vehicles are moved away here.
        customers.push_back(std::move(c));
    }
    sum.customers = customers.size();

    static const std::array<const char*, 6> kPaid = {"CASH", "VISA", "MASTERCARD", "CHECK",
                                                     "DISCOVER", "AMEX"};
    std::uniform_int_distribution<int> per_day(1, 4);
    // Starts at 2 to skip the two fleet customers; the upper bound is inclusive.
    std::uniform_int_distribution<std::size_t> walk_in(2, customers.size() - 1);
    // Runs on across all days and documents, so no two lines share a certificate: QX400100,
    // QX400101 and so on.
    int cert = 400100;
    // Goes from the oldest day to today, so the documents are pushed in date order.
    for (int back = kDays - 1; back >= 0; --back) {
        const std::tm day = days_before(today, back);
        if (day.tm_wday == 0) continue;  // closed on Sundays
        const std::string date = date_text(day);
        const int n = per_day(rng);
        for (int k = 0; k < n; ++k) {
            // One roll decides the kind: 0 and 1 are fleet, 9 is an estimate, and 8 is an estimate
            // too on the last three calendar days. The rest are paid, so recent days show more
            // open estimates.
            const unsigned roll = rng() % 10;
            const bool fleet = roll < 2;
            const bool estimate = !fleet && (roll == 9 || (back < 3 && roll == 8));
            const Customer& c = customers[fleet ? rng() % 2 : walk_in(rng)];
            // An estimate has no payment yet, so its method is empty, and that also keeps the card
            // fee off it.
            const std::string method =
                fleet ? "CHARGE" : estimate ? "" : kPaid[rng() % kPaid.size()];
            // The desktop adds its card fee line for every method but none,
            // cash and check: a charge to a fleet account too.
            const bool card = !method.empty() && method != "CASH" && method != "CHECK";

            const std::string doc = uuid4();
            std::vector<json> items;
            long long total = 0;
            // A fleet document has one line per vehicle, from 1 up to all four, so li stays inside
            // c.vehicles. A walk-in document has a single line for the customer's first car.
            const std::size_t lines = fleet ? 1 + rng() % c.vehicles.size() : 1;
            for (std::size_t li = 0; li < lines; ++li) {
                const Vehicle& v = c.vehicles[li];
                // Even lines are smog tests; odd lines, found only on fleet documents, are one of
                // the two truck tests.
                const Service_& s = fleet && li % 2 == 1 ? kServices[1 + rng() % 2] : kServices[0];
                const bool smog = std::string(s.name) == "Smog Test";
                const char* result = smog ? (rng() % 8 == 0 ? "Fail" : "Pass") : "Pass";
                long long price = s.price_cents;
                // A passed smog test costs 5175 + 825 = 6000 cents, a failed one 5175. With the
                // discount below, the passed test comes to 5500.
                if (smog && std::string(result) == "Pass") price += s.cert_cents;
                // The fleet check comes first, so fleet lines draw no number here; about one
                // walk-in line in seven gets 500 cents off.
                const long long discount = (!fleet && rng() % 7 == 0) ? 500 : 0;
                // A line carries its price after the discount, as the
                // desktop stores it; the discount is shown beside it.
                price -= discount;
                total += price;
                items.push_back(json{{"item_id", uuid4()},
                                     {"invoice_id", doc},
                                     {"vehicle_id", ""},
                                     {"name", s.name},
                                     {"price", price},
                                     {"vin", v.vin},
                                     {"plate", v.plate},
                                     {"odometer", std::to_string(40000 + rng() % 160000)},
                                     {"year", v.car.year},
                                     {"make", std::string(v.car.make).substr(0, kLineMake)},
                                     {"model", std::string(v.car.model).substr(0, kLineModel)},
                                     {"result", result},
                                     {"cert", smog && !estimate ? "QX" + std::to_string(cert++) : ""},
                                     {"discount", discount}});
            }
            // The fee is a line of its own and also part of the total, so the lines still add up
            // to amount_cents: a passed smog test paid by VISA is 6000 + 500 = 6500.
            if (card) {
                total += kCardFeeCents;
                items.push_back(json{{"item_id", uuid4()}, {"invoice_id", doc}, {"vehicle_id", ""},
                                     {"name", "Credit Card Fee"}, {"price", kCardFeeCents},
                                     {"vin", ""}, {"plate", ""}, {"odometer", ""}, {"year", ""},
                                     {"make", ""}, {"model", ""}, {"result", ""}, {"cert", ""},
                                     {"discount", 0}});
            }
            const Person& p = *c.who;
            // The document itself shows only the first vehicle; further fleet vehicles appear on
            // their lines alone.
            const Vehicle& first = c.vehicles.front();
            const std::string display =
                fleet ? std::string(p.company) : std::string(p.first) + " " + p.last;
            // Added after the lines are built because amount_cents needs the finished total.
            // Number 0 claims no number of the device's own and leaves the numbering to the
            // service. The shortened make matters for CHEVROLET, shown as CHEVROLE, while the
            // vehicle record keeps the full name.
            out.add("invoice", "upsert",
                    json{{"invoice_id", doc},
                         {"invoice_number", 0},
                         {"customer_id", c.id},
                         {"customer_name", display},
                         {"first_name", p.first},
                         {"last_name", p.last},
                         {"company_name", p.company},
                         {"invoice_date", date},
                         {"plate", first.plate},
                         {"vin", first.vin},
                         {"year", first.car.year},
                         {"make", std::string(first.car.make).substr(0, kLineMake)},
                         {"model", std::string(first.car.model).substr(0, kLineModel)},
                         {"amount_cents", total},
                         {"payment_method", method},
                         {"status", estimate ? "ESTIMATE" : fleet ? "CHARGE" : "PAID"},
                         {"finalized", !estimate},
                         {"notes", fleet ? "Fleet account" : ""}});
            // Lines follow their document so that the invoice they name is pushed first. The loop
            // moves them out, leaving items unusable afterwards.
            for (json& it : items) out.add("invoice_item", "upsert", std::move(it));
            ++sum.documents;
        }
    }

    // The login's token authorises the pushes below; an answer without one leaves it empty.
    json login = service.login(username, password);
    Credentials creds;
    creds.token = login.value("token", std::string());
    out.push(service, creds);
    // Reached only when no push has thrown, so a returned summary counts events that were all
    // handed to the service.
    sum.events = out.size();
    return sum;
}

}  // namespace velmora::cloud
