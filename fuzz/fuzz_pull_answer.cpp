// A pull answer's body, read and merged into a fresh in-memory database.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/db.h"
#include "sync/pull_reader.h"
#include "sync/engine.h"
#include "sync/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        velmora::sync::set_log_stdout(false);
        return true;
    }();
    (void)quiet;
    using namespace velmora;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    sync::PullResult r, values;
    const bool read = sync::read_pull_page(body, r);
    // Both readings take and refuse the same answers.
    if (read != sync::read_pull_answer(body, values) || r.error != values.error) __builtin_trap();
    if (!read) return 0;
    auto db = store::get_db(":memory:");
    store::init_db(*db);
    store::migrate_db(*db);
    try {
        sync::apply_pull_page_events(*db, *r.page, 0, 3);
    } catch (const std::invalid_argument&) {
        // an answer that cannot be read changes nothing
    }
    return 0;
}
