/*
 * Reads the documents from SQLite into display rows and searches them in memory. A load runs one
 * query, formats the cells row by row, and sets aside the rows that carry no plate, year, make or
 * model. Those are then matched to a vehicle in one batch, through four lookups of falling
 * priority, before their search text is built. The finished search texts can be moved out of the
 * rows into one contiguous index, which answers queries with row numbers. Queries must be
 * lower-cased in the same way as the texts, because matching compares bytes.
 */
#include "backoffice/doc_list_data.h"

#include <QString>

#include "store/raw_query.h"
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace velmora::backoffice {

const std::array<ColumnSpec, kColumnCount> kColumns = {{
    {"plate", "License #", 95, Align::Left},
    {"vehicle", "Vehicle", 190, Align::Left},
    {"state", "State", 50, Align::Center},
    {"number", "#", 70, Align::Center},
    {"type", "Type", 85, Align::Center},
    {"customer", "Customer", 170, Align::Left},
    {"amount", "Amount", 85, Align::Right},
    {"result", "Result", 75, Align::Center},
    {"date", "Date", 100, Align::Left},
    {"paid_with", "Paid With", 95, Align::Left},
}};

// The match is exact and case-sensitive; an unknown caption falls back to showing everything.
DocFilter filter_from_caption(std::string_view caption) {
    if (caption == "Invoices") return DocFilter::Invoices;
    if (caption == "Estimates") return DocFilter::Estimates;
    if (caption == "Mobile") return DocFilter::Mobile;
    return DocFilter::All;
}

const char* background_tag(RowBackground b) {
    switch (b) {
        case RowBackground::Today: return "today";
        case RowBackground::Even: return "even";
        case RowBackground::Odd: return "odd";
    }
    return "even";
}

const char* text_tag(RowText t) {
    switch (t) {
        case RowText::None: return "";
        case RowText::Estimate: return "estimate";
        case RowText::Pass: return "pass_r";
        case RowText::Fail: return "fail_r";
    }
    return "";
}

const char* background_colour(RowBackground b) {
    switch (b) {
        case RowBackground::Today: return "#E0F7FA";
        case RowBackground::Even: return "#FFFFFF";
        case RowBackground::Odd: return "#F6F8FC";
    }
    return "#FFFFFF";
}

// Gives nullptr for a row without a colour of its own, so test the result before making a string
// or colour from it.
const char* text_colour(RowText t) {
    switch (t) {
        case RowText::None: return nullptr;
        case RowText::Estimate: return "#7C3AED";
        case RowText::Pass: return "#16A34A";
        case RowText::Fail: return "#DC2626";
    }
    return nullptr;
}

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result points into the caller's storage and lives no longer than that. Text of blanks alone
// gives an empty view, since the first loop runs up to the end and leaves the second nothing to
// do.
std::string_view trim_view(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

using store::RawQuery;

// Bytes outside a-z stay as they are, so multi-byte UTF-8 letters pass through unharmed but are
// not upper-cased.
void upper_ascii(std::string& s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

void append_part(std::string& out, std::string_view part) {
    if (part.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out.append(part);
}

// Empty parts leave no double space: "2015", "" and "Civic" give "2015 Civic". The 2 in the
// reserve is for the separators.
std::string vehicle_text(std::string_view year, std::string_view make, std::string_view model) {
    std::string v;
    v.reserve(year.size() + make.size() + model.size() + 2);
    append_part(v, year);
    append_part(v, make);
    append_part(v, model);
    return v;
}

// JSON array text of the keys, for json_each(): one bound parameter
// whatever the number of keys.
std::string json_list(const std::vector<std::string>& keys) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& k : keys) a.push_back(k);
    // With the replace handler, invalid UTF-8 in a key becomes a replacement character instead of
    // making dump() throw.
    return a.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A vehicle together with the two values that rank it against others of the same key.
struct Candidate {
    VehicleRecord rec;
    std::string updated_at;
    std::int64_t rowid = 0;
};

// Expects vin, plate, year, make and model in that order from column `first`. The text is copied
// because SQLite may reuse the column memory at the next step.
VehicleRecord read_vehicle(const RawQuery& q, int first) {
    VehicleRecord r;
    r.vin = std::string(q.text(first));
    r.plate = std::string(q.text(first + 1));
    r.year = std::string(q.text(first + 2));
    r.make = std::string(q.text(first + 3));
    r.model = std::string(q.text(first + 4));
    return r;
}

// Latest vehicle (by updated_at, then the row written last) per exact value
// of `column` ("vin" or "plate").
std::unordered_map<std::string, VehicleRecord> latest_by(store::Db& db, const char* column,
                                                         const std::vector<std::string>& keys) {
    std::unordered_map<std::string, Candidate> best;
    if (keys.empty()) return {};
    // The column name is pasted into the SQL, as names can't be bound, so it must stay one of the
    // fixed literals. The keys themselves are bound.
    RawQuery q(db, std::string("SELECT v.vin, v.plate, v.year, v.make, v.model, "
                                        "v.updated_at, v.rowid, v.") +
                                column +
                                " FROM json_each(?1) AS k JOIN vehicles AS v ON v." + column +
                                " = k.value");
    q.bind(1, json_list(keys));
    while (q.step()) {
        std::string key(q.text(7));
        std::string updated(q.text(5));
        const std::int64_t rowid = q.integer(6);
        auto it = best.find(key);
        // The time is compared as text, so "latest" holds as far as the stored form sorts by time.
        // On equal times the higher rowid wins, which makes the result independent of the order in
        // which rows arrive.
        if (it == best.end()) {
            best.emplace(std::move(key), Candidate{read_vehicle(q, 0), std::move(updated), rowid});
        } else if (updated > it->second.updated_at ||
                   (updated == it->second.updated_at && rowid > it->second.rowid)) {
            it->second = Candidate{read_vehicle(q, 0), std::move(updated), rowid};
        }
    }
    std::unordered_map<std::string, VehicleRecord> out;
    out.reserve(best.size());
    for (auto& [k, c] : best) out.emplace(k, std::move(c.rec));
    return out;
}

// Collects the keys that still matter: entries already resolved and empty fields are skipped.
// Removing duplicates also keeps the join from returning a vehicle twice, which would upset the
// count of vehicles per customer further down.
std::vector<std::string> unique_keys(const std::vector<VehicleKey>& keys,
                                     const std::vector<std::optional<VehicleRecord>>& found,
                                     std::string VehicleKey::*field) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (!found[i] && !(keys[i].*field).empty()) out.push_back(keys[i].*field);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace

// The result runs parallel to `raw_keys`, with nullopt where nothing matched. Each stage fills
// only the entries that are still open, so the order of the stages is the order of priority.
std::vector<std::optional<VehicleRecord>> best_vehicles_for_invoices(
    store::Db& db, const std::vector<VehicleKey>& raw_keys) {
    std::vector<VehicleKey> keys;
    keys.reserve(raw_keys.size());
    for (const auto& k : raw_keys)
        keys.push_back({std::string(trim_view(k.vin)), std::string(trim_view(k.plate)),
                        std::string(trim_view(k.customer_id)),
                        std::string(trim_view(k.invoice_id))});
    std::vector<std::optional<VehicleRecord>> found(keys.size());
    if (keys.empty()) return found;

    // 1 and 2: latest vehicle with exactly that VIN, then that plate.
    for (auto field : {&VehicleKey::vin, &VehicleKey::plate}) {
        // Worked out anew on each pass, so an entry found by VIN is no longer looked up by plate.
        const auto wanted = unique_keys(keys, found, field);
        if (wanted.empty()) continue;
        const auto by = latest_by(db, field == &VehicleKey::vin ? "vin" : "plate", wanted);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (found[i] || (keys[i].*field).empty()) continue;
            auto it = by.find(keys[i].*field);
            if (it != by.end()) found[i] = it->second;
        }
    }

    // 3: the document's first line (in line order) naming a vehicle.
    if (const auto wanted = unique_keys(keys, found, &VehicleKey::invoice_id); !wanted.empty()) {
        std::unordered_map<std::string, std::pair<std::int64_t, VehicleRecord>> first;
        RawQuery q(db,
                            "SELECT l.vin, l.plate, l.year, l.make, l.model, l.id, l.invoice_id "
                            "FROM json_each(?1) AS k JOIN invoice_lines AS l "
                            "ON l.invoice_id = k.value "
                            "WHERE l.vin <> '' OR l.plate <> '' OR l.year <> '' OR l.make <> ''");
        q.bind(1, json_list(wanted));
        while (q.step()) {
            const std::int64_t id = q.integer(5);
            std::string inv(q.text(6));
            auto it = first.find(inv);
            if (it == first.end())
                first.emplace(std::move(inv), std::make_pair(id, read_vehicle(q, 0)));
            else if (id < it->second.first)
                it->second = std::make_pair(id, read_vehicle(q, 0));
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (found[i] || keys[i].invoice_id.empty()) continue;
            auto it = first.find(keys[i].invoice_id);
            if (it != first.end()) found[i] = it->second.second;
        }
    }

    // 4: the customer's vehicle, when the customer has exactly one.
    if (const auto wanted = unique_keys(keys, found, &VehicleKey::customer_id); !wanted.empty()) {
        std::unordered_map<std::string, std::pair<int, VehicleRecord>> only;
        RawQuery q(db,
                            "SELECT v.vin, v.plate, v.year, v.make, v.model, v.customer_id "
                            "FROM json_each(?1) AS k JOIN vehicles AS v "
                            "ON v.customer_id = k.value");
        q.bind(1, json_list(wanted));
        while (q.step()) {
            // Only the first vehicle is stored, the rest are just counted. With a count of 2 or
            // more the stored one would be an arbitrary pick, so the check below ignores it.
            std::string cid(q.text(5));
            auto it = only.find(cid);
            if (it == only.end())
                only.emplace(std::move(cid), std::make_pair(1, read_vehicle(q, 0)));
            else
                ++it->second.first;
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (found[i] || keys[i].customer_id.empty()) continue;
            auto it = only.find(keys[i].customer_id);
            if (it != only.end() && it->second.first == 1) found[i] = it->second.second;
        }
    }
    return found;
}

// ASCII is lowered in place until the first byte of 0x80 or above; from there Qt lowers the
// remainder. In "ABÉ" the A and B are done here and the É by Qt. `from` must lie on a character
// boundary, or Qt would be given a broken sequence. The string may change length.
void lower_utf8_from(std::string& s, std::size_t from) {
    for (std::size_t i = from; i < s.size(); ++i) {
        char& c = s[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            // Rare: full case mapping of the rest through Qt.
            const std::string rest = QString::fromUtf8(s.data() + i, static_cast<qsizetype>(s.size() - i))
                                         .toLower()
                                         .toStdString();
            s.replace(i, std::string::npos, rest);
            return;
        }
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

void lower_utf8(std::string& s) { lower_utf8_from(s, 0); }

// A query of blanks alone becomes empty, which the index treats as matching every row.
std::string normalize_query(std::string_view raw) {
    // Unicode-aware trim and lower-case, as the search texts are lowered.
    return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()))
        .trimmed()
        .toLower()
        .toStdString();
}

namespace {

// The clause begins with a space so that it can be appended directly. An empty result means no
// WHERE yet, which load_doc_rows relies on when it adds its own condition.
const char* filter_clause(DocFilter f) {
    switch (f) {
        case DocFilter::Invoices: return " WHERE is_estimate = 0";
        case DocFilter::Estimates: return " WHERE is_estimate = 1";
        case DocFilter::Mobile: return " WHERE from_mobile = 1";
        case DocFilter::All: return "";
    }
    return "";
}

// Number, date, plate, VIN, vehicle, customer, type and payment, lower-cased.
void build_search(DocListRow& r, std::string_view vin) {
    const auto& c = r.cells;
    std::string s;
    s.reserve(c[ColNumber].size() + c[ColDate].size() + c[ColPlate].size() + vin.size() +
              c[ColVehicle].size() + c[ColCustomer].size() + c[ColType].size() +
              c[ColPaidWith].size() + 8);
    s.append(c[ColNumber]);  // digits or the dash: nothing to lower
    // Lowering starts after the number: the dash is made of bytes above 0x7F and would send the
    // whole text of an unnumbered document through Qt.
    const std::size_t from = s.size();
    for (std::string_view part : {std::string_view(c[ColDate]), std::string_view(c[ColPlate]), vin,
                                  std::string_view(c[ColVehicle]),
                                  std::string_view(c[ColCustomer]), std::string_view(c[ColType]),
                                  std::string_view(c[ColPaidWith])}) {
        // The space keeps neighbouring fields apart, while a query containing a space can still
        // match across two of them.
        s.push_back(' ');
        s.append(part);
    }
    lower_utf8_from(s, from);
    r.search = std::move(s);
}

}  // namespace

// Today's colour wins over the striping. The dates are compared as text, so `today` must have the
// form stored in the database, and `position` must be set beforehand.
RowBackground row_background(const DocListRow& r, const std::string& today) {
    if (r.cells[ColDate] == today) return RowBackground::Today;
    return r.position % 2 == 0 ? RowBackground::Even : RowBackground::Odd;
}

namespace {

// read_rows fetches these by number, 0 to 16, so a column inserted or moved here shifts the
// indices there.
const char* const kListColumns =
    "SELECT invoice_id, invoice_number, invoice_date, plate, vin, year, make, model, veh_state, "
    "customer_id, customer_name, first_name, last_name, amount_cents, payment_method, is_estimate, "
    "test_result FROM invoices";

// The rows of a query over kListColumns, in its order, with their vehicles
// resolved and their search texts built.
std::vector<DocListRow> read_rows(store::Db& db, RawQuery& q, const std::string& today,
                                  std::size_t expected = 0) {
    std::vector<DocListRow> rows;
    // Growing a list of 100,000 rows step by step would copy it and map
    // fresh memory for it several times over.
    rows.reserve(expected);
    // Kept for the rows whose vehicle comes from the resolution.
    struct Pending {
        // An index and not a pointer, since `rows` may reallocate if more rows come than were
        // expected.
        std::size_t row;
        VehicleKey key;
    };
    std::vector<Pending> pending;

    int position = 0;
    while (q.step()) {
        DocListRow& r = rows.emplace_back();
        r.position = position++;
        r.invoice_id = std::string(q.text(0));
        auto& c = r.cells;

        const std::int64_t number = q.integer(1);
        // Kept as a number beside the text so that sorting puts 9 before 10.
        r.number = number;
        c[ColNumber] = number == 0 ? std::string("\xE2\x80\x94") : std::to_string(number);  // "—"
        c[ColDate] = std::string(q.text(2));

        // These views point into the statement's current row and are used up before the next step.
        const std::string_view plate = trim_view(q.text(3));
        const std::string_view vin = trim_view(q.text(4));
        const std::string_view year = trim_view(q.text(5));
        const std::string_view make = trim_view(q.text(6));
        const std::string_view model = trim_view(q.text(7));
        c[ColPlate] = std::string(plate);
        c[ColVehicle] = vehicle_text(year, make, model);

        std::string state(q.text(8));
        upper_ascii(state);
        c[ColState] = state.empty() ? std::string("CA") : std::move(state);

        const std::string_view name = q.text(10);
        if (!name.empty()) {
            c[ColCustomer] = std::string(name);
        } else {
            // Used when the full name is empty. The trim removes the joining space if either part
            // is missing, and leaves an empty cell if both are.
            std::string person(q.text(11));
            person.push_back(' ');
            person.append(q.text(12));
            c[ColCustomer] = std::string(trim_view(person));
        }

        c[ColAmount] = format_cents(q.integer(13));
        c[ColPaidWith] = std::string(q.text(14));
        upper_ascii(c[ColPaidWith]);

        const bool estimate = q.integer(15) != 0;
        c[ColType] = estimate ? "ESTIMATE" : "INVOICE";
        if (!estimate) {
            // Upper-cased before the comparisons below, so a stored "pass" is coloured too.
            // Estimates keep an empty result cell.
            c[ColResult] = std::string(q.text(16));
            upper_ascii(c[ColResult]);
        }

        r.background = row_background(r, today);
        if (estimate)
            r.text = RowText::Estimate;
        else if (c[ColResult] == "PASS")
            r.text = RowText::Pass;
        else if (c[ColResult] == "FAIL" || c[ColResult] == "RETEST")
            r.text = RowText::Fail;

        // The VIN is left out of this test: a document with a VIN alone still has nothing to show
        // for its vehicle and goes to the resolution.
        if (plate.empty() && year.empty() && make.empty() && model.empty()) {
            // Recorded whether or not a vehicle is found later, so these tell what the row's
            // vehicle depends on.
            r.resolved_by_vin = std::string(vin);
            r.resolved_by_customer = std::string(trim_view(q.text(9)));
            pending.push_back({rows.size() - 1, VehicleKey{std::string(vin), std::string(),
                                                           std::string(q.text(9)),
                                                           r.invoice_id}});
        } else {
            // Pending rows wait with this step, because the text includes the plate and vehicle
            // that the resolution may fill in.
            build_search(r, vin);
        }
    }

    // One batch after the main read costs a handful of queries in total instead of several for
    // each row.
    if (!pending.empty()) {
        std::vector<VehicleKey> keys;
        keys.reserve(pending.size());
        for (const auto& p : pending) keys.push_back(p.key);
        const auto found = best_vehicles_for_invoices(db, keys);
        for (std::size_t i = 0; i < pending.size(); ++i) {
            DocListRow& r = rows[pending[i].row];
            if (found[i]) {
                const VehicleRecord& v = *found[i];
                r.cells[ColPlate] = std::string(trim_view(v.plate));
                r.cells[ColVehicle] =
                    vehicle_text(trim_view(v.year), trim_view(v.make), trim_view(v.model));
            }
            // Built even when no vehicle was found, so the row can still be searched by number,
            // date or customer. The VIN is the document's own, not that of the vehicle found.
            build_search(r, pending[i].key.vin);
        }
    }
    return rows;
}

}  // namespace

std::vector<DocListRow> load_doc_list(store::Db& db, DocFilter filter, const std::string& today) {
    // The count comes from the smallest index: a small part of the read.
    RawQuery count(db, std::string("SELECT count(*) FROM invoices") + filter_clause(filter));
    // Serves only as a size hint, so falling back to 0 costs speed and not rows. For 100,000
    // documents the reserve below is 100,000 + 3,125 + 64 = 103,189.
    const std::size_t expected = count.step() ? static_cast<std::size_t>(count.integer(0)) : 0;
    RawQuery q(db, std::string(kListColumns) + filter_clause(filter) + " ORDER BY invoice_date, invoice_number");
    // With room for the documents pulled in before the next full refresh:
    // the list grows in place rather than being copied for the first one.
    return read_rows(db, q, today, expected + expected / 32 + 64);
}

// Rows come back in no set order, and ids that are unknown or excluded by the filter are absent.
// `position` counts within this result, so the position and the striping derived from it don't
// reflect the place in the full list.
std::vector<DocListRow> load_doc_rows(store::Db& db, DocFilter filter, const std::string& today,
                                      const std::vector<std::string>& ids) {
    if (ids.empty()) return {};
    const std::string where = filter_clause(filter);
    RawQuery q(db, std::string(kListColumns) + (where.empty() ? " WHERE" : where + " AND") +
                       " invoice_id IN (SELECT value FROM json_each(?))");
    q.bind(1, json_list(ids));
    return read_rows(db, q, today, ids.size());
}

// The same order as the ORDER BY in load_doc_list, so rows loaded separately can be merged into
// that list; change both together.
bool DocListRow::sorts_before(const DocListRow& o) const {
    if (cells[ColDate] != o.cells[ColDate]) return cells[ColDate] < o.cells[ColDate];
    return number < o.number;
}

// Takes the search texts out of the rows by moving them, so don't read `search` from these rows
// afterwards.
SearchIndex::SearchIndex(std::vector<DocListRow>& rows) {
    std::vector<std::string> texts;
    texts.reserve(rows.size());
    for (auto& r : rows) texts.push_back(std::move(r.search));
    *this = SearchIndex(texts);
}

// Joins the texts into one buffer and notes where each begins: "ab" and "c" give "ab\0c\0" with
// starts 0, 3 and 5. The extra last start marks the end, so every row's length follows from two
// neighbouring starts.
SearchIndex::SearchIndex(std::vector<std::string>& texts) {
    std::size_t total = 0;
    for (const auto& t : texts) total += t.size() + 1;
    blob_.reserve(total);
    starts_.reserve(texts.size() + 1);
    for (auto& t : texts) {
        starts_.push_back(blob_.size());
        blob_.append(t);
        // NUL never occurs in a typed query, so no match spans two rows.
        blob_.push_back('\0');
        // The swap releases the string's memory at once, where clear() would keep the capacity, so
        // the texts and their copy don't both stay in memory in full.
        std::string().swap(t);
    }
    starts_.push_back(blob_.size());
    // How often each byte value occurs, which match() uses to pick the rarest byte of a query.
    for (unsigned char c : blob_) ++freq_[c];
}

// The final 1 taken off drops the NUL. A row number past the end gives an empty view; other views
// stay valid only while the index is alive and unchanged.
std::string_view SearchIndex::text(std::size_t i) const {
    if (i + 1 >= starts_.size()) return {};
    return std::string_view(blob_).substr(starts_[i], starts_[i + 1] - starts_[i] - 1);
}

// Returns the matching row numbers in ascending order, each at most once.
std::vector<int> SearchIndex::match(std::string_view query) const {
    const std::size_t n = size();
    std::vector<int> out;
    if (query.empty()) {
        out.resize(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<int>(i);
        return out;
    }
    // A NUL in the query could match a row's terminator and run into the next row.
    if (query.find('\0') != std::string_view::npos) return out;

    // Jump between occurrences of the query's rarest byte: far fewer false
    // starts than scanning for its first byte.
    std::size_t k = 0;
    for (std::size_t i = 1; i < query.size(); ++i)
        if (freq_[static_cast<unsigned char>(query[i])] < freq_[static_cast<unsigned char>(query[k])]) k = i;
    const char anchor = query[k];
    const char* base = blob_.data();
    const std::size_t len = blob_.size();
    std::size_t row = 0, from = 0;  // no match may start before `from`
    std::size_t look = k;           // where to search for the anchor next
    while (look < len) {
        const void* hit = std::memchr(base + look, anchor, len - look);
        if (!hit) break;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
        look = at + 1;
        // The anchor sits `k` bytes into the query, so this hit would mean a match starting before
        // `from`. The check also keeps the unsigned subtraction below from wrapping around.
        if (at < from + k) continue;
        const std::size_t start = at - k;
        if (start + query.size() > len || std::memcmp(base + start, query.data(), query.size()) != 0)
            continue;
        // Offsets only grow: walk the row cursor forward to the hit.
        while (starts_[row + 1] <= start) ++row;
        out.push_back(static_cast<int>(row));
        // Skips the rest of the row. With "ab\0c\0" and the query "c", the hit at 3 moves the
        // cursor to row 1, and `from` becomes 5, the end of the buffer.
        from = starts_[row + 1];  // one hit per row is enough
        look = from + k;
    }
    return out;
}

// Narrows an earlier result and keeps its order. This equals a full match() only if `rows` already
// holds every possible hit, as when "smi" grows to "smit". An empty query ignores `rows` and
// returns the whole list.
std::vector<int> SearchIndex::match_within(std::string_view query, const std::vector<int>& rows) const {
    if (query.empty()) return match(query);
    std::vector<int> out;
    if (query.find('\0') != std::string_view::npos) return out;
    for (int r : rows)
        if (text(static_cast<std::size_t>(r)).find(query) != std::string_view::npos) out.push_back(r);
    return out;
}

}  // namespace velmora::backoffice
